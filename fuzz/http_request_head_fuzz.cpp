// Requests as a client sends them, fed to the local server's parser in pieces
// (unparsed bytes offered again with the next piece, as the connection does),
// and the request JSON the host then receives: it must stay valid UTF-8 JSON
// whatever the client's bytes are.
#include <string_view>

#include "FuzzSupport.h"
#include "HttpBridge.h"
#include "HttpRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const size_t piece = 1 + in.byte() % 64;
    const std::string bytes = in.rest();
    size_t arrived = 0;
    std::string pending; // arrived, not parsed yet
    auto receive = [&] {
        if (arrived >= bytes.size()) return false;
        const size_t n = std::min(piece, bytes.size() - arrived);
        pending.append(bytes, arrived, n);
        arrived += n;
        return true;
    };
    for (int64_t id = 1; arrived < bytes.size() || !pending.empty(); ++id)
    {
        HttpRequestParser parser;
        bool described = false;
        while (!parser.done())
        {
            if (pending.empty() && !receive()) return 0;
            const size_t used = parser.put(pending);
            pending.erase(0, used);
            if (parser.failed()) return 0;
            if (!described && parser.headDone())
            {
                described = true;
                const HttpRequestHead head = parser.head();
                http_bridge::RequestInfo info;
                info.id = id;
                info.method = head.method();
                info.path = head.url();
                info.query = head.query();
                info.headers = head.headers();
                fuzz::requireValidJson(http_bridge::requestJson(info), "request JSON");
            }
            if (!parser.done() && used == 0 && !receive()) return 0;
        }
    }
    return 0;
}
