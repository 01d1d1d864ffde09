#pragma once

#include <bass.h>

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

// Owner of an opusfile decoder.
struct OpusFileDeleter
{
    void operator()(OggOpusFile* file) const;
};
using OpusFilePtr = std::unique_ptr<OggOpusFile, OpusFileDeleter>;

// The decoder of the server's Ogg Opus transcodes: opusfile reads the bytes
// from the caching reader, decodes 48000 Hz float frames into a ring, puts
// multichannel frames into BASS's channel order and feeds a BASS user
// stream. While the transcode is incomplete it cannot seek in the data: a
// seek restarts the transcode on the server at the target.
//
// The stream procedure runs on the thread that pulls the mix and never waits
// for the network: it decodes only what the reader already holds and reports
// a stall (0) when that runs out. A restart of the transcode (a seek, or a
// loop from inside the pull) runs on a pool worker; the stream stalls until
// the new transcode's headers are read.
class OpusStream : public AudioStream, public PointerTracker
{
public:
    OpusStream(std::shared_ptr<CachingFileReader> reader, double duration, int conversionBitrate);
    ~OpusStream() override;

    // Any thread; the restart of an incomplete transcode goes to the pool.
    bool seek(double seconds) override;
    double position() override;
    double duration() override { return m_duration; }
    double buffered() override;
    bool transcoding() override { return true; }
    // The bitrate the server was asked to transcode at (the plain user
    // stream has no bitrate attribute to ask); 0 without a stream.
    int bitrate() override { return getStream() != 0 ? conversionBitrate : 0; }
    std::string codec() override { return "opus"; }
    std::string container() override { return "ogg"; }

    // The BASS stream procedure; user is the OpusStream.
    static DWORD CALLBACK StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);
    // Output channel j takes input channel map[j] of each frame.
    static void RemapOpusToBassLayout(float* samples, unsigned frames, int channels);

    // The longest Opus frame at 48000 Hz, in samples per channel.
    static constexpr int kMaxFrameSamples = 5760;
    // The most a header's output gain may raise the level (Q7.8 dB): real
    // files carry a few dB of loudness correction, a hostile one up to 128.
    static constexpr int kMaxHeaderGain = 24 * 256;

protected:
    HSTREAM doOpen(int startOffset, int endOffset) override;

    // The work of the stream procedure, under mutex (the mixing thread).
    DWORD read(void* buffer, DWORD length);
    // Under mutex; reads may wait for the reader (the opening worker, or a
    // seek in a complete transcode, which reads from disk).
    bool openOpusFile(bool seekable);
    bool initializeOpusFile(bool seekable);
    void updateTotalSamplesFromCache();
    // Sizes the scratch block and the ring for the channel count.
    void prepareBuffers();
    // Under mutex: keeps the current link's header gain within
    // kMaxHeaderGain (checked again whenever the link's header changes).
    void capHeaderGain();

    // Guarded by mutex: the decoder, the ring, the scratch block, the
    // counters and the pending restart.
    OpusFilePtr opusFile;
    RingBuffer decodedBuffer;
    std::shared_ptr<StreamRecorder> recorder;
    bool seekable = false;
    std::atomic<double> timeOffset{0}; // read by position without the lock
    const int conversionBitrate;
    int64_t totalSamples = 0;
    int64_t samplesOutput = 0;
    // The cached file was asked for the total once since the decoder opened.
    bool totalSamplesAsked = false;
    int headerGain = 0; // the output gain of the header last capped
    std::vector<float> block;
    std::mutex mutex;
    std::atomic<bool> reading{true};

private:
    // What opusfile's callbacks read through: the reader, and whether a read
    // waits for data (while opening) or takes only what is held (decoding).
    struct ReaderSource
    {
        std::shared_ptr<CachingFileReader> reader;
        std::atomic<bool> wait{true};
    };
    // One restart of the transcode, shared with the pool task that runs it.
    struct Restart
    {
        std::mutex mutex; // guards the fields below
        bool done = false;
        OpusFilePtr file;
        std::shared_ptr<ReaderSource> source;
    };

    // Under mutex: a decoder over the reader (no seek callbacks unless
    // seekable); null when opusfile rejects the bytes (logged).
    static OpusFilePtr OpenOverReader(const std::shared_ptr<ReaderSource>& source, bool seekable);
    // Under mutex: starts a restart of the transcode at seconds on the pool.
    void startRestart(double seconds);
    // Under mutex: false while a restart is still running; installs its
    // decoder once it is done.
    bool takeRestart();

    static int OpusRead(void* user, unsigned char* buffer, int n);
    static int OpusSeek(void* user, int64_t offset, int whence);
    static int64_t OpusTell(void* user);

    std::shared_ptr<ReaderSource> source; // guarded by mutex: the one opusFile reads
    std::shared_ptr<Restart> restart;     // guarded by mutex: the restart waited for
    // Held by a restart task for its whole run: one restart of the reader at
    // a time (a newer one waits for the older one's open to return).
    const std::shared_ptr<std::mutex> restartSerial = std::make_shared<std::mutex>();
    // The number of the restart asked for last. The pool may run the tasks
    // in any order: one that finds a newer restart asked for leaves the
    // reader alone (it would move the transcode the newer one is reading
    // to its own, earlier target).
    const std::shared_ptr<std::atomic<uint64_t>> latestRestart = std::make_shared<std::atomic<uint64_t>>(0);
};
