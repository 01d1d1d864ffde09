#include "HttpRequestParser.h"

#include <cctype>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace
{
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
} // namespace

std::string HttpRequestHead::method() const
{
    return std::string(m_head.method_string());
}

std::string HttpRequestHead::url() const
{
    const auto target = m_head.target();
    const auto mark = target.find('?');
    return std::string(mark == boost::beast::string_view::npos ? target : target.substr(0, mark));
}

std::string HttpRequestHead::query() const
{
    const auto target = m_head.target();
    const auto mark = target.find('?');
    return mark == boost::beast::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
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
