#pragma once

#include "core/Channel.h"
#include "mix/MixerCore.h"

#include <memory>

namespace bassimpl {

// A mixer stream: a channel whose audio is the sum of its inputs, each a
// decode channel pulled through its own pull, converted to the mixer's rate
// and channel count. Decode-only mixers are pulled by their caller; others
// are played by a device like any stream.
class MixerStream : public Channel
{
public:
    MixerStream(int rate, int channels, DWORD flags);

    MixerCore& core() { return m_core; }

    // Plugs a channel in; error set and false on failure.
    bool addInput(const std::shared_ptr<Channel>& input, DWORD flags, QWORD startBytes, QWORD lengthBytes);
    bool removeInput(Channel& input);
    std::vector<DWORD> inputs() const;

    // Sets and reads an input's flags; -1 (error set) when not plugged in here.
    int64_t inputFlags(Channel& input, DWORD flags, DWORD mask);
    // The input's position less what it gave that is not heard yet: still in
    // the mixer's conversion, or pulled by the device playing the mixer and
    // not handed to its output. -1 (error set) when not plugged in here.
    int64_t inputHeardPosition(Channel& input);

    // The mixer a channel is plugged into, or null.
    static std::shared_ptr<MixerStream> mixerOf(const Channel& channel);
    // What BASS_ChannelIsActive tells of an input with these flags.
    static void updateActivity(Channel& input, DWORD flags);

protected:
    int produce(float* out, int frames, bool& ended) override;
    bool seekTo(uint64_t frame, bool inexact) override;
    bool canSeekTo(uint64_t frame) const override { return true; }

private:
    void onStall(DWORD handle, DWORD data);
    void unlinkInputs();

    MixerCore m_core;
};

} // namespace bassimpl
