// vantic_set_offline_media_paths with any text.
#include <unistd.h>

#include <filesystem>

#include "FuzzSupport.h"
#include "vantic.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The disk cache keeps its files under HOME: a directory of this run,
    // removed when it ends.
    static char home[] = "/tmp/vantic-fuzz-XXXXXX";
    if (!mkdtemp(home)) abort();
    setenv("HOME", home, 1);
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = fuzz::text(data, size);
    vantic_set_offline_media_paths(json.c_str());
    return 0;
}
