/*
 * Keeps the last error code per thread, so calls on one thread leave another's code alone.
 */
#include "core/Errors.h"

namespace bassimpl {

namespace {
thread_local int t_error = BASS_OK;
}

void setError(int code)
{
    t_error = code;
}

int lastError()
{
    return t_error;
}

} // namespace bassimpl

BASS_API DWORD BASS_ErrorGetCode(void)
{
    return static_cast<DWORD>(bassimpl::lastError());
}
