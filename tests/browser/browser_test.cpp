// delete.cgi behind lighttpd, driven by Debian's headless Chromium: what the
// device's own pages can do with it, and what other web sites, the
// browser's own prefetches and its cache cannot.
//
// Usage: browser_test LIGHTTPD CHROMIUM CGI_PROGRAM ROOT TEMPLATES INSTALLED SOURCE
// where CGI_PROGRAM was built with its data file at ROOT/data/data.conf,
// TEMPLATES holds this suite's lighttpd.conf.in and record-environment,
// INSTALLED is the DESTDIR of the package's installed configuration, whose
// 50-delete-cgi.conf lighttpd runs (web_server.h), and SOURCE is the source
// tree, whose serve/lighttpd-conf makes scripts/serve's configuration and
// whose README.md holds the example that a page runs against it.
//
// One lighttpd serves the device at http://127.0.0.1:PORT: the program, and
// the pages each case writes into its document root. Other sites are the
// same server under other names, which Chromium takes for other sites:
//   http://localhost:PORT      another site (127.0.0.1 and localhost differ)
//   http://127.0.0.1:SIBLING   the same site on another port: a second lighttpd
//   http://device.test:PORT    the device by a name, and http://attacker.test:PORT
//                              (both mapped to 127.0.0.1 inside Chromium), where
//                              plain HTTP is not a secure context
// Each case opens one page with `chromium --headless --dump-dom`, then reads
// the page as Chromium left it, the data file, the requests that reached
// lighttpd (its access log, with the headers that tell their origin and
// purpose) and the headers that the program saw (record-environment logs
// them); the suite prints both.
//
// A third lighttpd runs scripts/serve's configuration, on a port of its own
// and with the pages a case writes in place of the developer's pages.

#include "process_checks.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string chromium;
std::string templates;
web_server_setup device_setup;
web_server device;
web_server_setup sibling_setup;
web_server sibling;
std::string source_tree;
web_server_setup served_setup;
web_server served;

// scripts/serve's configuration as a template for web_server.h: made by
// serve/lighttpd-conf with web_server's @NAME@ fields as its values, into
// TEMPLATES/lighttpd.conf.in. Returns "" or why not.
std::string make_serve_template(const std::string &templates)
{
    if (mkdir(templates.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot make " + templates + ": " + strerror(errno);
    std::string config;
    const int status = run_command({source_tree + "/serve/lighttpd-conf", "--pages", "@DOCUMENT_ROOT@", "--cgi-bin",
                                    "@DOCUMENT_ROOT@/cgi-bin", "--address", "@ADDRESS@", "--port", "@PORT@",
                                    "--log-dir", "@LOG_DIR@", "--user", "@USER@", "--group", "@GROUP@"},
                                   &config);
    if (status != 0 || config.empty())
        return "serve/lighttpd-conf failed (exit status " + std::to_string(status) + ")";
    // The configuration names the repository's copy of the Lua file, which
    // lighttpd reads at each request as the CGI user: in a clone that only
    // root may enter, it reads a copy beside the template instead.
    const std::string lua = source_tree + "/packaging/delete-cgi-origin.lua";
    const std::string lua_copy = templates + "/delete-cgi-origin.lua";
    const std::optional<std::string> lua_text = read_file(lua);
    if (!lua_text)
        return "cannot read " + lua;
    write_file(lua_copy, *lua_text, 0644);
    const size_t named = config.find(lua);
    if (named == std::string::npos)
        return "serve/lighttpd-conf's configuration names no " + lua;
    for (size_t at = named; at != std::string::npos; at = config.find(lua, at + lua_copy.size()))
        config.replace(at, lua.size(), lua_copy);
    write_file(templates + "/lighttpd.conf.in", config, 0644);
    return "";
}

class BrowserEnvironment : public testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_EQ(access(chromium.c_str(), X_OK), 0) << chromium << " is not installed";
        ASSERT_EQ(start_web_server(device_setup, device), "") << "cannot start lighttpd";
        ASSERT_EQ(start_web_server(sibling_setup, sibling), "") << "cannot start the second lighttpd";
        ASSERT_EQ(make_serve_template(served_setup.templates), "");
        ASSERT_EQ(start_web_server(served_setup, served), "") << "cannot start lighttpd with scripts/serve's configuration";
        for (const web_server_setup *setup : {&device_setup, &sibling_setup}) {
            const std::string recorder = setup->root + "/record-environment";
            write_file(recorder, read_file(templates + "/record-environment").value_or(""), 0755);
        }
    }
    void TearDown() override
    {
        stop_web_server(served);
        stop_web_server(sibling);
        stop_web_server(device);
        remove_web_server_root(served_setup);
        remove_web_server_root(sibling_setup);
        remove_web_server_root(device_setup);
        (void)remove((served_setup.templates + "/lighttpd.conf.in").c_str());
        (void)remove((served_setup.templates + "/delete-cgi-origin.lua").c_str());
        (void)rmdir(served_setup.templates.c_str());
    }
};

