// Decodes an audio file through the platform layer into a 32-bit float WAV
// file, by path or through file procedures, and prints what the layer
// reports about it.
//
//   probe_decode [--procs] [--async] [--mono] [--seek FRAME] INPUT OUTPUT.wav

#include "FormatPlugins.h"
#include "FloatWav.h"
#include "bass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes one stream block by block into a WAV file whose header is written twice, first as a
// placeholder and then with the byte count. With --procs the library reaches the input through the
// four callbacks below, which share one FILE* as their user pointer; otherwise it opens the path
// itself. The stream then owns that FILE*, and fileClose releases it when the stream is freed.
void CALLBACK fileClose(void* user)
{
    std::fclose(static_cast<FILE*>(user));
}

// Measures by seeking to the end, then puts the position back, because the next fileRead continues
// from wherever the file stands.
QWORD CALLBACK fileLength(void* user)
{
    FILE* file = static_cast<FILE*>(user);
    long at = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    long length = std::ftell(file);
    std::fseek(file, at, SEEK_SET);
    return static_cast<QWORD>(length);
}

// A short read returns its count. The error value, (DWORD)-1, is returned when nothing was read
// and the file's error flag is set; a plain end of file gives 0.
DWORD CALLBACK fileRead(void* buffer, DWORD length, void* user)
{
    size_t got = std::fread(buffer, 1, length, static_cast<FILE*>(user));
    if (got == 0 && std::ferror(static_cast<FILE*>(user)))
        return 0xFFFFFFFF;
    return static_cast<DWORD>(got);
}

BOOL CALLBACK fileSeek(QWORD offset, void* user)
{
    return std::fseek(static_cast<FILE*>(user), static_cast<long>(offset), SEEK_SET) == 0;
}

int usage()
{
    std::fprintf(stderr, "usage: probe_decode [--procs] [--async] [--mono] [--seek FRAME] INPUT OUTPUT.wav\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    loadFormatPlugins();
    bool procs = false;
    DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    long long seekFrame = -1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--procs")
            procs = true;
        else if (arg == "--async")
            flags |= BASS_ASYNCFILE;
        else if (arg == "--mono")
            flags |= BASS_SAMPLE_MONO;
        else if (arg == "--seek" && i + 1 < argc)
            seekFrame = std::atoll(argv[++i]);
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else
            paths.push_back(arg);
    }
    if (paths.size() != 2)
        return usage();

    HSTREAM stream;
    if (procs) {
        FILE* file = std::fopen(paths[0].c_str(), "rb");
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", paths[0].c_str());
            return 1;
        }
        BASS_FILEPROCS fileProcs = {fileClose, fileLength, fileRead, fileSeek};
        stream = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, flags, &fileProcs, file);
    } else {
        stream = BASS_StreamCreateFile(FALSE, paths[0].c_str(), 0, 0, flags);
    }
    if (!stream) {
        std::fprintf(stderr, "cannot decode %s (error %d)\n", paths[0].c_str(), (int)BASS_ErrorGetCode());
        return 1;
    }
    // The info describes the decoded output, after flags such as --mono have been applied, so the
    // frame sizes below use info.chans.
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(stream, &info);
    float bitrate = 0;
    BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate);
    QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    std::printf("rate %u\nchannels %u\nctype 0x%x\nresolution %u\nlength %lld frames\nbitrate %.1f kbps\n", info.freq,
                info.chans, info.ctype, info.origres,
                length == (QWORD)-1 ? -1LL : (long long)(length / (info.chans * 4)), bitrate);
    // Positions are in bytes of decoded float data, so frame 1000 of a stereo file is byte 8000.
    // The default of -1 leaves the stream at its start.
    if (seekFrame >= 0 &&
        !BASS_ChannelSetPosition(stream, (QWORD)seekFrame * info.chans * 4, BASS_POS_BYTE)) {
        std::fprintf(stderr, "seek failed (error %d)\n", (int)BASS_ErrorGetCode());
        return 1;
    }

    FILE* out = std::fopen(paths[1].c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", paths[1].c_str());
        return 1;
    }
    probe::writeFloatWavHeader(out, info.freq, info.chans, 0);
    std::vector<float> buffer(16384);
    uint64_t bytes = 0;
    for (;;) {
        DWORD got = BASS_ChannelGetData(stream, buffer.data(), (DWORD)(buffer.size() * 4) | BASS_DATA_FLOAT);
        // The end of the stream and a decoding error both arrive as -1, so either one ends the
        // loop and keeps what was decoded.
        if (got == (DWORD)-1)
            break;
        std::fwrite(buffer.data(), 1, got, out);
        bytes += got;
    }
    probe::writeFloatWavHeader(out, info.freq, info.chans, (uint32_t)bytes);
    std::fclose(out);
    std::printf("decoded %llu frames\n", (unsigned long long)(bytes / (info.chans * 4)));
    BASS_StreamFree(stream);
    return 0;
}
