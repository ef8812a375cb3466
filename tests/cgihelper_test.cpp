// The CGI stand-in's request side: which methods it admits, which pages'
// requests it refuses, and how it decodes QUERY_STRING.

#include "cgihelper.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// What a lookup should give; std::nullopt for an absent parameter.
using lookups = std::vector<std::pair<const char *, std::optional<std::string>>>;

struct request_case {
    const char *name;
    const char *method; // null: REQUEST_METHOD unset
    const char *query;  // null: QUERY_STRING unset
    int read_result;    // 0: admitted
    int parse_result;   // 0: parsed (only looked at when admitted)
    lookups expected;   // only looked at when parsed
};

const request_case CASES[] = {
    {"get_admitted", "GET", "group=a&key=b", 0, 0, {{"group", "a"}, {"key", "b"}}},
    {"post_refused", "POST", "group=a&key=b", -1, 0, {}},
    {"head_refused", "HEAD", "group=a&key=b", -1, 0, {}},
    {"lower_case_get_refused", "get", "group=a", -1, 0, {}},
    {"empty_method_refused", "", "group=a", -1, 0, {}},
    {"no_method_refused", nullptr, "group=a", -1, 0, {}},
    {"no_query_is_empty", "GET", nullptr, 0, 0, {{"group", std::nullopt}}},
    {"plus_is_space", "GET", "group=a+b", 0, 0, {{"group", "a b"}}},
    {"escaped_plus_is_plus", "GET", "group=a%2Bb", 0, 0, {{"group", "a+b"}}},
    {"escapes_are_bytes", "GET", "key=%C3%A9%5b%5D%3D%26", 0, 0, {{"key", "\xC3\xA9[]=&"}}},
    {"names_are_decoded", "GET", "gr%6Fup=x", 0, 0, {{"group", "x"}}},
    {"first_equals_splits", "GET", "key=a=b", 0, 0, {{"key", "a=b"}}},
    {"empty_segments_skipped", "GET", "&group=a&&key=b&", 0, 0, {{"group", "a"}, {"key", "b"}}},
    {"name_without_equals_is_empty", "GET", "group&key=", 0, 0, {{"group", ""}, {"key", ""}}},
    {"first_of_a_repeated_name_counts", "GET", "key=first&key=second", 0, 0, {{"key", "first"}}},
    {"names_are_case_sensitive", "GET", "Group=a", 0, 0, {{"group", std::nullopt}}},
    {"raw_bytes_pass_through", "GET", "key=\xC3\xA9\x01", 0, 0, {{"key", "\xC3\xA9\x01"}}},
    {"bad_hex_fails", "GET", "group=a&key=%G1", 0, -1, {}},
    {"short_escape_fails", "GET", "key=%4", 0, -1, {}},
    {"trailing_percent_fails", "GET", "key=a%", 0, -1, {}},
    {"bad_escape_in_name_fails", "GET", "k%zy=a", 0, -1, {}},
    {"escaped_nul_fails", "GET", "key=a%00b", 0, -1, {}},
};

void set_or_unset(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// The headers by which a browser tells which page sent the request.
const char *const BROWSER_HEADERS[] = {"HTTP_SEC_FETCH_SITE", "HTTP_ORIGIN", "HTTP_REFERER", "HTTP_HOST", "HTTPS"};

void clear_browser_headers()
{
    for (const char *name : BROWSER_HEADERS)
        unsetenv(name);
}

class Requests : public testing::TestWithParam<request_case> {};
TABLE_CASES(Requests, CASES);

TEST_P(Requests, ReadParseLookUp)
{
    const request_case &row = GetParam();
    clear_browser_headers();
    set_or_unset("REQUEST_METHOD", row.method);
    set_or_unset("QUERY_STRING", row.query);

    cgi_request *request = nullptr;
    const int read_result = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET);
    EXPECT_EQ(read_result != 0, row.read_result != 0);
    if (read_result != 0) {
        EXPECT_EQ(request, nullptr);
    } else {
        const int parse_result = cgi_request_parse(request);
        EXPECT_EQ(parse_result != 0, row.parse_result != 0);
        for (const auto &[name, value] : row.expected) {
            const char *found = cgi_request_get_value(request, name);
            EXPECT_EQ(found != nullptr ? std::optional<std::string>(found) : std::nullopt, value) << name;
        }
    }
    cgi_request_free(request);
}

