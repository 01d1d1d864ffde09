/*
 * Builds the text of a JSON array with one object per non-null device, in the order of the input.
 * The strings of a device pass through writeText, and both its formats and its activeFormat
 * through writeFormat, so these share the same three keys. The writer carries the state of the
 * text, so Start and End calls must stay paired and a Key must be followed by its value.
 */
#include "DeviceListJson.h"

#include "ApiJson.h"
#include "AudioDevice.h"
#include "Utils.h"

namespace api_json
{
namespace
{
// The system's text up to its first NUL, with every byte that is not
// well-formed UTF-8 made '?': a strict parser on the host side reads it.
void writeText(JsonWriter& writer, const std::string& text)
{
    // c_str() makes the copy end at the first NUL, before the cleaning.
    writer.String(Utils::CleanedUtf8(std::string(text.c_str())));
}

void writeFormat(JsonWriter& writer, const AudioDeviceFormat& format)
{
    writer.StartObject();
    writer.Key("sampleRate");
    writer.Int(format.sampleRate);
    writer.Key("bitDepth");
    writer.Int(format.bitDepth);
    writer.Key("channels");
    writer.Int(format.channels);
    writer.EndObject();
}
} // namespace

std::string write_audio_devices(const std::vector<std::shared_ptr<AudioDevice>>& devices)
{
    JsonWriter writer;
    writer.StartArray();
    for (const std::shared_ptr<AudioDevice>& device : devices)
    {
        if (!device) continue;
        writer.StartObject();
        writer.Key("uuid");
        writeText(writer, device->uuid);
        writer.Key("name");
        writeText(writer, device->name);
        writer.Key("enabled");
        writer.Bool(device->enabled);
        writer.Key("defaulted");
        writer.Bool(device->defaulted);
        writer.Key("flags");
        writer.Int(device->flags);
        writer.Key("transport");
        writeText(writer, device->transport);
        writer.Key("formats");
        // A device without formats still gets the key, with an empty array.
        writer.StartArray();
        for (const AudioDeviceFormat& format : device->formats) writeFormat(writer, format);
        writer.EndArray();
        writer.Key("activeFormat");
        writeFormat(writer, device->activeFormat);
        writer.EndObject();
    }
    writer.EndArray();
    return writer.text();
}
} // namespace api_json
