// The host request service through its exports, against real servers on
// loopback: the fake media server, nginx with TLS, the engine's own local
// HTTP server (for answers the others cannot give) and a bare socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <rapidjson/document.h>

#include "HttpConnection.h"
#include "HttpServer.h"
#include "MediaServerFixture.h"
#include "RawSocket.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "Utils.h"
#include "vantic.h"

#include <filesystem>

using test_support::FakeMediaServer;
using test_support::TempDir;
using test_support::waitUntil;

namespace
{
// One call of the completion callback, copied whole so that a test can look at it after the
// callback has returned.
struct Completion
{
    int id = 0;
    // An HTTP status when the server answered, otherwise a negated libcurl code, -10000 for a
    // cancelled request or -10001 for a file error. A request dropped while still queued reports
    // 0.
    int status = 0;
    std::string headers;
    std::string body;
    std::string responseType;
    unsigned long bytes = 0;
    // Name of the thread the callback ran on; it tells the service's own thread from a caller of
    // vantic_network_initialize.
    std::string thread;
};

struct Progress
{
    int id;
    unsigned long bytes;
    unsigned long total;
    // Taken inside the callback, so the gaps between reports are measured where they happen and
    // not when the test reads them.
    std::chrono::steady_clock::time_point at;
};

struct Event
{
    int id;
    std::string event;
    std::string data;
};

// What the three callbacks reported.
struct Reports
{
    std::mutex mutex; // guards every member below
    // Signalled after every report; a waiter has to check its own condition again, since a report
    // for another id wakes it too.
    std::condition_variable changed;
    std::vector<Completion> completions;
    std::vector<Progress> progress;
    std::vector<Event> events;
    std::function<void(int id)> onProgress; // runs outside the lock

    // Also drops the progress hook, so a hook left by one test cannot run in the next.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        completions.clear();
        progress.clear();
        events.clear();
        onProgress = nullptr;
    }
};

// Global because the callbacks are plain functions and the tests register them with a null user
// pointer. It also outlives each fixture, so a late report still has somewhere to go.
Reports g_reports;

void onProgress(int id, unsigned long bytes, unsigned long total, void*)
{
    // The hook is copied under the lock and called after it. The re-initialise test blocks in its
    // hook while the main thread reads the reports; calling it with the mutex held would deadlock
    // the two.
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        g_reports.progress.push_back({id, bytes, total, std::chrono::steady_clock::now()});
        hook = g_reports.onProgress;
    }
    // Comes before the hook, so waiters learn of the report even when the hook then blocks this
    // thread.
    g_reports.changed.notify_all();
    if (hook) hook(id);
}

// The body is copied by its length, which keeps NUL bytes; headers and type are read as C strings
// and must not be null. The thread name is taken here because only this call runs on the reporting
// thread.
void onComplete(int id, int status, const char* headers, const char* body, size_t length, const char* type,
                unsigned long bytes, void*)
{
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        g_reports.completions.push_back(
            {id, status, headers, std::string(body, length), type, bytes, Utils::GetThreadName()});
    }
    g_reports.changed.notify_all();
}

void onEvent(int id, const char* event, const char* data, void*)
{
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        g_reports.events.push_back({id, event, data});
    }
    g_reports.changed.notify_all();
}

// Escapes quotes and backslashes only, which is enough for the paths and URLs used here. Text with
// control characters would not come out as valid JSON.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string header(const std::string& headersJson, const char* name)
{
    rapidjson::Document doc;
    doc.Parse(headersJson.c_str());
    if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) return "<none>";
    return doc[name].GetString();
}

// The pattern repeats every 251 bytes, which no power-of-two block size fits: losing or doubling
// 4096 bytes shifts it by 80, so a comparison notices.
std::string generated(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    return data;
}

class NetworkServiceTest : public test_support::MediaServerFixture
{
protected:
    // The base fixture is set up first, and old reports are cleared before the callbacks are
    // registered for this test.
    void SetUp() override
    {
        MediaServerFixture::SetUp();
        g_reports.clear();
        vantic_network_set_request_callbacks(onProgress, onComplete, onEvent, nullptr);
    }

    // Ends what a test left running; ids differ between tests, so a late
    // report of one test is never mistaken for another's.
    void TearDown() override { vantic_network_initialize(); }

