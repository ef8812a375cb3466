// Fuzzes the request side of the CGI stand-in: a request method, a
// QUERY_STRING and an Origin go in; a refusal, a parse failure or decoded
// parameters come out. Besides the sanitizers' own checks, every outcome is
// compared with a plain reading of the form-encoding rules that the header
// promises, and an admitted Origin with a browser's reading of the URL;
// what follows the host never refuses.
//
// Input: METHOD "\n" QUERY ["\n" ORIGIN]. Without a newline there is no
// REQUEST_METHOD and the whole input is the query; without a second there is
// no Origin. The request reached device.local:8080; a Referer is read by the
// same rule as an Origin, which stands for both here. The environment cannot
// hold a NUL, so the input ends at the first one.

#include "cgihelper.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The host and port that a browser reads in an http or https URL, by the
// steps of the WHATWG URL standard: it drops controls and spaces at either
// end and tabs and newlines anywhere, skips any run of "/" and "\" after the
// scheme, ends the authority at the first "/", "\", "?" or "#", takes the
// last "@" to end the user info, and decodes and lowercases the host. A host
// out of ASCII, which only IDNA settles, reads as no endpoint, like a URL
// that a browser refuses and every other scheme.
struct endpoint {
    std::string host;
    unsigned long port;
};

std::optional<endpoint> read_as_browser(std::string_view url)
{
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!url.empty() && is_c0_or_space(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back()))
        url.remove_suffix(1);
    std::string text;
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    }

    size_t at = 0;
    while (at < text.size() && (g_ascii_isalpha(text[at]) ||
                                (at > 0 && (g_ascii_isdigit(text[at]) || text[at] == '+' || text[at] == '-' ||
                                            text[at] == '.'))))
        ++at;
    if (at == 0 || at == text.size() || text[at] != ':')
        return std::nullopt;
    std::string scheme = text.substr(0, at);
    for (char &c : scheme)
        c = g_ascii_tolower(c);
    const unsigned long default_port = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
    if (default_port == 0)
        return std::nullopt;

    ++at;
    while (at < text.size() && (text[at] == '/' || text[at] == '\\'))
        ++at;
    std::string_view authority = std::string_view(text).substr(at);
    authority = authority.substr(0, authority.find_first_of("/\\?#"));
    const size_t user_info_end = authority.rfind('@');
    if (user_info_end != std::string_view::npos)
        authority.remove_prefix(user_info_end + 1);

    if (authority.empty())
        return std::nullopt;
    // An IPv6 literal's ":"s are inside its brackets; after them come
    // nothing or the port's ":".
    size_t host_end = authority.find(':');
    if (authority.front() == '[') {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos)
            return std::nullopt;
        ++host_end;
        if (host_end != authority.size() && authority[host_end] != ':')
            return std::nullopt;
    }
    const std::string_view host = authority.substr(0, host_end);
    const std::string_view port = host_end < authority.size() ? authority.substr(host_end + 1) : std::string_view();
    if (host.empty())
        return std::nullopt;

    endpoint named{"", default_port};
    if (!port.empty()) {
        named.port = 0;
        for (const char c : port) {
            if (!g_ascii_isdigit(c))
                return std::nullopt;
            named.port = named.port * 10 + static_cast<unsigned long>(c - '0');
            if (named.port > 65535)
                return std::nullopt;
        }
    }
    for (size_t i = 0; i < host.size(); ++i) {
        const bool escape = host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 &&
                            hex_value(host[i + 2]) >= 0;
        char c = host[i];
        if (escape) {
            c = static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
            i += 2;
        }
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::nullopt;
        named.host += g_ascii_tolower(c);
    }
    return named;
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
char *origin_entry = nullptr;

// Whether the request is refused or admitted as the header promises: GET
// only, and with an Origin only when a browser reads it as the endpoint the
// request reached. The restriction may refuse more than that, never less.
void check_admission(bool admitted, const std::optional<std::string> &method,
                     const std::optional<std::string> &origin)
{
    if (admitted && method != "GET")
        fail("admitted a method other than GET", method.value_or("(none)"));
    if (!admitted && method == "GET" && !origin)
        fail("refused GET", "without an Origin");
    // An Origin is one origin, and a browser percent-encodes whitespace: a
    // comma or whitespace is a joined or forged header, and refuses.
    const bool joined_or_malformed = origin && origin->find_first_of(", \t\r\n\v\f") != std::string::npos;
    if (admitted && joined_or_malformed)
        fail("admitted an Origin with a comma or whitespace", *origin);
    // Past the host, nothing else refuses: the request's own endpoint
    // followed by a path, query or fragment of any other bytes is admitted.
    const std::string own = "http://device.local:8080";
    if (!admitted && method == "GET" && origin && !joined_or_malformed && origin->size() > own.size() &&
        origin->rfind(own, 0) == 0 && strchr("/?#\\", (*origin)[own.size()]) != nullptr)
        fail("refused an Origin for what follows its host", *origin);
    if (admitted && origin) {
        const std::optional<endpoint> named = read_as_browser(*origin);
        if (!named || named->host != "device.local" || named->port != 8080)
            fail("admitted an Origin that a browser reads as another endpoint", *origin);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *name : {"HTTP_SEC_FETCH_SITE", "HTTP_REFERER", "HTTPS"})
        (void)unsetenv(name);
    (void)setenv("HTTP_HOST", "device.local:8080", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    input = input.substr(0, input.find('\0'));
    const size_t newline = input.find('\n');
    const std::optional<std::string> method =
        newline == std::string_view::npos ? std::nullopt : std::optional<std::string>(input.substr(0, newline));
    const std::string_view rest = newline == std::string_view::npos ? input : input.substr(newline + 1);
    const size_t second_newline = newline == std::string_view::npos ? std::string_view::npos : rest.find('\n');
    const std::optional<std::string> origin = second_newline == std::string_view::npos
                                                  ? std::nullopt
                                                  : std::optional<std::string>(rest.substr(second_newline + 1));
    const std::string query(rest.substr(0, second_newline));
    set_or_unset("REQUEST_METHOD", method, &method_entry);
    set_or_unset("QUERY_STRING", query, &query_entry);
    set_or_unset("HTTP_ORIGIN", origin, &origin_entry);

    cgi_request *request = nullptr;
    const bool admitted = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET) == 0;
    check_admission(admitted, method, origin);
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
