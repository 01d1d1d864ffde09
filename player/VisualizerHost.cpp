/*
 * Turns the player's spectrum, progress, palette and loudness curve into pixel textures for a
 * renderer, and tracks which of them have changed. A tick pulls fresh data from the feed, advances
 * the crossfade and says whether a frame is due; the renderer then fetches textures and calls
 * tickComplete. A change stays marked until it has been handed over and the tick completed, so one
 * that arrives in between is drawn next time. One mutex guards the shared state, and a texture
 * handle holds it while it lives. The feed is called outside that mutex.
 */
#include "VisualizerHost.h"

#include <algorithm>
#include <cmath>

#include "AudioPlayer.h"
#include "ColorCube.h"
#include "Utils.h"

namespace
{
// The player's spectrum feed. The player is reached only when the host asks
// for values, so a palette or loudness curve sent before playback makes no
// engine.
class PlayerFeed final : public VisualizerFeed
{
public:
    void getLatestFrequencyValues(std::vector<float>& values, bool wanted) override
    {
        AudioPlayer::Get()->getLatestFrequencyValues(values, wanted);
    }
    int getLatestSampleRate() override { return AudioPlayer::Get()->getLatestSampleRate(); }
    int getLatestProgress() override { return AudioPlayer::Get()->getLatestProgress(); }
};

float fraction(float v)
{
    // For values of 0 or more this drops the whole part, leaving a result in [0, 1).
    return v - std::floor(v);
}

uint8_t digit(float v)
{
    // fraction is below 1, so the digit is at most 254.
    return static_cast<uint8_t>(fraction(v) * 255.0f);
}

// The level the peak falls to after `held` frames of its hold, never below
// the new level. Computed in double precision.
float fall(float peak, float level, int held, float decay, double scale)
{
    // The drop grows with the square of the held frames, and the caller stores the lowered peak,
    // so drops add up: 0, 1, 4 and 9 times the decay make 14 after four frames at scale 1.
    const double steps = static_cast<double>(held);
    return static_cast<float>(std::max(static_cast<double>(level),
                                       static_cast<double>(peak) - steps * steps * static_cast<double>(decay) * scale));
}
} // namespace

// ---- Pixels and texture handles -------------------------------------------------

void TexturePixel::setRGBA(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    r = red;
    g = green;
    b = blue;
    a = alpha;
}

// Spreads a value in [0, 1) over four base-255 digits, the coarsest in red, so that it keeps more
// precision than one byte could. 0.5 gives 127 in each channel.
void TexturePixel::setFloat(float v)
{
    constexpr float kBelowOne = 0x1.fffffep-1f; // the largest float below 1
    if (!(v > 0.0f)) v = 0.0f;                  // NaN too
    // Exactly 1 has no fractional part and would be stored as 0, turning the brightest value
    // black.
    if (v > kBelowOne) v = kBelowOne;
    r = digit(v);
    g = digit(v * 255.0f);
    b = digit(v * 255.0f * 255.0f);
    a = digit(v * 255.0f * 255.0f * 255.0f);
}

// The handle points into the host's own array and copies nothing; its lock keeps the pixels from
// changing while they are read, so holding it long stalls the host's updates.
VisualizerTexture::VisualizerTexture(Mutex& mutex, const TexturePixel* pixels, size_t count)
    : m_lock(mutex.native()), m_pixels(pixels), m_count(count)
{
}

VisualizerTexture::~VisualizerTexture() = default;

// ---- The host --------------------------------------------------------------------

VisualizerHost* VisualizerHost::Get()
{
    // The instance is never deleted, so it stays usable while other statics are destroyed at exit.
    static std::once_flag once;
    static VisualizerHost* instance = nullptr;
    std::call_once(once, [] { instance = new VisualizerHost(std::make_shared<PlayerFeed>()); });
    return instance;
}

// The feed must not be null: the updates call it without a test.
VisualizerHost::VisualizerHost(std::shared_ptr<VisualizerFeed> feed) : m_feed(std::move(feed)) {}

