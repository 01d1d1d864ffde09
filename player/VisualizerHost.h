#pragma once

// The visualiser: the spectrum of the playing mix, a colour palette and a
// loudness curve turned into four small RGBA8 textures that the host draws
// with its own shaders. The host installs its settings, sends palettes and
// loudness curves, and ticks once per displayed frame; a tick that changed
// something hands the changed textures over, with the crossfade position,
// the history row and the playback progress. It has no thread of its own.
//
// Threads: the host's threads call everything; the player calls reset when
// playback stops. One lock (m_mutex) guards all state. The player is asked
// for its values only while that lock is not held, so the player's locks and
// this one never nest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Mutex.h"

// The host's settings, made per vantic_set_visualizer and shared by pointer.
struct Visualizer
{
    bool usesHistory = false;   // keep the frequency history texture
    bool usesFrequency = false; // frequency bars wanted
    bool usesPeaks = false;     // slow peaks in the second half of the frequency texture
    float smoothing = 0.3f;     // weight of the new value in the band smoothing

    bool usesFrequencyData() const { return usesHistory || usesFrequency || usesPeaks; }
};

// One RGBA8 pixel.
struct TexturePixel
{
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;

    void setRGBA(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    // Packs v as four base-255 digits (R most significant); a shader gets
    // back v ~ R/255 + G/255^2 + B/255^3 + A/255^4. v is taken into [0, 1)
    // first (a NaN is 0), so no value wraps or turns negative in a byte.
    void setFloat(float v);
};
static_assert(sizeof(TexturePixel) == 4, "a texture is tightly packed RGBA8");

// A handle over one texture's bytes that holds the host's lock while it lives,
// so the texture cannot change while it is copied. Drop it before taking the
// next one on the same thread: the lock is not recursive.
class VisualizerTexture
{
public:
    VisualizerTexture(Mutex& mutex, const TexturePixel* pixels, size_t count);
    ~VisualizerTexture();
    VisualizerTexture(const VisualizerTexture&) = delete;
    VisualizerTexture& operator=(const VisualizerTexture&) = delete;

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(m_pixels); }
    // In bytes.
    size_t size() const { return m_count * sizeof(TexturePixel); }

private:
    std::unique_lock<std::mutex> m_lock;
    const TexturePixel* m_pixels;
    size_t m_count;
};

// Where the spectrum and the progress come from: the player's spectrum feed,
// or a test's own.
class VisualizerFeed
{
public:
    virtual ~VisualizerFeed() = default;
    // The latest 256 spectrum values (empty when none were computed yet);
    // wanted asks the feed to compute the next set.
    virtual void getLatestFrequencyValues(std::vector<float>& values, bool wanted) = 0;
    virtual int getLatestSampleRate() = 0;
    virtual int getLatestProgress() = 0;
};

class VisualizerHost
{
public:
    static constexpr int kBands = 64;
    static constexpr int kFrequencyPixels = 128;
    static constexpr int kHistoryRows = 32;
    static constexpr int kHistoryPixels = kHistoryRows * kBands;
    static constexpr int kPalettePixels = 128;
    static constexpr int kPaletteColours = 32;
    static constexpr int kLoudnessPixels = 256;
    static constexpr int kLoudnessPoints = 128;
    static constexpr int kCrossfadeTicks = 60;

    // The process-wide host over the player's feed, made on first use and
    // never destroyed.
    static VisualizerHost* Get();

    // A host of its own over the feed (tests).
    explicit VisualizerHost(std::shared_ptr<VisualizerFeed> feed);
    VisualizerHost(const VisualizerHost&) = delete;
    VisualizerHost& operator=(const VisualizerHost&) = delete;

    // Installs the settings (a smoothing outside [0, 1] is taken to the
    // nearer end, a NaN to 0.3); the palette and loudness count as changed.
    void setVisualizer(std::shared_ptr<Visualizer> visualizer) EXCLUDES(m_mutex);
    // The player's thread, when playback stops: clears the spectrum state
    // and the history; the palette, the loudness and the change marks stay.
    void reset() EXCLUDES(m_mutex);

    // One frame (the host's thread): false without settings; otherwise the
    // spectrum, the progress and the crossfade advance, and the result says
    // whether anything changed since the last completed tick.
    bool tick() EXCLUDES(m_mutex);
    bool pendingRender() EXCLUDES(m_mutex);
    // Ends a tick: clears the change marks of what this tick handed over
    // (the textures taken, and the values when tick returned true). A change
    // that came after it was handed over stays marked for the next tick.
    void tickComplete() EXCLUDES(m_mutex);

