#include "core/Plugins.h"

#include "core/AddOnStream.h"
#include "core/Errors.h"
#include "core/FileSource.h"
#include "core/Log.h"
#include "core/PluginFile.h"
#include "core/Registry.h"

#include "bass_addon.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

namespace bassimpl {

namespace {

struct Plugin
{
    HPLUGIN handle;
    BASSPLUGINPROC* proc;
    void* library; // dlopen handle, null for a procedure
    const BASS_PLUGININFO* info;
};

// The list is read by the opening threads until the process ends, also
// while exit handlers run: made once and never destroyed (the mutex is
// trivially destructible).
std::mutex g_pluginsMutex; // guards plugins()

std::vector<Plugin>& plugins() // in load order
{
    static std::vector<Plugin>& list = *new std::vector<Plugin>;
    return list;
}

// A thin owner of a dlopen handle until the plug-in is accepted.
class Library
{
public:
    explicit Library(void* handle) : m_handle(handle) {}
    ~Library()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* get() const { return m_handle; }
    void* release() { return std::exchange(m_handle, nullptr); }

private:
    void* m_handle;
};

} // namespace

HSTREAM createPluginStream(std::unique_ptr<FileSource>& source, DWORD flags)
{
    std::vector<Plugin> loaded;
    {
        std::lock_guard<std::mutex> lock(g_pluginsMutex);
        loaded = plugins();
    }
    for (const auto& plugin : loaded) {
        auto* create = reinterpret_cast<STREAMCREATEPROC*>(const_cast<void*>(plugin.proc(BASSPLUGIN_CREATE)));
        if (!create || !source->seek(0))
            continue;
        auto file = PluginFile::create(std::move(source));
        HSTREAM handle = create(file->handle(), flags);
        if (handle) {
            auto channel = Registry::get().find(handle);
            auto* stream = dynamic_cast<AddOnStream*>(channel.get());
            if (stream && !stream->hasFile())
                stream->setFile(file);
            if (stream)
                return handle;
        }
        PluginFile::forget(file->handle());
        source = file->release();
        if (!source)
            return 0;
    }
    return 0;
}

// A plug-in named without a directory is looked for beside this library
// first, then where the loader looks. (The loader's search by the calling
// library's run path is lost when dlopen is intercepted, as the address
// sanitizer does.)
static void* openPlugin(const char* file)
{
    if (!std::strchr(file, '/')) {
        Dl_info self{};
        if (dladdr(reinterpret_cast<const void*>(&openPlugin), &self) && self.dli_fname) {
            std::string beside(self.dli_fname);
            const size_t slash = beside.rfind('/');
            if (slash != std::string::npos) {
                beside.resize(slash + 1);
                beside += file;
                if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
                    return handle;
            }
        }
    }
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

} // namespace bassimpl

using namespace bassimpl;

BASS_API HPLUGIN BASS_PluginLoad(const char* file, DWORD flags)
{
    if (!file)
        return fail(BASS_ERROR_ILLPARAM, HPLUGIN(0));
    const bool isProc = (flags & BASS_PLUGIN_PROC) != 0;
    Library library(isProc ? nullptr : openPlugin(file));
    BASSPLUGINPROC* proc;
    if (isProc) {
        proc = reinterpret_cast<BASSPLUGINPROC*>(const_cast<char*>(file));
    } else {
        if (!library.get()) {
            logLine("plug-in %s not loaded: %s", file, dlerror());
            return fail(BASS_ERROR_FILEOPEN, HPLUGIN(0));
        }
        proc = reinterpret_cast<BASSPLUGINPROC*>(dlsym(library.get(), "BASSplugin"));
        if (!proc) {
            logLine("%s is not a plug-in", file);
            return fail(BASS_ERROR_FILEFORM, HPLUGIN(0));
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_pluginsMutex);
        for (const auto& plugin : plugins())
            if (plugin.proc == proc)
                return fail(BASS_ERROR_ALREADY, HPLUGIN(0));
    }
    // Asked without the lock held: the procedure may call into the library.
    auto* info = static_cast<const BASS_PLUGININFO*>(proc(BASSPLUGIN_INFO));
    if (!proc(BASSPLUGIN_CREATE))
        return fail(BASS_ERROR_FILEFORM, HPLUGIN(0));
    HPLUGIN handle = Registry::newHandle();
    std::lock_guard<std::mutex> lock(g_pluginsMutex);
    for (const auto& plugin : plugins())
        if (plugin.proc == proc)
            return fail(BASS_ERROR_ALREADY, HPLUGIN(0));
    plugins().push_back(Plugin{handle, proc, library.release(), info});
    return ok(handle);
}

BASS_API BOOL BASS_PluginFree(HPLUGIN handle)
{
    std::lock_guard<std::mutex> lock(g_pluginsMutex);
    auto it = std::find_if(plugins().begin(), plugins().end(), [&](const Plugin& p) { return p.handle == handle; });
    if (it == plugins().end())
        return fail(BASS_ERROR_HANDLE, FALSE);
    // The code stays mapped: streams it made may still be alive.
    plugins().erase(it);
    return ok(TRUE);
}

BASS_API const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle)
{
    std::lock_guard<std::mutex> lock(g_pluginsMutex);
    for (const auto& plugin : plugins())
        if (plugin.handle == handle)
            return ok(plugin.info);
    return fail(BASS_ERROR_HANDLE, static_cast<const BASS_PLUGININFO*>(nullptr));
}
