#pragma once

#include <memory>

#include <curl/curl.h>

// Thin owners of libcurl handles. An easy handle must be removed from its
// multi handle before either is cleaned up; owners that hold both do that
// in their destructor. An easy handle together with the lists it refers to
// is owned by CurlEasy.
struct CurlEasyCleanup
{
    void operator()(CURL* handle) const noexcept
    {
        if (handle) curl_easy_cleanup(handle);
    }
};
struct CurlMultiCleanup
{
    void operator()(CURLM* multi) const noexcept
    {
        if (multi) curl_multi_cleanup(multi);
    }
};
struct CurlSlistCleanup
{
    void operator()(curl_slist* list) const noexcept
    {
        if (list) curl_slist_free_all(list);
    }
};
struct CurlUrlCleanup
{
    void operator()(CURLU* url) const noexcept
    {
        if (url) curl_url_cleanup(url);
    }
};
// Text that libcurl allocated (curl_url_get and the like).
struct CurlFree
{
    void operator()(char* text) const noexcept
    {
        if (text) curl_free(text);
    }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistCleanup>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlTextPtr = std::unique_ptr<char, CurlFree>;
