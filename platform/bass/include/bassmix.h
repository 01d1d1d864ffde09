/* The mixer part of the audio platform layer: mixer streams that pull,
   resample, convert and sum decode channels. */
#ifndef VANTIC_BASSMIX_H
#define VANTIC_BASSMIX_H

#include "bass.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BASSMIXVERSION 0x01000000

/* BASS_Mixer_StreamCreate flags (with BASS_SAMPLE_FLOAT, BASS_STREAM_DECODE) */
#define BASS_MIXER_NONSTOP 0x400000 /* never stall or end: silence when the inputs have nothing */

/* BASS_Mixer_StreamAddChannel(Ex) and BASS_Mixer_ChannelFlags flags */
#define BASS_MIXER_PAUSE 0x20000      /* the input is not pulled */
#define BASS_MIXER_NORAMPIN 0x800000  /* no ramp-in when the input starts */
#define BASS_MIXER_DOWNMIX 0x2000000  /* mix more channels down to the mixer's count */

/* Channel type of a mixer stream */
#define BASS_CTYPE_STREAM_MIXER 0x10800

/* Config option: milliseconds of input a mixer may hold (kept, not needed
   by this mixer, which pulls its inputs block by block) */
#define BASS_CONFIG_MIXER_BUFFER 0x10601

DWORD BASS_Mixer_GetVersion(void);

HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags);
/* start: delay in bytes of mixer output, counted from the add;
   length: bytes of mixer output the input plays, 0 to its end */
BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length);
/* Number of inputs; with a buffer, fills up to count handles and returns how many */
DWORD BASS_Mixer_StreamGetChannels(HSTREAM handle, DWORD* channels, DWORD count);

BOOL BASS_Mixer_ChannelRemove(DWORD handle);
/* Sets the flags in mask and returns the input's flags; (0, 0) queries;
   -1 when the channel is not plugged into a mixer */
DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask);
/* The position of a mixer input (BASS_POS_BYTE) as far as it is heard: its
   position less what it gave that the mixer still holds or that the device
   playing the mixer has not handed to its output. BASS_ChannelGetPosition
   gives what the mixer has pulled. */
QWORD BASS_Mixer_ChannelGetPosition(DWORD handle, DWORD mode);
/* A sync on a mixer input: MIXTIME syncs run in the thread that pulls the
   mixer; STALL gives data 0 when the input runs short, 1 when it resumes */
HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);

#ifdef __cplusplus
}
#endif

#endif
