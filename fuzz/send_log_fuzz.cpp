// vantic_send_log with any level and text: the host's sink receives the
// masked text, and masking a masked text changes nothing.
#include "FuzzSupport.h"
#include "Logger.h"
#include "vantic.h"

namespace
{
void sink(int, const char* message, void*)
{
    const std::string text(message);
    if (Logger::FilterMessage(text) != text)
    {
        fprintf(stderr, "masked text is masked again: %s\n", message);
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        vantic_set_logger_callback(sink, nullptr);
        return true;
    }();
    (void)registered;
    fuzz::Reader in(data, size);
    const int level = static_cast<int8_t>(in.byte());
    const std::string message = in.rest();
    vantic_send_log(level, message.c_str());
    // Masking runs over bytes: the whole input, NULs included.
    const std::string masked = Logger::FilterMessage(message);
    if (Logger::FilterMessage(masked) != masked) abort();
    return 0;
}
