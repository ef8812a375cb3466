#include "http_client.h"

#include <memory>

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

size_t append_body(char *data, size_t size, size_t count, void *sink)
{
    static_cast<std::string *>(sink)->append(data, size * count);
    return size * count;
}

easy_handle prepare(const http_request &request, http_reply &reply, long timeout_seconds)
{
    easy_handle handle(curl_easy_init());
    if (!handle)
        return handle;
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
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
    if (request.method == http_method::post)
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    return handle;
}

void collect(CURL *handle, CURLcode result, http_reply &reply)
{
    reply.error.clear();
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
        return;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.code);
    const char *type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        reply.content_type = type;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        reply.content_length = length;
}

} // namespace

http_reply send_request(const http_request &request)
{
    http_reply reply;
    easy_handle handle = prepare(request, reply, 30);
    if (!handle) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    collect(handle.get(), curl_easy_perform(handle.get()), reply);
    return reply;
}

std::vector<http_reply> send_requests_at_once(const std::vector<http_request> &requests, long max_connections)
{
    http_reply unanswered;
    unanswered.error = "no reply came";
    std::vector<http_reply> replies(requests.size(), unanswered);
    multi_handle multi(curl_multi_init());
    if (!multi) {
        for (http_reply &reply : replies)
            reply.error = "curl_multi_init failed";
        return replies;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections);
    std::vector<easy_handle> handles;
    for (size_t i = 0; i < requests.size(); ++i) {
        handles.push_back(prepare(requests[i], replies[i], 60));
        if (!handles.back()) {
            replies[i].error = "curl_easy_init failed";
            continue;
        }
        curl_easy_setopt(handles.back().get(), CURLOPT_PRIVATE, &replies[i]);
        curl_multi_add_handle(multi.get(), handles.back().get());
    }
    // Each handle's own timeout bounds this loop.
    int running = 0;
    do {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (running > 0)
            (void)curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    } while (running > 0);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        http_reply *reply = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &reply);
        collect(message->easy_handle, message->data.result, *reply);
    }
    for (easy_handle &handle : handles) {
        if (handle)
            curl_multi_remove_handle(multi.get(), handle.get());
    }
    return replies;
}
