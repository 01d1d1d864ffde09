#pragma once

#include <functional>

namespace bassimpl {

// What a mixer input hands the mixer: up to the requested number of frames of
// interleaved float samples. A result below the request means the source has
// no more data for now (a stall); kPullEnded means it has ended and has
// nothing left. A source that delivers its last frames returns them first and
// kPullEnded on the next call.
constexpr int kPullEnded = -1;

using PullFunction = std::function<int(float* out, int frames)>;

} // namespace bassimpl