void VisualizerHost::setVisualizer(std::shared_ptr<Visualizer> visualizer)
{
    if (visualizer)
    {
        // A weight outside [0, 1] would push the smoothed levels below 0 or
        // past the band scale.
        auto kept = std::make_shared<Visualizer>(*visualizer);
        // NaN needs its own case because clamp would pass it through.
        kept->smoothing = std::isnan(kept->smoothing) ? 0.3f : std::clamp(kept->smoothing, 0.0f, 1.0f);
        visualizer = std::move(kept);
    }
    LockGuard lock(m_mutex);
    m_visualizer = visualizer;
    // A new visualizer has not drawn these two yet, so they are offered again although their
    // pixels are the same.
    markChanged(LoudnessChanged | PaletteChanged);
    if (!visualizer) return;
    if (!visualizer->usesHistory)
    {
        clearHistory();
    }
    else if (!visualizer->usesFrequency)
    {
        // The band texture and peaks would otherwise keep the last levels of the previous
        // visualizer.
        clearFrequencyTexture();
        m_peaks.fill(0.0f);
        m_peakHold.fill(0);
    }
}

// Palette, loudness, progress and a running crossfade are left as they are.
void VisualizerHost::reset()
{
    LockGuard lock(m_mutex);
    clearFrequencyTexture();
    m_smoothed.fill(0.0f);
    m_peaks.fill(0.0f);
    m_peakHold.fill(0);
    m_slowPeakHold.fill(0);
    clearHistory();
}

void VisualizerHost::clearFrequencyTexture() { m_frequencyTexture.fill(TexturePixel{}); }

void VisualizerHost::clearHistory()
{
    m_historyTexture.fill(TexturePixel{});
    // From -1 the next update steps both to 0, so the first row is written at once and at the top.
    m_frameCounter = -1;
    m_historyIndex = -1;
}

void VisualizerHost::markChanged(unsigned change)
{
    m_changed |= change;
    // Changed again after it was handed over: the next tick hands it over.
    m_handedOver &= ~change;
}

bool VisualizerHost::tick()
{
    {
        // Released before the updates below, which lock for themselves and call the feed.
        LockGuard lock(m_mutex);
        if (!m_visualizer) return false;
    }
    updateFrequencyData();
    updateProgress();
    LockGuard lock(m_mutex);
    updateCrossfade();
    if (m_changed == 0) return false;
    // The values go out with this frame.
    m_handedOver |= m_changed & (ProgressChanged | CrossfadeChanged);
    return true;
}

bool VisualizerHost::pendingRender()
{
    LockGuard lock(m_mutex);
    return m_changed != 0;
}

void VisualizerHost::tickComplete()
{
    // Only what was handed over is dropped. If the palette changes after its texture was fetched,
    // markChanged has cleared that bit, so the change survives to the next tick.
    LockGuard lock(m_mutex);
    m_changed &= ~m_handedOver;
    m_handedOver = 0;
}

