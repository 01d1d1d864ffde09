#pragma once

// Small helpers of the platform layer's tests: temporary folders, shell
// commands that make fixtures, waiting with a bound.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace basstest {

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "bass-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        m_path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs a shell command; true when it exits with 0.
inline bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace basstest

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <vector>

#include "bass.h"

namespace basstest {

// Owns one stream handle (a user, decode, mixer or tempo stream) and frees
// it when it goes out of scope, so a test that stops at a failed assertion
// leaks nothing into the tests after it. Converts to the handle for calls;
// declare it after whatever its procedures use, so it is freed first.
class Stream
{
public:
    Stream() = default;
    explicit Stream(HSTREAM handle) : m_handle(handle) {}
    ~Stream() { free(); }
    Stream(Stream&& other) noexcept : m_handle(other.release()) {}
    Stream& operator=(Stream&& other) noexcept
    {
        if (this != &other) {
            free();
            m_handle = other.release();
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    operator HSTREAM() const { return m_handle; }
    HSTREAM get() const { return m_handle; }
    // Frees the stream now; what BASS_StreamFree returned (FALSE when empty).
    bool free() { return m_handle != 0 && BASS_StreamFree(release()) != FALSE; }
    // Gives the handle up without freeing it (the test frees it itself).
    HSTREAM release()
    {
        HSTREAM handle = m_handle;
        m_handle = 0;
        return handle;
    }

private:
    HSTREAM m_handle = 0;
};

// A gapless channel: a decode stream procedure that reads its current
// decoder and, when that one is exhausted, carries on with the next in the
// same call.
struct GaplessChain
{
    std::deque<HSTREAM> decoders;
    int handOvers = 0;

    static DWORD CALLBACK proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* g = static_cast<GaplessChain*>(user);
        while (!g->decoders.empty()) {
            DWORD r = BASS_ChannelGetData(g->decoders.front(), buffer, length | BASS_DATA_FLOAT);
            if (r != DWORD(-1))
                return r;
            g->decoders.pop_front();  // exhausted: hand over inside this call
            if (!g->decoders.empty())
                ++g->handOvers;
        }
        return BASS_STREAMPROC_END;
    }
};

// Writes 16-bit PCM.
inline bool writeWav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples)
{
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(static_cast<uint16_t>(channels));
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate * channels * 2));
    put16(static_cast<uint16_t>(channels * 2));
    put16(16);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return static_cast<bool>(out);
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds the iTunes gapless comment ("----" atom "iTunSMPB": priming, padding
// and length in frames) to the item list of an MP4 file whose moov comes
// after its media data (FFmpeg's default), growing every box around it.
inline bool writeItunesGapless(const std::string& path, uint32_t priming, uint32_t padding, uint64_t length)
{
    std::string file = readAll(path);
    auto get32 = [&](size_t at) {
        return (uint32_t(uint8_t(file[at])) << 24) | (uint32_t(uint8_t(file[at + 1])) << 16) |
               (uint32_t(uint8_t(file[at + 2])) << 8) | uint32_t(uint8_t(file[at + 3]));
    };
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto box = [&](const char* type, const std::string& payload) {
        return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
    };
    // moov > udta > meta (a full box) > ilst
    std::vector<size_t> chain;
    size_t from = 0, end = file.size();
    for (const char* type : {"moov", "udta", "meta", "ilst"}) {
        size_t at = from;
        while (at + 8 <= end && file.compare(at + 4, 4, type) != 0)
            at += std::max<uint32_t>(get32(at), 8);
        if (at + 8 > end)
            return false;
        chain.push_back(at);
        from = at + (std::strcmp(type, "meta") == 0 ? 12 : 8);
        end = at + get32(at);
    }
    char text[160];
    std::snprintf(text, sizeof text, " 00000000 %08X %08X %016llX 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
                  priming, padding, static_cast<unsigned long long>(length));
    const std::string atom = box("----", box("mean", std::string(4, '\0') + "com.apple.iTunes") +
                                             box("name", std::string(4, '\0') + "iTunSMPB") +
                                             box("data", be32(1) + be32(0) + text));
    const size_t ilst = chain.back();
    file.insert(ilst + get32(ilst), atom);
    for (size_t at : chain)
        file.replace(at, 4, be32(get32(at) + static_cast<uint32_t>(atom.size())));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file;
    return static_cast<bool>(out);
}

// The device capture (VANTIC_BASS_CAPTURE): a float WAV file. Where its
// data starts, or 0 before the header is there.
inline size_t captureDataOffset(const std::string& data)
{
    for (size_t at = 12; at + 8 <= data.size();) {
        uint32_t size;
        std::memcpy(&size, &data[at + 4], 4);
        if (data.compare(at, 4, "data") == 0)
            return at + 8;
        at += 8 + size;
    }
    return 0;
}

// The samples of a capture file (after its output closed), its rate and
// (when asked) its channel count.
inline std::vector<float> captureSamples(const std::string& path, int& rate, int* channels = nullptr)
{
    std::string data = readAll(path);
    std::vector<float> samples;
    for (size_t at = 12; at + 8 <= data.size();) {
        uint32_t size;
        std::memcpy(&size, &data[at + 4], 4);
        if (data.compare(at, 4, "fmt ") == 0) {
            uint32_t r;
            std::memcpy(&r, &data[at + 12], 4);
            rate = static_cast<int>(r);
            uint16_t c;
            std::memcpy(&c, &data[at + 10], 2);
            if (channels)
                *channels = c;
        } else if (data.compare(at, 4, "data") == 0) {
            samples.resize(std::min<size_t>(size, data.size() - at - 8) / 4);
            if (!samples.empty()) // an output closed before its first period has an empty data chunk
                std::memcpy(samples.data(), data.data() + at + 8, samples.size() * 4);
        }
        at += 8 + size;
    }
    return samples;
}

// Decodes a whole channel; stops at the end or after maxFrames.
inline std::vector<float> decodeAll(DWORD handle, int channels, size_t maxFrames = SIZE_MAX)
{
    std::vector<float> all;
    std::vector<float> buffer(4096 * channels);
    while (all.size() / channels < maxFrames) {
        size_t frames = std::min<size_t>(4096, maxFrames - all.size() / channels);
        DWORD got = BASS_ChannelGetData(handle, buffer.data(), static_cast<DWORD>(frames * channels * 4) | BASS_DATA_FLOAT);
        if (got == DWORD(-1))
            break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + got / 4);
    }
    return all;
}