// ---------------------------------------------------------------------------
// Which GET requests the restriction admits, by the headers that came with
// them: the first of Sec-Fetch-Site, Origin and Referer that is present
// decides, and a request with none of them is admitted; an Origin or
// Referer that no browser sends refuses whichever decides.

struct admission_case {
    const char *name;
    const char *site;    // Sec-Fetch-Site; null: absent
    const char *origin;  // Origin; null: absent
    const char *referer; // Referer; null: absent
    const char *host;    // Host; null: absent
    const char *https;   // HTTPS, set by a server that ended TLS itself; null: absent
    bool admitted;
};

const admission_case ADMISSION_CASES[] = {
    {"no_headers_admitted", nullptr, nullptr, nullptr, "127.0.0.1:8080", nullptr, true},
    {"no_headers_and_no_host_admitted", nullptr, nullptr, nullptr, nullptr, nullptr, true},
    // Sec-Fetch-Site
    {"site_same_origin_admitted", "same-origin", nullptr, nullptr, "127.0.0.1:8080", nullptr, true},
    {"site_none_admitted", "none", nullptr, nullptr, "127.0.0.1:8080", nullptr, true},
    {"site_same_site_refused", "same-site", nullptr, "http://127.0.0.1:9090/", "127.0.0.1:8080", nullptr, false},
    {"site_cross_site_refused", "cross-site", nullptr, "http://localhost:8080/", "127.0.0.1:8080", nullptr, false},
    {"site_empty_refused", "", nullptr, nullptr, "127.0.0.1:8080", nullptr, false},
    {"site_other_case_refused", "Same-Origin", nullptr, nullptr, "127.0.0.1:8080", nullptr, false},
    {"site_two_values_refused", "same-origin, cross-site", nullptr, nullptr, "127.0.0.1:8080", nullptr, false},
    {"site_unknown_value_refused", "same-host", nullptr, nullptr, "127.0.0.1:8080", nullptr, false},
    // The browser's verdict stands over what Origin and Referer would say.
    {"site_cross_site_refused_with_own_origin_and_referer", "cross-site", "http://127.0.0.1:8080",
     "http://127.0.0.1:8080/", "127.0.0.1:8080", nullptr, false},
    {"site_same_origin_admitted_with_other_referer", "same-origin", nullptr, "https://device.example/",
     "device.example", nullptr, true},
    // Origin
    {"origin_own_admitted", nullptr, "http://127.0.0.1:8080", nullptr, "127.0.0.1:8080", nullptr, true},
    {"origin_other_host_refused", nullptr, "http://localhost:8080", nullptr, "127.0.0.1:8080", nullptr, false},
    {"origin_other_port_refused", nullptr, "http://127.0.0.1:9090", nullptr, "127.0.0.1:8080", nullptr, false},
    {"origin_without_port_refused_on_other_port", nullptr, "http://127.0.0.1", nullptr, "127.0.0.1:8080", nullptr,
     false},
    {"origin_host_as_its_prefix_refused", nullptr, "http://127.0.0.1.evil.example:8080", nullptr, "127.0.0.1:8080",
     nullptr, false},
    {"origin_default_port_is_80", nullptr, "http://device.local", nullptr, "device.local:80", nullptr, true},
    {"host_default_port_is_80", nullptr, "http://device.local:80", nullptr, "device.local", nullptr, true},
    {"https_origin_on_plain_http_refused", nullptr, "https://device.local", nullptr, "device.local", nullptr, false},
    {"https_origin_over_tls_admitted", nullptr, "https://device.local", nullptr, "device.local", "on", true},
    {"https_origin_with_port_443_over_tls_admitted", nullptr, "https://device.local:443", nullptr, "device.local",
     "on", true},
    {"http_origin_over_tls_refused", nullptr, "http://device.local", nullptr, "device.local", "on", false},
    // HTTPS is TLS only when it is "on": "off" and "" are plain HTTP, whose
    // own pages would otherwise all be refused.
    {"http_origin_with_https_off_admitted", nullptr, "http://device.local", nullptr, "device.local", "off", true},
    {"http_origin_with_https_empty_admitted", nullptr, "http://device.local", nullptr, "device.local", "", true},
    {"https_origin_with_https_off_refused", nullptr, "https://device.local", nullptr, "device.local", "off", false},
    {"origin_host_case_ignored", nullptr, "http://Device.Local:8080", nullptr, "device.LOCAL:8080", nullptr, true},
    {"origin_scheme_case_ignored", nullptr, "HTTP://device.local:8080", nullptr, "device.local:8080", nullptr, true},
    {"origin_ipv6_admitted", nullptr, "http://[::1]:8080", nullptr, "[::1]:8080", nullptr, true},
    {"origin_ipv6_spelled_otherwise_admitted", nullptr, "http://[0:0::1]:8080", nullptr, "[::1]:8080", nullptr, true},
    {"origin_ipv6_other_address_refused", nullptr, "http://[::2]:8080", nullptr, "[::1]:8080", nullptr, false},
    {"origin_ipv6_other_port_refused", nullptr, "http://[::1]:9090", nullptr, "[::1]:8080", nullptr, false},
    {"origin_null_refused", nullptr, "null", nullptr, "127.0.0.1:8080", nullptr, false},
    {"origin_other_scheme_refused", nullptr, "chrome-extension://abcdef", nullptr, "abcdef", nullptr, false},
    // Another scheme refuses even when its host and port are the request's own.
    {"origin_other_scheme_with_own_host_and_port_refused", nullptr, "ftp://device.local:8080", nullptr,
     "device.local:8080", nullptr, false},
    {"referer_other_scheme_with_own_host_and_port_refused", nullptr, nullptr, "ws://device.local:8080/",
     "device.local:8080", nullptr, false},
    {"origin_without_host_refused", nullptr, "http://", nullptr, "127.0.0.1:8080", nullptr, false},
    {"origin_two_values_refused", nullptr, "http://127.0.0.1:8080, http://localhost:8080", nullptr, "127.0.0.1:8080",
     nullptr, false},
    {"origin_port_out_of_range_refused", nullptr, "http://127.0.0.1:65616", nullptr, "127.0.0.1:80", nullptr, false},
    {"origin_refused_without_host", nullptr, "http://127.0.0.1:8080", nullptr, nullptr, nullptr, false},
    {"origin_refused_with_empty_host", nullptr, "http://127.0.0.1:8080", nullptr, "", nullptr, false},
    // A Host that would read as another host once put in a URL.
    {"origin_refused_with_host_of_user_info", nullptr, "http://evil.example", nullptr, "127.0.0.1@evil.example",
     nullptr, false},
    {"origin_refused_with_host_of_a_path", nullptr, "http://evil.example", nullptr, "evil.example/127.0.0.1", nullptr,
     false},
    {"origin_refused_with_escaped_host", nullptr, "http://device.local:8080", nullptr, "dev%69ce.local:8080", nullptr,
     false},
    // Origin stands over Referer.
    {"origin_other_refused_with_own_referer", nullptr, "http://localhost:8080", "http://127.0.0.1:8080/",
     "127.0.0.1:8080", nullptr, false},
    // Referer
    {"referer_own_page_admitted", nullptr, nullptr, "http://127.0.0.1:8080/settings.html?tab=2#keys", "127.0.0.1:8080",
     nullptr, true},
    {"referer_other_host_refused", nullptr, nullptr, "http://attacker.example/", "device.local", nullptr, false},
    {"referer_other_port_refused", nullptr, nullptr, "http://device.local:8081/", "device.local:8080", nullptr, false},
    {"referer_not_a_url_refused", nullptr, nullptr, "settings.html", "device.local", nullptr, false},
    {"referer_refused_without_host", nullptr, nullptr, "http://device.local/", nullptr, nullptr, false},
    // A browser reads "\" as "/" in an http or https URL, so that it ends the
    // host: to a browser these name evil.example, whatever GLib reads.
    {"origin_backslash_before_at_refused", nullptr, "http://evil.example\\@device.local:8080", nullptr,
     "device.local:8080", nullptr, false},
    {"referer_backslash_before_at_refused", nullptr, nullptr, "http://evil.example\\@device.local:8080/",
     "device.local:8080", nullptr, false},
    {"origin_backslash_in_host_refused", nullptr, "http://evil.example\\device.local:8080", nullptr,
     "device.local:8080", nullptr, false},
    {"referer_backslashes_after_slashes_refused", nullptr, nullptr, "http://\\\\evil.example\\@device.local:8080/",
     "device.local:8080", nullptr, false},
    {"referer_slash_backslash_for_slashes_refused", nullptr, nullptr, "http:/\\evil.example\\@device.local:8080/",
     "device.local:8080", nullptr, false},
    {"referer_backslashes_for_slashes_refused", nullptr, nullptr, "http:\\\\evil.example\\@device.local:8080/",
     "device.local:8080", nullptr, false},
    // ... and the host ends there: what follows it is path.
    {"referer_backslash_after_own_host_admitted", nullptr, nullptr, "http://device.local:8080\\@evil.example/",
     "device.local:8080", nullptr, true},
    // In the query a browser keeps "\" as it is, and reads the host as GLib does.
    {"referer_backslash_in_query_admitted", nullptr, nullptr, "http://device.local:8080/search?q=a\\b",
     "device.local:8080", nullptr, true},
    // A browser writes a host in plain ASCII, with no escapes and no
    // controls; GLib's decoding and IDNA mapping, and what a browser drops
    // (tabs, newlines, spaces at the ends), are not relied on.
    {"origin_escaped_host_refused", nullptr, "http://dev%69ce.local:8080", nullptr, "device.local:8080", nullptr,
     false},
    {"origin_host_not_in_ascii_refused", nullptr, "http://\xEF\xBD\x84" "evice.local:8080", nullptr,
     "device.local:8080", nullptr, false},
    {"referer_tab_in_host_refused", nullptr, nullptr, "http://device.lo\tcal:8080/settings.html",
     "device.local:8080", nullptr, false},
    // User info, which no browser sends, and which a reader could take for the host.
    {"referer_user_info_refused", nullptr, nullptr, "http://user@device.local:8080/", "device.local:8080", nullptr,
     false},
    {"referer_own_endpoint_as_user_info_refused", nullptr, nullptr, "http://device.local:8080@evil.example/",
     "device.local:8080", nullptr, false},
    // Past the host, nothing refuses: a browser keeps these bytes in a
    // Referer's path and query as the page's own URL had them.
    {"referer_bare_percent_in_path_admitted", nullptr, nullptr, "http://device.local:8080/50%/page",
     "device.local:8080", nullptr, true},
    {"referer_bare_percent_in_query_admitted", nullptr, nullptr, "http://device.local:8080/page?q=50%",
     "device.local:8080", nullptr, true},
    {"referer_escaped_nul_in_path_admitted", nullptr, nullptr, "http://device.local:8080/a%00b", "device.local:8080",
     nullptr, true},
    {"referer_escaped_nul_in_query_admitted", nullptr, nullptr, "http://device.local:8080/page?q=%00",
     "device.local:8080", nullptr, true},
    {"referer_escapes_not_utf8_in_path_admitted", nullptr, nullptr, "http://device.local:8080/%FF%FE",
     "device.local:8080", nullptr, true},
    {"referer_escapes_not_utf8_in_query_admitted", nullptr, nullptr, "http://device.local:8080/page?q=%FF%FE",
     "device.local:8080", nullptr, true},
    {"origin_bare_percent_after_host_admitted", nullptr, "http://device.local:8080/%", nullptr, "device.local:8080",
     nullptr, true},
    // Whitespace, which a browser percent-encodes in a URL, and a comma in an
    // Origin, which is one origin: a server joins a header sent twice with
    // ", ", and the first part alone may name the request's own endpoint.
    {"referer_joined_with_own_first_refused", nullptr, nullptr, "http://device.local:8080/, http://evil.example/",
     "device.local:8080", nullptr, false},
    {"referer_space_in_path_refused", nullptr, nullptr, "http://device.local:8080/my settings.html",
     "device.local:8080", nullptr, false},
    {"referer_tab_in_path_refused", nullptr, nullptr, "http://device.local:8080/\tsettings.html",
     "device.local:8080", nullptr, false},
    {"origin_joined_with_own_first_refused", nullptr, "http://device.local:8080/, http://evil.example", nullptr,
     "device.local:8080", nullptr, false},
    {"origin_comma_after_own_refused", nullptr, "http://device.local:8080/,http://evil.example", nullptr,
     "device.local:8080", nullptr, false},
    {"origin_tab_after_own_refused", nullptr, "http://device.local:8080/\t", nullptr, "device.local:8080", nullptr,
     false},
    // ... even where Sec-Fetch-Site decides: no browser sent them.
    {"site_same_origin_with_joined_referer_refused", "same-origin", nullptr,
     "http://device.local:8080/, http://evil.example/", "device.local:8080", nullptr, false},
    {"site_none_with_joined_origin_refused", "none", "http://device.local:8080, http://evil.example", nullptr,
     "device.local:8080", nullptr, false},
    // A comma in a Referer's path or query is a browser's.
    {"referer_comma_in_query_admitted", nullptr, nullptr, "http://device.local:8080/page?keys=a,b",
     "device.local:8080", nullptr, true},
    // Nor can anything there admit: the host is read where a browser reads it.
    {"referer_own_endpoint_in_path_refused", nullptr, nullptr, "http://evil.example/http://device.local:8080/",
     "device.local:8080", nullptr, false},
    {"referer_own_endpoint_in_query_refused", nullptr, nullptr, "http://evil.example/?@device.local:8080",
     "device.local:8080", nullptr, false},
    {"referer_own_endpoint_in_fragment_refused", nullptr, nullptr, "http://evil.example#@device.local:8080",
     "device.local:8080", nullptr, false},
};