    // The completion of the request with that id (the first one when the id
    // repeats), waiting for it.
    Completion waitCompletion(int id, size_t count = 1, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(g_reports.mutex);
        // The predicate runs with the mutex held, as completionsOf needs. A count of 2 waits for
        // both completions of a repeated id, although only the first is returned.
        g_reports.changed.wait_for(lock, timeout, [&] { return completionsOf(id).size() >= count; });
        auto all = completionsOf(id);
        // A timeout is not reported here but returned as status 1 with a telling thread name; no
        // test expects that status, so the caller's own check fails.
        return all.empty() ? Completion{id, 1, "", "", "", 0, "<no completion>"} : all.front();
    }

    // Takes no lock: the caller must hold the mutex of g_reports. Locking here would deadlock
    // waitCompletion, which calls this while holding it.
    std::vector<Completion> completionsOf(int id)
    {
        std::vector<Completion> out;
        for (const auto& c : g_reports.completions)
            if (c.id == id) out.push_back(c);
        return out;
    }

    // Takes the lock itself, unlike completionsOf, so it must not be called with the mutex held.
    // That makes it usable inside waitUntil.
    std::vector<Progress> progressOf(int id)
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        std::vector<Progress> out;
        for (const auto& p : g_reports.progress)
            if (p.id == id) out.push_back(p);
        return out;
    }

    static void fetch(const std::string& json) { vantic_network_fetch(json.c_str()); }

    // The extra text is pasted in before the closing brace and must therefore begin with a comma:
    // a timeout of 1000 is passed as ,"timeout":1000 with its quotes.
    static std::string get(int id, const std::string& uri, const std::string& more = "")
    {
        return "{\"id\":" + std::to_string(id) + ",\"verb\":\"GET\",\"uri\":" + quoted(uri) + more + "}";
    }
};

struct StatusCase
{
    const char* name;
    const char* path;
    // Sent as the request's "responseType" and expected back unchanged in the completion, even
    // when it is empty.
    const char* responseType;
    int status;
    std::string body;
};

class NetworkStatusTest : public NetworkServiceTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(NetworkStatusTest, DeliversStatusHeadersAndBody)
{
    const auto& c = GetParam();
    fetch(get(11, server->url() + c.path, std::string(",\"responseType\":\"") + c.responseType + "\""));
    const Completion done = waitCompletion(11);
    EXPECT_EQ(done.status, c.status);
    EXPECT_TRUE(done.body == c.body) << done.body.size() << " bytes";
    EXPECT_EQ(done.responseType, c.responseType);
    EXPECT_EQ(done.thread, "Network Manager");
    // Cleaning a text body must not change its length here: each bad byte becomes one question
    // mark, so the announced length still equals the delivered one.
    EXPECT_EQ(header(done.headers, "content-length"), std::to_string(c.body.size()));
}

