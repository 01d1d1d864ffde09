// A format plug-in of the platform layer's own plug-in interface, for the
// plug-in tests: "VTST" files, a 16-byte header (magic, rate, channel count,
// frame count, little-endian) and then the float frames.
#include "PluginEntry.h"

#include <atomic>
#include <cstring>

namespace {

const BASS_FUNCTIONS* bassfunc = nullptr;
std::atomic<int> g_frees{0};
std::atomic<int> g_lockWasHeld{0};
std::atomic<int> g_offers{0};

constexpr DWORD kCtype = 0x1F321;
constexpr QWORD kHeader = 16;

// One per open stream, passed as the user pointer of both the stream procedure and the add-on
// callbacks. Once CreateStream succeeds it lives until freeProc deletes it.
struct Instance
{
    BASSFILE file;
    DWORD rate;
    DWORD chans;
    QWORD frames;
    QWORD position = 0; // frames
};

DWORD CALLBACK streamProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* self = static_cast<Instance*>(user);
    const DWORD frameBytes = self->chans * 4;
    // Asks for whole frames and not beyond the header's count. With 3 channels a frame is 12
    // bytes, so a length of 100 gives 8 frames, or 96 bytes.
    QWORD frames = std::min<QWORD>(length / frameBytes, self->frames - self->position);
    DWORD got = frames ? bassfunc->file.Read(self->file, buffer, static_cast<DWORD>(frames * frameBytes)) : 0;
    if (got == DWORD(-1))
        return BASS_STREAMPROC_END;
    got -= got % frameBytes;
    self->position += got / frameBytes;
    // The end flag travels with the last data, so no extra empty call is needed to report the end.
    return self->position >= self->frames ? (got | BASS_STREAMPROC_END) : got;
}

void CALLBACK freeProc(void* inst)
{
    delete static_cast<Instance*>(inst);
    ++g_frees;
}

QWORD CALLBACK getLength(void* inst, DWORD mode)
{
    auto* self = static_cast<Instance*>(inst);
    // The INEXACT bit is masked off because the length here is exact either way; position units
    // other than bytes are refused.
    if ((mode & ~DWORD(BASS_POS_INEXACT)) != BASS_POS_BYTE) {
        bassfunc->SetError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    return self->frames * self->chans * 4;
}

void CALLBACK getInfo(void* inst, BASS_CHANNELINFO* info)
{
    auto* self = static_cast<Instance*>(inst);
    std::memset(info, 0, sizeof(*info));
    info->freq = self->rate;
    info->chans = self->chans;
    info->ctype = kCtype;
}

BOOL CALLBACK canSetPosition(void* inst, QWORD position, DWORD mode)
{
    // The end itself is refused: 5000 frames of 3 channels are 60000 bytes, so 59988 is the last
    // frame that can be reached.
    if (position >= getLength(inst, BASS_POS_BYTE)) {
        bassfunc->SetError(BASS_ERROR_POSITION);
        return FALSE;
    }
    return TRUE;
}

QWORD CALLBACK setPosition(void* inst, QWORD position, DWORD mode)
{
    auto* self = static_cast<Instance*>(inst);
    // Stream positions don't count the header, so byte 14808 lies at file offset 14824 and is
    // frame 1234. The frame counter moves only after the seek succeeded, keeping it in step with
    // the file.
    if (!bassfunc->file.Seek(self->file, kHeader + position))
        return QWORD(-1);
    self->position = position / (self->chans * 4);
    return position;
}

BOOL CALLBACK attribute(void* inst, DWORD attrib, float* value, BOOL set)
{
    if (attrib != BASS_ATTRIB_BITRATE)
        return FALSE;
    *value = 123.0f;
    return TRUE;
}

const ADDON_FUNCTIONS kFuncs = {ADDON_OWNPOS, freeProc, getLength, nullptr, getInfo,
                                canSetPosition, setPosition, nullptr, attribute};

HSTREAM CALLBACK streamCreate(BASSFILE file, DWORD flags)
{
    // Counted before the header is looked at, so refused files count as well.
    ++g_offers;
    unsigned char header[kHeader];
    if (bassfunc->file.Read(file, header, kHeader) != kHeader || std::memcmp(header, "VTST", 4) != 0) {
        bassfunc->SetError(BASS_ERROR_FILEFORM);
        return 0;
    }
    auto* self = new Instance;
    self->file = file;
    std::memcpy(&self->rate, header + 4, 4);
    std::memcpy(&self->chans, header + 8, 4);
    DWORD frames;
    std::memcpy(&frames, header + 12, 4);
    // Widened to 64 bits, so the byte length worked out in getLength does not wrap at 32.
    self->frames = frames;
    HSTREAM handle = bassfunc->CreateStream(self->rate, self->chans, flags, streamProc, self, &kFuncs);
    if (!handle) {
        // No stream took the instance over, so it is deleted here; this also raises the count of
        // frees.
        freeProc(self);
        return 0;
    }
    bassfunc->file.SetStream(file, handle);
    // Unlocking succeeds only if CreateStream handed the stream over locked. It also has to be
    // done here, or the stream would stay locked to other threads.
    if (BASS_ChannelLock(handle, FALSE))
        ++g_lockWasHeld;
    bassfunc->SetError(BASS_OK);
    return handle;
}

const BASS_PLUGINFORM kFormats[] = {{kCtype, "Test", "*.vtst"}};
const BASS_PLUGININFO kInfo = {0x01000000, 1, kFormats};

} // namespace

PLUGIN_EXPORT const void* BASSplugin(DWORD face)
{
    // The other callbacks use this table without checking it, so it is fetched here, before the
    // create procedure is handed out.
    bassfunc = static_cast<const BASS_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON));
    return testplugin::answerFace(face, &kInfo, &streamCreate);
}

PLUGIN_EXPORT int test_plugin_frees()
{
    return g_frees.load();
}

PLUGIN_EXPORT int test_plugin_locks_held()
{
    return g_lockWasHeld.load();
}

PLUGIN_EXPORT int test_plugin_offers()
{
    return g_offers.load();
}
