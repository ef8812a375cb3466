// delete.cgi behind a real web server, over real HTTP: what a browser gets
// back, and what becomes of the data file.
//
// Usage: server_test NAME SERVER_EXECUTABLE CGI_PROGRAM ROOT [MODE]
// where NAME is lighttpd, busybox, apache (prefork with mod_cgi) or
// apache-event (event with mod_cgid, Debian's default), and CGI_PROGRAM was
// built with its data file at ROOT/data/data.conf (see web_server.h). With
// MODE "minimal-library", CGI_PROGRAM is linked with a CGI library that
// admits every GET, and the run shows what the server's configuration
// refuses alone; with "without-magnet", lighttpd runs as where mod_magnet
// is not installed. One server per run, started once for all tests, with
// the package's configuration as installed into SERVER_FILES (a DESTDIR),
// which asks for a password: this run makes up a user and a password of its
// own, and every request sends them but those that test the refusal.

#include "http_client.h"
#include "process_checks.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <glib.h>

#include <crypt.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

web_server_setup setup;
web_server server;
bool minimal_library = false; // the program judges no request's origin
bool without_magnet = false;  // lighttpd runs as where mod_magnet is not installed

const char *const USER = "operator";
std::string password;    // made up by this run
std::string credentials; // USER:password

class ServerEnvironment : public testing::Environment {
  public:
    void SetUp() override
    {
        const std::string problem = start_web_server(setup, server);
        ASSERT_EQ(problem, "") << "cannot start " << setup.name;
    }
    void TearDown() override
    {
        stop_web_server(server);
        remove_web_server_root(setup);
    }
};

// The server as the measured lines name it.
std::string server_label()
{
    if (setup.name != "apache")
        return setup.name;
    return setup.apache_event ? "apache (event, mod_cgid)" : "apache (prefork, mod_cgi)";
}

std::string server_data_dir() { return setup.root + "/data"; }
std::string server_data_file() { return server_data_dir() + "/data.conf"; }

// Apache 2.4 drops a CGI program's Content-Length and sends its own when
// the whole body came before the headers went out, the body chunked when it
// did not; lighttpd and busybox pass the program's on.
void expect_content_length_13(const http_reply &reply)
{
    if (setup.name == "apache" && reply.content_length == -1)
        return;
    EXPECT_EQ(reply.content_length, 13);
}

// One fresh data folder for each test.
class Server : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_GT(server.pid, 0) << "the server is not running";
        ASSERT_EQ(chmod(server_data_dir().c_str(), 0755), 0);
        for (const std::string &name : list_dir(server_data_dir()))
            ASSERT_EQ(remove((server_data_dir() + "/" + name).c_str()), 0);
    }
    void TearDown() override
    {
        (void)chmod(server_data_dir().c_str(), 0755); // a test may have made it read-only
        if (HasFailure())
            std::cerr << read_server_logs(server);
    }

    // Writes the data file with a modification time in the past, so that a
    // rewrite, however quick, shows.
    static void write_data_file(const std::string &text)
    {
        write_file(server_data_file(), text);
        set_past_mtime(server_data_file());
    }

    static std::string url(const std::string &query)
    {
        return "http://127.0.0.1:" + std::to_string(server.port) + "/cgi-bin/delete.cgi?" + query;
    }
};

std::string body_for(int status) { return "{\"Status\": " + std::to_string(status) + "}"; }

// TEXT with each marker of FIELDS replaced by its value.
std::string fill_fields(std::string text, const std::vector<std::pair<std::string, std::string>> &fields)
{
    for (const auto &[marker, value] : fields) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    }
    return text;
}

// The header that keeps a browser from storing a reply: the package's
// lighttpd and Apache configurations add it; busybox cannot.
std::string expected_cache_control() { return setup.name == "busybox" ? "" : "no-store"; }

