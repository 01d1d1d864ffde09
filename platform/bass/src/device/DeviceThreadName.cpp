/*
 * Cuts names first, because pthread_setname_np rejects longer ones instead of shortening them.
 */
#include "DeviceThreadName.h"

#include <pthread.h>

namespace bassimpl {

void setDeviceThreadName(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace bassimpl