// The text row asks for the bytes 0, 1 and 2 and expects the NUL as a question mark, while 1 and 2
// pass. The raw row gets the same kind of bytes untouched. Error answers still deliver the text
// the server sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkStatusTest,
    ::testing::Values(
        // Byte i is i % 251: NUL bytes included, and invalid UTF-8 from 0x80 on.
        StatusCase{"RawBodyWithNulBytes", "/bytes/70000", "arraybuffer", 200, generated(70000)},
        StatusCase{"TextBodyMadeValidUtf8", "/bytes/3", "text", 200, std::string("?\x01\x02", 3)},
        StatusCase{"ErrorStatusKeepsItsBody", "/_b/status=404/bytes/10", "text", 404, "status 404\n"},
        StatusCase{"ServerError", "/_b/status=503/x", "", 503, "status 503\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server's header bytes that are not UTF-8 reach the host cleaned, so the
// completion headers JSON stays readable for a strict parser.
TEST_F(NetworkServiceTest, CompletionHeadersAreValidUtf8)
{
    test_support::LoopbackListener peer;
    ASSERT_TRUE(peer.ok());
    peer.serve([](test_support::RawSocket& client, const std::string&) {
        // The literal is split after \xff because a hex escape takes every hex digit that follows,
        // and the c and d of the text would be swallowed.
        client.send("HTTP/1.1 200 OK\r\nX-Name: ab\xff" "cd\r\nX-Caf\xc3: caf\xc3\xa9\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nok");
    });
    fetch(get(171, peer.url("/h")));
    const Completion done = waitCompletion(171);
    ASSERT_EQ(done.status, 200) << done.thread;
    rapidjson::Document doc;
    // The flag is needed because the parser does not check the encoding by default and would
    // accept broken UTF-8 inside strings.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(done.headers.c_str());
    ASSERT_FALSE(doc.HasParseError()) << done.headers;
    // The lone byte 0xff turns into a question mark, while the two bytes of a valid accented
    // letter below stay as they were. A header name is cleaned the same way as a value.
    EXPECT_EQ(header(done.headers, "x-name"), "ab?cd");
    EXPECT_EQ(header(done.headers, "x-caf?"), "caf\xc3\xa9");
}

TEST_F(NetworkServiceTest, FailedTransfersGiveMinusTheLibcurlCode)
{
    // Nothing listens on this port, so the connection is refused at once, which libcurl counts as
    // error 7.
    const int closedPort = test_support::freeLoopbackPort();
    fetch(get(21, "http://127.0.0.1:" + std::to_string(closedPort) + "/x"));
    EXPECT_EQ(waitCompletion(21).status, -7);
    // Only http and https are spoken.
    fetch(get(22, "file:///etc/hostname"));
    // Error 1 is libcurl's code for an unsupported protocol.
    EXPECT_EQ(waitCompletion(22).status, -1);
}

TEST_F(NetworkServiceTest, JsonThatIsNoObjectStartsNothing)
{
    // Each would be a request with id 0 and an empty URI, which fails at
    // once: had one been made, its completion would come before the
    // sentinel's, which waits for a server.
    for (const char* json : {"[1]", "{", "", "\"text\"", "{\"id\":1,", "null"}) vantic_network_fetch(json);
    vantic_network_fetch(nullptr);
    // The 200 ms stall keeps this request open long enough for any completion of the bad inputs to
    // come in first.
    fetch(get(23, server->url() + "/_b/stall=200/bytes/5"));
    EXPECT_EQ(waitCompletion(23).status, 200);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    // Counts the completions of every id, not just 23, so a request started by bad input shows up
    // whatever id it was given.
    ASSERT_EQ(g_reports.completions.size(), 1u);
    EXPECT_EQ(g_reports.completions[0].id, 23);
}

TEST_F(NetworkServiceTest, HostHeadersAndBodyReachTheServer)
{
    // Empties the server's log so that the count below covers this request alone.
    server->reset();
    fetch("{\"id\":31,\"verb\":\"POST\",\"uri\":" + quoted(server->url() + "/bytes/5") +
          ",\"headers\":{\"X-Text\":\"a\",\"X-Number\":42,\"X-Bool\":true},\"data\":\"payload\"}");
    EXPECT_EQ(waitCompletion(31).status, 200);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "payload");
    EXPECT_EQ(requests[0].headers.at("x-text"), "a");
    EXPECT_EQ(requests[0].headers.at("x-number"), "42");
    // A number is sent as its text, but a boolean header value is left out and the request still
    // goes ahead.
    EXPECT_EQ(requests[0].headers.count("x-bool"), 0u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "VANTIC/2.1");
}

TEST_F(NetworkServiceTest, ProgressComesAtMostEveryQuarterSecondStartingAtZero)
{
    // At 400000 bytes per second the 500000 bytes take about 1.25 seconds, enough for several
    // reports a quarter of a second apart.
    fetch(get(41, server->url() + "/_b/throttle=400000/bytes/500000", ",\"progress\":true"));
    const Completion done = waitCompletion(41);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.bytes, 500000u);
    const auto reports = progressOf(41);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes, 0u);
    // Starts at 1 because each report is compared with the one before it. Bytes must strictly
    // grow, so a stalled transfer may not repeat a report.
    for (size_t i = 1; i < reports.size(); ++i)
    {
        EXPECT_GT(reports[i].bytes, reports[i - 1].bytes);
        // Ten milliseconds of slack below the quarter second, because the times are taken in the
        // callback and not where the service decides to report.
        EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(240));
        EXPECT_EQ(reports[i].total, 500000u);
    }
    // Without "progress" there are none.
    fetch(get(42, server->url() + "/bytes/100000"));
    waitCompletion(42);
    EXPECT_TRUE(progressOf(42).empty());
}

