// The event stream of a request with "eventSource", as a hostile server may
// send it, in pieces of any size.
#include "FuzzSupport.h"
#include "NetworkRequestContext.h"

namespace
{
void onEvent(void*, int, const std::string&, const std::string&) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const size_t piece = 1 + in.byte() % 200;
    const std::string stream = in.rest();
    NetworkRequestContext context(1, "GET", "http://127.0.0.1:9/events", {}, 0, "", 30000, "");
    context.setEventSourceCallbacks(true);
    context.setEventCallbacks(nullptr, nullptr, onEvent, nullptr);
    for (size_t pos = 0; pos < stream.size(); pos += piece)
    {
        const size_t n = std::min(piece, stream.size() - pos);
        if (context.handleCurlData(stream.data() + pos, n) != n) break;
    }
    return 0;
}