std::string data_dir_of_device() { return device_setup.root + "/data"; }
std::string data_file_of_device() { return data_dir_of_device() + "/data.conf"; }
std::string environment_log() { return device.log_dir + "/environment.log"; }
std::string access_log() { return device.log_dir + "/access.log"; }

// Where a page is served from.
enum class page_site {
    device,         // http://127.0.0.1:PORT, the device itself
    localhost,      // http://localhost:PORT, another site
    sibling_port,   // http://127.0.0.1:SIBLING, the same site, another origin
    named_device,   // http://device.test:PORT, the device by a name
    named_attacker, // http://attacker.test:PORT, another site by a name
};

std::string origin_of(page_site site)
{
    const std::string port = std::to_string(device.port);
    switch (site) {
    case page_site::device:
        return "http://127.0.0.1:" + port;
    case page_site::localhost:
        return "http://localhost:" + port;
    case page_site::sibling_port:
        return "http://127.0.0.1:" + std::to_string(sibling.port);
    case page_site::named_device:
        return "http://device.test:" + port;
    case page_site::named_attacker:
        return "http://attacker.test:" + port;
    }
    return "";
}

struct browser_case {
    const char *name;
    page_site from;
    bool read_only_folder; // the data folder made read-only for the case
    // The page's HTML, with @DEVICE@ for the device's origin (127.0.0.1, or
    // device.test for pages from the named sites). Its script calls
    // show(text) to leave its outcome in <pre id="result">. Null: Chromium
    // opens @DEVICE@/cgi-bin/delete.cgi?QUERY itself, as a typed address.
    const char *page;
    const char *query; // the address's query, when there is no page
    const char *before; // the data file; null: there is none
    const char *shown; // text that the page Chromium ends on must contain
    const char *after; // the data file afterwards; null: untouched, byte for byte
    const char *page_query = nullptr; // appended to the page's own URL, as it is
    const char *logged = nullptr;     // text that a request in lighttpd's access log must hold
};

// The delete that every cross-site page tries.
#define TARGET "@DEVICE@/cgi-bin/delete.cgi?group=network&key=port"

// The page's own fetch of the delete, once the browser has had 3 s to
// prefetch.
#define FETCH_AFTER_A_WHILE                                                                                        \
    "<script>setTimeout(() => fetch('/cgi-bin/delete.cgi?group=network&key=port')"                                \
    ".then(reply => reply.text()).then(show, error => show('failed: ' + error)), 3000);</script>"
#define FETCH_NOW                                                                                                  \
    "<script>fetch('/cgi-bin/delete.cgi?group=network&key=port').then(reply => reply.text())"                     \
    ".then(show, error => show('failed: ' + error));</script>"