class Admission : public testing::TestWithParam<admission_case> {};
TABLE_CASES(Admission, ADMISSION_CASES);

TEST_P(Admission, GetAdmittedOrRefused)
{
    const admission_case &row = GetParam();
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "group=a&key=b", 1);
    set_or_unset("HTTP_SEC_FETCH_SITE", row.site);
    set_or_unset("HTTP_ORIGIN", row.origin);
    set_or_unset("HTTP_REFERER", row.referer);
    set_or_unset("HTTP_HOST", row.host);
    set_or_unset("HTTPS", row.https);

    cgi_request *request = nullptr;
    const int result = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET);
    EXPECT_EQ(result == 0, row.admitted);
    EXPECT_EQ(request != nullptr, row.admitted);
    cgi_request_free(request);
    clear_browser_headers();
}

// ---------------------------------------------------------------------------
// What a browser sends on its own, ahead of any click (a <link rel=prefetch>,
// speculation rules, a URL typed into the address bar): refused, even from
// the server's own pages.

struct speculation_case {
    const char *name;
    const char *variable; // the header's CGI variable
    const char *value;
    bool admitted;
};

const speculation_case SPECULATION_CASES[] = {
    {"sec_purpose_prefetch_refused", "HTTP_SEC_PURPOSE", "prefetch", false},
    {"sec_purpose_prerender_refused", "HTTP_SEC_PURPOSE", "prefetch;prerender", false},
    {"sec_purpose_prefetch_with_parameter_refused", "HTTP_SEC_PURPOSE", "prefetch;anonymous-client-ip", false},
    {"sec_purpose_prefetch_second_in_list_refused", "HTTP_SEC_PURPOSE", "other, prefetch", false},
    {"sec_purpose_prefetch_in_capitals_refused", "HTTP_SEC_PURPOSE", "Prefetch", false},
    {"purpose_prefetch_refused", "HTTP_PURPOSE", "prefetch", false},
    {"x_moz_prefetch_refused", "HTTP_X_MOZ", "prefetch", false},
    // prerender alone, or with parameters, in any of the lists.
    {"sec_purpose_prerender_alone_refused", "HTTP_SEC_PURPOSE", "prerender", false},
    {"sec_purpose_prerender_with_parameter_second_in_list_refused", "HTTP_SEC_PURPOSE", "other, Prerender;x=1",
     false},
    {"purpose_prerender_refused", "HTTP_PURPOSE", "prerender", false},
    {"purpose_prefetch_with_parameter_refused", "HTTP_PURPOSE", "prefetch;anonymous-client-ip", false},
    // Safari's page previews.
    {"x_purpose_preview_refused", "HTTP_X_PURPOSE", "preview", false},
    {"x_purpose_preview_second_in_list_refused", "HTTP_X_PURPOSE", "other, preview", false},
    // A token that only begins like one is another token.
    {"sec_purpose_other_token_admitted", "HTTP_SEC_PURPOSE", "prefetchless", true},
    {"sec_purpose_prerender_as_prefix_admitted", "HTTP_SEC_PURPOSE", "prerendering", true},
    {"x_purpose_other_token_admitted", "HTTP_X_PURPOSE", "previews", true},
    {"purpose_other_value_admitted", "HTTP_PURPOSE", "print", true},
};

