/* libbass: the audio platform library of libvantic (core calls).
 * Decoding, user streams, channels, attributes, syncs, effects and plug-ins.
 * Every call sets the calling thread's error code (BASS_ErrorGetCode), 0 on
 * success. Device, output and mixer calls add their own blocks below. */
#ifndef VANTIC_BASS_H
#define VANTIC_BASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef BASSDEF
#define BASSDEF(f) f
#endif
#define CALLBACK

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef DWORD HSTREAM;  /* a stream channel */
typedef DWORD HCHANNEL; /* any channel */
typedef DWORD HSYNC;    /* a sync on a channel */
typedef DWORD HFX;      /* an effect on a channel */
typedef DWORD HPLUGIN;  /* a loaded plug-in */

/* Version of this library: major, minor, revision, build, one byte each. */
#define BASSVERSION 0x01000000

/* Error codes */
#define BASS_OK 0
#define BASS_ERROR_MEM 1
#define BASS_ERROR_FILEOPEN 2
#define BASS_ERROR_HANDLE 3
#define BASS_ERROR_FORMAT 4
#define BASS_ERROR_ILLPARAM 5
#define BASS_ERROR_ILLTYPE 6
#define BASS_ERROR_POSITION 7
#define BASS_ERROR_INIT 8
#define BASS_ERROR_START 9
#define BASS_ERROR_NOFX 10
#define BASS_ERROR_DECODE 11
#define BASS_ERROR_CODEC 12
#define BASS_ERROR_ALREADY 14
#define BASS_ERROR_FREQ 15
#define BASS_ERROR_NOCHAN 16
#define BASS_ERROR_CREATE 17
#define BASS_ERROR_BUSY 18
#define BASS_ERROR_NOTFILE 19
#define BASS_ERROR_NOTAVAIL 37
#define BASS_ERROR_FILEFORM 41
#define BASS_ERROR_ENDED 45
#define BASS_ERROR_UNKNOWN -1

/* Configuration options (BASS_SetConfig / BASS_GetConfig) */
#define BASS_CONFIG_BUFFER 0
#define BASS_CONFIG_UPDATEPERIOD 1
#define BASS_CONFIG_DEV_PERIOD 2
#define BASS_CONFIG_UPDATETHREADS 24
#define BASS_CONFIG_IOS_SESSION 34
#define BASS_CONFIG_DEV_DEFAULT 36
#define BASS_CONFIG_HANDLES 41 /* read only: live handles */
#define BASS_CONFIG_UNICODE 42
#define BASS_CONFIG_SRC 43
#define BASS_CONFIG_ASYNCFILE_BUFFER 45
#define BASS_CONFIG_DSD_GAIN 0x10801
/* BASS_GetConfigPtr: the add-on function table (bass_addon.h) */
#define BASS_CONFIG_ADDON 0x8000

/* Sample and stream flags */
#define BASS_SAMPLE_MONO 2 /* decode to one channel (downmix) */
#define BASS_SAMPLE_FLOAT 0x100
#define BASS_STREAM_AUTOFREE 0x40000
#define BASS_STREAM_DECODE 0x200000
#define BASS_ASYNCFILE 0x40000000
#define BASS_UNICODE 0x80000000

/* Stream procedure results */
#define BASS_STREAMPROC_END 0x80000000

/* BASS_StreamCreateFileUser systems */
#define STREAMFILE_NOBUFFER 0

/* Channel types (BASS_CHANNELINFO.ctype) */
#define BASS_CTYPE_STREAM 0x10000
#define BASS_CTYPE_STREAM_VORBIS 0x10002
#define BASS_CTYPE_STREAM_MP1 0x10003
#define BASS_CTYPE_STREAM_MP2 0x10004
#define BASS_CTYPE_STREAM_MP3 0x10005
#define BASS_CTYPE_STREAM_WAV 0x40000 /* integer PCM; | bits per sample in the low bits */
#define BASS_CTYPE_STREAM_WAV_PCM 0x50001
#define BASS_CTYPE_STREAM_WAV_FLOAT 0x50003
#define BASS_CTYPE_STREAM_FLAC 0x10900
#define BASS_CTYPE_STREAM_FLAC_OGG 0x10901
#define BASS_CTYPE_STREAM_AAC 0x10B00
#define BASS_CTYPE_STREAM_MP4 0x10B01
#define BASS_CTYPE_STREAM_ALAC 0x10E00
#define BASS_CTYPE_STREAM_OPUS 0x11200
#define BASS_CTYPE_STREAM_OTHER 0x1F000 /* any other format FFmpeg decodes */

