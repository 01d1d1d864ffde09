#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bassimpl {

// One entry of the output device list. Indexes never change while the
// process runs: the list is read once, at its first use.
struct DeviceEntry
{
    enum class Kind { NoSound, Alsa, Null };
    Kind kind = Kind::NoSound;
    std::string name;   // what a person reads
    std::string driver; // stable identifier: the ALSA PCM name, "null"
    uint32_t flags = 0; // enabled 1, default 2, the type in the top byte
};

class DeviceList
{
public:
    static constexpr uint32_t kEnabled = 1;
    static constexpr uint32_t kDefault = 2;
    static constexpr uint32_t kTypeSpeakers = 0x02000000;
    static constexpr uint32_t kTypeSpdif = 0x09000000;
    static constexpr uint32_t kTypeHdmi = 0x0A000000;

    // The process-wide list, read on first use.
    static const DeviceList& get();

    // The entry that follows the system default; -1 stands for it.
    static constexpr int kSystemDefault = 1;

    // Builds a list from ALSA's PCM names and whether a sound card exists:
    // 0 no sound, 1 the system default, then the outputs (the ALSA ones,
    // then the null device), of which exactly one is flagged default: the
    // first card's default entry, or the null device when there is no card.
    static DeviceList build(const std::vector<std::pair<std::string, std::string>>& pcmNamesAndDescriptions, bool haveCard);

    int count() const { return static_cast<int>(m_entries.size()); }
    const DeviceEntry* at(int index) const;
    // The device that -1 stands for.
    int defaultIndex() const;

private:
    std::vector<DeviceEntry> m_entries;
};

} // namespace bassimpl
