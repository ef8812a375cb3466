// The CGI stand-in's request side: which methods it admits, which pages'
// requests it refuses, and how it decodes QUERY_STRING.

#include "cgihelper.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// decides, and a request with none of them is admitted.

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
    {"origin_host_case_ignored", nullptr, "http://Device.Local:8080", nullptr, "device.LOCAL:8080", nullptr, true},
    {"origin_scheme_case_ignored", nullptr, "HTTP://device.local:8080", nullptr, "device.local:8080", nullptr, true},
    {"origin_ipv6_admitted", nullptr, "http://[::1]:8080", nullptr, "[::1]:8080", nullptr, true},
    {"origin_ipv6_spelled_otherwise_admitted", nullptr, "http://[0:0::1]:8080", nullptr, "[::1]:8080", nullptr, true},
    {"origin_ipv6_other_address_refused", nullptr, "http://[::2]:8080", nullptr, "[::1]:8080", nullptr, false},
    {"origin_ipv6_other_port_refused", nullptr, "http://[::1]:9090", nullptr, "[::1]:8080", nullptr, false},
    {"origin_null_refused", nullptr, "null", nullptr, "127.0.0.1:8080", nullptr, false},
    {"origin_other_scheme_refused", nullptr, "chrome-extension://abcdef", nullptr, "abcdef", nullptr, false},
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
    {"referer_tab_refused", nullptr, nullptr, "http://device.local:8080/\tsettings.html", "device.local:8080",
     nullptr, false},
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