// The reply every request gets, with its outcome in the body alone.
void expect_reply(const http_reply &reply, int status)
{
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    expect_content_length_13(reply);
    EXPECT_EQ(reply.cache_control, expected_cache_control());
    EXPECT_EQ(reply.body, body_for(status));
}

// ---------------------------------------------------------------------------
// Every status, as the web server delivers it.

struct status_case {
    const char *name;
    http_method method;
    const char *query;
    const char *before; // the data file; null: there is none
    bool read_only_folder;
    int status;
    const char *after; // the rewritten data file; null: not rewritten
};

const status_case STATUS_CASES[] = {
    {"deleted", http_method::get, "group=network&key=port", SAMPLE, false, 0, SAMPLE_WITHOUT_PORT},
    // The parameters both in the URL and in the form body: neither may count.
    {"post_refused", http_method::post, "group=network&key=port", SAMPLE, false, 1, nullptr},
    {"key_missing", http_method::get, "group=network", SAMPLE, false, 2, nullptr},
    {"read_only_folder", http_method::get, "group=network&key=port", SAMPLE, true, 3, nullptr},
    {"no_data_file", http_method::get, "group=network&key=port", nullptr, false, 4, nullptr},
    {"key_not_in_file", http_method::get, "group=network&key=user", SAMPLE, false, 5, nullptr},
    // é is %C3%A9, ô is %C3%B4; the look-alikes without accents stay.
    {"percent_encoded_utf8_names", http_method::get, "group=r%C3%A9seau&key=h%C3%B4te",
     "[reseau]\nhôte=a\n\n[réseau]\nhote=b\nhôte=c\nhôtel=d\n", false, 0,
     "[reseau]\nhôte=a\n\n[réseau]\nhote=b\nhôtel=d\n"},
};

class Statuses : public Server, public testing::WithParamInterface<status_case> {};
TABLE_CASES(Statuses, STATUS_CASES);

TEST_P(Statuses, ReplyAndDataFile)
{
    const status_case &row = GetParam();
    if (row.before != nullptr)
        write_data_file(row.before);
    if (row.read_only_folder) {
        ASSERT_EQ(chmod(server_data_dir().c_str(), 0555), 0);
    }
    const struct stat before = stat_path(server_data_file());

    expect_reply(send_request({row.method, url(row.query), row.query, credentials}), row.status);

    if (row.before == nullptr) {
        EXPECT_EQ(list_dir(server_data_dir()), std::vector<std::string>{}) << "the data file must not be created";
    } else {
        if (row.after == nullptr) {
            expect_not_rewritten(server_data_file(), before, row.before);
        } else {
            EXPECT_EQ(read_file(server_data_file()), row.after);
        }
        EXPECT_EQ(list_dir(server_data_dir()), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
    }
}

// ---------------------------------------------------------------------------
// Only someone with the password reaches the program.

struct access_case {
    const char *name;
    std::string (*credentials)(); // what the request sends; empty: none
    long code;
};

const access_case ACCESS_CASES[] = {
    {"no_credentials", [] { return std::string(); }, 401},
    {"wrong_password", [] { return std::string(USER) + ":" + password + "x"; }, 401},
    {"password_of_no_user", [] { return "nobody:" + password; }, 401},
    {"empty_password", [] { return std::string(USER) + ":"; }, 401},
    {"right_credentials", [] { return credentials; }, 200},
};

class Access : public Server, public testing::WithParamInterface<access_case> {};
TABLE_CASES(Access, ACCESS_CASES);

TEST_P(Access, RefusedWithoutThePassword)
{
    const access_case &row = GetParam();
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());

    const http_reply reply =
        send_request({http_method::get, url("group=network&key=port"), "", row.credentials()});

    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.code, row.code);
    if (row.code == 200) {
        EXPECT_EQ(reply.body, body_for(0));
        EXPECT_EQ(read_file(server_data_file()), SAMPLE_WITHOUT_PORT);
    } else {
        EXPECT_EQ(reply.body.find("Status"), std::string::npos) << "the program answered: " << reply.body;
        expect_not_rewritten(server_data_file(), before, SAMPLE);
    }
}

