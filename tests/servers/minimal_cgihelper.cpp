// A CGI library as small as the interface allows, for the run that shows
// what the web server's configuration refuses on its own: it admits every
// GET, whichever page or purpose sent it, reads no body, and decodes the
// query without refusing anything. The program linked with it stands for
// the program linked with a device's library that judges no origin.

#include "cgihelper.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

struct cgi_request_restriction {
    const char *method;
};

struct cgi_request {
    GHashTable *parameters; // decoded name -> decoded value; null until parsed
};

extern "C" const cgi_request_restriction CGI_REQUEST_RESTRICT_GET = {"GET"};

extern "C" int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction)
{
    const char *method = getenv("REQUEST_METHOD");
    if (method == nullptr || strcmp(method, restriction->method) != 0)
        return -1;
    // cppcheck-suppress cstyleCast ; the cast is inside GLib's g_new0
    *request = g_new0(cgi_request, 1);
    return 0;
}

// "+" as a space, then "%XX" escapes; a malformed one is kept as it is.
static char *decode(const char *begin, const char *end)
{
    g_autofree char *spaced = g_strndup(begin, static_cast<gsize>(end - begin));
    g_strdelimit(spaced, "+", ' ');
    char *decoded = g_uri_unescape_segment(spaced, nullptr, nullptr);
    if (decoded == nullptr)
        return static_cast<char *>(g_steal_pointer(&spaced));
    return decoded;
}

extern "C" int cgi_request_parse(cgi_request *request)
{
    const char *query = getenv("QUERY_STRING");
    request->parameters = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const char *segment = query != nullptr ? query : ""; *segment != '\0';) {
        const char *end = strchrnul(segment, '&');
        const char *equals = static_cast<const char *>(memchr(segment, '=', static_cast<size_t>(end - segment)));
        char *name = decode(segment, equals != nullptr ? equals : end);
        char *value = equals != nullptr ? decode(equals + 1, end) : g_strdup("");
        g_hash_table_insert(request->parameters, name, value);
        segment = *end == '&' ? end + 1 : end;
    }
    return 0;
}

extern "C" const char *cgi_request_get_value(const cgi_request *request, const char *name)
{
    if (request->parameters == nullptr)
        return nullptr;
    return static_cast<const char *>(g_hash_table_lookup(request->parameters, name));
}

extern "C" void cgi_request_free(cgi_request *request)
{
    if (request == nullptr)
        return;
    if (request->parameters != nullptr)
        g_hash_table_unref(request->parameters);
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
    const int written = vprintf(format, arguments); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    if (written < 0)
        return -1;
    const int flushed = fflush(stdout);
    return flushed != 0 ? -1 : 0;
}
