#pragma once

#include <string>

#include "Mutex.h"

// The report of the output device in use to the host: where it goes, the
// device name last reported and whether a report went out yet. A report is
// decided and recorded under the one small lock and called back after it is
// released, so a callback that chooses a device again (which reports again)
// finds the name already recorded instead of recursing, and host threads
// reporting at once never race on the name. Any thread; the callback runs
// on the thread that reports.
class AudioDeviceReport
{
public:
    // The context, the device name and a second text (always empty).
    using Callback = void (*)(void* context, const std::string& name, const std::string& second);

    AudioDeviceReport() = default;
    AudioDeviceReport(const AudioDeviceReport&) = delete;
    AudioDeviceReport& operator=(const AudioDeviceReport&) = delete;

    // Stores the callback and its context together (null stops reports).
    void setCallback(Callback callback, void* context) EXCLUDES(m_mutex);
    bool hasCallback() EXCLUDES(m_mutex);
    // Reports the name when a callback is set and this is the first report
    // or the name differs from the last one reported; true when it went out.
    // An empty name is never reported.
    bool report(const std::string& name) EXCLUDES(m_mutex);

private:
    Mutex m_mutex; // a leaf: held only to decide and record
    Callback m_callback GUARDED_BY(m_mutex) = nullptr;
    void* m_context GUARDED_BY(m_mutex) = nullptr;
    std::string m_lastReportedDeviceName GUARDED_BY(m_mutex);
    bool m_firstDeviceReport GUARDED_BY(m_mutex) = true;
};