// Without the password file (busybox: with the example configuration as
// shipped, whose rule no password matches), nothing reaches the program:
// the server refuses (401) or fails (500), and the file stays as it was.
TEST_F(Server, NoPasswordFileLetsNothingThrough)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    const std::string password_file = server.log_dir + "/htpasswd";
    const std::string busybox_config = server.log_dir + "/busybox-httpd.conf";
    const std::string configured = read_file(busybox_config).value_or("");
    // busybox reads its configuration again on SIGHUP, in its main process,
    // before it serves the next connection.
    const auto reload_busybox = [] {
        ASSERT_EQ(kill(server.pid, SIGHUP), 0);
        const timespec pause = {0, 300 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    };
    if (setup.name == "busybox") {
        ASSERT_NE(configured, "");
        write_file(busybox_config, read_file(busybox_config + ".shipped").value_or(""));
        reload_busybox();
    } else {
        ASSERT_EQ(rename(password_file.c_str(), (password_file + ".away").c_str()), 0);
    }

    std::vector<http_reply> replies;
    for (const std::string &sent : {credentials, std::string(USER) + ":", std::string()})
        replies.push_back(send_request({http_method::get, url("group=network&key=port"), "", sent}));

    if (setup.name == "busybox") {
        write_file(busybox_config, configured);
        reload_busybox();
    } else {
        ASSERT_EQ(rename((password_file + ".away").c_str(), password_file.c_str()), 0);
    }
    std::cout << setup.name << " without its password file answers HTTP";
    for (const http_reply &reply : replies)
        std::cout << " " << reply.code;
    std::cout << " (the right password, an empty one, none)\n";
    for (const http_reply &reply : replies) {
        ASSERT_EQ(reply.error, "");
        EXPECT_TRUE(reply.code == 401 || reply.code == 500) << "HTTP " << reply.code;
        EXPECT_EQ(reply.body.find("Status"), std::string::npos) << "the program answered: " << reply.body;
    }
    expect_not_rewritten(server_data_file(), before, SAMPLE);
    // And the right password works again.
    expect_reply(send_request({http_method::get, url("group=network&key=port"), "", credentials}), 0);
}

// The local addresses ("127.0.0.1:8080", "[::1]:8080") of the listening TCP
// sockets that process PID holds, read from its /proc entries.
std::vector<std::string> listening_addresses(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    for (const std::string &fd : list_dir(proc + "/fd")) {
        char target[64] = {};
        const ssize_t length = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        const std::string link(target, length > 0 ? static_cast<size_t>(length) : 0);
        if (link.rfind("socket:[", 0) == 0)
            inodes.push_back(link.substr(8, link.size() - 9));
    }
    std::vector<std::string> addresses;
    for (const char *table : {"tcp", "tcp6"}) {
        std::istringstream rows(read_file(proc + "/net/" + table).value_or(""));
        std::string row;
        std::getline(rows, row); // the heading
        while (std::getline(rows, row)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
                continue;
            // The address in hexadecimal, in the kernel's byte order, then ":PORT".
            const size_t colon = local.find(':');
            const std::string hex = local.substr(0, colon);
            const int port = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
            unsigned char bytes[16] = {};
            for (size_t i = 0; i < hex.size() / 2 && i < sizeof bytes; ++i)
                bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            // Each 32-bit word is in host byte order (little-endian here).
            unsigned char address[16] = {};
            for (size_t word = 0; word < hex.size() / 8; ++word)
                for (size_t i = 0; i < 4; ++i)
                    address[4 * word + i] = bytes[4 * word + 3 - i];
            char text[INET6_ADDRSTRLEN] = {};
            const bool v6 = hex.size() == 32;
            inet_ntop(v6 ? AF_INET6 : AF_INET, address, text, sizeof text);
            addresses.push_back(v6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                   : std::string(text) + ":" + std::to_string(port));
        }
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

// With the package's configuration in, the server listens where its own
// configuration says, the loopback, and nowhere else.
TEST_F(Server, ListensOnTheLoopbackAlone)
{
    EXPECT_EQ(listening_addresses(server.pid),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port)});
}