// A file served through the file procedures in chunks of random size, with
// short random delays; it can fail after a number of bytes.
struct ChunkedFile
{
    std::string data;
    size_t position = 0;
    std::mt19937 random{1234};
    bool delays = true;
    size_t failAfter = SIZE_MAX;
    std::mutex mutex;
    int closes = 0;
    int callsAfterClose = 0;

    static void CALLBACK close(void* user)
    {
        auto* self = static_cast<ChunkedFile*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->closes;
    }
    static QWORD CALLBACK length(void* user)
    {
        auto* self = static_cast<ChunkedFile*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->callsAfterClose += self->closes;
        return self->data.size();
    }
    static DWORD CALLBACK read(void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<ChunkedFile*>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->callsAfterClose += self->closes;
        if (self->position >= self->failAfter)
            return 0xFFFFFFFF;
        size_t left = std::min(self->data.size(), self->failAfter) - self->position;
        size_t n = std::min<size_t>(left, std::uniform_int_distribution<size_t>(1, std::max<DWORD>(1, length))(self->random));
        n = std::min<size_t>(n, length);
        bool pause = self->delays && self->random() % 16 == 0;
        std::memcpy(buffer, self->data.data() + self->position, n);
        self->position += n;
        lock.unlock();
        if (pause)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return static_cast<DWORD>(n);
    }
    static BOOL CALLBACK seek(QWORD offset, void* user)
    {
        auto* self = static_cast<ChunkedFile*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->callsAfterClose += self->closes;
        if (offset > self->data.size())
            return FALSE;
        self->position = offset;
        return TRUE;
    }
    BASS_FILEPROCS procs() const { return BASS_FILEPROCS{close, length, read, seek}; }
    int closeCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
};

// A file in memory served through the file procedures; while held, a read
// that reaches holdAt waits until the hold is lifted.
struct HeldFile
{
    std::string data;
    size_t holdAt = SIZE_MAX;
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    size_t position = 0;
    bool held = false;
    bool waiting = false; // a read waits for the hold right now

    static void CALLBACK close(void*) {}
    static QWORD CALLBACK length(void* user) { return static_cast<HeldFile*>(user)->data.size(); }
    static DWORD CALLBACK read(void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<HeldFile*>(user);
        std::unique_lock lock(self->mutex);
        if (self->held && self->position >= self->holdAt) {
            self->waiting = true;
            self->changed.wait(lock, [&] { return !self->held; });
            self->waiting = false;
        }
        size_t end = self->data.size();
        if (self->held && self->position < self->holdAt)
            end = std::min(end, self->holdAt);
        const size_t n = std::min<size_t>(length, end - std::min(end, self->position));
        std::memcpy(buffer, self->data.data() + self->position, n);
        self->position += n;
        return static_cast<DWORD>(n);
    }
    static BOOL CALLBACK seek(QWORD offset, void* user)
    {
        auto* self = static_cast<HeldFile*>(user);
        std::lock_guard lock(self->mutex);
        if (offset > self->data.size())
            return FALSE;
        self->position = static_cast<size_t>(offset);
        return TRUE;
    }

    void hold(bool on)
    {
        {
            std::lock_guard lock(mutex);
            held = on;
        }
        changed.notify_all();
    }
    bool isWaiting()
    {
        std::lock_guard lock(mutex);
        return waiting;
    }
    BASS_FILEPROCS procs() { return BASS_FILEPROCS{close, length, read, seek}; }
};

// Lifts the hold after a bound, so a pull that waits on the file cannot hang
// the test; fired() tells that it had to.
class Watchdog
{
public:
    explicit Watchdog(HeldFile& file)
        : m_file(file), m_thread([this, &file] {
              std::unique_lock lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(30), [&] { return m_stop; })) {
                  m_fired = true;
                  file.hold(false);
              }
          })
    {
    }
    ~Watchdog()
    {
        stop();
        m_file.hold(false); // a failed test must not leave the read-ahead blocked
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool fired()
    {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    HeldFile& m_file;
    std::mutex m_mutex; // guards m_stop, m_fired
    std::condition_variable m_done;
    bool m_stop = false;
    bool m_fired = false;
    std::thread m_thread;
};

} // namespace basstest
