#pragma once

#include "core/UserStream.h"

#include "bass_addon.h"

#include <memory>

namespace bassimpl {

class PluginFile;

// A stream a plug-in made through the add-on table: its audio comes from
// the plug-in's stream procedure, its length, positions, information and
// attributes from the plug-in's record where it fills them.
class AddOnStream : public UserStream
{
public:
    AddOnStream(int rate, int channels, DWORD flags, STREAMPROC* proc, void* instance, const ADDON_FUNCTIONS* funcs);

    void setFile(std::shared_ptr<PluginFile> file);
    bool hasFile() const;

    int64_t lengthFrames() const override;
    void fillInfo(BASS_CHANNELINFO& info) const override;
    bool getAttribute(DWORD attrib, float& value) override;
    bool setAttribute(DWORD attrib, float value) override;

protected:
    // Over a read-ahead that runs short, a stall instead of a wait for the file.
    int produce(float* out, int frames, bool& ended) override;
    bool canSeekTo(uint64_t frame) const override;
    bool seekTo(uint64_t frame, bool inexact) override;
    void onFinalize() override;

private:
    void* const m_instance;
    const ADDON_FUNCTIONS m_funcs;
    mutable std::mutex m_fileMutex; // guards m_file
    std::shared_ptr<PluginFile> m_file;
};

} // namespace bassimpl