// ---------------------------------------------------------------------------
// What the server makes of a request before the program sees it.

TEST_F(Server, HeadIsRefusedAndLeavesTheFile)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    // A HEAD reply has no body to carry the status: the untouched file shows the refusal.
    const http_reply reply = send_request({http_method::head, url("group=network&key=port"), "", credentials});
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    expect_content_length_13(reply);
    EXPECT_EQ(reply.body, "");
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

TEST_F(Server, MalformedEscapeLeavesTheFile)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    // busybox and Apache hand the query on as it came, and the program refuses
    // it. lighttpd mends a bad escape into a literal "%" (%25) first, so the
    // program looks for a group "net%zzwork", which is not there.
    const int status = setup.name == "lighttpd" ? 5 : 1;
    expect_reply(send_request({http_method::get, url("group=net%zzwork&key=port"), "", credentials}), status);
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// What each server makes of escapes that the program refuses or cannot
// match: passed on as they came, or answered with the server's own page.
struct escape_case {
    const char *name;
    const char *query;
    int lighttpd; // the status the program answers, or -HTTP code of the server's own page
    int busybox;
    int apache;
};

const escape_case ESCAPE_CASES[] = {
    {"escaped_nul", "group=network%00&key=port", -400, 1, 1},
    {"escapes_not_utf8", "group=%FF%FE&key=port", -400, 5, 5},
};

class Escapes : public Server, public testing::WithParamInterface<escape_case> {};
TABLE_CASES(Escapes, ESCAPE_CASES);

TEST_P(Escapes, AnsweredAndTheFileLeft)
{
    const escape_case &row = GetParam();
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    const int expected = setup.name == "lighttpd" ? row.lighttpd : setup.name == "busybox" ? row.busybox : row.apache;

    const http_reply reply = send_request({http_method::get, url(row.query), "", credentials});

    if (expected >= 0) {
        expect_reply(reply, expected);
    } else {
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.code, -expected);
        EXPECT_EQ(reply.body.find("Status"), std::string::npos) << "the program answered: " << reply.body;
    }
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// ---------------------------------------------------------------------------
// Requests that another site's page made a browser send, requests with an
// Origin or Referer that a server joined from two headers, and requests
// that a browser sent on its own (prefetches, prerenders, previews), as the
// headers show them. The package's Apache and lighttpd configurations
// refuse every such row themselves, and so does the program's CGI library;
// busybox passes them all on. Rows named admitted_ are the device's own,
// which nothing refuses. The run with the minimal library shows each
// server's configuration alone: many rows carry no Sec-Fetch-* header, as
// over plain HTTP to an address on the network, and only the configuration
// stands between them and the program.

struct origin_case {
    const char *name;
    std::vector<std::string> headers; // @OWN@ stands for http://127.0.0.1:PORT, @PORT@ for the port
    const char *path = "/cgi-bin/delete.cgi"; // each a way to the program that the layers must cover
    // busybox hands on only the last of a header sent twice, and the row
    // comes to what that one says, beside the rest.
    bool admitted_behind_busybox = false;
};

