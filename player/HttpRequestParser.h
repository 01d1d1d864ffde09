#pragma once

// Requests to the local HTTP server, parsed from bytes with Beast's parser:
// the head (method, target, headers) is kept, a body is read and dropped.
// Pure: bytes in, state out; the connection does the I/O.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

// Throws nothing; discards a request body while it streams in.
struct HttpDiscardBody
{
    struct value_type
    {
    };

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type&)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

// Read-only view of a parsed request head; valid while its parser lives.
class HttpRequestHead
{
public:
    explicit HttpRequestHead(const boost::beast::http::request_header<>& head) : m_head(head) {}

    std::string method() const;
    std::string url() const;   // the target without its query
    std::string query() const; // the text after "?", empty when none
    // Every header in arrival order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers() const;

    // The same, as views of the parsed bytes (names as sent).
    std::string_view methodText() const;
    std::string_view urlText() const;
    std::string_view queryText() const;
    template <typename F>
    void forEachHeader(F&& take) const
    {
        for (const auto& field : m_head)
            take(std::string_view(field.name_string().data(), field.name_string().size()),
                 std::string_view(field.value().data(), field.value().size()));
    }

private:
    const boost::beast::http::request_header<>& m_head;
};

// One request, fed with the bytes as they arrive.
class HttpRequestParser
{
public:
    static constexpr size_t kHeaderLimit = 16384;

    HttpRequestParser();

    // Takes what it can of the bytes and returns how many it used. A head
    // not complete yet takes nothing: offer its bytes again with more.
    size_t put(std::string_view bytes);

    bool failed() const { return m_failed; }
    bool headDone() const { return m_parser.is_header_done(); }
    bool done() const { return m_parser.is_done(); }
    // Once the head is done.
    bool keepAlive() const { return m_parser.keep_alive(); }
    bool http10() const { return m_parser.get().version() < 11; }
    HttpRequestHead head() const { return HttpRequestHead(m_parser.get()); }

private:
    boost::beast::http::request_parser<HttpDiscardBody> m_parser;
    bool m_failed = false;
};
