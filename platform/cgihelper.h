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

/* Admits a request whose method is exactly "GET", that no other web site's
 * page made a browser send, and that the browser did not send on its own;
 * refuses every other.
 *
 * A browser sends a GET for any page that asks: an <img>, a form, a link, a
 * fetch. Which page asked shows in the request's headers, which the server
 * passes on as HTTP_* variables; the first of these that is present decides:
 *   Sec-Fetch-Site  the browser's own verdict, which no page can set: admitted
 *                   when "same-origin" (the server's own page) or "none" (an
 *                   address typed or a bookmark opened); refused when
 *                   "same-site" (a sibling host or another port of this one,
 *                   which can be another party's), "cross-site", and any other
 *                   value, which no browser sends.
 *   Origin          sent on a cross-origin fetch, also by browsers that send
 *                   no Sec-Fetch-Site: older ones, and any over plain HTTP to
 *                   a host other than the loopback. Only its scheme, host and
 *                   port are read, as a browser reads them: admitted when
 *                   they name the host and port of HTTP_HOST: host names
 *                   without regard to case, IPv6 literals by address, a
 *                   missing port as the scheme's default (80, or 443 for
 *                   https; for HTTP_HOST, 443 when HTTPS is "on", and 80 when
 *                   it is "off", empty or unset). Refused otherwise: "null"
 *                   (a sandboxed or local page), a scheme other than http and
 *                   https, no HTTP_HOST to compare with, and a host part that
 *                   no browser writes and that a reader could take for
 *                   another host: one with user info, a "%" escape, or a byte
 *                   outside printable ASCII. The host part ends at the first
 *                   "/", "\", "?" or "#", as in a browser (which reads "\" as
 *                   "/"); nothing after it, the path, query or fragment,
 *                   refuses or admits.
 *   Referer         the same reading. Over plain HTTP to a name or an
 *                   address other than the loopback, browsers send neither
 *                   of the above on an <img>, a form or a link, and the
 *                   Referer is all that tells another site's page apart.
 * None of them (curl, scripts, a page whose referrer policy withholds it, a
 * very old browser): admitted. The web server's access control is what
 * stops those. Whichever header decides, an Origin that holds a comma or
 * whitespace, or a Referer that holds whitespace, is refused: no browser
 * sends one (it percent-encodes whitespace in a URL), and a server that
 * got the header twice joins the two with ", ".
 *
 * What a browser sends on its own, ahead of any click (a <link
 * rel=prefetch>, speculation rules, an address still being typed, a page
 * preview), is refused even from the server's own pages: a request whose
 * Sec-Purpose, Purpose, X-Purpose or X-Moz header lists the token
 * "prefetch", "prerender" or "preview", with or without parameters
 * (Sec-Purpose: "prefetch", "prefetch;prerender", "prerender"; X-Purpose:
 * "preview"). */
extern const cgi_request_restriction CGI_REQUEST_RESTRICT_GET;

/* Reads the request that the web server describes in the environment.
 * Returns 0 and stores a new record in *request (which must be null on
 * entry); the caller releases it with cgi_request_free. Returns non-zero and
 * leaves *request null when there is no CGI request or the restriction
 * refuses it.
 *
 * Whatever the verdict, a request body on standard input is read and thrown
 * away first: up to CONTENT_LENGTH and never beyond it (to its end when the
 * server passes a body on without a length, as Apache does a chunked one,
 * with HTTP_TRANSFER_ENCODING set), at most 1 MiB, and for at most 2 s, so that a server which hands the body over on a socket
 * does not reset the connection when the program exits with the body unread.
 * What lies past either bound stays unread. */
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
