// The exported C interface: sound processing, transcoding and caching policy,
// and raw stream recording. Each export converts its arguments and hands the
// call to the player (or, for recording, to the process-wide recorder
// switch); none returns a value. Host threads.

#include <cmath>
#include <vector>

#include "ApiGuard.h"
#include "AudioPlayer.h"
#include "Logger.h"
#include "StreamRecorder.h"
#include "vantic.h"

using api_guard::guarded;

namespace
{
// A C array as a list; NULL or a negative count is an empty list.
template <typename T>
std::vector<T> listOf(const T* values, int count)
{
    if (!values || count <= 0) return {};
    return std::vector<T>(values, values + count);
}

// How many values a host array holds; NULL or a negative count holds none.
template <typename T>
int countOf(const T* values, int count)
{
    return values && count > 0 ? count : 0;
}
} // namespace

extern "C" {

VANTIC_EXPORT void vantic_set_equalizer_values(const int* frequencies, int frequencyCount, const float* gains,
                                               int gainCount)
{
    guarded([&] {
        if (countOf(frequencies, frequencyCount) != countOf(gains, gainCount)) return;
        AudioPlayer::Get()->setEqualizerValues(listOf(frequencies, frequencyCount), listOf(gains, gainCount));
    });
}

VANTIC_EXPORT void vantic_set_equalizer_preamp(float db)
{
    guarded([&] { AudioPlayer::Get()->setEqualizerPreampGain(db); });
}

VANTIC_EXPORT void vantic_set_dynamic_boost(int on)
{
    guarded([&] { AudioPlayer::Get()->setDynamicBoost(on != 0); });
}

VANTIC_EXPORT void vantic_set_silence_compression(int on)
{
    guarded([&] { AudioPlayer::Get()->setSilenceCompression(on != 0); });
}

VANTIC_EXPORT void vantic_set_limiter(int on)
{
    guarded([&] { AudioPlayer::Get()->setLimiter(on != 0); });
}

VANTIC_EXPORT void vantic_set_preamp(float db)
{
    guarded([&] { AudioPlayer::Get()->setPreampGain(db); });
}

VANTIC_EXPORT void vantic_set_mixdown_to_stereo(int on)
{
    guarded([&] { AudioPlayer::Get()->setMixdownToStereo(on != 0); });
}

VANTIC_EXPORT void vantic_set_conversion_bitrate(int kbps)
{
    guarded([&] { AudioPlayer::Get()->setConversionBitrate(kbps); });
}

VANTIC_EXPORT void vantic_set_conversion_mixdown_to_stereo(int on)
{
    guarded([&] { AudioPlayer::Get()->setConversionMixdownToStereo(on != 0); });
}

VANTIC_EXPORT void vantic_set_high_quality_visualizers(int on)
{
    guarded([&] { AudioPlayer::Get()->setHighQualityVisualizers(on != 0); });
}

VANTIC_EXPORT void vantic_set_source_matching_mode(int mode)
{
    guarded([&] { AudioPlayer::Get()->setSourceMatchingMode(static_cast<DeviceSourceMatching>(mode)); });
}

VANTIC_EXPORT void vantic_set_buffer_size(int size)
{
    guarded([&] { AudioPlayer::Get()->setAudioBufferSize(size); });
}

VANTIC_EXPORT void vantic_set_transcode_bitrate_threshold_wifi(int kbps)
{
    guarded([&] { AudioPlayer::Get()->setTranscodeBitrateThreshold(kbps); });
}

VANTIC_EXPORT void vantic_set_transcode_bitrate_threshold_cellular(int kbps)
{
    guarded([&] { AudioPlayer::Get()->setTranscodeBitrateThresholdCellular(kbps); });
}

VANTIC_EXPORT void vantic_set_prefer_downloaded_media(int mode)
{
    guarded([&] {
        const PreferDownloadedMedia policy = mode == 0   ? PreferDownloadedMedia::Never
                                             : mode == 1 ? PreferDownloadedMedia::OnCellular
                                                         : PreferDownloadedMedia::Always;
        AudioPlayer::Get()->setPreferDownloadedMedia(policy);
    });
}

VANTIC_EXPORT void vantic_set_precache_network_speed(int mbps)
{
    guarded([&] { AudioPlayer::Get()->setPrecacheNetworkSpeed(mbps); });
}

VANTIC_EXPORT void vantic_set_dsd_gain(float gain)
{
    guarded([&] {
        // Truncated toward zero; a value that is not a number or does not
        // fit an int has no integer to become, and is refused.
        const double value = gain;
        if (!(value > -2147483649.0 && value < 2147483648.0))
        {
            VLOG(LogLevel::Warning, "BASS: Ignoring DSD gain %f.", value);
            return;
        }
        AudioPlayer::Get()->setDsdGain(static_cast<int>(value));
    });
}

VANTIC_EXPORT void vantic_set_sample_rate_quality(int quality)
{
    guarded([&] { AudioPlayer::Get()->setSampleRateQuality(quality); });
}

VANTIC_EXPORT void vantic_set_audio_stream_recording(int on)
{
    guarded([&] { StreamRecorder::SetEnabled(on != 0); });
}

} // extern "C"
