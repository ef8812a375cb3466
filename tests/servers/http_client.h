// Real HTTP requests through libcurl, one at a time or many at once.
#pragma once

#include <string>
#include <vector>

struct http_reply {
    std::string error; // empty when a reply came
    long code = 0;
    std::string content_type;  // empty when absent
    long long content_length = -1; // -1 when the header is absent
    std::string cache_control;     // empty when absent
    std::string body;
    double seconds = 0; // from the request's start to the reply's end, or to the error
};

enum class http_method { get, head, post };

struct http_request {
    http_method method = http_method::get;
    std::string url;
    std::string body; // sent with a POST as a form
    std::string credentials; // "user:password", sent with HTTP Basic; empty: none
    std::vector<std::string> headers = {}; // "Name: value" lines sent besides curl's own
    bool chunked = false; // a POST's body sent chunked, without a Content-Length
    long timeout_seconds = 30;
};

// Sends one request and waits for its reply, timeout_seconds at most.
http_reply send_request(const http_request &request);

// Sends BYTES as they are to the loopback's PORT and reads until the server
// closes the connection or TIMEOUT_SECONDS pass: the code of the status
// line (0 when none came) and everything after the header block.
http_reply send_raw(int port, const std::string &bytes, long timeout_seconds);

// Sends all the requests together, each on a connection of its own, with at
// most MAX_CONNECTIONS open at a time (0: no limit); returns the replies in
// the order of the requests. 60 s at most for all of them.
std::vector<http_reply> send_requests_at_once(const std::vector<http_request> &requests, long max_connections);