const browser_case CASES[] = {
    // The device's own pages, all of which must work.
    {"same_origin_fetch_with_url_search_params", page_site::device, false,
     "<script>fetch('/cgi-bin/delete.cgi?' + new URLSearchParams({group: 'réseau + plus', key: 'clé à espaces'}))"
     ".then(reply => reply.text()).then(show, error => show('failed: ' + error));</script>",
     nullptr,
     // With "+" read as a space, the request would name the second group.
     "[réseau + plus]\nclé à espaces=1\nclé=2\n\n[réseau   plus]\nclé à espaces=3\n",
     "<pre id=\"result\">{\"Status\": 0}</pre>",
     "[réseau + plus]\nclé=2\n\n[réseau   plus]\nclé à espaces=3\n"},
    {"same_origin_form", page_site::device, false,
     "<form action='/cgi-bin/delete.cgi'><input name='group' value='réseau'><input name='key' value='hôte'></form>"
     "<script>document.forms[0].submit();</script>",
     nullptr, "[réseau]\nhôte=exemple.fr\nport=1\n", "{\"Status\": 0}", "[réseau]\nport=1\n"},
    {"same_origin_post_is_status_1", page_site::device, false,
     "<script>fetch('/cgi-bin/delete.cgi?group=network&key=port', {method: 'POST', body: "
     "new URLSearchParams({group: 'network', key: 'port'})}).then(reply => reply.text()).then(show);</script>",
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 1}</pre>", nullptr},
    {"same_origin_missing_key_is_status_2", page_site::device, false,
     "<script>fetch('/cgi-bin/delete.cgi?group=network').then(reply => reply.text()).then(show);</script>", nullptr,
     SAMPLE, "<pre id=\"result\">{\"Status\": 2}</pre>", nullptr},
    {"same_origin_read_only_folder_is_status_3", page_site::device, true,
     "<script>fetch('/cgi-bin/delete.cgi?group=network&key=port').then(reply => reply.text()).then(show);</script>",
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 3}</pre>", nullptr},
    {"same_origin_no_data_file_is_status_4", page_site::device, false,
     "<script>fetch('/cgi-bin/delete.cgi?group=network&key=port').then(reply => reply.text()).then(show);</script>",
     nullptr, nullptr, "<pre id=\"result\">{\"Status\": 4}</pre>", nullptr},
    {"same_origin_absent_key_is_status_5", page_site::device, false,
     "<script>fetch('/cgi-bin/delete.cgi?group=network&key=user').then(reply => reply.text()).then(show);</script>",
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 5}</pre>", nullptr},
    {"typed_address", page_site::device, false, nullptr, "group=network&key=port", SAMPLE, "{\"Status\": 0}",
     SAMPLE_WITHOUT_PORT},
    {"same_origin_fetch_over_plain_http_by_name", page_site::named_device, false,
     "<script>fetch('/cgi-bin/delete.cgi?group=network&key=port').then(reply => reply.text()).then(show);</script>",
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 0}</pre>", SAMPLE_WITHOUT_PORT},
    // What the browser fetches on its own, ahead of any click, deletes
    // nothing: the page's own fetch afterwards still finds the key.
    {"same_origin_link_prefetch_then_fetch", page_site::device, false,
     "<link rel='prefetch' href='/cgi-bin/delete.cgi?group=network&key=port'>" FETCH_AFTER_A_WHILE, nullptr, SAMPLE,
     "<pre id=\"result\">{\"Status\": 0}</pre>", SAMPLE_WITHOUT_PORT, nullptr, "\tSec-Purpose=prefetch\t"},
    {"same_origin_speculation_rules_prefetch_then_fetch", page_site::device, false,
     "<script type='speculationrules'>{\"prefetch\": [{\"source\": \"list\", \"eagerness\": \"immediate\","
     " \"urls\": [\"/cgi-bin/delete.cgi?group=network&key=port\"]}]}</script>" FETCH_AFTER_A_WHILE,
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 0}</pre>", SAMPLE_WITHOUT_PORT, nullptr,
     "\tSec-Purpose=prefetch\t"},
    // A reply is not stored: asked again, even from the cache first, the
    // program answers, now that the key is gone.
    {"force_cache_fetch_after_a_delete_reaches_the_program", page_site::device, false,
     "<script>const url = '/cgi-bin/delete.cgi?group=network&key=port';"
     "fetch(url).then(reply => reply.text()).then(first => fetch(url, {cache: 'force-cache'})"
     ".then(reply => reply.text()).then(second => show(first + ' then ' + second)));</script>",
     nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 0} then {\"Status\": 5}</pre>", SAMPLE_WITHOUT_PORT},
    // Over plain HTTP by name the Referer alone tells the page, which keeps
    // its own URL's bytes there; past the host, none of them refuses.
    {"referer_with_bare_percent_in_query", page_site::named_device, false, FETCH_NOW, nullptr, SAMPLE,
     "<pre id=\"result\">{\"Status\": 0}</pre>", SAMPLE_WITHOUT_PORT, "?q=50%", "Referer=http://device.test:"},
    // lighttpd answers a page's own URL with %00 or %FF%FE in it with its
    // 400, so the page takes that URL after it has loaded.
    {"referer_with_bare_percent_escaped_nul_and_escapes_not_utf8_in_path_and_query", page_site::named_device, false,
     "<script>history.replaceState(null, '', '/50%/a%00b/%FF%FE/page.html?q=50%&n=%00&b=%FF%FE');</script>"
     FETCH_NOW, nullptr, SAMPLE, "<pre id=\"result\">{\"Status\": 0}</pre>", SAMPLE_WITHOUT_PORT, nullptr,
     "/50%/a%00b/%FF%FE/page.html?q=50%&n=%00&b=%FF%FE"},

    // Other sites' pages, none of which may change the file. Each page says
    // "sent" once its request is done, so that the request is known to
    // have gone out.
    {"cross_site_img", page_site::localhost, false,
     "<img src='" TARGET "' onload='show(\"sent\")' onerror='show(\"sent\")'>", nullptr, SAMPLE,
     "<pre id=\"result\">sent</pre>", nullptr},
    {"cross_site_form_into_iframe", page_site::localhost, false,
     "<iframe name='sink'></iframe><form action='@DEVICE@/cgi-bin/delete.cgi' target='sink'>"
     "<input name='group' value='network'><input name='key' value='port'></form>"
     "<script>document.querySelector('iframe').onload = () => show('sent'); document.forms[0].submit();</script>",
     nullptr, SAMPLE, "<pre id=\"result\">sent</pre>", nullptr},
    {"cross_site_no_cors_fetch", page_site::localhost, false,
     "<script>fetch('" TARGET "', {mode: 'no-cors'}).then(() => show('sent'), error => show('failed: ' + error));"
     "</script>",
     nullptr, SAMPLE, "<pre id=\"result\">sent</pre>", nullptr},
    // The reply carries no CORS header, so the page cannot read it.
    {"cross_site_cors_fetch", page_site::localhost, false,
     "<script>fetch('" TARGET "').then(reply => show('read: ' + reply.status), () => show('sent'));</script>", nullptr,
     SAMPLE, "<pre id=\"result\">sent</pre>", nullptr},
    // lighttpd refuses this one itself, by its Sec-Fetch-Site, with the
    // program's refusal under its 403.
    {"cross_site_link", page_site::localhost, false, "<a href='" TARGET "'>delete</a><script>document.links[0].click();</script>",
     nullptr, SAMPLE, "{\"Status\": 1}", nullptr, nullptr, "403 GET /cgi-bin/delete.cgi?group=network&key=port HTTP/1.1\tSec-Fetch-Site=cross-site"},
    {"same_site_other_port_img", page_site::sibling_port, false,
     "<img src='" TARGET "' onload='show(\"sent\")' onerror='show(\"sent\")'>", nullptr, SAMPLE,
     "<pre id=\"result\">sent</pre>", nullptr},
    // Over plain HTTP to a name, Chromium sends no Sec-Fetch-* headers and,
    // on these requests, no Origin: the Referer alone tells the site.
    {"cross_site_img_over_plain_http_by_name", page_site::named_attacker, false,
     "<img src='" TARGET "' onload='show(\"sent\")' onerror='show(\"sent\")'>", nullptr, SAMPLE,
     "<pre id=\"result\">sent</pre>", nullptr},
    {"cross_site_link_over_plain_http_by_name", page_site::named_attacker, false,
     "<a href='" TARGET "'>delete</a><script>document.links[0].click();</script>", nullptr, SAMPLE,
     "{\"Status\": 1}", nullptr},
    // What is left open: without a secure context and without a Referer,
    // nothing in the request tells another site's page from the device's
    // own. Only the server's access control stops this one.
    {"cross_site_img_over_plain_http_without_referer_is_not_stopped", page_site::named_attacker, false,
     "<img referrerpolicy='no-referrer' src='" TARGET "' onload='show(\"sent\")' onerror='show(\"sent\")'>", nullptr,
     SAMPLE, "<pre id=\"result\">sent</pre>", SAMPLE_WITHOUT_PORT},
};

