// Plays a WAV file through the platform layer's output to a chosen device.
//   probe_device --list
//   probe_device [--device N] [--freq] [--seconds S] file.wav
// With --freq the device runs at the file's rate, else at 48 kHz (the file
// is resampled). VANTIC_BASS_CAPTURE=/path.wav sends the output to a file.
#include "bass.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The interleaved float frames of a PCM (16/24/32-bit) or float WAV file.
struct WavFile
{
    int rate = 0;
    int channels = 0;
    // Counts single samples, not frames: 96000 samples in 2 channels at 48000 Hz last 1 second.
    std::vector<float> samples;
};

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would not
// fit a signed int. The bytes 44 AC 00 00 (hex) give 44100.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Walks the RIFF chunks after the 12-byte file header, remembers the layout from "fmt " and
// converts the first "data" chunk that follows it. Returns false when the signature is wrong, a
// sample layout is not handled or no such data chunk turns up; wav may then be partly filled.
bool readWav(const char* path, WavFile& wav)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || memcmp(d.data(), "RIFF", 4) != 0 || memcmp(d.data() + 8, "WAVE", 4) != 0)
        return false;
    int format = 0, bits = 0;
    for (size_t at = 12; at + 8 <= d.size();) {
        uint32_t size = le32(&d[at + 4]);
        const unsigned char* body = &d[at + 8];
        // Clips the chunk to the bytes really present, so a truncated file still gives the samples
        // it has.
        size_t avail = std::min<size_t>(size, d.size() - at - 8);
        if (memcmp(&d[at], "fmt ", 4) == 0 && avail >= 16) {
            format = le16(body);
            wav.channels = le16(body + 2);
            wav.rate = static_cast<int>(le32(body + 4));
            bits = le16(body + 14);
            // 0xFFFE marks the extensible layout, where the actual format code is the first two
            // bytes of the sub-format field, 24 bytes into the chunk.
            if (format == 0xFFFE && avail >= 26)
                format = le16(body + 24);
        } else if (memcmp(&d[at], "data", 4) == 0 && wav.channels > 0 && bits > 0) {
            size_t bytes = static_cast<size_t>(bits / 8);
            // The division drops an incomplete sample at the end.
            size_t count = avail / bytes;
            wav.samples.resize(count);
            for (size_t i = 0; i < count; ++i) {
                const unsigned char* s = body + i * bytes;
                if (format == 3 && bits == 32) {
                    memcpy(&wav.samples[i], s, 4);
                } else if (format == 1 && bits == 16) {
                    wav.samples[i] = static_cast<int16_t>(le16(s)) / 32768.0f;
                } else if (format == 1 && bits == 24) {
                    // Loads the three bytes into the top of a 32-bit word and shifts back down,
                    // which copies the sign: FF FF FF becomes -1, and 00 00 80 becomes -8388608,
                    // or -1.0 after scaling.
                    int32_t v = static_cast<int32_t>((s[0] << 8) | (s[1] << 16) | (static_cast<uint32_t>(s[2]) << 24)) >> 8;
                    wav.samples[i] = static_cast<float>(v) / 8388608.0f;
                } else if (format == 1 && bits == 32) {
                    // Divides in double, so that rounding to float happens once, at the end.
                    wav.samples[i] = static_cast<float>(static_cast<int32_t>(le32(s)) / 2147483648.0);
                } else {
                    return false;
                }
            }
            return true;
        }
        // Chunks start on even offsets: a body of 5 bytes takes 8 + 5 + 1 = 14 bytes in all.
        at += 8 + size + (size & 1);
    }
    return false;
}

// State shared by main and streamProc. The WavFile is borrowed and must outlive the stream; at is
// the index of the next sample to hand out, atomic because main reads it while the library's
// thread advances it.
struct Playback
{
    const WavFile* wav = nullptr;
    std::atomic<size_t> at{0};
};