const origin_case ORIGIN_CASES[] = {
    {"site_cross_site", {"Sec-Fetch-Site: cross-site"}},
    {"site_same_site", {"Sec-Fetch-Site: same-site"}},
    {"site_cross_site_with_own_origin_and_referer",
     {"Sec-Fetch-Site: cross-site", "Origin: @OWN@", "Referer: @OWN@/settings.html"}},
    {"site_value_no_browser_sends", {"Sec-Fetch-Site: same-host"}},
    {"speculative_sec_purpose_prefetch", {"Sec-Fetch-Site: same-origin", "Sec-Purpose: prefetch"}},
    {"speculative_sec_purpose_prerender", {"Sec-Fetch-Site: same-origin", "Sec-Purpose: prefetch;prerender"}},
    {"speculative_sec_purpose_prerender_alone", {"Sec-Fetch-Site: same-origin", "Sec-Purpose: prerender"}},
    {"speculative_purpose_prefetch", {"Sec-Fetch-Site: same-origin", "Purpose: prefetch"}},
    {"speculative_purpose_prerender_with_parameter", {"Sec-Fetch-Site: same-origin", "Purpose: prerender;x=1"}},
    {"speculative_x_purpose_preview", {"Referer: @OWN@/settings.html", "X-Purpose: preview"}},
    {"speculative_x_moz_prefetch", {"Referer: @OWN@/settings.html", "X-Moz: prefetch"}},
    // No Sec-Fetch-* header: Origin and Referer alone tell.
    {"origin_other_host", {"Origin: http://localhost:@PORT@"}},
    {"origin_other_port", {"Origin: http://127.0.0.1:1"}},
    {"origin_null", {"Origin: null"}},
    {"origin_null_with_own_referer", {"Origin: null", "Referer: @OWN@/settings.html"}},
    {"origin_other_scheme", {"Origin: ftp://127.0.0.1:@PORT@"}},
    {"referer_other_host", {"Referer: http://attacker.example/"}},
    {"referer_other_port", {"Referer: http://127.0.0.1:1/settings.html"}},
    {"referer_own_endpoint_as_user_info", {"Referer: @OWN@@attacker.example/"}},
    {"referer_backslash_before_at", {"Referer: http://attacker.example\\@127.0.0.1:@PORT@/"}},
    {"referer_own_endpoint_in_path", {"Referer: http://attacker.example/@OWN@/"}},
    {"referer_space_in_path", {"Referer: @OWN@/my settings.html"}},
    // Each header sent twice, the own one first: the server joins them with ", ".
    {"joined_origin", {"Origin: @OWN@/", "Origin: http://attacker.example"}},
    {"joined_referer", {"Referer: @OWN@/settings.html", "Referer: http://attacker.example/"}},
    {"joined_referer_with_same_origin",
     {"Sec-Fetch-Site: same-origin", "Referer: @OWN@/", "Referer: http://attacker.example/"}, "/cgi-bin/delete.cgi",
     true},
    // The program by other URLs.
    {"site_cross_site_with_path_info", {"Sec-Fetch-Site: cross-site"}, "/cgi-bin/delete.cgi/x"},
    {"origin_other_host_with_escaped_path", {"Origin: http://localhost:@PORT@"}, "/cgi-bin/%64elete.cgi"},
    // The device's own pages and typed addresses.
    {"admitted_own_origin", {"Origin: @OWN@"}},
    {"admitted_own_origin_scheme_in_capitals", {"Origin: HTTP://127.0.0.1:@PORT@"}},
    {"admitted_same_origin", {"Sec-Fetch-Site: same-origin", "Referer: @OWN@/settings.html"}},
    {"admitted_typed_address", {"Sec-Fetch-Site: none"}},
    {"admitted_referer_bare_percent", {"Referer: @OWN@/50%/page?q=50%"}},
    {"admitted_referer_escaped_nul", {"Referer: @OWN@/a%00b?q=%00"}},
    {"admitted_referer_escapes_not_utf8", {"Referer: @OWN@/%FF%FE?q=%FF%FE"}},
    {"admitted_referer_comma_in_query", {"Referer: @OWN@/page?keys=a,b"}},
    {"admitted_other_purpose", {"Sec-Fetch-Site: same-origin", "Sec-Purpose: prefetchless", "X-Purpose: previews"}},
};

class Origins : public Server, public testing::WithParamInterface<origin_case> {};
TABLE_CASES(Origins, ORIGIN_CASES);

