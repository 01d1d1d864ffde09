// A sequence of export calls read from the input as a small byte code, with
// callbacks that call exports back from inside them (the export each one
// calls is read from the input too). Every call must return: a hang is
// reported by libFuzzer's time-out, a crash or sanitizer report stops the
// run.
//
// Only a local file is queued (items from the input could name any server).
//
// Byte code: the first byte picks the export the callbacks call; then each
// instruction is one byte (the operation, modulo the table) followed by its
// operands, a text or a small number, cut from the input.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "vantic.h"

namespace
{
std::atomic<int> g_fromInside{0}; // the export the callbacks call
std::atomic<int> g_budget{0};     // calls from inside left in this input

void callFromInside()
{
    static thread_local bool busy = false;
    if (busy || g_budget.fetch_sub(1) <= 0) return;
    busy = true;
    switch (g_fromInside.load() % 8)
    {
    case 0: vantic_free(const_cast<char*>(vantic_get_state())); break;
    case 1: vantic_free(const_cast<char*>(vantic_get_queue())); break;
    case 2: vantic_set_volume(70.0f); break;
    case 3: vantic_free(const_cast<char*>(vantic_get_audio_devices())); break;
    case 4: vantic_set_audio_device(""); break;
    case 5: vantic_send_log(3, "from inside"); break;
    case 6: vantic_pause(1); break;
    case 7: vantic_stop(); break;
    }
    busy = false;
}

void onLog(int, const char*, void*) { callFromInside(); }
void onState(const char*, void*) { callFromInside(); }
void onDevice(const char*, const char*, void*) { callFromInside(); }
void onCost(bool, bool, void*) { callFromInside(); }
void onComplete(int, int, const char*, const char*, size_t, const char*, unsigned long, void*) { callFromInside(); }

std::string g_item; // a local one-second file as a queue item, its identifier left open

std::string itemNamed(const std::string& identifier)
{
    std::string id;
    for (char c : identifier)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
    return R"({"identifier":")" + id + g_item;
}

void registerAll()
{
    vantic_set_logger_callback(onLog, nullptr);
    vantic_set_state_callback(onState, nullptr);
    vantic_set_audio_device_change_callback(onDevice, nullptr);
    vantic_network_set_cost_change_callback(onCost, nullptr);
    vantic_network_set_request_callbacks(nullptr, onComplete, nullptr, nullptr);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The disk cache under a HOME of this run, what is played captured into
    // a file there; removed when the run ends.
    static char home[] = "/tmp/vantic-fuzz-XXXXXX";
    if (!mkdtemp(home)) abort();
    setenv("HOME", home, 1);
    std::filesystem::create_directories(std::string(home) + "/Library/Caches/Media");
    setenv("VANTIC_BASS_CAPTURE", (std::string(home) + "/capture.wav").c_str(), 1);
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    const std::string path = std::string(home) + "/tone.wav";
    const std::string make = "sox -q -n -r 48000 -c 2 -b 16 '" + path + "' synth 1 sine 440 vol 0.3";
    if (std::system(make.c_str()) != 0) abort();
    g_item = R"(","ratingKey":"tone","parts":[{"endpoint":"file://)" + path +
             R"(","container":"wav","codec":"pcm","sampleRate":48000,"channels":2}]})";
    registerAll();
    vantic_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    g_fromInside = in.byte();
    g_budget = 64;
    for (int steps = 0; in.remaining() > 0 && steps < 32; ++steps)
    {
        switch (in.byte() % 16)
        {
        case 0: vantic_free(const_cast<char*>(vantic_get_state())); break;
        case 1: vantic_enqueue(itemNamed(in.text(8)).c_str()); break;
        case 2: vantic_remove(in.text(64).c_str()); break;
        case 3: vantic_pause(in.byte() & 1); break;
        case 4: vantic_resume(); break;
        case 5: vantic_seek_time(static_cast<int16_t>(in.word()) * 10); break;
        case 6: vantic_stop(); break;
        case 7: vantic_set_audio_device(in.text(64).c_str()); break;
        case 8: vantic_set_preferred_audio_implementation((in.byte() & 1) ? "alsa" : ""); break;
        case 9: vantic_send_log(static_cast<int8_t>(in.byte()), in.text(256).c_str()); break;
        case 10: vantic_set_player_info(in.text(4096).c_str()); break;
        case 11: vantic_seek_relative(static_cast<int16_t>(in.word()) * 10); break;
        case 12:
            // A request that fails at once: its completion comes back.
            vantic_network_fetch(R"({"id":1,"verb":"GET","uri":"http://127.0.0.1:1/","timeout":1000})");
            break;
        case 13: vantic_set_volume(static_cast<float>(in.byte())); break;
        case 14:
            vantic_destroy();
            registerAll();
            break;
        case 15: vantic_free(const_cast<char*>(vantic_get_queue())); break;
        }
    }
    return 0;
}
