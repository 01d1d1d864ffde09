/*
 * Keeps the string lists alive for the handle that reads them, because libcurl stores a pointer to
 * a list and does not copy it. Both setters build a list, hand it to the handle and take ownership
 * only once libcurl has accepted it.
 */
#include "CurlEasy.h"

#include "Logger.h"

CurlEasy CurlEasy::Make()
{
    CurlEasy easy;
    easy.m_handle.reset(curl_easy_init());
    return easy;
}

CurlEasy::~CurlEasy() noexcept
{
    m_handle.reset();
}

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept
{
    if (this == &other) return *this;
    // The old handle goes before the lists it refers to.
    m_handle.reset();
    m_headerList = std::move(other.m_headerList);
    m_pinList = std::move(other.m_pinList);
    m_handle = std::move(other.m_handle);
    return *this;
}

void CurlEasy::logRefusal(CURLoption option, CURLcode result)
{
    VLOG(LogLevel::Error, "Networking: libcurl refused option %d: %s", static_cast<int>(option),
         curl_easy_strerror(result));
}

bool CurlEasy::setHeaders(const std::vector<std::pair<std::string, std::string>>& headers)
{
    if (headers.empty()) return true;
    CurlSlistPtr list;
    for (const auto& [name, value] : headers)
    {
        const std::string line = name + ": " + value;
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended) return false;
        // Appending to a non-empty list returns the same head, so reset() without this release
        // would free the list just extended.
        list.release();
        list.reset(appended);
    }
    if (!setOption(CURLOPT_HTTPHEADER, list.get())) return false;
    // Frees any earlier list, which the handle no longer refers to since the option was set.
    m_headerList = std::move(list);
    return true;
}

bool CurlEasy::setResolve(const std::string& entry)
{
    CurlSlistPtr list(curl_slist_append(nullptr, entry.c_str()));
    if (!list || !setOption(CURLOPT_RESOLVE, list.get())) return false;
    m_pinList = std::move(list);
    return true;
}
