/* libbass add-on interface: what a format plug-in uses to create streams
 * and read its file. The table comes from BASS_GetConfigPtr(BASS_CONFIG_ADDON).
 *
 * A plug-in is either a shared object that exports
 *     const void* BASSplugin(DWORD face)
 * or such a procedure given to BASS_PluginLoad with BASS_PLUGIN_PROC.
 * face BASSPLUGIN_INFO (0) returns its const BASS_PLUGININFO*, face
 * BASSPLUGIN_CREATE (1) its STREAMCREATEPROC. BASS_StreamCreateFile offers
 * every file to the loaded plug-ins in load order, then to the built-in
 * decoders. A stream made by CreateStream comes back with its channel lock
 * held once; the plug-in releases it with BASS_ChannelLock(handle, FALSE)
 * when the stream is ready. */
#ifndef VANTIC_BASS_ADDON_H
#define VANTIC_BASS_ADDON_H

#include "bass.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD BASSFILE; /* a file opened by BASS for a plug-in */

#define BASSPLUGIN_INFO 0
#define BASSPLUGIN_CREATE 1

typedef const void*(CALLBACK BASSPLUGINPROC)(DWORD face);
typedef HSTREAM(CALLBACK STREAMCREATEPROC)(BASSFILE file, DWORD flags);

/* ADDON_FUNCTIONS.flags */
#define ADDON_OWNPOS 8 /* SetPosition returns the position reached */

/* Procedures of a plug-in stream; an empty entry takes the default. */
typedef struct {
    DWORD flags;
    void(CALLBACK* Free)(void* inst);
    QWORD(CALLBACK* GetLength)(void* inst, DWORD mode);
    const char*(CALLBACK* GetTags)(void* inst, DWORD tags);
    void(CALLBACK* GetInfo)(void* inst, BASS_CHANNELINFO* info);
    BOOL(CALLBACK* CanSetPosition)(void* inst, QWORD pos, DWORD mode);
    QWORD(CALLBACK* SetPosition)(void* inst, QWORD pos, DWORD mode);
    QWORD(CALLBACK* GetPosition)(void* inst, QWORD pos, DWORD mode);
    BOOL(CALLBACK* Attribute)(void* inst, DWORD attrib, float* value, BOOL set);
} ADDON_FUNCTIONS;

/* BASSFILE_GetPos modes */
#define BASS_FILEPOS_CURRENT 0
#define BASS_FILEPOS_END 2

/* file.GetFlags gives the stream flags the file imposes (none so far). */

typedef struct {
    DWORD size; /* sizeof(BASS_FUNCTIONS) */
    void(CALLBACK* SetError)(int error);
    HSTREAM(CALLBACK* CreateStream)(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* inst,
                                    const ADDON_FUNCTIONS* funcs);
    struct {
        DWORD(CALLBACK* Read)(BASSFILE file, void* buffer, DWORD length);
        BOOL(CALLBACK* Seek)(BASSFILE file, QWORD pos);
        QWORD(CALLBACK* GetPos)(BASSFILE file, DWORD mode);
        DWORD(CALLBACK* GetFlags)(BASSFILE file);
        BOOL(CALLBACK* SetStream)(BASSFILE file, HSTREAM handle);
    } file;
} BASS_FUNCTIONS;

#ifdef __cplusplus
}
#endif

#endif