TEST_F(NetworkServiceTest, CancelEndsARunningRequestOnceAndRemovesItsTemporaryFile)
{
    TempDir dir;
    const std::string target = dir.file("out.bin");
    // The body would take about 50 seconds at this rate, so the request is certain to be running
    // when it is cancelled.
    fetch(get(51, server->url() + "/_b/throttle=100000/bytes/5000000",
              ",\"progress\":true,\"file\":" + quoted(target)));
    // The second report comes only after bytes have arrived, so the temporary file can be expected
    // to hold data.
    ASSERT_TRUE(waitUntil([&] { return progressOf(51).size() >= 2; }));
    EXPECT_TRUE(test_support::readFile(target + "-downloading-51").size() > 0);
    vantic_network_cancel(51);
    const Completion done = waitCompletion(51);
    EXPECT_EQ(done.status, -10000);
    EXPECT_EQ(done.body, "");
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_FALSE(std::filesystem::exists(target + "-downloading-51"));
    EXPECT_FALSE(std::filesystem::exists(target));
    // Cancelling a finished request or an id that was never used must do nothing; the pause below
    // gives a wrong second completion time to appear.
    vantic_network_cancel(51);
    vantic_network_cancel(987654);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    EXPECT_EQ(completionsOf(51).size(), 1u);
}

TEST_F(NetworkServiceTest, DownloadGoesThroughATemporaryNameAndOnlyA2xxIsKept)
{
    TempDir dir;
    // Neither of the two directories exists yet, so the download also has to create the path to
    // its target.
    const std::string target = dir.file("deep/er/file.bin");
    // Slowed to about three quarters of a second, which leaves time to see the temporary file
    // while the final name does not exist.
    fetch(get(61, server->url() + "/_b/throttle=400000/bytes/300000", ",\"file\":" + quoted(target)));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(target + "-downloading-61"); }));
    EXPECT_FALSE(std::filesystem::exists(target));
    Completion done = waitCompletion(61);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.bytes, 300000u);
    EXPECT_TRUE(test_support::readFile(target) == generated(300000));
    EXPECT_FALSE(std::filesystem::exists(target + "-downloading-61"));

    const std::string failed = dir.file("failed.bin");
    fetch(get(62, server->url() + "/_b/status=500/x", ",\"file\":" + quoted(failed)));
    done = waitCompletion(62);
    EXPECT_EQ(done.status, 500);
    // For a download the count covers bytes kept in the file, so an error answer with a body of
    // its own still reports 0.
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_FALSE(std::filesystem::exists(failed));
    EXPECT_FALSE(std::filesystem::exists(failed + "-downloading-62"));

    // A transfer cut short is no download either.
    const std::string cut = dir.file("cut.bin");
    fetch(get(63, server->url() + "/_b/drop=1000/bytes/100000", ",\"file\":" + quoted(cut)));
    EXPECT_LT(waitCompletion(63).status, 0);
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_FALSE(std::filesystem::exists(cut + "-downloading-63"));
}

TEST_F(NetworkServiceTest, OutputThatCannotBeWrittenGivesFileError)
{
    TempDir dir;
    test_support::writeFile(dir.file("plain"), "x");
    // The parent is a file: no directory, no file.
    fetch(get(71, server->url() + "/bytes/1000", ",\"file\":" + quoted(dir.file("plain/out.bin"))));
    EXPECT_EQ(waitCompletion(71).status, -10001);
    // The device takes no bytes: every write fails, nothing is renamed.
    std::filesystem::create_directory(dir.file("full"));
    // The link has exactly the temporary name that request 72 will use, so its writes go to a
    // device that refuses them all for lack of space. Another id or suffix would miss it.
    std::filesystem::create_symlink("/dev/full", dir.file("full/out.bin-downloading-72"));
    fetch(get(72, server->url() + "/bytes/100000", ",\"file\":" + quoted(dir.file("full/out.bin"))));
    EXPECT_EQ(waitCompletion(72).status, -10001);
    // A renamed link would still lead to the existing device, so this check also catches a rename
    // after the failed writes.
    EXPECT_FALSE(std::filesystem::exists(dir.file("full/out.bin")));
}