const char *const SPECULATION_HEADERS[] = {"HTTP_SEC_PURPOSE", "HTTP_PURPOSE", "HTTP_X_PURPOSE", "HTTP_X_MOZ"};

class Speculation : public testing::TestWithParam<speculation_case> {};
TABLE_CASES(Speculation, SPECULATION_CASES);

TEST_P(Speculation, OwnPagesSpeculationRefused)
{
    const speculation_case &row = GetParam();
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "group=a&key=b", 1);
    setenv("HTTP_SEC_FETCH_SITE", "same-origin", 1);
    setenv("HTTP_HOST", "device.local:8080", 1);
    setenv("HTTP_REFERER", "http://device.local:8080/settings.html", 1);
    setenv(row.variable, row.value, 1);

    cgi_request *request = nullptr;
    const int result = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET);
    EXPECT_EQ(result == 0, row.admitted);
    cgi_request_free(request);
    clear_browser_headers();
    for (const char *name : SPECULATION_HEADERS)
        unsetenv(name);
}

// ---------------------------------------------------------------------------
// The body of a request (which no GET the program admits has) is read and
// thrown away up to CONTENT_LENGTH, and no further, so that a server that
// hands it over on a socket (Apache's mod_cgid) finds it all taken when the
// program exits, and does not reset the connection.

