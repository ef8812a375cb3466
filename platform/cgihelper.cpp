// Our stand-in for the platform's CGI library: requests from the CGI
// environment (RFC 3875), responses on standard output.

#include "cgihelper.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <glib.h>

struct cgi_request_restriction {
    const char *method; // compared byte for byte: request methods are case-sensitive
    bool own_pages_only; // refuse what a browser sends on another origin's behalf, or on its own
};

struct cgi_request {
    char *query;            // QUERY_STRING as the server passed it
    GHashTable *parameters; // decoded name -> decoded value; null until parsed
};

extern "C" const cgi_request_restriction CGI_REQUEST_RESTRICT_GET = {"GET", true};

// How much of a request's body is read and thrown away, and for how long
// (see discard_request_body).
constexpr guint64 BODY_DISCARD_LIMIT = 1024 * 1024;
constexpr gint64 BODY_DISCARD_TIME_LIMIT_MS = 2000;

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

// Whether the scheme SCHEME_END bytes long at URL's start is well formed:
// a letter, then letters, digits, "+", "-" and ".".
static bool well_formed_scheme(const char *url, size_t scheme_end)
{
    if (scheme_end == 0 || !g_ascii_isalpha(url[0]))
        return false;
    for (size_t i = 1; i < scheme_end; ++i) {
        if (!g_ascii_isalnum(url[i]) && strchr("+-.", url[i]) == nullptr)
            return false;
    }
    return true;
}

// Reads the endpoint of an http or https URL as a browser reads it (the
// WHATWG URL standard): the scheme, then "//", then the authority, which
// ends at the first "/", "\", "?" or "#" (a browser reads "\" as "/" in
// these schemes). Only the scheme and the authority are read: whatever
// follows, the path, query and fragment as the page's own URL had them,
// changes no host and is never looked at.
//
// False for "null", another scheme, no host, a port out of range, and for an
// authority that no browser writes and that a reader could take otherwise:
// with user info ("@"), a "%" escape, or a byte outside printable ASCII (a
// browser drops tabs and newlines and writes a host in ASCII). Those are
// refused rather than read by a rule of our own.
static bool split_endpoint(const char *url, endpoint *where)
{
    const char *separator = strstr(url, "://");
    if (separator == nullptr || !well_formed_scheme(url, static_cast<size_t>(separator - url)))
        return false;
    const char *authority = separator + 3;
    const size_t authority_length = strcspn(authority, "/\\?#");
    for (size_t i = 0; i < authority_length; ++i) {
        if (!g_ascii_isgraph(authority[i]) || authority[i] == '@' || authority[i] == '%')
            return false;
    }

    // GLib reads the rest: IPv6 literals out of their brackets, the port's range.
    g_autofree char *prefix = g_strndup(url, static_cast<gsize>(authority + authority_length - url));
    g_autofree char *scheme_and_authority = g_strconcat(prefix, "/", nullptr);
    g_autofree char *scheme = nullptr;
    g_autofree char *host = nullptr;
    int port = -1;
    const gboolean split =
        g_uri_split_network(scheme_and_authority, G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr);
    if (!split || host[0] == '\0')
        return false;
    const int scheme_port = default_port(scheme);
    if (scheme_port == 0)
        return false;
    where->host = static_cast<char *>(g_steal_pointer(&host));
    where->port = port != -1 ? port : scheme_port;
    return true;
}

// The endpoint the request reached: HTTP_HOST, whose port defaults to that
// of the connection's scheme (HTTPS=on when the server ended TLS itself;
// "off", empty or unset is plain HTTP).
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
    const bool url_read = split_endpoint(url, &named);
    if (!url_read)
        return false;
    g_auto(endpoint) own = {nullptr, 0};
    const bool own_read = split_own_endpoint(&own);
    if (!own_read)
        return false;
    return named.port == own.port && same_host(named.host, own.host);
}

// Whether the Origin or Referer holds what no browser's does: whitespace,
// which a browser percent-encodes in a URL, or in an Origin, which is one
// origin, a comma. A server that got a header twice hands it on joined
// with ", ", whose first part could otherwise name the request's own
// endpoint.
static bool joined_or_malformed(const char *origin, const char *referer)
{
    return (origin != nullptr && strpbrk(origin, ", \t\r\n\v\f") != nullptr) ||
           (referer != nullptr && strpbrk(referer, " \t\r\n\v\f") != nullptr);
}

// Whether the request comes from one of the server's own pages, or from
// no page at all, as far as the browser's headers tell; see cgihelper.h.
// An Origin or Referer that no browser sends refuses, whichever header
// decides.
static bool comes_from_own_pages()
{
    if (joined_or_malformed(getenv("HTTP_ORIGIN"), getenv("HTTP_REFERER")))
        return false;
    if (const char *site = getenv("HTTP_SEC_FETCH_SITE"))
        return strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0;
    if (const char *origin = getenv("HTTP_ORIGIN"))
        return names_own_endpoint(origin);
    if (const char *referer = getenv("HTTP_REFERER"))
        return names_own_endpoint(referer);
    return true;
}

// The tokens by which a browser marks a request that it sends on its own:
// "prefetch" and "prerender" (Sec-Purpose, and Chromium's older Purpose),
// "preview" (Safari's X-Purpose), "prefetch" (Firefox's X-Moz). Any of them
// in any of those headers refuses.
const char *const SPECULATION_TOKENS[] = {"prefetch", "prerender", "preview"};

