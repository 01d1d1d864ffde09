#include "AddOn.h"

#include "Errors.h"

namespace bassimpl {

namespace {

void CALLBACK addOnSetError(int error)
{
    setError(error);
}

HSTREAM CALLBACK addOnCreateStream(DWORD, DWORD, DWORD, STREAMPROC*, void*, const ADDON_FUNCTIONS*)
{
    return fail(BASS_ERROR_NOTAVAIL, HSTREAM(0));
}

DWORD CALLBACK fileRead(BASSFILE, void*, DWORD)
{
    return fail(BASS_ERROR_HANDLE, DWORD(-1));
}

BOOL CALLBACK fileSeek(BASSFILE, QWORD)
{
    return fail(BASS_ERROR_HANDLE, FALSE);
}

QWORD CALLBACK fileGetPos(BASSFILE, DWORD)
{
    return fail(BASS_ERROR_HANDLE, QWORD(-1));
}

DWORD CALLBACK fileGetFlags(BASSFILE)
{
    return fail(BASS_ERROR_HANDLE, DWORD(0));
}

BOOL CALLBACK fileSetStream(BASSFILE, HSTREAM)
{
    return fail(BASS_ERROR_HANDLE, FALSE);
}

} // namespace

const BASS_FUNCTIONS* addOnTable()
{
    static const BASS_FUNCTIONS table = [] {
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