struct body_case {
    const char *name;
    const char *method;
    const char *content_length; // null: CONTENT_LENGTH unset
    size_t body_size;           // bytes on standard input
    off_t taken;                // bytes read from it
    const char *transfer_encoding = nullptr; // Transfer-Encoding; null: absent
};

constexpr size_t MEBIBYTE = 1024 * 1024;

const body_case BODY_CASES[] = {
    {"post_body_taken", "POST", "10", 20, 10},
    {"post_body_of_one_mebibyte_taken", "POST", "1048576", MEBIBYTE, MEBIBYTE},
    {"post_body_beyond_one_mebibyte_taken_up_to_it", "POST", "3145728", 3 * MEBIBYTE, MEBIBYTE},
    {"post_body_shorter_than_its_length_taken", "POST", "100", 3, 3},
    {"get_body_taken", "GET", "5", 5, 5},
    {"no_content_length_takes_nothing", "POST", nullptr, 20, 0},
    {"empty_content_length_takes_nothing", "POST", "", 20, 0},
    {"zero_content_length_takes_nothing", "POST", "0", 20, 0},
    {"malformed_content_length_takes_nothing", "POST", "10x", 20, 0},
    {"negative_content_length_takes_nothing", "POST", "-1", 20, 0},
    // Apache passes a chunked body on without CONTENT_LENGTH.
    {"chunked_body_without_length_taken_to_its_end", "POST", nullptr, 20, 20, "chunked"},
    {"chunked_body_beyond_one_mebibyte_taken_up_to_it", "POST", nullptr, 3 * MEBIBYTE, MEBIBYTE, "chunked"},
    {"length_stands_over_transfer_encoding", "POST", "10", 20, 10, "chunked"},
};

