#pragma once

#include "bass.h"

// Exported calls: default visibility in a library built hidden.
#define BASS_API extern "C" __attribute__((visibility("default")))

namespace bassimpl {

// The calling thread's last error; every call sets it, 0 on success.
void setError(int code);
int lastError();

// Sets the error and returns the value the call gives on failure.
template <typename T>
T fail(int code, T result)
{
    setError(code);
    return result;
}

template <typename T>
T ok(T result)
{
    setError(BASS_OK);
    return result;
}

} // namespace bassimpl
