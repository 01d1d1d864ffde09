#pragma once

#include <memory>

#include <curl/curl.h>

// Thin owners of libcurl handles. An easy handle must be removed from its
// multi handle before either is cleaned up; owners that hold both do that
// in their destructor.
struct CurlEasyCleanup
{
    void operator()(CURL* handle) const
    {
        if (handle) curl_easy_cleanup(handle);
    }
};
struct CurlMultiCleanup
{
    void operator()(CURLM* multi) const
    {
        if (multi) curl_multi_cleanup(multi);
    }
};
struct CurlSlistCleanup
{
    void operator()(curl_slist* list) const
    {
        if (list) curl_slist_free_all(list);
    }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistCleanup>;