TEST_P(Origins, RefusedBeforeTheFileChanges)
{
    const origin_case &row = GetParam();
    const bool admitted = std::string(row.name).rfind("admitted_", 0) == 0 ||
                          (setup.name == "busybox" && row.admitted_behind_busybox);
    // busybox has no layer; the minimal library admits every GET.
    const bool server_refuses = setup.name != "busybox";
    const bool library_refuses = !minimal_library;
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    const std::string port = std::to_string(server.port);
    http_request request = {http_method::get, "http://127.0.0.1:" + port + row.path + "?group=network&key=port", "",
                            credentials};
    for (const std::string &line : row.headers)
        request.headers.push_back(
            fill_fields(line, {{"@OWN@", "http://127.0.0.1:" + port}, {"@PORT@", port}}));

    const http_reply reply = send_request(request);

    if (admitted) {
        expect_reply(reply, 0);
        EXPECT_EQ(read_file(server_data_file()), SAMPLE_WITHOUT_PORT);
        return;
    }
    if (server_refuses) {
        // Both answer the program's refusal under their own 403.
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.code, 403);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.cache_control, "no-store");
        EXPECT_EQ(reply.body, body_for(1));
    } else {
        ASSERT_TRUE(library_refuses) << setup.name << " has no layer of its own: this row needs the stand-in";
        expect_reply(reply, 1);
    }
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// Where mod_magnet's file is missing (lighttpd-modules-lua not installed),
// lighttpd's configuration refuses every request to the program, with the
// password or without, and serves the rest as before. Run alone, with the
// configuration's test for the module pointed at a file that is not there.
TEST_F(Server, WithoutMagnetEveryRequestToTheProgramIsRefused)
{
    ASSERT_TRUE(without_magnet) << "this test runs only where mod_magnet is made missing";
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    write_file(setup.root + "/www/page.txt", "a page\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    struct request_case {
        std::string url;
        std::string credentials;
        std::vector<std::string> headers;
        long code; // without the password the password is asked for first
    };
    const request_case requests[] = {
        {url("group=network&key=port"), credentials, {}, 403},
        {url("group=network&key=port"), credentials, {"Sec-Fetch-Site: same-origin"}, 403},
        {base + "/cgi-bin/delete.cgi/x?group=network&key=port", credentials, {}, 403},
        {url("group=network&key=port"), "", {}, 401},
    };
    for (const request_case &sent : requests) {
        http_request request = {http_method::get, sent.url, "", sent.credentials};
        request.headers = sent.headers;
        const http_reply reply = send_request(request);
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.code, sent.code) << sent.url;
        EXPECT_EQ(reply.body.find("Status"), std::string::npos) << "the program answered: " << reply.body;
    }
    expect_not_rewritten(server_data_file(), before, SAMPLE);
    const http_reply page = send_request({http_method::get, base + "/page.txt", "", ""});
    EXPECT_EQ(page.code, 200);
    EXPECT_EQ(page.body, "a page\n");
}

// ---------------------------------------------------------------------------
// A POST, whatever its body, gets the program's refusal at once and leaves
// the file. Under Apache's mod_cgid the body reaches the program on a
// socket, and a body left unread there reset the connection, reply and
// all. The time limits only tell a hang from an answer.

struct post_case {
    const char *name;
    size_t body_size; // a form that names the key, padded to this size
    bool chunked;
};

const post_case POST_CASES[] = {
    {"no_body", 0, false},
    {"small_body", 22, false},
    {"body_of_one_mebibyte", 1024 * 1024, false},
    {"chunked_body", 22, true},
};

std::string form_of_size(size_t size)
{
    const std::string form = "group=network&key=port";
    if (size <= form.size())
        return form.substr(0, size);
    std::string padded = form + "&padding=";
    padded.resize(std::max(size, padded.size()), 'p');
    return padded;
}

class Posts : public Server, public testing::WithParamInterface<post_case> {};
TABLE_CASES(Posts, POST_CASES);