// Standard input replaced by a file, and put back.
class BodyOnStandardInput {
  public:
    explicit BodyOnStandardInput(size_t size)
    {
        saved_ = dup(STDIN_FILENO);
        const std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
        if (!file || saved_ < 0)
            return;
        const std::string body(size, 'b');
        const size_t written = fwrite(body.data(), 1, body.size(), file.get());
        if (written != body.size())
            return;
        const int flushed = fflush(file.get());
        if (flushed != 0)
            return;
        rewind(file.get());
        ready_ = dup2(fileno(file.get()), STDIN_FILENO) == STDIN_FILENO;
    }
    ~BodyOnStandardInput()
    {
        (void)dup2(saved_, STDIN_FILENO);
        (void)close(saved_);
    }
    bool ready() const { return ready_; }
    static off_t taken() { return lseek(STDIN_FILENO, 0, SEEK_CUR); }

  private:
    int saved_ = -1;
    bool ready_ = false;
};

class Bodies : public testing::TestWithParam<body_case> {};
TABLE_CASES(Bodies, BODY_CASES);

TEST_P(Bodies, TakenUpToContentLength)
{
    const body_case &row = GetParam();
    clear_browser_headers();
    setenv("REQUEST_METHOD", row.method, 1);
    setenv("QUERY_STRING", "group=a&key=b", 1);
    set_or_unset("CONTENT_LENGTH", row.content_length);
    set_or_unset("HTTP_TRANSFER_ENCODING", row.transfer_encoding);
    const BodyOnStandardInput input(row.body_size);
    ASSERT_TRUE(input.ready());

    cgi_request *request = nullptr;
    (void)cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET);
    cgi_request_free(request);
    EXPECT_EQ(BodyOnStandardInput::taken(), row.taken);
    unsetenv("CONTENT_LENGTH");
    unsetenv("HTTP_TRANSFER_ENCODING");
}

