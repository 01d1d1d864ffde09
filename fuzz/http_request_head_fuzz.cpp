// Request heads as a client sends them, parsed as the local server parses
// them (bytes arriving in pieces, unparsed bytes kept for the next put), and
// the request JSON the host then receives: it must stay valid UTF-8 JSON
// whatever the client's bytes are.
#include <limits>

#include <boost/beast/http/parser.hpp>

#include "FuzzSupport.h"
#include "HttpBridge.h"
#include "HttpConnection.h"

namespace http = boost::beast::http;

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
        http::request_parser<HttpDiscardBody> parser;
        parser.header_limit(16384);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.eager(true);
        bool described = false;
        while (!parser.is_done())
        {
            if (pending.empty() && !receive()) return 0;
            boost::beast::error_code ec;
            const size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == http::error::need_more)
            {
                if (!receive()) return 0;
            }
            else if (ec)
            {
                return 0;
            }
            else if (used == 0 && !parser.is_done() && !receive())
            {
                return 0;
            }
            if (!described && parser.is_header_done())
            {
                described = true;
                const HttpRequestHead head(parser.get());
                http_bridge::RequestInfo info;
                info.id = id;
                info.method = head.method();
                info.path = head.url();
                info.query = head.query();
                info.headers = head.headers();
                fuzz::requireValidJson(http_bridge::requestJson(info), "request JSON");
            }
        }
    }
    return 0;
}
