// Our stand-in for the platform's CGI library: requests from the CGI
// environment (RFC 3875), responses on standard output.

#include "cgihelper.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

struct cgi_request_restriction {
    const char *method; // compared byte for byte: request methods are case-sensitive
};

struct cgi_request {
    char *query;            // QUERY_STRING as the server passed it
    GHashTable *parameters; // decoded name -> decoded value; null until parsed
};

extern "C" const cgi_request_restriction CGI_REQUEST_RESTRICT_GET = {"GET"};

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
