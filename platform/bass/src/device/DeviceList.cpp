#include "device/DeviceList.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

namespace bassimpl {

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// PCM names that stand for whole multichannel layouts or internal plumbing,
// not for a place a listener hears.
bool isListed(const std::string& name)
{
    static const char* const skipped[] = {"null", "default", "front:", "rear:", "center_lfe:", "side:", "surround", "dmix", "dsnoop", "hw:", "usbstream:", "lavrate", "samplerate", "speexrate", "upmix", "vdownmix", "speex", "jack"};
    for (const char* prefix : skipped)
        if (name == prefix || startsWith(name, prefix))
            return false;
    return true;
}

uint32_t typeOf(const std::string& name)
{
    if (startsWith(name, "hdmi:"))
        return DeviceList::kTypeHdmi;
    if (startsWith(name, "iec958:"))
        return DeviceList::kTypeSpdif;
    if (startsWith(name, "sysdefault:") || startsWith(name, "plughw:"))
        return DeviceList::kTypeSpeakers;
    return 0;
}

std::string firstLine(const std::string& text)
{
    auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

std::vector<std::pair<std::string, std::string>> alsaOutputs()
{
    std::vector<std::pair<std::string, std::string>> result;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0)
        return result;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        char* io = snd_device_name_get_hint(*h, "IOID");
        if (name && (!io || strcmp(io, "Output") == 0))
            result.emplace_back(name, desc ? desc : name);
        free(name);
        free(desc);
        free(io);
    }
    snd_device_name_free_hint(hints);
    return result;
}

bool haveSoundCard()
{
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

} // namespace

DeviceList DeviceList::build(const std::vector<std::pair<std::string, std::string>>& pcms, bool haveCard)
{
    DeviceList list;
    list.m_entries.push_back({DeviceEntry::Kind::NoSound, "No sound", "", kEnabled});

    bool haveDefault = haveCard;
    for (const auto& [name, desc] : pcms)
        if (name == "default")
            haveDefault = true;
    bool defaultTaken = false;
    if (haveDefault) {
        list.m_entries.push_back({DeviceEntry::Kind::Alsa, "Default", "default", kEnabled | kDefault});
        defaultTaken = true;
    }
    // The first card entry is what "default" plays through; it carries the
    // default mark too, so a caller that skips the "Default" entry finds it.
    bool cardMarked = false;
    for (const auto& [name, desc] : pcms) {
        if (!isListed(name))
            continue;
        uint32_t flags = kEnabled | typeOf(name);
        if (haveCard && !cardMarked && startsWith(name, "sysdefault:")) {
            flags |= kDefault;
            cardMarked = true;
        }
        list.m_entries.push_back({DeviceEntry::Kind::Alsa, firstLine(desc), name, flags});
    }
    uint32_t nullFlags = kEnabled | (haveCard || defaultTaken ? 0 : kDefault);
    list.m_entries.push_back({DeviceEntry::Kind::Null, "Null output", "null", nullFlags});
    return list;
}

const DeviceList& DeviceList::get()
{
    // Never destroyed: device threads may still read it while the process ends.
    static const DeviceList* list = new DeviceList(build(alsaOutputs(), haveSoundCard()));
    return *list;
}

const DeviceEntry* DeviceList::at(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    return &m_entries[static_cast<size_t>(index)];
}

int DeviceList::defaultIndex() const
{
    for (int i = 1; i < count(); ++i)
        if (m_entries[static_cast<size_t>(i)].flags & kDefault)
            return i;
    return count() - 1;
}

} // namespace bassimpl