TEST_P(Posts, RefusedAtOnce)
{
    const post_case &row = GetParam();
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    http_request request = {http_method::post, url("group=network&key=port"), form_of_size(row.body_size),
                            credentials};
    request.chunked = row.chunked;
    request.timeout_seconds = 20;

    const http_reply reply = send_request(request);

    std::cout << "[ measured ] " << server_label() << ", POST " << row.name << ": " << reply.seconds << " s\n";
    expect_reply(reply, 1);
    EXPECT_LT(reply.seconds, 10.0) << "the reply came only after a wait";
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// A body past the program's bound of 1 MiB: the program reads 1 MiB of it
// and answers, and the rest stays unread. Then the reply may be lost: busybox
// and Apache's mod_cgid can close or reset the connection while the client
// still sends. Whatever comes, the file stays, and nothing hangs.
TEST_F(Server, PostBodyPastTheBoundLeavesTheFile)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    http_request request = {http_method::post, url("group=network&key=port"), form_of_size(4 * 1024 * 1024),
                            credentials};
    request.timeout_seconds = 20;

    const http_reply reply = send_request(request);

    std::cout << "[ measured ] " << server_label() << ", POST of 4 MiB: "
              << (reply.error.empty() ? "HTTP " + std::to_string(reply.code) + " " + reply.body : reply.error)
              << " after " << reply.seconds << " s\n";
    if (reply.error.empty()) {
        EXPECT_EQ(reply.body, body_for(1));
    }
    EXPECT_LT(reply.seconds, 10.0) << "the request ended only after a wait";
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// A body that stops short of its Content-Length. busybox starts the program
// at once, which waits up to 2 s for the rest and refuses; Apache answers
// 408 once its request timeout (mod_reqtimeout's 10 s for a body, as Debian
// sets it) has passed, whatever the program does; lighttpd waits for the
// whole body before it starts the program, longer than this test waits.
TEST_F(Server, PostBodyCutShortLeavesTheFile)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(server_data_file());
    g_autofree char *authorization =
        g_base64_encode(reinterpret_cast<const guchar *>(credentials.data()), credentials.size());
    const std::string request = "POST /cgi-bin/delete.cgi?group=network&key=port HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"
                                "Authorization: Basic " + authorization + "\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 100\r\nConnection: close\r\n\r\ngroup=";

    const http_reply reply = send_raw(server.port, request, 15);

    std::cout << "[ measured ] " << server_label() << ", POST with 6 of 100 bytes: HTTP " << reply.code << " "
              << (reply.error.empty() ? "" : "(" + reply.error + ") ") << "after " << reply.seconds << " s\n";
    if (setup.name == "busybox") {
        EXPECT_EQ(reply.code, 200);
        EXPECT_EQ(reply.body, body_for(1));
        EXPECT_LT(reply.seconds, 10.0);
    } else if (setup.name == "apache") {
        EXPECT_EQ(reply.code, 408);
        EXPECT_EQ(reply.body.find("Status"), std::string::npos) << "the program answered: " << reply.body;
    } else {
        EXPECT_EQ(reply.code, 0) << "lighttpd answered before the body was whole: " << reply.body;
    }
    expect_not_rewritten(server_data_file(), before, SAMPLE);
}

// The Apache suites run the MPM and cgi module they name.
TEST_F(Server, ApacheRunsItsMpm)
{
    if (setup.name != "apache")
        return; // one server, one MPM
    const std::string log = read_file(server.log_dir + "/apache2-error.log").value_or("");
    EXPECT_NE(log.find(setup.apache_event ? "[mpm_event:notice]" : "[mpm_prefork:notice]"), std::string::npos)
        << log;
}

// ---------------------------------------------------------------------------
// Requests that arrive together.