// Whether the comma-separated list VALUE has a member whose first token,
// before any ";" parameter, is one of SPECULATION_TOKENS, in any case:
// "prefetch", "prefetch;prerender", "prerender", "other, preview".
static bool lists_speculation(const char *value)
{
    g_auto(GStrv) members = g_strsplit(value, ",", -1);
    for (char **member = members; *member != nullptr; ++member) {
        char *parameters = strchr(*member, ';');
        if (parameters != nullptr)
            *parameters = '\0';
        const char *token = g_strstrip(*member);
        for (const char *speculative : SPECULATION_TOKENS) {
            if (g_ascii_strcasecmp(token, speculative) == 0)
                return true;
        }
    }
    return false;
}

// Whether the browser sent the request on its own, ahead of any click: a
// <link rel=prefetch>, speculation rules, an address still being typed, a
// preview of a page. Current browsers say so in Sec-Purpose, older ones in
// Purpose (Chromium), X-Purpose (Safari) or X-Moz (Firefox).
static bool is_speculative()
{
    for (const char *name : {"HTTP_SEC_PURPOSE", "HTTP_PURPOSE", "HTTP_X_PURPOSE", "HTTP_X_MOZ"}) {
        const char *value = getenv(name);
        if (value != nullptr && lists_speculation(value))
            return true;
    }
    return false;
}

// How much of a body to read: CONTENT_LENGTH, when it is a length in
// decimal digits. Without it, a request that came with a Transfer-Encoding
// has a body all the same, which Apache hands on to its end without a
// length (against RFC 3875): as much as there is. Otherwise none.
static guint64 body_length()
{
    const char *length = getenv("CONTENT_LENGTH");
    if (length == nullptr) {
        const char *coding = getenv("HTTP_TRANSFER_ENCODING");
        return coding != nullptr && coding[0] != '\0' ? G_MAXUINT64 : 0;
    }
    if (length[0] == '\0' || length[strspn(length, "0123456789")] != '\0')
        return 0;
    guint64 value = 0;
    const gboolean parsed = g_ascii_string_to_unsigned(length, 10, 0, G_MAXUINT64, &value, nullptr);
    return parsed ? value : G_MAXUINT64;
}

// Milliseconds from now until DEADLINE (a g_get_monotonic_time() value), at
// least 0.
static int milliseconds_until(gint64 deadline)
{
    const gint64 left = deadline - g_get_monotonic_time();
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

// Reads and throws away the request's body, up to CONTENT_LENGTH and never
// beyond (RFC 3875), or to its end when it has no length, and at most
// BODY_DISCARD_LIMIT bytes within BODY_DISCARD_TIME_LIMIT_MS. The program reads no body, but a server that
// hands the body over on a socket (Apache's mod_cgid) resets the connection,
// reply and all, when the program exits with some of it unread. The time
// bound keeps a client that sends slowly from holding the process; what is
// left past either bound stays unread.
static void discard_request_body()
{
    guint64 left = MIN(body_length(), BODY_DISCARD_LIMIT);
    const gint64 deadline = g_get_monotonic_time() + BODY_DISCARD_TIME_LIMIT_MS * 1000;
    char scratch[16 * 1024];
    while (left > 0) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return; // an error, or the time is up
        const ssize_t got = read(STDIN_FILENO, scratch, MIN(left, sizeof scratch));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // an error, or the body ended short
        left -= static_cast<guint64>(got);
    }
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
    if (name == nullptr)
        return false;
    g_autofree char *value = equals != nullptr ? decode_form_component(equals + 1, end) : g_strdup("");
    if (value == nullptr)
        return false;
    if (!g_hash_table_contains(parameters, name))
        g_hash_table_insert(parameters, g_steal_pointer(&name), g_steal_pointer(&value));
    return true;
}

extern "C" int cgi_request_read_restricted(cgi_request **request,
                                           const cgi_request_restriction *restriction)
{
    // Whatever the verdict: the server waits for its body to be taken.
    discard_request_body();
    const char *method = getenv("REQUEST_METHOD");
    if (request == nullptr || restriction == nullptr || method == nullptr ||
        strcmp(method, restriction->method) != 0)
        return -1;
    if (restriction->own_pages_only && !comes_from_own_pages())
        return -1;
    if (restriction->own_pages_only && is_speculative())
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
        if (end != segment) {
            const bool added = add_parameter(parameters, segment, end);
            if (!added)
                return -1;
        }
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
    const int written = printf("Content-Type: %s\r\n", type);
    return written < 0 ? -1 : 0;
}

extern "C" int cgi_response_print_content_length(size_t length)
{
    const int written = printf("Content-Length: %zu\r\n", length);
    return written < 0 ? -1 : 0;
}

extern "C" int cgi_response_print_crlf(void)
{
    const int written = fputs("\r\n", stdout);
    return written < 0 ? -1 : 0;
}

extern "C" int cgi_response_print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // clang-tidy 14's analyzer loses track of the va_start above here.
    const int written = vprintf(format, arguments); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    if (written < 0)
        return -1;
    // The body is the last thing a CGI program writes: flushing here sends
    // the whole response in one write and reports whether it reached the server.
    const int flushed = fflush(stdout);
    return flushed != 0 ? -1 : 0;
}
