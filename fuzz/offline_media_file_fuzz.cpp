// vantic_assimilate_offline_media_file and vantic_promote_cached_media_file
// with any media uuid, and the offline download's "-media.json" with any
// text. One download lies in the offline directory: only its own uuid
// adopts it, and then the cache entry holds its bytes and the bitrate the
// JSON gives, and promotes to a copy of them. A uuid that could name
// another path never touches the disk.
#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DiskCacheFileMetadata.h"
#include "FuzzSupport.h"
#include "vantic.h"

namespace
{
const std::string kKey = "ab" + std::string(62, '7');
const std::string kBytes(3000, 'd');

char g_home[] = "/tmp/vantic-fuzz-XXXXXX";
std::string g_cache;
std::string g_download;

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bitrate the offline JSON gives when it is plainly there.
bool plainBitrate(const std::string& json, uint64_t& bitrate)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1) return false;
    if (!doc.HasMember("bitrate") || !doc["bitrate"].IsInt()) return false;
    const int value = doc["bitrate"].GetInt();
    bitrate = value > 0 ? static_cast<uint64_t>(value) : 0;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The disk cache under HOME, the offline directory and the capture of
    // the output all in a directory of this run, removed when it ends.
    if (!mkdtemp(g_home)) abort();
    setenv("HOME", g_home, 1);
    setenv("VANTIC_BASS_CAPTURE", (std::string(g_home) + "/capture.wav").c_str(), 1);
    atexit(
        []
        {
            std::error_code ignored;
            std::filesystem::remove_all(g_home, ignored);
        });
    g_cache = std::string(g_home) + "/Library/Caches/Media";
    std::filesystem::create_directories(g_cache);
    const std::string offline = std::string(g_home) + "/offline";
    std::filesystem::create_directories(offline + "/media/ab");
    g_download = offline + "/media/ab/" + kKey;
    std::ofstream(g_download, std::ios::binary) << kBytes;

    vantic_init();
    vantic_set_offline_media_paths(("[\"" + offline + "\"]").c_str());
    vantic_set_prefer_downloaded_media(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    // The uuid: the download's own, the input's text, or the download's
    // with one character replaced.
    std::string key;
    switch (in.byte() % 3)
    {
    case 0: key = kKey; break;
    case 1: key = in.text(80); break;
    default:
        key = kKey;
        key[in.byte() % key.size()] = static_cast<char>(in.byte());
        break;
    }
    const std::string json = in.rest();
    std::ofstream(g_download + "-media.json", std::ios::binary) << json;

    const std::string seen = key.c_str(); // the export reads to the first NUL
    const std::string entry = g_cache + "/" + kKey;
    const int adopted = vantic_assimilate_offline_media_file(key.c_str(), entry.c_str());
    if (adopted != (seen == kKey ? 1 : 0))
    {
        fprintf(stderr, "uuid '%s' adopted: %d\n", seen.c_str(), adopted);
        abort();
    }
    if (adopted)
    {
        if (readWhole(entry) != kBytes) abort();
        uint64_t length = 0, total = 0, flags = 0, version = 0, bitrate = 0, expected = 0;
        {
            DiskCacheFileMetadataSidecar sidecar(entry, true);
            if (!sidecar.read(length, total, flags, version, bitrate) || length != kBytes.size() ||
                total != kBytes.size())
                abort();
        }
        if (plainBitrate(json, expected) && bitrate != expected)
        {
            fprintf(stderr, "bitrate %llu of %s\n", static_cast<unsigned long long>(bitrate), json.c_str());
            abort();
        }
        const std::string promoted = std::string(g_home) + "/promoted";
        if (vantic_promote_cached_media_file(kKey.c_str(), promoted.c_str()) != 1 || readWhole(promoted) != kBytes)
            abort();
        std::filesystem::remove(promoted);
    }
    else if (vantic_promote_cached_media_file(key.c_str(), (std::string(g_home) + "/promoted").c_str()) != 0)
    {
        abort();
    }
    // Nothing but the entry (and its sidecar) was made in the cache.
    for (const auto& file : std::filesystem::directory_iterator(g_cache))
    {
        const std::string name = file.path().filename().string();
        if (name.rfind(kKey, 0) != 0)
        {
            fprintf(stderr, "the cache holds %s\n", name.c_str());
            abort();
        }
        std::filesystem::remove(file.path());
    }
    return 0;
}
