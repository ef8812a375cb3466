// Our stand-in for the platform's CGI library: requests from the CGI
// environment (RFC 3875), responses on standard output.

#include "cgihelper.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <glib.h>

struct cgi_request_restriction {
    const char *method; // compared byte for byte: request methods are case-sensitive
    bool own_pages_only; // refuse what a browser sends on another origin's behalf
};

struct cgi_request {
    char *query;            // QUERY_STRING as the server passed it
    GHashTable *parameters; // decoded name -> decoded value; null until parsed
};

extern "C" const cgi_request_restriction CGI_REQUEST_RESTRICT_GET = {"GET", true};

// The host and port that a request reached, or that an Origin or Referer
// names: the host without IPv6 brackets, the port with the scheme's
// default filled in.
struct endpoint {
    char *host;
    int port;
};

static void clear_endpoint(endpoint *where)
{
    g_free(where->host);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(endpoint, clear_endpoint)

// 80 for http, 443 for https, 0 for any other scheme.
static int default_port(const char *scheme)
{
    if (g_ascii_strcasecmp(scheme, "http") == 0)
        return 80;
    if (g_ascii_strcasecmp(scheme, "https") == 0)
        return 443;
    return 0;
}

// Whether a browser is sure to read in URL the host and port that GLib
// reads. A browser reads a URL by the WHATWG URL standard, GLib by RFC 3986,
// and the two part here:
// - in an http or https URL a browser reads "\" as "/", which ends the host:
//   "http://evil\@device/" names evil to a browser and device to GLib;
// - a browser drops tabs and newlines, and spaces and controls at either end;
// - each decodes "%" escapes in a host, and maps a host out of ASCII, by
//   rules of its own.
// A browser writes none of these into an Origin or a Referer: it writes "\"
// as "/" outside the query, escapes every byte outside printable ASCII, and
// writes the host in ASCII without escapes, and no user info. So a URL with
// a byte outside printable ASCII anywhere, or a "\" or "%" before its path,
// names no endpoint. Past the host, where they change no host, "\" and "%"
// are left alone.
static bool read_alike_by_browsers(const char *url)
{
    for (const char *c = url; *c != '\0'; ++c) {
        if (!g_ascii_isgraph(*c))
            return false;
    }
    // Scheme characters hold no ":", so the first "://" opens the authority.
    const char *authority = strstr(url, "://");
    if (authority == nullptr)
        return false;
    for (const char *c = authority + 3; *c != '\0' && strchr("/?#", *c) == nullptr; ++c) {
        if (*c == '\\' || *c == '%')
            return false;
    }
    return true;
}

// Reads the endpoint of an http or https URL (GLib lowercases the scheme
// and takes IPv6 literals out of their brackets). False for anything else:
// "null", another scheme, no host, a port out of range, and a URL that a
// browser could read otherwise.
static bool split_endpoint(const char *url, endpoint *where)
{
    if (!read_alike_by_browsers(url))
        return false;
    g_autofree char *scheme = nullptr;
    g_autofree char *host = nullptr;
    int port = -1;
    if (!g_uri_split_network(url, G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr) || host[0] == '\0' ||
        default_port(scheme) == 0)
        return false;
    where->host = static_cast<char *>(g_steal_pointer(&host));
    where->port = port != -1 ? port : default_port(scheme);
    return true;
}

// The endpoint the request reached: HTTP_HOST, whose port defaults to that
// of the connection's scheme (HTTPS=on when the server ended TLS itself).
static bool split_own_endpoint(endpoint *where)
{
    const char *host = getenv("HTTP_HOST");
    // A Host that would change how the URL below reads is no host at all.
    if (host == nullptr || host[0] == '\0' || strpbrk(host, "/?#@\\") != nullptr)
        return false;
    const char *https = getenv("HTTPS");
    const bool tls = https != nullptr && g_ascii_strcasecmp(https, "on") == 0;
    g_autofree char *url = g_strconcat(tls ? "https://" : "http://", host, "/", nullptr);
    return split_endpoint(url, where);
}

// Host names compare without regard to case, IPv6 literals by address.
static bool same_host(const char *a, const char *b)
{
    unsigned char a_address[16];
    unsigned char b_address[16];
    if (inet_pton(AF_INET6, a, a_address) == 1 && inet_pton(AF_INET6, b, b_address) == 1)
        return memcmp(a_address, b_address, sizeof a_address) == 0;
    return g_ascii_strcasecmp(a, b) == 0;
}

// Whether URL, an Origin or a Referer, names the host and port that the
// request reached. The scheme counts only through the default port.
static bool names_own_endpoint(const char *url)
{
    g_auto(endpoint) named = {nullptr, 0};
    g_auto(endpoint) own = {nullptr, 0};
    return split_endpoint(url, &named) && split_own_endpoint(&own) && named.port == own.port &&
           same_host(named.host, own.host);
}

// Whether the request comes from one of the server's own pages, or from
// no page at all, as far as the browser's headers tell; see cgihelper.h.
static bool comes_from_own_pages()
{
    if (const char *site = getenv("HTTP_SEC_FETCH_SITE"))
        return strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0;
    if (const char *origin = getenv("HTTP_ORIGIN"))
        return names_own_endpoint(origin);
    if (const char *referer = getenv("HTTP_REFERER"))
        return names_own_endpoint(referer);
    return true;
}

// Decodes one name or value of a form-encoded query. Returns null for a
// malformed "%" escape and for an escaped NUL, which would otherwise cut the
// string short and name something the client did not.
static char *decode_form_component(const char *begin, const char *end)
{
    // '+' is a space in form encoding only; GLib's URI decoder knows "%XX".
    g_autofree char *spaced = g_strndup(begin, static_cast<gsize>(end - begin));
    g_strdelimit(spaced, "+", ' ');
    return g_uri_unescape_segment(spaced, nullptr, nullptr);
}

// Adds one "name=value" segment to PARAMETERS; a segment without "=" is a
// name with an empty value. A name seen before keeps its first value, as
// URLSearchParams.get() does in the browser that sent it.
static bool add_parameter(GHashTable *parameters, const char *begin, const char *end)
{
    const char *equals = static_cast<const char *>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    g_autofree char *name = decode_form_component(begin, equals != nullptr ? equals : end);
    g_autofree char *value = equals != nullptr ? decode_form_component(equals + 1, end) : g_strdup("");
    if (name == nullptr || value == nullptr)
        return false;
    if (!g_hash_table_contains(parameters, name))
        g_hash_table_insert(parameters, g_steal_pointer(&name), g_steal_pointer(&value));
    return true;
}

extern "C" int cgi_request_read_restricted(cgi_request **request,
                                           const cgi_request_restriction *restriction)
{
    const char *method = getenv("REQUEST_METHOD");
    if (request == nullptr || restriction == nullptr || method == nullptr ||
        strcmp(method, restriction->method) != 0)
        return -1;
    if (restriction->own_pages_only && !comes_from_own_pages())
        return -1;

    const char *query = getenv("QUERY_STRING");
    // cppcheck-suppress cstyleCast ; the cast is inside GLib's g_new0
    *request = g_new0(cgi_request, 1);
    (*request)->query = g_strdup(query != nullptr ? query : "");
    return 0;
}

extern "C" int cgi_request_parse(cgi_request *request)
{
    if (request == nullptr)
        return -1;

    g_autoptr(GHashTable) parameters = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    const char *segment = request->query;
    while (*segment != '\0') {
        const char *end = strchrnul(segment, '&');
        if (end != segment && !add_parameter(parameters, segment, end))
            return -1;
        segment = *end == '&' ? end + 1 : end;
    }

    if (request->parameters != nullptr)
        g_hash_table_unref(request->parameters);
    request->parameters = static_cast<GHashTable *>(g_steal_pointer(&parameters));
    return 0;
}

extern "C" const char *cgi_request_get_value(const cgi_request *request, const char *name)
{
    if (request == nullptr || request->parameters == nullptr || name == nullptr)
        return nullptr;
    return static_cast<const char *>(g_hash_table_lookup(request->parameters, name));
}

extern "C" void cgi_request_free(cgi_request *request)
{
    if (request == nullptr)
        return;
    if (request->parameters != nullptr)
        g_hash_table_unref(request->parameters);
    g_free(request->query);
    g_free(request);
}

extern "C" int cgi_response_print_content_type(const char *type)
{
    return printf("Content-Type: %s\r\n", type) < 0 ? -1 : 0;
}

extern "C" int cgi_response_print_content_length(size_t length)
{
    return printf("Content-Length: %zu\r\n", length) < 0 ? -1 : 0;
}

extern "C" int cgi_response_print_crlf(void)
{
    return fputs("\r\n", stdout) < 0 ? -1 : 0;
}

extern "C" int cgi_response_print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // clang-tidy 14's analyzer loses track of the va_start above here.
    const int written = vprintf(format, arguments); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    // The body is the last thing a CGI program writes: flushing here sends
    // the whole response in one write and reports whether it reached the server.
    return written < 0 || fflush(stdout) != 0 ? -1 : 0;
}
