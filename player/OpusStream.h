#pragma once

#include <bass.h>
#include <bass_addon.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioStream.h"
#include "PointerTracker.h"
#include "RingBuffer.h"

struct OggOpusFile;
class StreamRecorder;

// The decoder of the server's Ogg Opus transcodes: opusfile reads the bytes
// from the caching reader, decodes 48000 Hz float frames into a ring, puts
// multichannel frames into BASS's channel order and feeds a BASS user
// stream. While the transcode is incomplete it cannot seek in the data: a
// seek restarts the transcode on the server at the target.
class OpusStream : public AudioStream, public PointerTracker
{
public:
    OpusStream(std::shared_ptr<CachingFileReader> reader, double duration, int conversionBitrate);
    ~OpusStream() override;

    bool seek(double seconds) override;
    double position() override;
    double duration() override { return m_duration; }
    double buffered() override;
    bool transcoding() override { return true; }
    std::string codec() override { return "opus"; }
    std::string container() override { return "ogg"; }

    // The BASS stream procedure; user is the OpusStream.
    static DWORD CALLBACK StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);
    // Output channel j takes input channel map[j] of each frame.
    static void RemapOpusToBassLayout(float* samples, unsigned frames, int channels);

    // The longest Opus frame at 48000 Hz, in samples per channel.
    static constexpr int kMaxFrameSamples = 5760;

protected:
    HSTREAM doOpen(int startOffset, int endOffset) override;

    // The work of the stream procedure, under mutex.
    DWORD read(void* buffer, DWORD length);
    bool openOpusFile(bool seekable);
    bool initializeOpusFile(bool seekable);
    void updateTotalSamplesFromCache();
    // Sizes the scratch block and the ring for the channel count.
    void prepareBuffers();

    // Guarded by mutex: the decoder, the ring, the scratch block and the counters.
    OggOpusFile* opusFile = nullptr;
    RingBuffer decodedBuffer;
    std::shared_ptr<StreamRecorder> recorder;
    bool seekable = false;
    double timeOffset = 0;
    int conversionBitrate;
    int64_t totalSamples = 0;
    int64_t samplesOutput = 0;
    std::vector<float> block;
    std::mutex mutex;
    std::atomic<bool> reading{true};

private:
    static int OpusRead(void* user, unsigned char* buffer, int n);
    static int OpusSeek(void* user, int64_t offset, int whence);
    static int64_t OpusTell(void* user);
};

// The same decoder as a BASS format plug-in, so that BASS itself opens Ogg
// Opus files (channel type 0x11200) through its own file functions.
class OpusStreamPlugin : public OpusStream
{
public:
    explicit OpusStreamPlugin(BASSFILE file);
    ~OpusStreamPlugin() override;

    bool transcoding() override { return false; }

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
