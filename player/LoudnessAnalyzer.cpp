/*
 * Decodes an audio file to mono at 11025 Hz, measures its momentary loudness about ten times a
 * second and condenses the values into a peak overview and two ramps. analyzeFile runs the chain:
 * a BASS decode stream feeds a resampling mixer, whose blocks go to libebur128, and the collected
 * values then pass through SubsampleWaveform and ExtractRamps. The valid flag is set after both,
 * so a result from an early return stays marked invalid.
 */
#include "LoudnessAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <ebur128.h>

#include "BassHandles.h"
#include "bass.h"
#include "bassmix.h"
#include "Logger.h"

// Levels are compared with these after the shift by 15 and the limit to -51..51, so every value,
// even silence, reaches -90 and -60. The order must stay ascending, because the ramps are emitted
// in it.
const float RAMP_THRESHOLDS[NUM_RAMP_THRESHOLDS] = {-90, -60, -40, -30, -24, -21, -18, -15,
                                                     -12, -9,  -6,  -3,  0,   3,   6};

namespace
{
constexpr float kFloor = -200.0f;
constexpr size_t kBlockFrames = 4096;

// The lowest seekprint value; also what every non-finite value becomes, so the
// analysis JSON never holds an infinity or NaN.
float finiteOrFloor(float value)
{
    // The separate finiteness test is there for positive infinity, which would pass the
    // comparison.
    return std::isfinite(value) && value > kFloor ? value : kFloor;
}

// Owns the loudness state, so that every return of analyzeFile frees it. Copying is ruled out
// because two owners would destroy the state twice.
class EburGuard
{
public:
    explicit EburGuard(ebur128_state* state) : m_state(state) {}
    ~EburGuard()
    {
        if (m_state)
            ebur128_destroy(&m_state);
    }
    EburGuard(const EburGuard&) = delete;
    EburGuard& operator=(const EburGuard&) = delete;
    ebur128_state* get() const { return m_state; }

private:
    ebur128_state* m_state;
};

// The source and the mixer are freed through the engine's stream owner.
using BassStreamGuard = BassStreamHandle;
} // namespace