TEST_F(NetworkServiceTest, InitializeCompletesQueuedRequestsAtOnceAndCancelsRunningOnes)
{
    // The service's thread is held inside a progress report, so the second
    // request is still queued when the host re-initialises.
    std::promise<void> release;
    // Shared because the hook is stored in a std::function, which needs a copyable callable; a
    // plain future could not be captured by value.
    auto released = release.get_future().share();
    std::atomic<bool> held{false};
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        // The lock is needed because the service's thread copies this hook under the same mutex.
        g_reports.onProgress = [&, released](int id) {
            // The exchange lets only the first report of request 81 block; later ones see true and
            // pass.
            if (id == 81 && !held.exchange(true)) released.wait();
        };
    }
    fetch(get(81, server->url() + "/_b/throttle=100000/bytes/2000000", ",\"progress\":true"));
    // Request 82 may be sent only once the service's thread is known to be blocked, otherwise it
    // could be served instead of staying queued.
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    fetch(get(82, server->url() + "/bytes/10"));
    // The service's thread is still blocked, so the completion of 82 has to be delivered on
    // another thread before this call returns, which the checks below confirm. The running request
    // gets none yet.
    vantic_network_initialize();
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        const auto queued = completionsOf(82);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].status, 0);
        EXPECT_NE(queued[0].thread, "Network Manager");
        EXPECT_TRUE(completionsOf(81).empty());
    }
    // Lets the service's thread go on, which then notices the cancellation. Until this point 81
    // could not complete.
    release.set_value();
    const Completion running = waitCompletion(81);
    EXPECT_EQ(running.status, -10000);
    EXPECT_EQ(running.thread, "Network Manager");
    // The service goes on serving.
    fetch(get(83, server->url() + "/bytes/10"));
    EXPECT_EQ(waitCompletion(83).status, 200);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    // The hook refers to a local variable of this test, so it is removed before that goes out of
    // scope.
    g_reports.onProgress = nullptr;
}

TEST_F(NetworkServiceTest, TimeoutBoundsTheConnectionPhaseOnly)
{
    // A listener whose accept queue is full drops further SYNs: the
    // connection never completes.
    test_support::LoopbackListener listener(0);
    ASSERT_TRUE(listener.ok());
    listener.fillAcceptQueue(3);
    const auto began = std::chrono::steady_clock::now();
    fetch(get(91, listener.url("/x"), ",\"timeout\":1000"));
    // Error 28 is libcurl's timeout. The limit that follows is wide, as it only has to show that
    // the one-second setting was used and not some much longer default.
    EXPECT_EQ(waitCompletion(91).status, -28);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));

    // A slow answer on an open connection is not cut by the timeout.
    fetch(get(92, server->url() + "/_b/stall=1500/bytes/10", ",\"timeout\":1000"));
    // The server stalls for 1500 ms, longer than the 1000 ms given, so success shows that the
    // limit stopped counting once connected.
    EXPECT_EQ(waitCompletion(92).status, 200);
}

// The engine's local server as a redirecting peer: each request is answered
// with the status and Location that the path asks for.
class RedirectPeer
{
public:
    // The callback is set before the server starts, so no request can arrive without one.
    RedirectPeer()
    {
        m_server.setCallback(
            [this](const std::shared_ptr<AsyncHttpRequest>& request, void*) {
                {
                    // The callback records while the test's thread may be reading through seen, so
                    // both take this mutex.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    std::map<std::string, std::string> headers;
                    for (const auto& [name, value] : request->request()->headers()) headers[name] = value;
                    m_seen.push_back(headers);
                }
                // /to?<url> : 302 to the url; /303?<url> : 303 to it.
                const std::string path = request->request()->url();
                // Every path other than /303 is answered with 302.
                const int status = path == "/303" ? 303 : 302;
                // The query is used as the Location as it stands, so a target is written into the
                // URL without escaping.
                request->complete(status, {{"Location", request->request()->query()}}, "moved", false, false);
            },
            nullptr);
        // Port 0 lets the system choose a free one, which url then builds on.
        m_port = m_server.start(0);
    }
    std::string url(const std::string& host, const std::string& target, const char* kind = "/to") const
    {
        return "http://" + host + ":" + std::to_string(m_port) + kind + "?" + target;
    }
    // Returns a copy, so the caller can read it without the lock while further requests come in.
    std::vector<std::map<std::string, std::string>> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    HttpServer m_server;
    int m_port = -1;
    std::mutex m_mutex; // guards m_seen
    std::vector<std::map<std::string, std::string>> m_seen;
};

