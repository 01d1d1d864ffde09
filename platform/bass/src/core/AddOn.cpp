/*
 * Supplies the functions a plug-in calls back into the library with. The file functions look their
 * handle up anew on each call and report through ok or fail, so the error code is updated along
 * with the result. A plug-in creates its stream, ties the file to it with SetStream and then
 * releases the channel lock that creation left held.
 */
#include "core/AddOn.h"

#include "core/AddOnStream.h"
#include "core/Errors.h"
#include "core/PluginFile.h"
#include "core/Registry.h"

namespace bassimpl {

namespace {

void CALLBACK addOnSetError(int error)
{
    setError(error);
}

// The new stream comes back with its channel lock held once by the calling
// thread: the plug-in finishes setting it up before anyone pulls it.
HSTREAM CALLBACK addOnCreateStream(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* inst,
                                   const ADDON_FUNCTIONS* funcs)
{
    // Accepts 1 to 32 channels.
    if (!proc || chans == 0 || chans > 32)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    if (freq == 0)
        return fail(BASS_ERROR_FREQ, HSTREAM(0));
    // Float output is forced whatever flags the plug-in passes, so its procedure has to write
    // float samples.
    auto stream = std::make_shared<AddOnStream>(static_cast<int>(freq), static_cast<int>(chans),
                                                flags | BASS_SAMPLE_FLOAT, proc, inst, funcs);
    // Locked before the registry publishes the handle; locking afterwards would leave a gap in
    // which another thread could find the stream and pull it half set up.
    stream->lockChannel();
    DWORD handle = Registry::get().add(stream);
    if (!handle) {
        stream->unlockChannel();
        return fail(BASS_ERROR_MEM, HSTREAM(0));
    }
    return ok(handle);
}

DWORD CALLBACK fileRead(BASSFILE handle, void* buffer, DWORD length)
{
    // The shared pointer keeps the file object alive for this call even if the stream is finalized
    // meanwhile and its handle forgotten.
    auto file = PluginFile::find(handle);
    if (!file)
        return fail(BASS_ERROR_HANDLE, DWORD(-1));
    // Only a negative result is a failure; 0 bytes is passed on as a success.
    int64_t got = file->read(buffer, length);
    if (got < 0)
        return fail(BASS_ERROR_FILEOPEN, DWORD(-1));
    return ok(static_cast<DWORD>(got));
}

BOOL CALLBACK fileSeek(BASSFILE handle, QWORD position)
{
    auto file = PluginFile::find(handle);
    if (!file)
        return fail(BASS_ERROR_HANDLE, FALSE);
    if (!file->seek(position))
        return fail(BASS_ERROR_POSITION, FALSE);
    return ok(TRUE);
}

// Supports the current position and the end. A file of unknown length fails with NOTAVAIL, while
// an unsupported mode gives ILLTYPE.
QWORD CALLBACK fileGetPos(BASSFILE handle, DWORD mode)
{
    auto file = PluginFile::find(handle);
    if (!file)
        return fail(BASS_ERROR_HANDLE, QWORD(-1));
    if (mode == BASS_FILEPOS_CURRENT)
        return ok(static_cast<QWORD>(file->tell()));
    if (mode == BASS_FILEPOS_END) {
        int64_t length = file->length();
        if (length < 0)
            return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
        return ok(static_cast<QWORD>(length));
    }
    return fail(BASS_ERROR_ILLTYPE, QWORD(-1));
}

// Returns 0 for a valid handle and for an unknown one alike; only the error code tells them apart.
DWORD CALLBACK fileGetFlags(BASSFILE handle)
{
    if (!PluginFile::find(handle))
        return fail(BASS_ERROR_HANDLE, DWORD(0));
    return ok(DWORD(0));
}

BOOL CALLBACK fileSetStream(BASSFILE handle, HSTREAM stream)
{
    auto file = PluginFile::find(handle);
    if (!file)
        return fail(BASS_ERROR_HANDLE, FALSE);
    auto channel = Registry::get().find(stream);
    // The cast gives null both for a handle that isn't registered and for a stream of another
    // kind, so one test covers both.
    auto* owner = dynamic_cast<AddOnStream*>(channel.get());
    if (!owner)
        return fail(BASS_ERROR_HANDLE, FALSE);
    owner->setFile(file);
    return ok(TRUE);
}

} // namespace

const BASS_FUNCTIONS* addOnTable()
{
    static const BASS_FUNCTIONS table = [] {
        // Value-initialised, so a table field not assigned below reads as null or zero.
        BASS_FUNCTIONS t{};
        t.size = sizeof(BASS_FUNCTIONS);
        t.SetError = addOnSetError;
        t.CreateStream = addOnCreateStream;
        t.file.Read = fileRead;
        t.file.Seek = fileSeek;
        t.file.GetPos = fileGetPos;
        t.file.GetFlags = fileGetFlags;
        t.file.SetStream = fileSetStream;
        return t;
    }();
    return &table;
}

} // namespace bassimpl
