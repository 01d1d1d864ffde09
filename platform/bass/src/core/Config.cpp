/*
 * Keeps the numeric options in one map behind a mutex and serves them through the exported calls.
 * The handle count is the exception: it is asked of the registry at each read and cannot be set.
 * Pointer options do not use the map at all; the add-on table is the one that can be read.
 */
#include "core/Config.h"

#include "core/AddOn.h"
#include "core/Errors.h"
#include "core/Registry.h"

#include "bass_fx.h"

namespace bassimpl {

// The instance is created on first use and not deleted here, so it stays usable while other static
// objects are destroyed at exit.
Config& Config::get()
{
    static Config* instance = new Config();
    return *instance;
}

Config::Config()
{
    m_values[BASS_CONFIG_BUFFER] = 500;
    m_values[BASS_CONFIG_UPDATEPERIOD] = 10;
    m_values[BASS_CONFIG_DEV_PERIOD] = 10;
    m_values[BASS_CONFIG_UPDATETHREADS] = 1;
    m_values[BASS_CONFIG_DEV_DEFAULT] = 0;
    m_values[BASS_CONFIG_UNICODE] = 0;
    m_values[BASS_CONFIG_SRC] = 2;
    m_values[BASS_CONFIG_ASYNCFILE_BUFFER] = 65536;
    m_values[BASS_CONFIG_DSD_GAIN] = 6;
}

void Config::set(DWORD option, DWORD value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[option] = value;
}

DWORD Config::value(DWORD option) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(option);
    // Uses find because operator[] would insert an entry for each unknown option read, and cannot
    // be called on a const map.
    return it == m_values.end() ? 0 : it->second;
}

} // namespace bassimpl

using namespace bassimpl;

BASS_API BOOL BASS_SetConfig(DWORD option, DWORD value)
{
    if (option == BASS_CONFIG_HANDLES)
        return fail(BASS_ERROR_NOTAVAIL, FALSE);
    Config::get().set(option, value);
    return ok(TRUE);
}

BASS_API DWORD BASS_GetConfig(DWORD option)
{
    if (option == BASS_CONFIG_HANDLES)
        return ok(static_cast<DWORD>(Registry::get().count()));
    return ok(Config::get().value(option));
}

BASS_API BOOL BASS_SetConfigPtr(DWORD option, const void* value)
{
    return fail(BASS_ERROR_ILLTYPE, FALSE);
}

BASS_API const void* BASS_GetConfigPtr(DWORD option)
{
    if (option == BASS_CONFIG_ADDON)
        return ok(static_cast<const void*>(addOnTable()));
    return fail(BASS_ERROR_ILLTYPE, static_cast<const void*>(nullptr));
}

BASS_API DWORD BASS_GetVersion(void)
{
    return ok(static_cast<DWORD>(BASSVERSION));
}

BASS_API DWORD BASS_FX_GetVersion(void)
{
    return ok(static_cast<DWORD>(BASSFXVERSION));
}
