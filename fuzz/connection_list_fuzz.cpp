// The connection list of vantic_set_play_queue.
#include "ApiConnections.h"
#include "FuzzSupport.h"
#include "NetworkConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy adds the terminating NUL that raw fuzzer input lacks.
    const std::string json = fuzz::text(data, size);
    // An empty list passes; one null entry ends the run.
    for (const auto& connection : api_json::read_connection_list(json.c_str()))
        if (!connection) abort();
    return 0;
}
