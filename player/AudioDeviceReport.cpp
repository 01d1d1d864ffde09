/*
 * Decides under one lock whether a device name is news to the host, then calls the host unlocked.
 */
#include "AudioDeviceReport.h"

void AudioDeviceReport::setCallback(Callback callback, void* context)
{
    LockGuard lock(m_mutex);
    // The last reported name is kept, so a new callback is not told that same name again.
    m_callback = callback;
    m_context = context;
}

bool AudioDeviceReport::hasCallback()
{
    LockGuard lock(m_mutex);
    return m_callback != nullptr;
}

bool AudioDeviceReport::report(const std::string& name)
{
    Callback callback = nullptr;
    void* context = nullptr;
    {
        LockGuard lock(m_mutex);
        if (!m_callback || name.empty()) return false;
        if (!m_firstDeviceReport && name == m_lastReportedDeviceName) return false;
        m_firstDeviceReport = false;
        m_lastReportedDeviceName = name;
        callback = m_callback;
        context = m_context;
    }
    callback(context, name, std::string());
    return true;
}