TEST_F(NetworkServiceTest, RedirectsKeepHostHeadersOnlyOnTheSameHost)
{
    server->reset();
    const std::string token = ",\"headers\":{\"X-Orvo-Token\":\"secret\"}";
    // Same host: the header goes along.
    fetch(get(101, server->url() + "/_b/redirect=once/bytes/10", token));
    Completion done = waitCompletion(101);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body.size(), 10u);
    auto logged = server->requests();
    ASSERT_EQ(logged.size(), 2u);
    // Entry 0 is the redirecting request and entry 1 the one that followed it, so this looks at
    // the second hop.
    EXPECT_EQ(logged[1].headers.count("x-orvo-token"), 1u);

    // To another host: not.
    server->reset();
    RedirectPeer peer;
    fetch(get(102, peer.url("127.0.0.1", server->url(1) + "/bytes/20"), token));
    done = waitCompletion(102);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body.size(), 20u);
    ASSERT_EQ(peer.seen().size(), 1u);
    // The first host must have received the header; otherwise its absence at the second host would
    // prove nothing.
    EXPECT_EQ(peer.seen()[0].at("x-orvo-token"), "secret");
    logged = server->requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].address, "127.0.0.2");
    EXPECT_EQ(logged[0].headers.count("x-orvo-token"), 0u);
    // Only the headers given by the host are dropped on the way to another host; the engine's own
    // user agent is still sent.
    EXPECT_EQ(logged[0].headers.at("user-agent"), "VANTIC/2.1");

    // 303 after a POST fetches the target with GET.
    server->reset();
    fetch("{\"id\":103,\"verb\":\"POST\",\"data\":\"d\",\"uri\":" +
          quoted(peer.url("127.0.0.1", server->url() + "/bytes/5", "/303")) + "}");
    EXPECT_EQ(waitCompletion(103).status, 200);
    logged = server->requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "GET");
}

TEST_F(NetworkServiceTest, RedirectsAreLimitedAndStayOnHttpAndHttps)
{
    fetch(get(111, server->url() + "/_b/redirect=loop/bytes/10"));
    // Error 47 is libcurl's code for too many redirects, so an endless loop ends as a failure and
    // not as the last 302.
    EXPECT_EQ(waitCompletion(111).status, -47);

    RedirectPeer peer;
    fetch(get(112, peer.url("127.0.0.1", "file:///etc/passwd")));
    Completion done = waitCompletion(112);
    // A refused redirect gives the code for an unsupported protocol, and the text of the
    // redirecting answer is not passed on as a body.
    EXPECT_EQ(done.status, -1);
    EXPECT_EQ(done.body, "");

    // https to http is refused; https to https is followed.
    TempDir root;
    test_support::writeFile(root.file("f.txt"), "tls");
    test_support::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.ok());
    // Makes the test server's certificate verifiable; without it the https requests would fail
    // before any redirect was seen.
    vantic_set_cert_path(nginx.caPath().c_str());
    fetch(get(113, nginx.httpsUrl() + "/_redirect?to=" + nginx.httpUrl() + "/f.txt"));
    EXPECT_EQ(waitCompletion(113).status, -1);
    fetch(get(114, nginx.httpsUrl() + "/_redirect?to=" + nginx.httpsUrl() + "/f.txt"));
    done = waitCompletion(114);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "tls");
    // http to https is an upgrade and fine.
    fetch(get(115, nginx.httpUrl() + "/_redirect?to=" + nginx.httpsUrl() + "/f.txt"));
    EXPECT_EQ(waitCompletion(115).status, 200);
    // The path is a process-wide setting, so it is cleared again for the tests that follow.
    vantic_set_cert_path("");
}

TEST_F(NetworkServiceTest, EventStreamsSplitMessagesOnEveryKindOfLineEnd)
{
    // The blocks end in LF, CRLF and bare CR in turn. One has a value with no space after its
    // colon, one an id line that must leave no trace in the message, and the last line has no
    // blank line after it.
    const std::string stream = "event: a\ndata: 1\n\n"
                               "data: two\r\ndata: lines\r\n\r\n"
                               "event: cr\rdata:tight\r\r"
                               ": only a comment\n\n"
                               "id: 7\ndata: x\n\n"
                               ": trailing ping\n";
    test_support::writeFile(root().file("events.txt"), stream);
    fetch(get(121, server->url() + "/events.txt", ",\"eventSource\":true"));
    const Completion done = waitCompletion(121);
    EXPECT_EQ(done.status, 200);
    std::vector<std::pair<std::string, std::string>> got;
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        for (const auto& e : g_reports.events)
            if (e.id == 121) got.emplace_back(e.event, e.data);
    }
    // A comment with a blank line is an empty message; one with nothing
    // after it is a keep-alive, "ping".
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "1"}, {"", "two\nlines"}, {"cr", "tight"}, {"", ""}, {"", "x"}, {"ping", ""}};
    EXPECT_EQ(got, expected);
    // The data of a successful stream has gone out as events, so it is not delivered a second time
    // as a body.
    EXPECT_EQ(done.body, "");

    // The error answer of an event stream comes as the completion's body.
    fetch(get(122, server->url() + "/_b/status=401/events.txt", ",\"eventSource\":true"));
    const Completion refused = waitCompletion(122);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "status 401\n");
}

