#pragma once

#include <type_traits>
#include <utility>

// The frame of every export: no exception leaves it. When the body throws,
// the export returns its neutral result, either a value or, for a result that
// must be allocated only when it is needed, what a fallback function makes.
namespace api_guard
{
template <typename Body>
void guarded(Body&& body) noexcept
{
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