void VisualizerHost::updateFrequencyData()
{
    // Shared ownership keeps these settings alive and the same for the whole update, even if
    // setVisualizer swaps them meanwhile.
    std::shared_ptr<Visualizer> settings;
    {
        LockGuard lock(m_mutex);
        settings = m_visualizer;
    }
    if (!settings) return;

    // The player's lock is taken in here: never under ours.
    std::vector<float> values;
    m_feed->getLatestFrequencyValues(values, settings->usesFrequencyData());
    // Without data the levels, peaks and history stay as they were.
    if (values.empty()) return;
    const int rate = m_feed->getLatestSampleRate();
    if (rate <= 0) return;
    std::vector<float> levels(kBands, 0.0f);
    Utils::ProcessFrequencyData(values, levels, rate);

    LockGuard lock(m_mutex);
    if (settings->usesFrequencyData())
    {
        const float smoothing = settings->smoothing;
        for (int i = 0; i < kBands; ++i)
        {
            // A louder level takes over at once and restarts the hold; otherwise the peak sinks
            // towards the level while the hold counts down.
            if (m_peaks[i] < levels[i])
            {
                m_peaks[i] = levels[i];
                m_peakHold[i] = m_peakHoldFrames;
            }
            else if (m_peakHold[i] > 0)
            {
                m_peaks[i] = fall(m_peaks[i], levels[i], m_peakHoldFrames - m_peakHold[i], m_peakDecay, 1.0);
                --m_peakHold[i];
            }
        }
        // With a weight of 0.3, a peak of 0.4 and an old value of 0.2, the new value is 0.12 +
        // 0.14 = 0.26. A weight of 1 follows the peak directly.
        for (int j = 0; j < kBands; ++j) m_smoothed[j] = smoothing * m_peaks[j] + (1.0f - smoothing) * m_smoothed[j];
        for (int k = 0; k < kFrequencyPixels; ++k) m_frequencyTexture[k].setFloat(m_smoothed[k]);
        if (settings->usesPeaks)
        {
            for (int l = 0; l < kBands; ++l)
            {
                const float s = m_smoothed[l];
                // The second half of m_smoothed holds a slower peak for each band, with its own
                // hold and half the fall scale.
                float slow = m_smoothed[kBands + l];
                if (s > slow)
                {
                    slow = s;
                    m_slowPeakHold[l] = m_slowPeakHoldFrames;
                }
                else if (m_slowPeakHold[l] > 0)
                {
                    slow = fall(slow, s, m_slowPeakHoldFrames - m_slowPeakHold[l], m_slowPeakDecay, 0.5);
                    --m_slowPeakHold[l];
                }
                m_smoothed[kBands + l] = slow;
                m_frequencyTexture[kBands + l].setFloat(slow);
            }
        }
        markChanged(FrequencyChanged);
    }
    if (settings->usesHistory)
    {
        // Only the parity counts: one row every second tick.
        m_frameCounter = (m_frameCounter + 1) % 2;
        if (m_frameCounter == 0)
        {
            // The rows form a ring: after the last one the oldest is overwritten, and historyIndex
            // tells which row is newest.
            m_historyIndex = (m_historyIndex + 1) % kHistoryRows;
            TexturePixel* row = &m_historyTexture[static_cast<size_t>(m_historyIndex) * kBands];
            for (int j = 0; j < kBands; ++j) row[j].setFloat(m_smoothed[j]);
        }
        markChanged(HistoryChanged);
    }
}

void VisualizerHost::updateProgress()
{
    // Fetched before locking, so the player's lock is never taken under the host's.
    const int progress = m_feed->getLatestProgress();
    LockGuard lock(m_mutex);
    // The mark speaks for this tick alone; an unchanged value withdraws one left from an earlier
    // tick.
    m_changed &= ~ProgressChanged;
    m_handedOver &= ~ProgressChanged;
    if (progress != m_progress)
    {
        m_progress = progress;
        markChanged(ProgressChanged);
    }
}

// Needs m_mutex held by the caller. A crossfade already running goes on rather than jumping back
// to its start.
void VisualizerHost::startCrossfade()
{
    if (m_crossfadePosition != -1) return;
    m_crossfadePosition = 0;
    m_crossfadeLength = kCrossfadeTicks;
    markChanged(CrossfadeChanged);
}

void VisualizerHost::updateCrossfade()
{
    if (m_crossfadePosition == -1) return;
    // The position reaches the full length first and is switched off one tick later, so the end
    // value is shown; that last step is marked as a change too.
    if (m_crossfadePosition >= m_crossfadeLength)
        m_crossfadePosition = -1;
    else
        ++m_crossfadePosition;
    markChanged(CrossfadeChanged);
}

float VisualizerHost::crossfade()
{
    LockGuard lock(m_mutex);
    // With no crossfade running, the current content counts as fully faded in.
    if (m_crossfadePosition == -1 || m_crossfadeLength <= 0) return 1.0f;
    return static_cast<float>(m_crossfadePosition) / static_cast<float>(m_crossfadeLength);
}

int VisualizerHost::historyIndex()
{
    LockGuard lock(m_mutex);
    return m_historyIndex;
}

int VisualizerHost::progress()
{
    LockGuard lock(m_mutex);
    return m_progress;
}

template <size_t N>
std::shared_ptr<VisualizerTexture> VisualizerHost::texture(Change change, bool force,
                                                           const std::array<TexturePixel, N>* pixels)
{
    // The handle comes first because its lock also covers the reading of m_changed; returning
    // nullptr destroys it and releases the lock.
    auto handle = std::make_shared<VisualizerTexture>(m_mutex, pixels->data(), N);
    m_mutex.assertHeld(); // by the handle, for as long as it lives
    if (!force && !(m_changed & change)) return nullptr;
    m_handedOver |= change;
    return handle;
}

