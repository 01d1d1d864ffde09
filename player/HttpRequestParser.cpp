/*
 * Feeds request bytes to Beast's parser and reads method, path, query and headers back out of the
 * parsed head. The text getters return views into that head; method, url and query copy those
 * views, so their results outlive the parser. A parse error is kept in m_failed and ends all
 * further parsing.
 */
#include "HttpRequestParser.h"

#include <limits>

#include <boost/beast/http/error.hpp>

namespace
{
// Changes only ASCII A to Z, so the result does not depend on the locale.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
} // namespace

std::string HttpRequestHead::method() const
{
    return std::string(methodText());
}

std::string HttpRequestHead::url() const
{
    return std::string(urlText());
}

std::string HttpRequestHead::query() const
{
    return std::string(queryText());
}

std::string_view HttpRequestHead::methodText() const
{
    const auto method = m_head.method_string();
    return {method.data(), method.size()};
}

std::string_view HttpRequestHead::urlText() const
{
    const auto target = m_head.target();
    const std::string_view text(target.data(), target.size());
    // Without a "?" find gives npos and the whole target is kept; "/a?b=1" gives "/a".
    return text.substr(0, text.find('?'));
}

std::string_view HttpRequestHead::queryText() const
{
    const auto target = m_head.target();
    const std::string_view text(target.data(), target.size());
    const auto mark = text.find('?');
    return mark == std::string_view::npos ? std::string_view() : text.substr(mark + 1);
}

std::vector<std::pair<std::string, std::string>> HttpRequestHead::headers() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : m_head)
        out.emplace_back(lower({field.name_string().data(), field.name_string().size()}),
                         std::string(field.value()));
    return out;
}

HttpRequestParser::HttpRequestParser()
{
    m_parser.header_limit(kHeaderLimit);
    m_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Without eager parsing a put would stop at the end of the head and leave body bytes for
    // another call.
    m_parser.eager(true);
}

size_t HttpRequestParser::put(std::string_view bytes)
{
    if (m_failed || bytes.empty() || m_parser.is_done()) return 0;
    boost::system::error_code ec;
    const size_t used = m_parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != boost::beast::http::error::need_more) m_failed = true;
    return used;
}