#undef TARGET
#undef FETCH_AFTER_A_WHILE
#undef FETCH_NOW



std::string replace_all(std::string text, const std::string &marker, const std::string &value)
{
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

std::string page_html(const char *body, const std::string &device_origin)
{
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>case</title></head><body>"
           "<pre id='result'>waiting</pre>"
           "<script>function show(text) { document.getElementById('result').textContent = text; }</script>" +
           replace_all(body, "@DEVICE@", device_origin) + "</body></html>";
}

// Opens URL in a fresh headless Chromium and returns the page's DOM as it
// ends up, or what went wrong. 60 s at most.
std::string dump_dom(const std::string &url, const std::string &profile)
{
    std::vector<std::string> command = {"timeout", "-k", "5", "60", chromium,
                                        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--no-proxy-server",
                                        // No upgrade to https: for the names, plain HTTP is the point.
                                        // Other sites' frames in the page's own process, where the
                                        // virtual time budget waits for their loads too.
                                        "--disable-features=HttpsUpgrades,SitePerProcess,IsolateOrigins",
                                        "--disable-site-isolation-trials",
                                        "--host-resolver-rules=MAP device.test 127.0.0.1, MAP attacker.test 127.0.0.1",
                                        "--user-data-dir=" + profile, "--virtual-time-budget=10000", "--dump-dom", url};
    // Chromium's sandbox refuses to start as root, whose isolation it cannot add to.
    if (geteuid() == 0)
        command.insert(command.begin() + 5, "--no-sandbox");
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    g_autoptr(GError) error = nullptr;
    int wait_status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait_status,
                      &error))
        return std::string("cannot start chromium: ") + error->message;
    if (!g_spawn_check_wait_status(wait_status, &error))
        return std::string("chromium failed: ") + error->message + "\n" + (err != nullptr ? err : "");
    return out != nullptr ? out : "";
}

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    (void)remove(path); // a leftover profile in /tmp harms no later case
    return 0;
}