    // A handle over the texture when it changed since the last completed tick
    // (or with force), else empty. Each holds the lock while it lives.
    std::shared_ptr<VisualizerTexture> frequencyTexture(bool force) EXCLUDES(m_mutex);
    std::shared_ptr<VisualizerTexture> frequencyHistoryTexture(bool force) EXCLUDES(m_mutex);
    std::shared_ptr<VisualizerTexture> paletteTexture(bool force) EXCLUDES(m_mutex);
    std::shared_ptr<VisualizerTexture> loudnessTexture(bool force) EXCLUDES(m_mutex);

    // position / length while a crossfade runs, 1.0 when none runs.
    float crossfade() EXCLUDES(m_mutex);
    int historyIndex() EXCLUDES(m_mutex);
    int progress() EXCLUDES(m_mutex);

    // Any host thread. Colours 0xRRGGBB: fewer than 32 are resampled to 32,
    // of more only the first 32 count; the previous palette moves to the
    // second half.
    void updatePalette(const std::vector<int>& colours) EXCLUDES(m_mutex);
    // Any host thread. A loudness curve in LUFS; the previous one moves to
    // the second half and a crossfade to the new one starts (also for an
    // empty curve, which leaves the textures as they are).
    void updateLoudness(const std::vector<float>& lufs) EXCLUDES(m_mutex);

    // The curve as the texture holds it before packing: 0 at -35 LUFS and
    // below, the loudest point at 40.909088, resampled to 128 points when
    // shorter. A point that is not finite counts as silence.
    static std::vector<float> ProcessLoudnessData(const std::vector<float>& lufs);

private:
    enum Change : unsigned
    {
        PaletteChanged = 1u << 0,
        LoudnessChanged = 1u << 1,
        FrequencyChanged = 1u << 2,
        HistoryChanged = 1u << 3,
        ProgressChanged = 1u << 4,
        CrossfadeChanged = 1u << 5,
    };

    void updateFrequencyData() EXCLUDES(m_mutex);
    void updateProgress() EXCLUDES(m_mutex);
    void updateCrossfade() REQUIRES(m_mutex);
    void startCrossfade() REQUIRES(m_mutex);
    void markChanged(unsigned change) REQUIRES(m_mutex);
    // Locks, then hands out the texture when it changed (or with force).
    template <size_t N>
    std::shared_ptr<VisualizerTexture> texture(Change change, bool force, const std::array<TexturePixel, N>* pixels)
        EXCLUDES(m_mutex);
    void clearFrequencyTexture() REQUIRES(m_mutex);
    void clearHistory() REQUIRES(m_mutex);

    const std::shared_ptr<VisualizerFeed> m_feed;

    Mutex m_mutex;
    std::shared_ptr<Visualizer> m_visualizer GUARDED_BY(m_mutex);
    int m_progress GUARDED_BY(m_mutex) = 0;
    std::array<TexturePixel, kFrequencyPixels> m_frequencyTexture GUARDED_BY(m_mutex){};
    std::array<float, kBands> m_peaks GUARDED_BY(m_mutex){};
    std::array<int, kBands> m_peakHold GUARDED_BY(m_mutex){};
    // 0..63 the smoothed band levels, 64..127 their slow peaks.
    std::array<float, 2 * kBands> m_smoothed GUARDED_BY(m_mutex){};
    std::array<int, kBands> m_slowPeakHold GUARDED_BY(m_mutex){};
    std::array<TexturePixel, kHistoryPixels> m_historyTexture GUARDED_BY(m_mutex){};
    std::array<TexturePixel, kLoudnessPixels> m_loudnessTexture GUARDED_BY(m_mutex){};
    std::array<TexturePixel, kPalettePixels> m_paletteTexture GUARDED_BY(m_mutex){};
    int m_historyIndex GUARDED_BY(m_mutex) = -1; // the row written last
    int m_frameCounter GUARDED_BY(m_mutex) = -1; // parity of the ticks with history
    float m_slowPeakDecay GUARDED_BY(m_mutex) = 0.0001f;
    int m_slowPeakHoldFrames GUARDED_BY(m_mutex) = 100;
    float m_peakDecay GUARDED_BY(m_mutex) = 0.4f;
    int m_peakHoldFrames GUARDED_BY(m_mutex) = 100;
    int m_crossfadeLength GUARDED_BY(m_mutex) = 0;
    int m_crossfadePosition GUARDED_BY(m_mutex) = -1; // -1: none runs
    // What changed since the host last took a frame, and what the running
    // tick has handed over of it (Change bits).
    unsigned m_changed GUARDED_BY(m_mutex) = 0;
    unsigned m_handedOver GUARDED_BY(m_mutex) = 0;
};