/* Positions */
#define BASS_POS_BYTE 0
#define BASS_POS_END 0x10 /* set: the channel ends at that point */
#define BASS_POS_INEXACT 0x8000000

/* Data flags (BASS_ChannelGetData, or-ed into the length) */
#define BASS_DATA_FLOAT 0x40000000
#define BASS_DATA_FFT512 0x80000001 /* 256 floats */
#define BASS_DATA_FFT_REMOVEDC 0x40

/* Channel activity (BASS_ChannelIsActive) */
#define BASS_ACTIVE_STOPPED 0
#define BASS_ACTIVE_PLAYING 1
#define BASS_ACTIVE_STALLED 2
#define BASS_ACTIVE_PAUSED 3
#define BASS_ACTIVE_PAUSED_DEVICE 4

/* Attributes */
#define BASS_ATTRIB_FREQ 1
#define BASS_ATTRIB_VOL 2
#define BASS_ATTRIB_PAN 3
#define BASS_ATTRIB_BITRATE 12
#define BASS_SLIDE_LOG 0x1000000 /* or-ed into the attribute of a slide */

/* Syncs */
#define BASS_SYNC_END 2
#define BASS_SYNC_SLIDE 5
#define BASS_SYNC_STALL 6
#define BASS_SYNC_FREE 8
#define BASS_SYNC_DEV_FAIL 14
#define BASS_SYNC_MIXTIME 0x40000000
#define BASS_SYNC_ONETIME 0x80000000

/* Effects (BASS_ChannelSetFX) */
#define BASS_FX_VOLUME 9

/* Devices: BASS_ChannelSetDevice value of a channel that never plays */
#define BASS_NODEVICE 0x20000

/* Plug-ins */
#define BASS_PLUGIN_PROC 1 /* BASS_PluginLoad of a plug-in procedure */

typedef DWORD(CALLBACK STREAMPROC)(HSTREAM handle, void* buffer, DWORD length, void* user);
typedef void(CALLBACK SYNCPROC)(HSYNC handle, DWORD channel, DWORD data, void* user);

/* File procedures of BASS_StreamCreateFileUser */
typedef void(CALLBACK FILECLOSEPROC)(void* user);
typedef QWORD(CALLBACK FILELENPROC)(void* user);
typedef DWORD(CALLBACK FILEREADPROC)(void* buffer, DWORD length, void* user);
typedef BOOL(CALLBACK FILESEEKPROC)(QWORD offset, void* user);
typedef struct {
    FILECLOSEPROC* close;
    FILELENPROC* length;
    FILEREADPROC* read;
    FILESEEKPROC* seek;
} BASS_FILEPROCS;

typedef struct {
    DWORD freq;    /* sample rate */
    DWORD chans;   /* channel count */
    DWORD flags;   /* BASS_SAMPLE_* / BASS_STREAM_* */
    DWORD ctype;   /* BASS_CTYPE_* */
    DWORD origres; /* resolution of the source in bits, 0 if unknown */
    HPLUGIN plugin;
    const char* filename;
} BASS_CHANNELINFO;

typedef struct {
    DWORD ctype;
    const char* name;
    const char* exts;
} BASS_PLUGINFORM;

typedef struct {
    DWORD version;
    DWORD formatc;
    const BASS_PLUGINFORM* formats;
} BASS_PLUGININFO;

/* Parameters of BASS_FX_VOLUME */
typedef struct {
    float fTarget;  /* volume to reach, 1 = unchanged */
    float fCurrent; /* volume now; -1 keeps the current one */
    float fTime;    /* seconds to reach the target */
    DWORD lCurve;   /* 0 linear, 1 logarithmic */
} BASS_FX_VOLUME_PARAM;