AnalysisResult LoudnessAnalyzer::analyzeFile(const std::string& path, const std::atomic<bool>& cancel)
{
    AnalysisResult result;

    // Declared in reverse order of release: the loudness state goes first,
    // then the mixer, then the source.
    BassStreamGuard source(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                                 BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_MONO));
    if (!source.get())
    {
        VLOG(LogLevel::Warning, "Analyzer: Failed to open file %s for analysis (BASS error %d).", path,
             BASS_ErrorGetCode());
        return result;
    }
    BassStreamGuard mixer(BASS_Mixer_StreamCreate(kSampleRate, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    if (!mixer.get())
    {
        VLOG(LogLevel::Warning, "Analyzer: Failed to create resampling mixer (BASS error %d).", BASS_ErrorGetCode());
        return result;
    }
    if (!BASS_Mixer_StreamAddChannel(mixer.get(), source.get(), 0))
    {
        VLOG(LogLevel::Warning, "Analyzer: Failed to attach source to mixer (BASS error %d).", BASS_ErrorGetCode());
        return result;
    }
    EburGuard ebur(ebur128_init(1, kSampleRate, EBUR128_MODE_M));
    if (!ebur.get())
    {
        VLOG(LogLevel::Warning, "Analyzer: Failed to initialize ebur128.");
        return result;
    }

    std::vector<float> block(kBlockFrames);
    std::vector<float> values;
    values.reserve(2048);
    size_t sinceLastValue = 0;
    uint64_t totalFrames = 0;

    while (!cancel.load(std::memory_order_relaxed))
    {
        DWORD got = BASS_ChannelGetData(mixer.get(), block.data(),
                                        static_cast<DWORD>(block.size() * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == static_cast<DWORD>(-1))
        {
            int code = BASS_ErrorGetCode();
            // The regular end of the input shows either as this code or as an empty read; both
            // leave the loop without a warning.
            if (code != BASS_ERROR_ENDED)
                VLOG(LogLevel::Warning, "Analyzer: BASS_ChannelGetData error %d during analysis of %s.", code,
                     path);
            break;
        }
        if (got == 0)
            break;

        // Feed the block in pieces that end where a loudness value is due, so
        // that each value covers the 400 ms up to its own moment.
        size_t frames = got / sizeof(float);
        size_t offset = 0;
        while (offset < frames)
        {
            // A piece never runs past the next due value. From a fresh start, a block of 4096
            // frames splits into 1102, 1102, 1102 and 790; the next block then begins with a piece
            // of 312 that completes the fourth value.
            size_t piece = std::min(frames - offset, static_cast<size_t>(kHopFrames) - sinceLastValue);
            if (ebur128_add_frames_float(ebur.get(), block.data() + offset, piece) != EBUR128_SUCCESS)
            {
                VLOG(LogLevel::Warning, "Analyzer: ebur128_add_frames_float failed.");
                return result;
            }
            offset += piece;
            sinceLastValue += piece;
            if (sinceLastValue == static_cast<size_t>(kHopFrames))
            {
                // Digital silence measures as minus infinity. It is stored as it is, and the two
                // consumers replace it, each with its own floor.
                double loudness = -std::numeric_limits<double>::infinity();
                if (ebur128_loudness_momentary(ebur.get(), &loudness) == EBUR128_SUCCESS)
                    values.push_back(static_cast<float>(loudness));
                sinceLastValue = 0;
            }
        }
        totalFrames += frames;
    }

    // The loop ends the same way for a cancel and for the end of the input, so the flag is read
    // again to tell them apart.
    if (cancel.load(std::memory_order_relaxed))
    {
        VLOG(LogLevel::Info, "Analyzer: Cancelled during analysis of %s.", path);
        return result;
    }
    // Fewer than 1102 frames, about 0.1 s, never complete a value.
    if (values.empty() || totalFrames == 0)
    {
        VLOG(LogLevel::Warning, "Analyzer: No samples produced for %s.", path);
        return result;
    }

    float duration = static_cast<float>(static_cast<double>(totalFrames) / kSampleRate);
    result.seekprint = SubsampleWaveform(values, 128);
    ExtractRamps(values, kHopSeconds, duration, result.startRamp, result.endRamp);
    result.analysisVersion = Version();
    result.valid = true;

    VLOG(LogLevel::Info,
         "Analyzer: Done %s \xE2\x80\x94 duration=%.1fs waveform=%zu pts startRamp=%zu endRamp=%zu seekprint=%zu",
         path, duration, values.size(), result.startRamp.size(), result.endRamp.size(), result.seekprint.size());
    return result;
}

// Shrinks the values to count points by taking the loudest value of each stretch, so that short
// peaks survive. A list no longer than count is passed on one to one.
std::vector<float> LoudnessAnalyzer::SubsampleWaveform(const std::vector<float>& values, size_t count)
{
    std::vector<float> out;
    if (values.empty())
        return out;
    if (count >= values.size())
    {
        out.reserve(values.size());
        for (float v : values)
            out.push_back(finiteOrFloor(v));
        return out;
    }
    out.reserve(count);
    float width = static_cast<float>(values.size()) / static_cast<float>(count);
    for (size_t i = 0; i < count; ++i)
    {
        // Each stretch starts where the one before ended. With 300 values and 128 points the width
        // is 2.34375, which gives the ranges 0-2, 2-4 and 4-7, upper ends excluded.
        size_t from = static_cast<size_t>(static_cast<float>(i) * width);
        size_t to = std::min(values.size(), static_cast<size_t>(static_cast<float>(i + 1) * width));
        float best = kFloor;
        for (size_t j = from; j < to; ++j)
            best = std::max(best, finiteOrFloor(values[j]));
        out.push_back(best);
    }
    return out;
}

// Keeps, for each threshold, the first and the last moment at which the level reaches it. A value
// of -20 LUFS is level -5 and so counts for the eleven thresholds up to -6.
void LoudnessAnalyzer::ExtractRamps(const std::vector<float>& values, float hop, float duration,
                                    std::vector<RampPoint>& start, std::vector<RampPoint>& end)
{
    start.clear();
    end.clear();
    // The negated comparison refuses a NaN duration too.
    if (values.empty() || !(duration > 0.0f))
        return;

    std::optional<RampPoint> first[NUM_RAMP_THRESHOLDS];
    std::optional<RampPoint> last[NUM_RAMP_THRESHOLDS];
    for (size_t j = 0; j < values.size(); ++j)
    {
        float value = std::isfinite(values[j]) ? values[j] : -90.0f;
        float level = std::clamp(value + 15.0f, -51.0f, 51.0f);
        float time = static_cast<float>(j) * hop;
        for (int k = 0; k < NUM_RAMP_THRESHOLDS; ++k)
        {
            if (RAMP_THRESHOLDS[k] > level)
                continue;
            if (!first[k])
                first[k] = RampPoint{time, level};
            last[k] = RampPoint{time, level};
        }
    }

    auto append = [](std::vector<RampPoint>& ramp, RampPoint point) {
        // A jump in loudness crosses several thresholds at one moment; they share a single point.
        if (!ramp.empty() && ramp.back().t == point.t && ramp.back().db == point.db)
            return;
        ramp.push_back(point);
    };
    for (int k = 0; k < NUM_RAMP_THRESHOLDS; ++k)
    {
        if (first[k])
            append(start, *first[k]);
    }
    for (int k = 0; k < NUM_RAMP_THRESHOLDS; ++k)
    {
        // Counted back from the end: a last moment at 195.5 s in a track of 200 s gives 4.5.
        if (last[k])
            append(end, RampPoint{std::max(0.0f, duration - last[k]->t), last[k]->db});
    }
}
