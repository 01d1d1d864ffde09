/*
 * Converts analysis results to JSON and to the item ramp text, and reads injected ramps and uuid
 * sets back from JSON. Reading is lenient about single elements, which are skipped when unusable,
 * but strict about the outer shape, which decides the return value. The output lists are cleared
 * only once that shape is accepted, so a rejected text leaves the caller's lists as they were.
 */
#include "AnalysisJson.h"

#include <cmath>

#include <fmt/format.h>

#include "JsonDocument.h"

namespace AnalysisJson
{
namespace
{
bool withinLimits(double t, double db)
{
    // Comparisons with NaN are false, so a value that is not a number fails too.
    return t >= 0.0 && t <= kMaxRampSeconds && db >= kMinRampDb && db <= kMaxRampDb;
}

// ParseRampJson leaves the list alone when it fails, so it is cleared here; otherwise the caller's
// earlier points would pass for injected ones.
void readRampMember(const rapidjson::Value& object, const char* name, std::vector<RampPoint>& ramp, bool& outOfRange)
{
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !ParseRampJson(it->value, ramp, outOfRange)) ramp.clear();
}
} // namespace

std::string SerializeRampForMediaItem(const std::vector<RampPoint>& ramp)
{
    std::string text;
    text.reserve(ramp.size() * 16);
    for (size_t i = 0; i < ramp.size(); ++i)
    {
        if (i > 0) text += ';';
        // Each pair goes through a 64-byte buffer, as the item ramp text has
        // always been written; a pair longer than 63 characters is cut there.
        char buffer[64];
        // At most 63 characters are stored. The length is taken from written.out, the end of what
        // was stored, because written.size counts the uncut text and could run past the buffer.
        const auto written = fmt::format_to_n(buffer, sizeof(buffer) - 1, "{:.4f} {:.4f}", ramp[i].db, ramp[i].t);
        text.append(buffer, static_cast<size_t>(written.out - buffer));
    }
    return text;
}

bool ParseRampJson(const rapidjson::Value& value, std::vector<RampPoint>& ramp, bool& outOfRange)
{
    if (!value.IsArray()) return false;
    ramp.clear();
    ramp.reserve(value.Size());
    for (const rapidjson::Value& element : value.GetArray())
    {
        if (!element.IsObject()) continue;
        const auto t = element.FindMember("t");
        const auto db = element.FindMember("db");
        // IsNumber accepts integers as well, so {"t": 1, "db": -3} is a valid point.
        if (t == element.MemberEnd() || db == element.MemberEnd() || !t->value.IsNumber() || !db->value.IsNumber())
            continue;
        const double time = t->value.GetDouble();
        const double level = db->value.GetDouble();
        if (!withinLimits(time, level))
        {
            // Only ever set here, never reset, so one flag can gather the outcome of several
            // ramps. The caller must start it at false.
            outOfRange = true;
            continue;
        }
        // Narrowed only after the limits were checked on the full double values.
        ramp.push_back(RampPoint{static_cast<float>(time), static_cast<float>(level)});
    }
    return true;
}

void WriteRampJson(api_json::JsonWriter& writer, const std::vector<RampPoint>& ramp)
{
    writer.StartArray();
    for (const RampPoint& point : ramp)
    {
        writer.StartObject();
        writer.Key("t");
        writer.Double(static_cast<double>(point.t));
        writer.Key("db");
        writer.Double(static_cast<double>(point.db));
        writer.EndObject();
    }
    writer.EndArray();
}

std::string WriteAnalysis(const std::string& uuid, const AnalysisResult& result)
{
    api_json::JsonWriter writer;
    writer.StartObject();
    writer.Key("uuid");
    writer.Text(uuid);
    writer.Key("startRamp");
    WriteRampJson(writer, result.startRamp);
    writer.Key("endRamp");
    WriteRampJson(writer, result.endRamp);
    writer.Key("seekprint");
    writer.StartArray();
    for (const float value : result.seekprint) writer.Double(static_cast<double>(value));
    writer.EndArray();
    writer.Key("analysisVersion");
    writer.Int(result.analysisVersion);
    writer.EndObject();
    return writer.text();
}

InjectStatus ReadInjectedAnalysis(std::string_view text, std::vector<RampPoint>& startRamp,
                                  std::vector<RampPoint>& endRamp)
{
    rapidjson::Document doc;
    if (!ParseJsonText(doc, text) || !doc.IsObject()) return InjectStatus::Malformed;
    bool outOfRange = false;
    readRampMember(doc, "startRamp", startRamp, outOfRange);
    readRampMember(doc, "endRamp", endRamp, outOfRange);
    // Even with OutOfRange both ramps have been filled with their points that lie within the
    // limits, so a caller that wants all or nothing must check the status first.
    return outOfRange ? InjectStatus::OutOfRange : InjectStatus::Ok;
}

bool ReadUuidSet(std::string_view text, std::vector<std::string>& uuids)
{
    rapidjson::Document doc;
    if (!ParseJsonText(doc, text) || !doc.IsArray()) return false;
    uuids.clear();
    uuids.reserve(doc.Size());
    // Order and duplicates are kept, although the result is called a set.
    for (const rapidjson::Value& element : doc.GetArray())
        if (element.IsString()) uuids.emplace_back(element.GetString(), element.GetStringLength());
    return true;
}
} // namespace AnalysisJson