/* Errors, set-up, versions */
DWORD BASS_ErrorGetCode(void);
DWORD BASS_GetVersion(void);
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
BOOL BASS_SetConfigPtr(DWORD option, const void* value);
const void* BASS_GetConfigPtr(DWORD option);

/* Plug-ins: a file name, or with BASS_PLUGIN_PROC a plug-in procedure
 * (const void* (*)(DWORD face)) cast to const char*. */
HPLUGIN BASS_PluginLoad(const char* file, DWORD flags);
BOOL BASS_PluginFree(HPLUGIN handle);
const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle);

/* Streams */
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);
HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
BOOL BASS_StreamFree(HSTREAM handle);

/* Channels */
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos);
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);
const char* BASS_ChannelGetTags(DWORD handle, DWORD tags);
DWORD BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask);
BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time);
BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib);
DWORD BASS_ChannelIsActive(DWORD handle);
BOOL BASS_ChannelLock(DWORD handle, BOOL lock);
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync);

/* Effects */
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx);
BOOL BASS_FXSetParameters(HFX handle, const void* params);
BOOL BASS_FXGetParameters(HFX handle, void* params);
BOOL BASS_FXReset(DWORD handle);

#ifdef __cplusplus
}
#endif


/* ---- Devices and output -------------------------------------------------
 * Device 0 is the no-sound device (nothing is heard, its time advances; it
 * runs at the rate asked for). Device 1 follows the system default and -1
 * stands for it. From 2 the outputs themselves: the sound-card outputs,
 * last a null device paced by the real clock; exactly one of them is
 * flagged default (the null device when there is no sound card). Indexes
 * never change while the process runs. */
#ifdef __cplusplus
extern "C" {
#endif

/* BASS_Init flags */
#define BASS_DEVICE_REINIT 0x80  /* re-open a device that is already open */
#define BASS_DEVICE_FREQ 0x4000  /* run at exactly the requested rate (else 48000 Hz, but device 0) */

/* BASS_DEVICEINFO flags; the device type is in the top byte */
#define BASS_DEVICE_ENABLED 1
#define BASS_DEVICE_DEFAULT 2
#define BASS_DEVICE_INIT 4
#define BASS_DEVICE_TYPE_MASK 0xff000000
#define BASS_DEVICE_TYPE_SPEAKERS 0x02000000
#define BASS_DEVICE_TYPE_SPDIF 0x09000000
#define BASS_DEVICE_TYPE_HDMI 0x0a000000

/* Error codes of the device calls */
#define BASS_ERROR_DEVICE 23 /* no such device */
#define BASS_ERROR_NOPLAY 24 /* the channel is not playing */
#define BASS_ERROR_DRIVER 25 /* the device cannot be opened or was lost */

/* BASS_IsStarted */
#define BASS_STARTED_STOPPED 0
#define BASS_STARTED_RUNNING 1
#define BASS_STARTED_PAUSED 2
#define BASS_STARTED_LOST 3 /* the output failed; free or re-initialise */

typedef struct {
    const char* name;   /* description */
    const char* driver; /* stable identifier: the ALSA PCM name, "null"; empty for device 0 */
    DWORD flags;        /* BASS_DEVICE_* and the type */
} BASS_DEVICEINFO;

typedef struct {
    DWORD flags;     /* 0 */
    DWORD minbuf;    /* what the back-end holds ahead, in ms */
    DWORD latency;   /* from play to heard, in ms */
    DWORD initflags; /* the flags given to BASS_Init */
    DWORD speakers;  /* channels the output plays: 2, more once a wider channel plays where the device takes it */
    DWORD freq;      /* the rate the device runs at */
} BASS_INFO;

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
BOOL BASS_Free(void);
BOOL BASS_Start(void);
BOOL BASS_Stop(void);
BOOL BASS_Pause(void);
DWORD BASS_IsStarted(void);
DWORD BASS_GetDevice(void);
BOOL BASS_SetDevice(DWORD device); /* makes an initialised device the current one */
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);
BOOL BASS_GetInfo(BASS_INFO* info);

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device);
DWORD BASS_ChannelGetDevice(DWORD handle);

#ifdef __cplusplus
}
#endif

#endif
