#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CurlHandles.h"

// One libcurl easy handle with the string lists it refers to: the request
// header lines and the address pins. The lists live as long as the handle
// and are freed after it. Every option goes through setOption, which checks
// libcurl's answer in one place.
class CurlEasy
{
public:
    // No handle.
    CurlEasy() = default;
    // A new easy handle; ok() tells whether libcurl gave one.
    static CurlEasy Make();
    ~CurlEasy() noexcept;
    CurlEasy(CurlEasy&&) noexcept = default;
    CurlEasy& operator=(CurlEasy&&) noexcept;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    bool ok() const { return m_handle != nullptr; }
    CURL* get() const { return m_handle.get(); }

    // Sets one option; a refusal is logged with the option's number and
    // libcurl's text, and false comes back.
    template <typename T>
    bool setOption(CURLoption option, T value)
    {
        if (!m_handle) return false;
        const CURLcode result = curl_easy_setopt(m_handle.get(), option, value);
        if (result == CURLE_OK) return true;
        logRefusal(option, result);
        return false;
    }

    // Header lines ("Name: value"), set as CURLOPT_HTTPHEADER; an empty list
    // sets nothing.
    bool setHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
    // One CURLOPT_RESOLVE entry ("host:port:address").
    bool setResolve(const std::string& entry);
    bool hasHeaderList() const { return m_headerList != nullptr; }
    bool hasPinList() const { return m_pinList != nullptr; }

private:
    static void logRefusal(CURLoption option, CURLcode result);

    // Declared before the handle, so the handle goes first.
    CurlSlistPtr m_headerList;
    CurlSlistPtr m_pinList;
    CurlEasyPtr m_handle;
};
