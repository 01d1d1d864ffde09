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

    // Index 1 follows the system default: ALSA's "default" where there is
    // one (a card or a sound server), else the null output.
    bool haveDefault = haveCard;
    for (const auto& [name, desc] : pcms)
        if (name == "default")
            haveDefault = true;
    list.m_entries.push_back({haveDefault ? DeviceEntry::Kind::Alsa : DeviceEntry::Kind::Null, "Default", "default", kEnabled | kDefault});

    // From index 2 the outputs themselves; exactly one of them carries the
    // default mark: the first card's own default entry, else its first
    // entry, else (no card) the null output.
    size_t marked = 0; // 0: none yet (outputs start at 2)
    size_t firstOfCard = 0;
    for (const auto& [name, desc] : pcms) {
        if (!isListed(name))
            continue;
        size_t at = list.m_entries.size();
        if (haveCard && !marked && startsWith(name, "sysdefault:"))
            marked = at;
        if (haveCard && !firstOfCard && name.find("CARD=") != std::string::npos)
            firstOfCard = at;
        list.m_entries.push_back({DeviceEntry::Kind::Alsa, firstLine(desc), name, kEnabled | typeOf(name)});
    }
    list.m_entries.push_back({DeviceEntry::Kind::Null, "Null output", "null", kEnabled});
    if (!marked)
        marked = firstOfCard ? firstOfCard : list.m_entries.size() - 1;
    list.m_entries[marked].flags |= kDefault;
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

int DeviceList::defaultIndex() const { return kSystemDefault; }

} // namespace bassimpl