// Copies the next samples and sets the end flag in the same return as the last of them. With 1000
// samples left and 4096 bytes requested, it copies 1000 floats and returns 4000 with the flag.
DWORD CALLBACK streamProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* p = static_cast<Playback*>(user);
    size_t want = length / 4;
    size_t at = p->at.load();
    size_t n = std::min(want, p->wav->samples.size() - at);
    memcpy(buffer, p->wav->samples.data() + at, n * 4);
    p->at = at + n;
    DWORD bytes = static_cast<DWORD>(n * 4);
    return p->at.load() >= p->wav->samples.size() ? bytes | BASS_STREAMPROC_END : bytes;
}

// Counts up until the library has no device with that index; the printed number is the one
// --device takes.
void listDevices()
{
    BASS_DEVICEINFO info;
    for (DWORD i = 0; BASS_GetDeviceInfo(i, &info); ++i)
        printf("%u: %s [%s] flags %08x%s%s\n", i, info.name, info.driver, info.flags, (info.flags & BASS_DEVICE_ENABLED) ? " enabled" : "",
               (info.flags & BASS_DEVICE_DEFAULT) ? " default" : "");
}

void CALLBACK onDeviceFail(HSYNC, DWORD, DWORD, void*) { fprintf(stderr, "device failed\n"); }

} // namespace

int main(int argc, char** argv)
{
    int device = -1;
    bool exactRate = false;
    double seconds = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--list") == 0) {
            listDevices();
            return 0;
        } else if (strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            device = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--freq") == 0) {
            exactRate = true;
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            // Whatever matches no option is taken as the path, and the last one wins.
            path = argv[i];
        }
    }
    if (!path) {
        fprintf(stderr, "usage: %s --list | [--device N] [--freq] [--seconds S] file.wav\n", argv[0]);
        return 2;
    }
    WavFile wav;
    if (!readWav(path, wav)) {
        fprintf(stderr, "%s: not a WAV file this probe reads\n", path);
        return 1;
    }
    // The file has to be read first, because its rate is passed here; the flag makes the library
    // apply that rate to the device.
    if (!BASS_Init(device, static_cast<DWORD>(wav.rate), exactRate ? BASS_DEVICE_FREQ : 0, nullptr, nullptr)) {
        fprintf(stderr, "BASS_Init(%d) failed: %d\n", device, static_cast<int>(BASS_ErrorGetCode()));
        return 1;
    }
    BASS_INFO info;
    BASS_GetInfo(&info);
    BASS_DEVICEINFO dinfo;
    // Asks for the current device, since the default of -1 is a request and not an index.
    BASS_GetDeviceInfo(BASS_GetDevice(), &dinfo);
    printf("device %u (%s): %u Hz, latency %u ms; file %d Hz, %d channels, %.3f s\n", BASS_GetDevice(), dinfo.name, info.freq, info.latency, wav.rate,
           wav.channels, static_cast<double>(wav.samples.size()) / wav.channels / wav.rate);

    Playback playback;
    playback.wav = &wav;
    HSTREAM stream = BASS_StreamCreate(static_cast<DWORD>(wav.rate), static_cast<DWORD>(wav.channels), BASS_SAMPLE_FLOAT, streamProc, &playback);
    if (!stream || !BASS_ChannelPlay(stream, FALSE)) {
        fprintf(stderr, "cannot play: %d\n", static_cast<int>(BASS_ErrorGetCode()));
        BASS_Free();
        return 1;
    }
    // This sync just prints a message; the loop below detects lost output itself and sets the exit
    // status.
    BASS_ChannelSetSync(stream, BASS_SYNC_DEV_FAIL, 0, onDeviceFail, nullptr);
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (BASS_ChannelIsActive(stream) != BASS_ACTIVE_STOPPED) {
        if (BASS_IsStarted() == BASS_STARTED_LOST) {
            fprintf(stderr, "output lost\n");
            status = 1;
            break;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Zero seconds, the default, means play to the end.
        if (seconds > 0 && elapsed >= seconds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts samples handed to the stream, which can run ahead of what has been heard because the
    // output is buffered.
    printf("played %.3f s of audio in %.3f s\n", static_cast<double>(playback.at.load()) / wav.channels / wav.rate, elapsed);
    // Also frees the stream, so streamProc is finished with before playback and wav go out of
    // scope.
    BASS_Free();
    return status;
}