TEST_F(Server, ConcurrentDeletesLoseNoneAndRepeatsRewriteNothing)
{
    constexpr int REQUESTS = 200;
    // Other data, so that each load and save takes a while and the requests overlap.
    std::string text = "[victims]\n";
    for (int i = 0; i < REQUESTS; ++i)
        text += "key" + std::to_string(i) + "=value\n";
    text += "\n[filler]\n";
    for (int i = 0; i < 2000; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    write_data_file(text);

    // busybox httpd listens with a queue of 9, and the kernel drops the
    // connection attempts beyond it, to be tried again only a second or more
    // later: busybox gets the requests 9 connections at a time.
    const long connections = setup.name == "busybox" ? 9 : 0;
    std::vector<http_request> requests;
    for (int i = 0; i < REQUESTS; ++i)
        requests.push_back({http_method::get, url("group=victims&key=key" + std::to_string(i)), "", credentials});

    const std::vector<http_reply> first = send_requests_at_once(requests, connections);
    for (int i = 0; i < REQUESTS; ++i) {
        SCOPED_TRACE("first round, request " + std::to_string(i));
        expect_reply(first[i], 0);
    }
    g_autoptr(GKeyFile) after = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(after, server_data_file().c_str(), G_KEY_FILE_NONE, nullptr));
    gsize keys_left = 0;
    g_strfreev(g_key_file_get_keys(after, "victims", &keys_left, nullptr));
    EXPECT_EQ(keys_left, 0u) << "deletes were lost";
    EXPECT_TRUE(g_key_file_has_key(after, "filler", "line1999", nullptr));
    EXPECT_EQ(list_dir(server_data_dir()), std::vector<std::string>{"data.conf"});

    const std::string text_after = read_file(server_data_file()).value_or("");
    set_past_mtime(server_data_file());
    const struct stat before_second = stat_path(server_data_file());

    const std::vector<http_reply> second = send_requests_at_once(requests, connections);
    for (int i = 0; i < REQUESTS; ++i) {
        SCOPED_TRACE("second round, request " + std::to_string(i));
        expect_reply(second[i], 5);
    }
    expect_not_rewritten(server_data_file(), before_second, text_after);
}

// A password of 32 hexadecimal digits from the kernel's random source.
std::string make_up_password()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return "";
    std::string text;
    for (const unsigned char byte : bytes) {
        char digits[3];
        (void)snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// The SHA-512 crypt(3) hash of PASSWORD, which all three servers take.
std::string hash_password(const std::string &text)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    const auto scratch = std::make_unique<crypt_data>();
    const char *hash = crypt_rn(text.c_str(), salt, scratch.get(), sizeof *scratch);
    return hash != nullptr && hash[0] == '$' ? hash : "";
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::string mode = argc == 6 ? argv[5] : "";
    if ((argc != 5 && argc != 6) || (argc == 6 && mode != "minimal-library" && mode != "without-magnet")) {
        std::cerr << "usage: " << argv[0]
                  << " lighttpd|busybox|apache|apache-event SERVER_EXECUTABLE CGI_PROGRAM ROOT"
                     " [minimal-library|without-magnet]\n";
        return 2;
    }
    minimal_library = mode == "minimal-library";
    without_magnet = mode == "without-magnet";
    password = make_up_password();
    credentials = std::string(USER) + ":" + password;
    const bool apache_event = std::string(argv[1]) == "apache-event";
    setup = {apache_event ? "apache" : argv[1], argv[2], argv[3], argv[4], SERVER_TEMPLATES, USER,
             hash_password(password), SERVER_FILES, DEBIAN_LIGHTTPD_CGI_CONF, apache_event, without_magnet};
    if (password.empty() || setup.password_hash.empty()) {
        std::cerr << "cannot make up a password and its hash\n";
        return 2;
    }
    if (const std::string problem = private_server_folder(server_folder_of(argv[4])); !problem.empty()) {
        std::cerr << "cannot lay out the server's folder safely: " << problem << "\n";
        return 1;
    }
    (void)signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 2;
    testing::AddGlobalTestEnvironment(new ServerEnvironment);
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    return result;
}