TEST_F(NetworkServiceTest, EventStreamPiecesSplitAnywhereGiveTheSameMessages)
{
    // The engine's server sends the stream in pieces cut inside lines and
    // between CR and LF, with pauses between them.
    HttpServer server;
    server.setCallback(
        [](const std::shared_ptr<AsyncHttpRequest>& request, void*) {
            // The pieces are sent from a thread of their own so that the callback returns at once;
            // the captured shared pointer keeps the request alive until the last piece.
            std::thread([request] {
                request->complete(200, {{"Content-Type", "text/event-stream"}}, ": ping\r", true, false);
                // Joined up, this is a ping line, a data line and a blank line with CRLF ends,
                // then event e with data 2. Reading CR and a later LF as two line ends would see
                // blank lines that are not there and report extra messages.
                for (const char* piece : {"\nda", "ta: he", "llo\r", "\n\r\nevent: e\r", "\ndata: 2\n", "\n"})
                {
                    // The pauses make it likely that each piece arrives on its own, so the cuts
                    // really fall between two reads.
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    request->sendData(piece);
                }
                request->sendData("");
            }).detach();
        },
        nullptr);
    const int port = server.start(0);
    ASSERT_GT(port, 0);
    fetch(get(131, "http://127.0.0.1:" + std::to_string(port) + "/events", ",\"eventSource\":true"));
    EXPECT_EQ(waitCompletion(131).status, 200);
    std::vector<std::pair<std::string, std::string>> got;
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        for (const auto& e : g_reports.events)
            if (e.id == 131) got.emplace_back(e.event, e.data);
    }
    const std::vector<std::pair<std::string, std::string>> expected{{"ping", ""}, {"", "hello"}, {"e", "2"}};
    EXPECT_EQ(got, expected);
}

TEST_F(NetworkServiceTest, TwoRequestsWithTheSameIdEachComplete)
{
    fetch(get(141, server->url() + "/_b/throttle=200000/bytes/100000"));
    fetch(get(141, server->url() + "/bytes/10"));
    waitCompletion(141, 2);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    const auto both = completionsOf(141);
    ASSERT_EQ(both.size(), 2u);
    // The sum of both bodies, 100000 and 10, holds whichever request finishes first.
    EXPECT_EQ(both[0].body.size() + both[1].body.size(), 100010u);
}

TEST_F(NetworkServiceTest, HugeAnnouncedLengthAllocatesNothingUpFront)
{
    // A bare peer announces 100 GB and sends three bytes.
    test_support::LoopbackListener peer;
    ASSERT_TRUE(peer.ok());
    peer.serve([](test_support::RawSocket& client, const std::string&) {
        client.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\nabc");
    });
    fetch(get(151, peer.url("/big"), ",\"responseType\":\"arraybuffer\""));
    const Completion done = waitCompletion(151);
    EXPECT_EQ(done.status, -18); // partial file
    // Only the three bytes that arrived are counted, not the announced length.
    EXPECT_EQ(done.bytes, 3u);
}

class NetworkServiceConcurrency : public NetworkServiceTest
{
};

TEST_F(NetworkServiceConcurrency, ManyRequestsFromSeveralThreadsAllComplete)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
            {
                // Unique for each thread and step: thread 2 at step 5 uses id 1205 and asks for
                // 2205 bytes, so an answer given to the wrong request shows by its size.
                const int id = 1000 + t * 100 + i;
                fetch(get(id, server->url() + "/bytes/" + std::to_string(1000 + id)));
                // One request per thread is cancelled right after it is sent. It may already have
                // finished, so both outcomes are accepted below, but a completion must come either
                // way.
                if (i == 3) vantic_network_cancel(id);
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
        {
            const int id = 1000 + t * 100 + i;
            const Completion done = waitCompletion(id);
            if (i == 3)
                EXPECT_TRUE(done.status == 200 || done.status == -10000) << done.status;
            else
                EXPECT_EQ(done.body.size(), static_cast<size_t>(1000 + id));
        }
}
} // namespace