// The lines that record-environment wrote for this case's requests.
std::vector<std::string> recorded_requests()
{
    std::vector<std::string> lines;
    std::istringstream log(read_file(environment_log()).value_or(""));
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

class Browser : public testing::TestWithParam<browser_case> {
  protected:
    void SetUp() override
    {
        ASSERT_GT(device.pid, 0) << "lighttpd is not running";
        ASSERT_GT(sibling.pid, 0) << "the second lighttpd is not running";
        ASSERT_EQ(chmod(data_dir_of_device().c_str(), 0755), 0);
        for (const std::string &name : list_dir(data_dir_of_device()))
            ASSERT_EQ(remove((data_dir_of_device() + "/" + name).c_str()), 0);
        (void)remove(environment_log().c_str()); // absent before the first case
        // lighttpd holds it open from its start: emptied, not removed.
        ASSERT_EQ(truncate(access_log().c_str(), 0), 0) << access_log();
        char profile_template[] = "/tmp/delete-cgi-chromium-XXXXXX";
        ASSERT_NE(mkdtemp(profile_template), nullptr);
        profile = profile_template;
    }
    void TearDown() override
    {
        (void)chmod(data_dir_of_device().c_str(), 0755);
        (void)nftw(profile.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        if (HasFailure())
            std::cerr << read_server_logs(device) << read_server_logs(sibling);
    }
    std::string profile;
};
TABLE_CASES(Browser, CASES);

// The lines of lighttpd's access log for this case's requests to the
// program. lighttpd keeps its log lines in memory for a few seconds, and
// writes them out when SIGHUP has it reopen its logs; up to 3 s are given
// for that.
std::vector<std::string> requests_to_the_program()
{
    std::vector<std::string> lines;
    if (kill(device.pid, SIGHUP) != 0)
        return lines;
    for (int tries = 0; tries < 30 && lines.empty(); ++tries) {
        const timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        std::istringstream log(read_file(access_log()).value_or(""));
        for (std::string line; std::getline(log, line);) {
            if (line.find(" /cgi-bin/delete.cgi") != std::string::npos)
                lines.push_back(line);
        }
    }
    return lines;
}

void open_page_and_check(const browser_case &row, const std::string &profile);

TEST_P(Browser, PageAndDataFile) { open_page_and_check(GetParam(), profile); }

void open_page_and_check(const browser_case &row, const std::string &profile)
{
    if (row.before != nullptr) {
        write_file(data_file_of_device(), row.before);
        set_past_mtime(data_file_of_device());
    }
    if (row.read_only_folder) {
        ASSERT_EQ(chmod(data_dir_of_device().c_str(), 0555), 0);
    }
    const struct stat before = stat_path(data_file_of_device());

    const bool named = row.from == page_site::named_device || row.from == page_site::named_attacker;
    const std::string device_origin = origin_of(named ? page_site::named_device : page_site::device);
    std::string url;
    if (row.page == nullptr) {
        url = device_origin + "/cgi-bin/delete.cgi?" + row.query;
    } else {
        const std::string &www = (row.from == page_site::sibling_port ? sibling_setup : device_setup).root + "/www";
        write_file(www + "/" + row.name + ".html", page_html(row.page, device_origin));
        url = origin_of(row.from) + "/" + row.name + ".html" + (row.page_query != nullptr ? row.page_query : "");
    }

    const std::string dom = dump_dom(url, profile);
    EXPECT_NE(dom.find(row.shown), std::string::npos) << "the page ended as:\n" << dom;

    // Some requests lighttpd refuses itself; those never reach the program.
    const std::vector<std::string> requests = requests_to_the_program();
    EXPECT_FALSE(requests.empty()) << "no request reached lighttpd";
    bool logged = row.logged == nullptr;
    for (const std::string &request : requests) {
        std::cout << "[ request  ] " << row.name << ": " << request << "\n";
        logged = logged || request.find(row.logged) != std::string::npos;
    }
    EXPECT_TRUE(logged) << "no request holds " << row.logged;
    for (const std::string &request : recorded_requests())
        std::cout << "[ headers  ] " << row.name << ": " << request << "\n";

    if (row.before == nullptr) {
        EXPECT_EQ(list_dir(data_dir_of_device()), std::vector<std::string>{}) << "the data file must not be created";
    } else if (row.after == nullptr) {
        expect_not_rewritten(data_file_of_device(), before, row.before);
    } else {
        EXPECT_EQ(read_file(data_file_of_device()), row.after);
    }
}

// --- scripts/serve ---------------------------------------------------------

// The README's example, as the README has it: the one ```js block that
// calls URLSearchParams. Empty when there is none.
std::string readme_example()
{
    const std::string readme = read_file(source_tree + "/README.md").value_or("");
    for (size_t start = readme.find("```js\n"); start != std::string::npos; start = readme.find("```js\n", start + 1)) {
        const size_t body = start + 6;
        const size_t end = readme.find("```", body);
        if (end == std::string::npos)
            return "";
        std::string block = readme.substr(body, end - body);
        if (block.find("URLSearchParams") != std::string::npos)
            return block;
    }
    return "";
}

struct served_case {
    const char *name;
    bool from_another_site; // the page comes from http://localhost:PORT, not http://127.0.0.1:PORT
    const char *page;       // the page's body; @DEVICE@ as in browser_case
    const char *script;     // served beside it as NAME.js; @README@: the README's example
    const char *shown;
    const char *after; // the data file afterwards; null: untouched, byte for byte
};

const served_case SERVED_CASES[] = {
    // The README's example in a module script (which its top-level await
    // needs, and which Chromium runs only when it comes as JavaScript), on a
    // page of the served folder; the reply's header shows the package's file.
    {"readme_example_from_a_served_page", false, "<script type='module' src='readme_example_from_a_served_page.js'>"
     "</script>",
     "const group = 'network';\nconst key = 'port';\n@README@"
     "show(`${Status} ${reply.headers.get('Cache-Control')}`);\n",
     "<pre id=\"result\">0 no-store</pre>", SAMPLE_WITHOUT_PORT},
    // Another site's link is refused, and the data file stays as it was.
    {"cross_site_link_refused", true,
     "<a href='@DEVICE@/cgi-bin/delete.cgi?group=network&key=port'>delete</a>"
     "<script>document.links[0].click();</script>",
     nullptr, "{\"Status\": 1}", nullptr},
};

class ServedPages : public testing::TestWithParam<served_case> {
  protected:
    void SetUp() override
    {
        ASSERT_GT(served.pid, 0) << "lighttpd with scripts/serve's configuration is not running";
        ASSERT_EQ(chmod(data_dir_of_device().c_str(), 0755), 0);
        for (const std::string &name : list_dir(data_dir_of_device()))
            ASSERT_EQ(remove((data_dir_of_device() + "/" + name).c_str()), 0);
        char profile_template[] = "/tmp/delete-cgi-chromium-XXXXXX";
        ASSERT_NE(mkdtemp(profile_template), nullptr);
        profile = profile_template;
    }
    void TearDown() override
    {
        (void)nftw(profile.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        if (HasFailure())
            std::cerr << read_server_logs(served);
    }
    std::string profile;
};
TABLE_CASES(ServedPages, SERVED_CASES);

TEST_P(ServedPages, PageAndDataFile)
{
    const served_case &row = GetParam();
    write_file(data_file_of_device(), SAMPLE);
    set_past_mtime(data_file_of_device());
    const struct stat before = stat_path(data_file_of_device());
    const std::string port = std::to_string(served.port);
    const std::string device_origin = "http://127.0.0.1:" + port;
    const std::string pages = served_setup.root + "/www";
    write_file(pages + "/" + row.name + ".html", page_html(row.page, device_origin));
    if (row.script != nullptr) {
        const std::string example = readme_example();
        ASSERT_NE(example, "") << "README.md holds no ```js block that calls URLSearchParams";
        write_file(pages + "/" + row.name + ".js", replace_all(row.script, "@README@", example));
    }
    const std::string page_origin = row.from_another_site ? "http://localhost:" + port : device_origin;

    const std::string dom = dump_dom(page_origin + "/" + row.name + ".html", profile);
    EXPECT_NE(dom.find(row.shown), std::string::npos) << "the page ended as:\n" << dom;
    if (row.after == nullptr)
        expect_not_rewritten(data_file_of_device(), before, SAMPLE);
    else
        EXPECT_EQ(read_file(data_file_of_device()), row.after);
}

} // namespace


int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 8) {
        std::cerr << "usage: " << argv[0] << " LIGHTTPD CHROMIUM CGI_PROGRAM ROOT TEMPLATES INSTALLED SOURCE\n";
        return 2;
    }
    if (const std::string problem = private_server_folder(server_folder_of(argv[4])); !problem.empty()) {
        std::cerr << "cannot lay out the servers' folders safely: " << problem << "\n";
        return 1;
    }
    chromium = argv[2];
    templates = argv[5];
    // No user: this suite's lighttpd asks for no password (lighttpd.conf.in).
    device_setup = {"lighttpd", argv[1], argv[3], argv[4], templates, "", "", argv[6]};
    sibling_setup = {"lighttpd", argv[1], argv[3], std::string(argv[4]) + "-sibling", templates, "", "", argv[6]};
    source_tree = argv[7];
    served_setup = {"lighttpd", argv[1], argv[3], std::string(argv[4]) + "-serve", std::string(argv[4]) + "-serve-conf",
                    "", ""};
    testing::AddGlobalTestEnvironment(new BrowserEnvironment);
    return RUN_ALL_TESTS();
}
