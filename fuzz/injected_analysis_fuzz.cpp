// The analysis JSON a host injects: the two ramps read from it, the item ramp
// text written from them and the analysis JSON written back.
#include <cmath>
#include <vector>

#include "AnalysisJson.h"
#include "FuzzSupport.h"
#include "MediaItem.h"

namespace
{
void checkRamp(const std::vector<RampPoint>& ramp)
{
    for (const RampPoint& point : ramp)
        if (!std::isfinite(point.t) || !std::isfinite(point.db) || point.t < 0 || point.db < -51 || point.db > 51)
            abort();
    // Every pair fits its 64-byte buffer whole: the text reads back point by point.
    const std::string text = AnalysisJson::SerializeRampForMediaItem(ramp);
    const RampElements read = ParseRamp(text);
    if (read.size() != ramp.size()) abort();
    for (size_t i = 0; i < ramp.size(); ++i)
        if (std::fabs(read[i]->db - ramp[i].db) > 0.0001f || std::fabs(read[i]->t - ramp[i].t) > 0.5f) abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AnalysisResult result;
    const auto status = AnalysisJson::ReadInjectedAnalysis(fuzz::text(data, size), result.startRamp, result.endRamp);
    if (status != AnalysisJson::InjectStatus::Ok) return 0;
    checkRamp(result.startRamp);
    checkRamp(result.endRamp);
    const std::string json = AnalysisJson::WriteAnalysis("uuid", result);
    fuzz::requireValidJson(json, "the analysis JSON");
    std::vector<RampPoint> start, end;
    if (AnalysisJson::ReadInjectedAnalysis(json, start, end) != AnalysisJson::InjectStatus::Ok) abort();
    if (start.size() != result.startRamp.size() || end.size() != result.endRamp.size()) abort();
    return 0;
}