namespace
{
// Zeros of the given size, gzip-compressed (about a thousandth of it).
std::string gzippedZeros(size_t size)
{
    // Runs the system's head and gzip through a shell, so both have to be installed where the
    // tests run.
    const std::string command = "head -c " + std::to_string(size) + " /dev/zero | gzip -1 -c";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

struct HostileCase
{
    const char* name;
    // A function and not a string, so that the large bodies are made only when their own case runs
    // and not while the table is built.
    std::function<std::string()> body; // what the peer sends after its head
    bool gzip;
    const char* options;
    int status;
    size_t events; // event messages expected
};

class NetworkHostileAnswerTest : public NetworkServiceTest, public ::testing::WithParamInterface<HostileCase>
{
};
} // namespace

// A peer whose answer would make the service hold more than its bounds: the
// transfer ends with a write error instead of growing without end.
TEST_P(NetworkHostileAnswerTest, HeldBodiesAndEventsStayWithinTheirBounds)
{
    const auto& c = GetParam();
    // Made before the peer because its size goes into the answer's head. The peer's callback
    // refers to it, and being declared first it is destroyed after the peer.
    const std::string body = c.body();
    test_support::LoopbackListener peer;
    ASSERT_TRUE(peer.ok());
    peer.serve([&](test_support::RawSocket& client, const std::string&) {
        client.send(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") +
                    (c.gzip ? "Content-Encoding: gzip\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n");
        client.send(body);
    });
    fetch(get(161, peer.url("/x"), c.options));
    const Completion done = waitCompletion(161, 1, std::chrono::seconds(60));
    EXPECT_EQ(done.status, c.status);
    // The bound is 64 MiB plus 64 KiB of room, 67174400 bytes in all.
    EXPECT_LE(done.bytes, 64u * 1024 * 1024 + 65536);
    // A transfer that hit a bound must not hand over the part it had already collected.
    if (c.status < 0)
    {
        EXPECT_TRUE(done.body.empty()) << done.body.size() << " bytes";
    }
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    size_t events = 0;
    for (const auto& e : g_reports.events) events += e.id == 161 ? 1 : 0;
    EXPECT_EQ(events, c.events);
}

// Error 23 is libcurl's write error. The gzip rows inflate to 96 and 8 MiB, on either side of the
// 64 MiB allowed. For a single event or comment the rows place the bound between 6 and 9 MiB: the
// larger are cut off, the smaller is delivered as one event.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkHostileAnswerTest,
    ::testing::Values(
        HostileCase{"GzipBodyInflatingPastTheBound", [] { return gzippedZeros(96u << 20); }, true, "", -23, 0},
        HostileCase{"GzipBodyWithinTheBound", [] { return gzippedZeros(8u << 20); }, true, "", 200, 0},
        HostileCase{"EventWithoutItsBlankLine", [] { return "data: " + std::string(9u << 20, 'x'); }, false,
                    ",\"eventSource\":true", -23, 0},
        HostileCase{"CommentLineWithoutItsEnd", [] { return ":" + std::string(9u << 20, 'x'); }, false,
                    ",\"eventSource\":true", -23, 0},
        HostileCase{"LargeEventWithinTheBound", [] { return "data: " + std::string(6u << 20, 'x') + "\n\n"; }, false,
                    ",\"eventSource\":true", 200, 1}),
    [](const auto& info) { return std::string(info.param.name); });

namespace
{
struct DataFileCase
{
    const char* name;
    // Takes the directory as an argument because each test makes its own, which does not exist yet
    // when the table is written.
    std::function<std::string(const TempDir&)> make; // the "dataFile" path
};

class NetworkDataFileTest : public NetworkServiceTest, public ::testing::WithParamInterface<DataFileCase>
{
};
} // namespace

// A "dataFile" that cannot be read: the request goes out with the "data"
// text and completes exactly once.
TEST_P(NetworkDataFileTest, UnreadableDataFileSendsTheDataText)
{
    TempDir dir;
    const std::string path = GetParam().make(dir);
    fetch("{\"id\":171,\"verb\":\"POST\",\"uri\":" + quoted(server->url() + "/bytes/5") +
          ",\"data\":\"fallback\",\"dataFile\":" + quoted(path) + "}");
    EXPECT_EQ(waitCompletion(171).status, 200);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "fallback");
    // A second request served to its end gives a wrong second completion of 171 the chance to show
    // before the count is taken.
    fetch(get(172, server->url() + "/bytes/1"));
    waitCompletion(172);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    EXPECT_EQ(completionsOf(171).size(), 1u);
}

// An empty file counts as unreadable here: the "data" text is sent in its place, not an empty
// body.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkDataFileTest,
    ::testing::Values(DataFileCase{"Directory", [](const TempDir& d) { return d.path(); }},
                      DataFileCase{"Missing", [](const TempDir& d) { return d.file("none"); }},
                      DataFileCase{"Empty",
                                   [](const TempDir& d) {
                                       test_support::writeFile(d.file("empty"), "");
                                       return d.file("empty");
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });
