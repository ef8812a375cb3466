/*
 * Turns an http_request into a transfer and the transfer's outcome into an http_reply. Both
 * libcurl paths share prepare, which aims the handle's callbacks at the caller's reply so that the
 * body and Cache-Control arrive during the transfer, and collect, which adds the code, type and
 * length, or the error, once it has ended. The reply and the header list must therefore stay in
 * place until the handle has finished. send_raw goes around libcurl with a plain socket, so it can
 * send bytes that form no complete request.
 */
#include "http_client.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

namespace {

struct easy_deleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;

struct multi_deleter {
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;

// libcurl may deliver one body in many pieces, none null-terminated, hence the explicit length.
// Returning less than that length would abort the transfer.
size_t append_body(char *data, size_t size, size_t count, void *sink)
{
    static_cast<std::string *>(sink)->append(data, size * count);
    return size * count;
}

// Keeps the value of a Cache-Control header line.
size_t read_header_line(char *data, size_t size, size_t count, void *sink)
{
    const std::string line(data, size * count);
    const std::string name = "cache-control:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        const size_t begin = line.find_first_not_of(" \t", name.size());
        // The line still ends in CRLF, which this trims. With an empty value,
        // "Cache-Control:\r\n", begin is 14 (the CR) and end is 13 (the colon), so nothing is
        // stored.
        const size_t end = line.find_last_not_of(" \t\r\n");
        if (begin != std::string::npos && end >= begin)
            static_cast<http_reply *>(sink)->cache_control = line.substr(begin, end - begin + 1);
    }
    return size * count;
}

struct slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using header_list = std::unique_ptr<curl_slist, slist_deleter>;

// The request's own header lines, which must outlive the transfer.
header_list make_header_list(const http_request &request)
{
    curl_slist *list = nullptr;
    for (const std::string &line : request.headers)
        list = curl_slist_append(list, line.c_str());
    if (request.chunked)
        list = curl_slist_append(list, "Transfer-Encoding: chunked");
    return header_list(list);
}

// Returns a null handle when curl cannot make one, which callers must check. curl keeps the
// pointers to REPLY and HEADERS without copying what they point to.
easy_handle prepare(const http_request &request, http_reply &reply, long timeout_seconds, const curl_slist *headers)
{
    easy_handle handle(curl_easy_init());
    if (!handle)
        return handle;
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    if (headers != nullptr)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*"); // loopback only, whatever the environment says
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (!request.credentials.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERPWD, request.credentials.c_str());
    }
    if (request.method == http_method::head)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (request.method == http_method::post) {
        // The size has to be set before the body: curl copies the body in the next call and would
        // otherwise measure it as a C string.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
    return handle;
}

// Clears the error first because send_requests_at_once fills it in beforehand. After a failed
// transfer the code, type and length keep their defaults, though the body may hold what had
// arrived.
void collect(CURL *handle, CURLcode result, http_reply &reply)
{
    reply.error.clear();
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
        return;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.code);
    // The string belongs to the handle, so it is copied into the reply while the handle still
    // exists.
    const char *type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        reply.content_type = type;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        reply.content_length = length;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

http_reply send_request(const http_request &request)
{
    http_reply reply;
    // Declared before the handle, so it is destroyed after it.
    const header_list headers = make_header_list(request);
    easy_handle handle = prepare(request, reply, request.timeout_seconds, headers.get());
    if (!handle) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    const auto start = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(handle.get());
    reply.seconds = seconds_since(start);
    collect(handle.get(), result, reply);
    return reply;
}

http_reply send_raw(int port, const std::string &bytes, long timeout_seconds)
{
    http_reply reply;
    const auto start = std::chrono::steady_clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        reply.error = "cannot send the request";
        if (fd >= 0)
            close(fd);
        return reply;
    }
    std::string received;
    for (;;) {
        // Recomputed each round from the one start time, so a server that trickles bytes cannot
        // stretch the limit.
        const double left = static_cast<double>(timeout_seconds) - seconds_since(start);
        pollfd input = {fd, POLLIN, 0};
        // The added 1 rounds up: with 0.4 ms left, poll waits 1 ms instead of returning at once.
        if (left <= 0 || poll(&input, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            reply.error = "no end within " + std::to_string(timeout_seconds) + " s";
            break;
        }
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // Zero is the server's orderly close and ends the loop without an error.
        if (got < 0)
            reply.error = "the connection was reset";
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    reply.seconds = seconds_since(start);
    // In "HTTP/1.1 408" the code starts at offset 9 and ends at 12. This also runs after a timeout
    // or reset, so a reply can carry both a code and an error.
    if (received.rfind("HTTP/1.", 0) == 0 && received.size() >= 12)
        reply.code = std::strtol(received.c_str() + 9, nullptr, 10);
    const size_t body = received.find("\r\n\r\n");
    if (body != std::string::npos)
        reply.body = received.substr(body + 4);
    return reply;
}

std::vector<http_reply> send_requests_at_once(const std::vector<http_request> &requests, long max_connections)
{
    http_reply unanswered;
    unanswered.error = "no reply came";
    // Sized once and never grown, because the handles keep pointers to its elements. An entry
    // whose transfer never reports its end keeps the error set above.
    std::vector<http_reply> replies(requests.size(), unanswered);
    multi_handle multi(curl_multi_init());
    if (!multi) {
        for (http_reply &reply : replies)
            reply.error = "curl_multi_init failed";
        return replies;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections);
    std::vector<header_list> header_lists;
    std::vector<easy_handle> handles;
    for (size_t i = 0; i < requests.size(); ++i) {
        header_lists.push_back(make_header_list(requests[i]));
        handles.push_back(prepare(requests[i], replies[i], 60, header_lists.back().get()));
        if (!handles.back()) {
            replies[i].error = "curl_easy_init failed";
            continue;
        }
        // Transfers finish in any order; this pointer leads each one back to its own reply.
        curl_easy_setopt(handles.back().get(), CURLOPT_PRIVATE, &replies[i]);
        curl_multi_add_handle(multi.get(), handles.back().get());
    }
    // Each handle's own timeout bounds this loop.
    int running = 0;
    do {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        // Sleeps until there is activity, or 1 s at most, so that the loop does not spin.
        if (running > 0)
            (void)curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    } while (running > 0);
    int left = 0;
    // Results are read before the handles are removed, since removing a handle invalidates its
    // message. The seconds field is not measured here and stays 0.
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        http_reply *reply = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &reply);
        collect(message->easy_handle, message->data.result, *reply);
    }
    // Each handle has to leave the multi handle before either is cleaned up; null entries were
    // never added.
    for (easy_handle &handle : handles) {
        if (handle)
            curl_multi_remove_handle(multi.get(), handle.get());
    }
    return replies;
}
