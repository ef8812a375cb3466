/* cgihelper.h: the platform's CGI request and response interface.
 *
 * A program started by a web server (RFC 3875) reads its one request with
 * cgi_request_read_restricted, which admits only the request methods that a
 * restriction names, then has it parsed into named parameters with
 * cgi_request_parse and looks them up with cgi_request_get_value. The
 * request record, and every string it hands out, lives until
 * cgi_request_free.
 *
 * The response is written to standard output in order: the header lines,
 * the CR LF that ends the header block, then the body. Each writer returns 0
 * when its text was written and -1 when it was not.
 *
 * Plain C types only, so that a program built against this header links
 * unchanged with the device's own library.
 */
#ifndef CGIHELPER_H
#define CGIHELPER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One request, as read from the CGI environment. Opaque. */
typedef struct cgi_request cgi_request;

/* Which requests cgi_request_read_restricted admits. Opaque. */
typedef struct cgi_request_restriction cgi_request_restriction;

/* Admits a request whose method is exactly "GET" and refuses every other. */
extern const cgi_request_restriction CGI_REQUEST_RESTRICT_GET;

/* Reads the request that the web server describes in the environment.
 * Returns 0 and stores a new record in *request (which must be null on
 * entry); the caller releases it with cgi_request_free. Returns non-zero and
 * leaves *request null when there is no CGI request or the restriction
 * refuses it. */
int cgi_request_read_restricted(cgi_request **request,
                                const cgi_request_restriction *restriction);

/* Decodes the request's parameters (application/x-www-form-urlencoded, from
 * QUERY_STRING). Returns 0 when they can be looked up, non-zero when the
 * query is malformed: a bad "%" escape, or an escaped NUL. */
int cgi_request_parse(cgi_request *request);

/* Returns the decoded value of the parameter NAME, owned by the request, or
 * null when the request has no such parameter or was not parsed. When a
 * name occurs more than once, its first occurrence counts. */
const char *cgi_request_get_value(const cgi_request *request, const char *name);

/* Releases the request and every string it handed out. Accepts null. */
void cgi_request_free(cgi_request *request);

/* Writes the header line "Content-Type: TYPE". */
int cgi_response_print_content_type(const char *type);

/* Writes the header line "Content-Length: LENGTH". */
int cgi_response_print_content_length(size_t length);

/* Writes the CR LF that ends the header block. */
int cgi_response_print_crlf(void);

/* Writes printf-formatted text into the body and flushes the response. */
int cgi_response_print(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* CGIHELPER_H */
