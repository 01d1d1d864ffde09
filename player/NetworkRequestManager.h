#pragma once

// The host's HTTP requests: one process-wide service that runs every request
// on one libcurl multi handle, driven by the "Network Manager" thread. Host
// threads queue, cancel and re-initialise; every transfer and every
// callback runs on that thread, never with the service's lock held.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CurlHandles.h"
#include "NetworkRequestContext.h"

class NetworkRequestManager
{
public:
    static NetworkRequestManager* Get();

    void setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
                           NetworkEventSourceCallback event, void* userData);
    void request(const std::shared_ptr<NetworkRequestContext>& context);
    // Every running request with the id ends as cancelled.
    void cancel(int id);
    // Ends every request: queued ones complete here, on the caller's thread,
    // running ones are cancelled on the service's thread.
    void initialize();
    void stop();
    void tickle();

private:
    NetworkRequestManager();

    static NetworkRequestManager* GetSingleton();
    static void CreateSingletonStatic();
    static NetworkRequestManager*& GetSingletonPointerRef();

    void run();
    void addPendingRequests();
    void removeCancelledRequests();
    void finishTransfers();

    std::thread m_thread;
    // guards m_active, m_pending, m_cancelled and the four callback members
    std::mutex m_mutex;
    // Running requests by their easy handle: two requests may share an id,
    // and each keeps its own transfer and completion.
    std::map<CURL*, std::shared_ptr<NetworkRequestContext>> m_active;
    std::vector<std::shared_ptr<NetworkRequestContext>> m_pending;
    std::vector<int> m_cancelled;
    CurlMultiPtr m_multi;
    std::atomic<bool> m_running{true};
    NetworkProgressCallback m_progressCallback = nullptr;
    NetworkCompletionCallback m_completionCallback = nullptr;
    NetworkEventSourceCallback m_eventCallback = nullptr;
    void* m_userData = nullptr;
};