// A client that stops sending holds the program a bounded time, not until
// the server gives up: the body is read under a time bound. The 10 s here
// is what counts as a hang, not a speed target.
TEST(Bodies, ClientThatStopsSendingHoldsNoLongerThanTheBound)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(write(pipe_ends[1], "abc", 3), 3); // of 100 promised, and the writer stays open
    const int saved = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(pipe_ends[0], STDIN_FILENO), STDIN_FILENO);
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_LENGTH", "100", 1);

    const auto start = std::chrono::steady_clock::now();
    cgi_request *request = nullptr;
    const int result = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET);
    const auto waited = std::chrono::steady_clock::now() - start;

    (void)dup2(saved, STDIN_FILENO);
    (void)close(saved);
    (void)close(pipe_ends[0]);
    (void)close(pipe_ends[1]);
    unsetenv("CONTENT_LENGTH");
    EXPECT_NE(result, 0);
    EXPECT_LT(waited, std::chrono::seconds(10));
    std::cout << "a body that stopped coming held the read for "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
}

TEST(Requests, NothingIsFoundBeforeParsingAndFreeAcceptsNull)
{
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "group=a", 1);
    cgi_request *request = nullptr;
    ASSERT_EQ(cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET), 0);
    EXPECT_EQ(cgi_request_get_value(request, "group"), nullptr);
    cgi_request_free(request);
    cgi_request_free(nullptr);
}

// A QUERY_STRING of 1 MiB, more than the kernel lets a web server hand a
// program (robustness_test covers the longest it can), is decoded whole.
TEST(Requests, QueryOfOneMebibyte)
{
    const std::string long_key(1024 * 1024, 'k');
    struct query_case {
        std::string query;
        std::string key;
    };
    for (const query_case &row : {query_case{"group=network&key=" + long_key, long_key},
                                  query_case{"group=network&key=port&padding=" + long_key, "port"},
                                  query_case{std::string(1024 * 1024, '&') + "group=network&key=port", "port"}}) {
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", row.query.c_str(), 1);
        cgi_request *request = nullptr;
        ASSERT_EQ(cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_GET), 0);
        EXPECT_EQ(cgi_request_parse(request), 0);
        EXPECT_STREQ(cgi_request_get_value(request, "group"), "network");
        EXPECT_STREQ(cgi_request_get_value(request, "key"), row.key.c_str());
        cgi_request_free(request);
    }
}

} // namespace
