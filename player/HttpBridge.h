#pragma once

// The local HTTP server as the C interface holds it: the running server, the
// requests handed to the host that wait for its answer, and the request JSON
// the host receives.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpServer.h"

namespace http_bridge
{
// Stops a server that still runs (dropping its waiting requests), then starts
// a new one that hands every request to onRequest. The port, or -1.
int start(int port, HttpServer::HttpRequestCallback onRequest);
// Stops the server, waiting for its thread, and drops every waiting request.
void stop();

// Keeps a request for the host's answer.
void remember(const std::shared_ptr<AsyncHttpRequest>& request);
// The waiting request with that id, taken out of the waiting set when remove
// is true; empty when the id is not waiting.
std::shared_ptr<AsyncHttpRequest> find(int64_t id, bool remove);
void forget(int64_t id);

// The host's response headers: every string member of a JSON object; no
// headers when the text is not an object.
HttpHeaders headersFromJson(const char* json);

// What the host learns of one request.
struct RequestInfo
{
    int64_t id = 0;
    std::string method;
    std::string path;
    std::string query;
    std::string remoteAddress;
    std::vector<std::pair<std::string, std::string>> headers; // arrival order; a later name replaces an earlier
};

// The compact request JSON. The texts are the client's bytes, so each is
// cleaned to valid UTF-8 first: a strict parser on the host side must be able
// to read whatever a client sends.
std::string requestJson(const RequestInfo& info);
// The same for a request being handed to the host (in its callback).
std::string requestJson(const AsyncHttpRequest& request);
} // namespace http_bridge
