#pragma once

#include <bass.h>
#include <bass_addon.h>

#include "OpusStream.h"

// The Opus decoder as a BASS format plug-in, so that BASS itself opens Ogg
// Opus files (channel type 0x11200) through its own file functions: fully
// cached transcodes and any Opus file BASS is asked to open. BASS creates,
// positions and frees it through the add-on interface; its procedures run on
// the threads that call BASS on the stream.
class OpusStreamPlugin : public OpusStream
{
public:
    explicit OpusStreamPlugin(BASSFILE file);
    ~OpusStreamPlugin() override;

    bool transcoding() override { return false; }
    // BASS answers it through Attribute (opusfile's own figure).
    int bitrate() override { return AudioStream::bitrate(); }

    static HSTREAM CALLBACK StreamCreateProc(BASSFILE file, DWORD flags);
    static const ADDON_FUNCTIONS AddOnFuncs;

private:
    QWORD getStreamLength();

    static void CALLBACK Free(void* instance);
    static QWORD CALLBACK GetLength(void* instance, DWORD mode);
    static void CALLBACK GetInfo(void* instance, BASS_CHANNELINFO* info);
    static BOOL CALLBACK CanSetPosition(void* instance, QWORD position, DWORD mode);
    static QWORD CALLBACK SetPosition(void* instance, QWORD position, DWORD mode);
    static BOOL CALLBACK Attribute(void* instance, DWORD attribute, float* value, BOOL set);

    static int BassOpusRead(void* user, unsigned char* buffer, int n);
    static int BassOpusSeek(void* user, int64_t offset, int whence);
    static int64_t BassOpusTell(void* user);

    const BASSFILE file;
    QWORD fileLength = 0;
};

// The plug-in procedure given to BASS_PluginLoad with BASS_PLUGIN_PROC.
const void* CALLBACK BASSOpusplugin(DWORD face);
