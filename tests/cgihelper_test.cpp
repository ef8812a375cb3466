// The CGI stand-in's request side: which methods it admits and how it
// decodes QUERY_STRING.

#include "cgihelper.h"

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

class Requests : public testing::TestWithParam<request_case> {};

TEST_P(Requests, ReadParseLookUp)
{
    const request_case &row = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Table, Requests, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<request_case> &info) { return info.param.name; });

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