std::shared_ptr<VisualizerTexture> VisualizerHost::frequencyTexture(bool force)
{
    return texture(FrequencyChanged, force, &m_frequencyTexture);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::frequencyHistoryTexture(bool force)
{
    return texture(HistoryChanged, force, &m_historyTexture);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::paletteTexture(bool force)
{
    return texture(PaletteChanged, force, &m_paletteTexture);
}

std::shared_ptr<VisualizerTexture> VisualizerHost::loudnessTexture(bool force)
{
    return texture(LoudnessChanged, force, &m_loudnessTexture);
}

void VisualizerHost::updatePalette(const std::vector<int>& colours)
{
    std::vector<int> palette;
    // Both branches must deliver at least kPaletteColours entries, as the loop under the lock
    // reads that many.
    if (colours.size() < static_cast<size_t>(kPaletteColours))
    {
        std::vector<ColorCubeColor> given;
        given.reserve(colours.size());
        for (int c : colours) given.emplace_back(c);
        for (const ColorCubeColor& c : ColorCube::InterpolateRgb(given, kPaletteColours)) palette.push_back(c.color());
    }
    else
    {
        palette.assign(colours.begin(), colours.begin() + kPaletteColours);
    }

    LockGuard lock(m_mutex);
    // The current palette moves to the second half before the first is overwritten, so both the
    // old and the new one are at hand.
    std::copy_n(m_paletteTexture.begin(), kPaletteColours, m_paletteTexture.begin() + kPaletteColours);
    for (int j = 0; j < kPaletteColours; ++j)
    {
        const int c = palette[static_cast<size_t>(j)];
        // The top byte of the colour is ignored: 0x336699 gives 51, 102, 153 with alpha 0.
        m_paletteTexture[j].setRGBA(static_cast<uint8_t>((c >> 16) & 255), static_cast<uint8_t>((c >> 8) & 255),
                                    static_cast<uint8_t>(c & 255), 0);
    }
    markChanged(PaletteChanged);
}

// An empty list keeps both stored curves but still starts a crossfade. The curve is computed
// before locking to keep the lock short.
void VisualizerHost::updateLoudness(const std::vector<float>& lufs)
{
    const std::vector<float> curve = lufs.empty() ? std::vector<float>() : ProcessLoudnessData(lufs);

    LockGuard lock(m_mutex);
    if (!curve.empty())
    {
        std::copy_n(m_loudnessTexture.begin(), kLoudnessPoints, m_loudnessTexture.begin() + kLoudnessPoints);
        // The loudest point is scaled to about 40.9, so it is stored as about 0.82, below the
        // limit of setFloat.
        for (int j = 0; j < kLoudnessPoints; ++j) m_loudnessTexture[j].setFloat(curve[static_cast<size_t>(j)] / 50.0f);
    }
    startCrossfade();
    markChanged(LoudnessChanged);
}

std::vector<float> VisualizerHost::ProcessLoudnessData(const std::vector<float>& lufs)
{
    std::vector<float> out;
    out.reserve(lufs.size());
    for (float v : lufs)
    {
        // A point that is not finite (or overflows) carries no loudness: it
        // neither lights up nor sets the scale of the others.
        float result = 0.0f;
        if (std::isfinite(v))
        {
            // -35 and anything quieter gives 0. For -14, c is 60 and the result 0.6 * 1.5 * 60 =
            // 54; for -7, c is 80 and the result 96.
            const float p = std::max(v, -35.0f);
            const float c = (-100.0f / -35.0f) * (p + 35.0f);
            result = (c / 100.0f) * 1.5f * c;
            if (!std::isfinite(result)) result = 0.0f;
        }
        out.push_back(result);
    }
    const float loudest = out.empty() ? 0.0f : *std::max_element(out.begin(), out.end());
    // A curve of zeros stays as it is, which avoids dividing by 0. With results 54 and 96, the
    // factor 40.909 / 96 gives about 23 and 40.9.
    if (loudest != 0.0f)
        for (float& v : out) v *= 40.909088f / loudest;
    // A single point cannot be interpolated and comes back as zeros.
    if (out.size() < static_cast<size_t>(kLoudnessPoints)) out = Utils::Interpolate(out, kLoudnessPoints);
    return out;
}
