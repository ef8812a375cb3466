// Fuzzes the request side of the CGI stand-in: a request method and a
// QUERY_STRING go in; a refusal, a parse failure or decoded parameters come
// out. Besides the sanitizers' own checks, every outcome is compared with a
// plain reading of the form-encoding rules that the header promises.
//
// Input: METHOD "\n" QUERY. Without a newline there is no REQUEST_METHOD and
// the whole input is the query. The environment cannot hold a NUL, so the
// input ends at the first one.

#include "cgihelper.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" is a space, "%XX" a byte; a bad escape or an escaped NUL is refused.
std::optional<std::string> decode(std::string_view text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return decoded;
}

// Segments split at "&", empty ones skipped; name and value split at the
// first "="; the first occurrence of a name counts.
std::optional<std::map<std::string, std::string>> expected_parameters(std::string_view query)
{
    std::map<std::string, std::string> parameters;
    while (!query.empty()) {
        const size_t end = std::min(query.find('&'), query.size());
        const std::string_view segment = query.substr(0, end);
        query.remove_prefix(end == query.size() ? end : end + 1);
        if (segment.empty())
            continue;
        const size_t equals = segment.find('=');
        const std::optional<std::string> name = decode(segment.substr(0, equals));
        const std::optional<std::string> value =
            equals == std::string_view::npos ? std::string() : decode(segment.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        parameters.emplace(*name, *value); // keeps the first
    }
    return parameters;
}

void fail(const char *what, const std::string &detail)
{
    (void)fprintf(stderr, "request fuzzer: %s: %s\n", what, detail.c_str());
    abort();
}

// setenv() keeps every value it was ever given, which millions of runs turn
// into gigabytes; with putenv() the entry is ours to free once replaced.
void set_or_unset(const char *name, const std::optional<std::string> &value, char **entry)
{
    char *replacement = value ? g_strdup_printf("%s=%s", name, value->c_str()) : nullptr;
    if (replacement != nullptr)
        (void)putenv(replacement);
    else
        (void)unsetenv(name);
    g_free(*entry);
    *entry = replacement;
}

char *method_entry = nullptr;
char *query_entry = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    input = input.substr(0, input.find('\0'));
    const size_t newline = input.find('\n');
    const std::optional<std::string> method =
        newline == std::string_view::npos ? std::nullopt : std::optional<std::string>(input.substr(0, newline));
    const std::string query(newline == std::string_view::npos ? input : input.substr(newline + 1));
    set_or_unset("REQUEST_METHOD", method, &method_entry);
    set_or_unset("QUERY_STRING", query, &query_entry);

    cgi_request *request = nullptr;
    const bool admitted = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET) == 0;
    if (admitted != (method == "GET"))
        fail(admitted ? "admitted a method other than GET" : "refused GET", method.value_or("(none)"));
    if (!admitted) {
        if (request != nullptr)
            fail("a refused read left a request behind", query);
        cgi_request_free(request);
        return 0;
    }

    if (cgi_request_get_value(request, "group") != nullptr)
        fail("a value was found before parsing", query);
    const std::optional<std::map<std::string, std::string>> expected = expected_parameters(query);
    const bool parsed = cgi_request_parse(request) == 0;
    if (parsed != expected.has_value())
        fail(parsed ? "parsed a malformed query" : "refused a well-formed query", query);
    if (parsed) {
        for (const auto &[name, value] : *expected) {
            const char *found = cgi_request_get_value(request, name.c_str());
            if (found == nullptr || value != found)
                fail("wrong value", name + " in " + query);
        }
        for (const char *name : {"group", "key"}) {
            if (expected->count(name) == 0 && cgi_request_get_value(request, name) != nullptr)
                fail("found a parameter that is not there", std::string(name) + " in " + query);
        }
    }
    cgi_request_free(request);
    return 0;
}
