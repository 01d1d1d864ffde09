// The device list of vantic_get_audio_devices, written from device entries
// whose texts (as the system names its devices) and numbers come from the
// input: the list is valid UTF-8 JSON with one object per entry.
#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "DeviceListJson.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    std::vector<std::shared_ptr<AudioDevice>> devices;
    size_t listed = 0;
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i)
    {
        if (in.byte() % 5 == 0)
        {
            devices.push_back(nullptr);
            continue;
        }
        auto device = std::make_shared<AudioDevice>();
        device->uuid = in.text(64);
        device->name = in.text(128);
        device->transport = in.text(16);
        device->enabled = in.byte() & 1;
        device->defaulted = in.byte() & 1;
        device->flags = static_cast<int>(in.word() | (in.word() << 16));
        const int formats = in.byte() % 4;
        for (int f = 0; f < formats; ++f)
            device->formats.push_back({static_cast<int>(in.word()) * 4, in.byte(), in.byte() - 128});
        device->activeFormat = {static_cast<int>(in.word()), in.byte(), in.byte()};
        devices.push_back(device);
        ++listed;
    }
    const std::string json = api_json::write_audio_devices(devices);
    fuzz::requireValidJson(json, "the device list");
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (!doc.IsArray() || doc.Size() != listed) abort();
    return 0;
}
