/*
 * Adapts a plug-in's record of procedures to the library's stream interface. Positions and lengths
 * are frames on the library's side and bytes on the plug-in's, and are converted here. Apart from
 * Free, the record's procedures are called only inside a CallbackScope that opened; if it didn't,
 * the instance is left alone. The attached file has its own mutex, since it is set after the
 * stream is already registered.
 */
#include "core/AddOnStream.h"

#include "core/Errors.h"
#include "core/PluginFile.h"

namespace bassimpl {

namespace {

// Copying means the plug-in's record need not outlive the call. A null record becomes one with all
// procedures null, which the checks below treat as not offered.
ADDON_FUNCTIONS copyOf(const ADDON_FUNCTIONS* funcs)
{
    return funcs ? *funcs : ADDON_FUNCTIONS{};
}

} // namespace

// The instance goes to the base as the stream procedure's user pointer and is also kept for the
// record's procedures, so both receive the same object.
AddOnStream::AddOnStream(int rate, int channels, DWORD flags, STREAMPROC* proc, void* instance,
                         const ADDON_FUNCTIONS* funcs)
    : UserStream(rate, channels, flags, proc, instance), m_instance(instance), m_funcs(copyOf(funcs))
{
}

void AddOnStream::setFile(std::shared_ptr<PluginFile> file)
{
    std::lock_guard<std::mutex> lock(m_fileMutex);
    m_file = std::move(file);
}

bool AddOnStream::hasFile() const
{
    std::lock_guard<std::mutex> lock(m_fileMutex);
    return m_file != nullptr;
}

// Gives -1 when the length is unknown or the instance can't be called. For stereo floats, 352800
// bytes from the plug-in become 44100 frames.
int64_t AddOnStream::lengthFrames() const
{
    if (!m_funcs.GetLength)
        return UserStream::lengthFrames();
    QWORD bytes;
    {
        CallbackScope scope(const_cast<AddOnStream&>(*this));
        if (!scope)
            return -1;
        bytes = m_funcs.GetLength(m_instance, BASS_POS_BYTE);
    }
    if (bytes == static_cast<QWORD>(-1))
        return -1;
    return static_cast<int64_t>(bytes / static_cast<QWORD>(frameBytes()));
}

void AddOnStream::fillInfo(BASS_CHANNELINFO& info) const
{
    UserStream::fillInfo(info);
    if (!m_funcs.GetInfo)
        return;
    // The plug-in fills a zeroed record of its own, so fields it leaves alone can be told from
    // those it set.
    BASS_CHANNELINFO own{};
    {
        CallbackScope scope(const_cast<AddOnStream&>(*this));
        if (!scope)
            return;
        m_funcs.GetInfo(m_instance, &own);
    }
    // Rate and channel count are the stream's; the rest the plug-in tells.
    if (own.ctype)
        info.ctype = own.ctype;
    // Taken even when 0, unlike the type and file name, which keep the base's values if the
    // plug-in gives none.
    info.origres = own.origres;
    if (own.filename)
        info.filename = own.filename;
}

bool AddOnStream::getAttribute(DWORD attrib, float& value)
{
    if (m_funcs.Attribute) {
        float own = 0;
        BOOL known;
        {
            CallbackScope scope(*this);
            if (!scope) {
                setError(BASS_ERROR_HANDLE);
                return false;
            }
            known = m_funcs.Attribute(m_instance, attrib, &own, FALSE);
        }
        // An attribute the plug-in doesn't know falls through to the base, after the scope has
        // closed.
        if (known) {
            value = own;
            return true;
        }
    }
    return UserStream::getAttribute(attrib, value);
}

bool AddOnStream::setAttribute(DWORD attrib, float value)
{
    // The bitrate can only be read. The plug-in's Attribute procedure is never called to set a
    // value.
    if (attrib == BASS_ATTRIB_BITRATE) {
        setError(BASS_ERROR_ILLTYPE);
        return false;
    }
    return UserStream::setAttribute(attrib, value);
}

int AddOnStream::produce(float* out, int frames, bool& ended)
{
    // Copied under the mutex and used outside it, so canReadOn doesn't hold up setFile and the
    // file stays alive meanwhile.
    std::shared_ptr<PluginFile> file;
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        file = m_file;
    }
    // Returns no frames but leaves ended untouched, so this isn't taken for the end of the stream.
    if (file && !file->canReadOn())
        return 0;
    return UserStream::produce(out, frames, ended);
}

// Without SetPosition no seek is possible; without CanSetPosition each target is let through and
// seekTo finds out.
bool AddOnStream::canSeekTo(uint64_t frame) const
{
    if (!m_funcs.SetPosition) {
        setError(BASS_ERROR_NOTAVAIL);
        return false;
    }
    if (!m_funcs.CanSetPosition)
        return true;
    CallbackScope scope(const_cast<AddOnStream&>(*this));
    if (!scope) {
        setError(BASS_ERROR_HANDLE);
        return false;
    }
    // The plug-in sets the error when it refuses.
    return m_funcs.CanSetPosition(m_instance, frame * static_cast<uint64_t>(frameBytes()), BASS_POS_BYTE) != FALSE;
}

// SetPosition is called without a null test, so canSeekTo must have agreed first. The base moves
// only after the plug-in has, so a refused seek leaves its state as it was.
bool AddOnStream::seekTo(uint64_t frame, bool inexact)
{
    QWORD result;
    {
        CallbackScope scope(*this);
        if (!scope)
            return false;
        result = m_funcs.SetPosition(m_instance, frame * static_cast<uint64_t>(frameBytes()),
                                     BASS_POS_BYTE | (inexact ? BASS_POS_INEXACT : 0));
    }
    if (result == static_cast<QWORD>(-1))
        return false;
    return UserStream::seekTo(frame, inexact);
}

// The order matters: the instance is freed first, because its decoder may still refer to the file.
// Then the handle is forgotten, so that no new lookup finds it, and only then is the file closed.
void AddOnStream::onFinalize()
{
    if (m_funcs.Free)
        m_funcs.Free(m_instance);
    std::shared_ptr<PluginFile> file;
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        file = std::move(m_file);
    }
    if (file) {
        PluginFile::forget(file->handle());
        file->close();
    }
}

} // namespace bassimpl
