/*
 * Turns the two stream creation calls into a FileSource, over a path or over the caller's
 * procedures, and hands it to createFileStream, whose result is the handle returned. Arguments are
 * checked before a source is opened, and each refusal here goes through fail with an error code
 * and handle 0.
 */
#include "core/DecodeStream.h"
#include "core/Errors.h"
#include "core/FileSource.h"

#include <string>

using namespace bassimpl;

BASS_API HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    if (!file)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    if (mem)
        return fail(BASS_ERROR_NOTAVAIL, HSTREAM(0));
    auto source = openPathSource(static_cast<const char*>(file), offset, length);
    if (!source)
        return fail(BASS_ERROR_FILEOPEN, HSTREAM(0));
    return createFileStream(std::move(source), flags);
}

BASS_API HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user)
{
    // Of the procedures only read is required at this point.
    if (!procs || !procs->read)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    if (system != STREAMFILE_NOBUFFER) {
        // Only whole files are decoded; the procedures still close.
        if (procs->close)
            procs->close(user);
        return fail(BASS_ERROR_NOTAVAIL, HSTREAM(0));
    }
    return createFileStream(openProcSource(*procs, user), flags);
}
