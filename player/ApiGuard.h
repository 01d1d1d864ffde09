#pragma once

#include <type_traits>
#include <utility>

#include "HostLogRelay.h"

// The frame of every export: no exception leaves it. When the body throws,
// the export returns its neutral result, either a value or, for a result that
// must be allocated only when it is needed, what a fallback function makes.
// The lines the engine logs on the caller's thread during the call reach the
// host's log callback as the frame ends, once the engine holds no lock
// (HostLogRelay).
namespace api_guard
{
template <typename Body>
void guarded(Body&& body) noexcept
{
    const HostLogRelay::ExportScope scope;
    try
    {
        std::forward<Body>(body)();
    }
    catch (...)
    {
    }
}

template <typename Fallback, typename Body>
auto guarded(Fallback&& fallback, Body&& body) noexcept -> std::invoke_result_t<Body&&>
{
    const HostLogRelay::ExportScope scope;
    try
    {
        return std::forward<Body>(body)();
    }
    catch (...)
    {
        if constexpr (std::is_invocable_v<Fallback&&>)
            return std::forward<Fallback>(fallback)();
        else
            return std::forward<Fallback>(fallback);
    }
}
} // namespace api_guard
