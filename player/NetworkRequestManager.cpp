/*
 * Moves each request from a queue filled by its callers, through a libcurl multi handle, to a
 * single completion report. Callers only append contexts or ids under the mutex and then wake the
 * loop in run(), which alone changes the set of running transfers. Each pass of the loop drives
 * the transfers, completes or redirects the finished ones, sleeps until something happens, then
 * takes in new requests and cancellations. The instance is made on first use, and stop() ends the
 * loop and joins its thread.
 */
#include "NetworkRequestManager.h"

#include <cstdlib>

#include "Logger.h"
#include "NetworkRequest.h"
#include "Utils.h"

namespace
{
// Only an upper bound on one sleep: socket activity, a libcurl timer or tickle() ends it sooner.
constexpr int kPollTimeoutMs = 10000;

void NetworkRequestManagerExitHandler()
{
    NetworkRequestManager::Get()->stop();
}
} // namespace

NetworkRequestManager*& NetworkRequestManager::GetSingletonPointerRef()
{
    static NetworkRequestManager* instance = nullptr;
    return instance;
}

void NetworkRequestManager::CreateSingletonStatic()
{
    GetSingletonPointerRef() = new NetworkRequestManager();
}

NetworkRequestManager* NetworkRequestManager::GetSingleton()
{
    static std::once_flag once;
    std::call_once(once, &NetworkRequestManager::CreateSingletonStatic);
    return GetSingletonPointerRef();
}

NetworkRequestManager* NetworkRequestManager::Get()
{
    return GetSingleton();
}

NetworkRequestManager::NetworkRequestManager()
{
    NetworkRequest::GlobalInit();
    m_multi.reset(curl_multi_init());
    std::atexit(NetworkRequestManagerExitHandler);
    // Started last, because run() uses m_multi at once.
    m_thread = std::thread([this] { run(); });
}

void NetworkRequestManager::setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
                                              NetworkEventSourceCallback event, void* userData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progressCallback = progress;
    m_completionCallback = completion;
    m_eventCallback = event;
    m_userData = userData;
}

void NetworkRequestManager::request(const std::shared_ptr<NetworkRequestContext>& context)
{
    if (!context) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The callbacks registered at this moment go with the request; a later setEventCallbacks
        // reaches only requests queued after it.
        context->setEventCallbacks(m_progressCallback, m_completionCallback, m_eventCallback, m_userData);
        m_pending.push_back(context);
    }
    tickle();
}

void NetworkRequestManager::cancel(int id)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled.push_back(id);
    }
    tickle();
}

void NetworkRequestManager::initialize()
{
    std::vector<std::shared_ptr<NetworkRequestContext>> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, context] : m_active) m_cancelled.push_back(context->id());
        pending.swap(m_pending);
    }
    for (const auto& context : pending) context->complete(false);
    tickle();
}

void NetworkRequestManager::stop()
{
    // The exchange lets only the first call through. That call must come from another thread than
    // run()'s, as a thread cannot join itself.
    if (!m_running.exchange(false)) return;
    tickle();
    if (m_thread.joinable()) m_thread.join();
}

void NetworkRequestManager::tickle()
{
    // A wakeup sent while no poll is waiting is kept by libcurl and ends the next poll at once, so
    // work queued between two polls is not left for the full timeout.
    if (m_multi) curl_multi_wakeup(m_multi.get());
}

void NetworkRequestManager::run()
{
    Utils::SetThreadName("Network Manager");
    while (m_running)
    {
        int running = 0;
        const CURLMcode result = curl_multi_perform(m_multi.get(), &running);
        finishTransfers();
        if (result == CURLM_OK) curl_multi_poll(m_multi.get(), nullptr, 0, kPollTimeoutMs, nullptr);
        // Adding comes before cancelling: a request queued and then cancelled during the poll is
        // already in m_active when its id is looked up.
        addPendingRequests();
        removeCancelledRequests();
    }
    // Process exit: let go of what still runs, reporting nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles leave the multi handle before the clear, which may drop the last reference to their
    // contexts.
    for (const auto& [handle, context] : m_active) curl_multi_remove_handle(m_multi.get(), handle);
    m_active.clear();
    m_pending.clear();
}

void NetworkRequestManager::finishTransfers()
{
    // The messages do not survive removing their handles: collect first.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left))
        if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);

    for (const auto& [handle, code] : done)
    {
        std::shared_ptr<NetworkRequestContext> context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_active.find(handle);
            if (it == m_active.end()) continue;
            // This reference keeps the context alive once its map entry is erased.
            context = it->second;
        }
        curl_multi_remove_handle(m_multi.get(), handle);
        if (code == CURLE_OK && context->redirectPending())
        {
            const bool next = context->followRedirect();
            std::lock_guard<std::mutex> lock(m_mutex);
            // The old handle now serves only as a key. Erase before inserting: a new handle may
            // get the old one's address, and the reverse order would then remove the new entry.
            m_active.erase(handle);
            if (next)
            {
                m_active[context->handle()] = context;
                curl_multi_add_handle(m_multi.get(), context->handle());
                // The request goes on without completing: with two redirects followed it passes
                // here twice and completes on the third transfer. A refused redirect falls through
                // to complete() with the code followRedirect set.
                continue;
            }
        }
        else
        {
            context->setCompletionCode(code);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active.erase(handle);
        }
        // Called without the lock, since a completion callback that calls request() or cancel()
        // would otherwise block on m_mutex.
        context->complete(false);
    }
}

void NetworkRequestManager::addPendingRequests()
{
    std::vector<std::shared_ptr<NetworkRequestContext>> failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& context : m_pending)
        {
            CURL* handle = context->handle();
            if (handle && curl_multi_add_handle(m_multi.get(), handle) == CURLM_OK)
                m_active[handle] = context;
            else
                failed.push_back(context);
        }
        m_pending.clear();
    }
    // A request whose handle could not be made or added still completes.
    for (const auto& context : failed)
    {
        context->setCompletionCode(CURLE_FAILED_INIT);
        context->complete(false);
    }
}

void NetworkRequestManager::removeCancelledRequests()
{
    std::vector<std::shared_ptr<NetworkRequestContext>> cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int id : m_cancelled)
        {
            // The scan goes on after a match because ids can repeat: with 7, 7 and 9 running,
            // cancelling 7 removes both and leaves 9.
            for (auto it = m_active.begin(); it != m_active.end();)
            {
                if (it->second->id() != id)
                {
                    ++it;
                    continue;
                }
                VLOG(LogLevel::Debug, "Networking: Cancelling request %d.", id);
                curl_multi_remove_handle(m_multi.get(), it->first);
                cancelled.push_back(it->second);
                it = m_active.erase(it);
            }
        }
        // Ids that matched nothing are dropped too, so they cannot cancel a later request that
        // reuses the number.
        m_cancelled.clear();
    }
    for (const auto& context : cancelled) context->complete(true);
}
