#pragma once

// The texts of the analysis bridge, apart from any player state: the
// analysis JSON the host receives (and hands back to inject known ramps),
// the item ramp text written from analysis ramps, and the host's uuid sets.
// Pure: nothing here locks, logs or touches a file.

#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "ApiJson.h"
#include "LoudnessAnalyzer.h"

namespace AnalysisJson
{
// The limits of an injected ramp point: a level as the analysis gives it
// (-51 to 51) and a time within the longest item a duration in
// milliseconds can describe. Within them every pair of the item ramp text
// fits its 64-byte buffer.
constexpr double kMinRampDb = -51.0;
constexpr double kMaxRampDb = 51.0;
constexpr double kMaxRampSeconds = 2147483.647;

// "%.4f %.4f" of each point's level and time, joined by ";" (the empty text
// for no points); whatever the locale.
std::string SerializeRampForMediaItem(const std::vector<RampPoint>& ramp);

// Reads a ramp array: every element that is an object with the numbers "t"
// and "db" becomes a point, any other element is skipped. False, with the
// list untouched, when the value is not an array. An element whose numbers
// lie outside the limits above is not taken and sets outOfRange.
bool ParseRampJson(const rapidjson::Value& value, std::vector<RampPoint>& ramp, bool& outOfRange);

// An array with one {"t", "db"} object per point, in order.
void WriteRampJson(api_json::JsonWriter& writer, const std::vector<RampPoint>& ramp);

// The analysis JSON of a result: "uuid", "startRamp", "endRamp",
// "seekprint", "analysisVersion", compact, in that order.
std::string WriteAnalysis(const std::string& uuid, const AnalysisResult& result);

enum class InjectStatus
{
    Ok,
    Malformed,  // not JSON, or not an object
    OutOfRange, // a ramp point beyond the limits
};

// The two ramps of an injected analysis text; a missing member, or one that
// is not an array, gives an empty ramp. No other member is read.
InjectStatus ReadInjectedAnalysis(std::string_view text, std::vector<RampPoint>& startRamp,
                                  std::vector<RampPoint>& endRamp);

// The strings of a JSON array in order, each at its full JSON length; other
// elements are skipped. False when the text is not JSON or not an array.
bool ReadUuidSet(std::string_view text, std::vector<std::string>& uuids);
} // namespace AnalysisJson
