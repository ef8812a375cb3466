#include "web_server.h"

#include "cgi_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The user a device's web server runs its programs as.
const char *const CGI_USER = "www-data";

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    (void)remove(path); // what cannot be removed shows in the next lay-out
    return 0;
}

void remove_tree(const std::string &path)
{
    (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_text(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
    return static_cast<bool>(stream);
}

bool copy_program(const std::string &from, const std::string &to)
{
    const std::string bytes = read_text(from);
    return !bytes.empty() && write_text(to, bytes) && chmod(to.c_str(), 0755) == 0;
}

// A port that was free a moment ago: the kernel's pick for port 0.
int pick_free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>> &fields)
{
    for (const auto &[name, value] : fields) {
        const std::string marker = "@" + name + "@";
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    }
    return text;
}

std::string user_name(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Replaces every FROM in TEXT by TO; false when there was none.
bool replace_all(std::string &text, const std::string &from, const std::string &to)
{
    bool found = false;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

const char *const INSTALLED_CGI_BIN = "/usr/lib/cgi-bin";
const char *const INSTALLED_PROGRAM_DIR = "/usr/lib/delete-cgi";
const char *const INSTALLED_PASSWORD_FILE = "/etc/delete-cgi/htpasswd";
const char *const INSTALLED_LIGHTTPD_LUA = "/usr/share/delete-cgi/delete-cgi-origin.lua";
const char *const MOD_MAGNET = "/usr/lib/lighttpd/mod_magnet.so";
const char *const LIGHTTPD_PASSWORD_REQUIREMENT =
    R"(auth.require = ("" => ("method" => "basic", "realm" => "delete.cgi", "require" => "valid-user")))";

// Copies the installed configuration file FROM to TO with the paths in
// POINTS (each of which it must name) pointed into the server's root.
std::string point_into_root(const std::string &from, const std::string &to,
                            const std::vector<std::pair<std::string, std::string>> &points)
{
    std::string text = read_text(from);
    if (text.empty())
        return from + " is missing or empty";
    for (const auto &[path, in_root] : points) {
        if (!replace_all(text, path, in_root))
            return from + " does not name " + path;
    }
    return write_text(to, text) ? "" : "cannot write " + to;
}

// The package's busybox example with its rule for /cgi-bin/ given to USER
// and HASH; "" when the example has no such rule.
std::string busybox_config_for(const std::string &example, const std::string &user, const std::string &hash)
{
    const std::string rule = "\n/cgi-bin:";
    const size_t at = example.find(rule);
    if (at == std::string::npos)
        return "";
    const size_t end = example.find('\n', at + 1);
    return example.substr(0, at + rule.size()) + user + ":" + hash +
           (end == std::string::npos ? "\n" : example.substr(end));
}

// Writes the server's configuration and returns the command that starts it
// (empty, with PROBLEM set, when it cannot).
std::vector<std::string> prepare_command(const web_server_setup &setup, const web_server &server,
                                         std::string &problem)
{
    const std::string www = setup.root + "/www";
    // As root the server switches to the CGI user; otherwise it stays who it
    // is, which lighttpd and busybox are told by naming no user. Apache wants
    // a name either way and ignores it unless it is root.
    const bool names_user = server.runs_as_other_user || setup.name == "apache";
    const std::string user = names_user ? user_name(server.cgi_uid) : "";
    const std::string group = names_user ? group_name(server.cgi_gid) : "";
    const std::string password_file = server.log_dir + "/htpasswd";
    const std::string cgi_conf = server.log_dir + "/10-cgi.conf";
    const std::string delete_cgi_conf = server.log_dir + "/delete-cgi.conf";
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"DOCUMENT_ROOT", www},          {"ADDRESS", "127.0.0.1"},           {"PORT", std::to_string(server.port)},
        {"LOG_DIR", server.log_dir},     {"USER", user},                     {"GROUP", group},
        {"PASSWORD_FILE", password_file}, {"AUTH_USER", setup.user},          {"AUTH_HASH", setup.password_hash},
        {"CGI_CONF", cgi_conf},          {"DELETE_CGI_CONF", delete_cgi_conf},
        {"MPM", setup.apache_event ? "mpm_event" : "mpm_prefork"}, {"CGI", setup.apache_event ? "cgid" : "cgi"}};
    if (!setup.user.empty() && (!write_text(password_file, setup.user + ":" + setup.password_hash + "\n") ||
                                !give_to_cgi_user(server, password_file))) {
        problem = "cannot write " + password_file;
        return {};
    }
    const std::pair<std::string, std::string> cgi_bin = {INSTALLED_CGI_BIN, www + "/cgi-bin"};
    const std::pair<std::string, std::string> program_dir = {INSTALLED_PROGRAM_DIR, www + "/cgi-bin"};
    const std::pair<std::string, std::string> password = {INSTALLED_PASSWORD_FILE, password_file};
    const auto write_config = [&](const std::string &name) {
        std::string config = server.log_dir + "/" + name;
        if (!write_text(config, fill_template(read_text(setup.templates + "/" + name + ".in"), fields)))
            problem = "cannot write " + config + " from " + setup.templates + "/" + name + ".in";
        return config;
    };

    if (setup.name == "lighttpd") {
        if (!setup.debian_cgi_conf.empty())
            problem = point_into_root(setup.debian_cgi_conf, cgi_conf, {cgi_bin});
        if (!setup.installed.empty() && problem.empty()) {
            // lighttpd reads its Lua file as the CGI user, who may not reach
            // the build tree: it gets a copy of its own.
            const std::string lua = server.log_dir + "/delete-cgi-origin.lua";
            if (!write_text(lua, read_text(setup.installed + INSTALLED_LIGHTTPD_LUA)) || read_text(lua).empty())
                problem = "cannot copy the installed " + std::string(INSTALLED_LIGHTTPD_LUA) + " to " + lua;
            std::vector<std::pair<std::string, std::string>> points = {program_dir, password, {INSTALLED_LIGHTTPD_LUA, lua}};
            if (setup.without_magnet)
                points.emplace_back(MOD_MAGNET, setup.root + "/not-installed/mod_magnet.so");
            // With no user to give it, the password requirement goes.
            if (setup.user.empty())
                points.emplace_back(LIGHTTPD_PASSWORD_REQUIREMENT, "# (no password asked for)");
            if (problem.empty())
                problem = point_into_root(setup.installed + "/etc/lighttpd/conf-available/50-delete-cgi.conf",
                                          delete_cgi_conf, points);
        }
        const std::string config = problem.empty() ? write_config("lighttpd.conf") : "";
        if (!problem.empty())
            return {};
        return {setup.executable, "-D", "-f", config};
    }
    if (setup.name == "apache") {
        problem = point_into_root(setup.installed + "/etc/apache2/conf-available/delete-cgi.conf", delete_cgi_conf,
                                  {program_dir, password});
        const std::string config = problem.empty() ? write_config("apache2.conf") : "";
        if (!problem.empty())
            return {};
        return {setup.executable, "-f", config, "-DFOREGROUND"};
    }
    if (setup.name == "busybox") {
        // busybox reads its configuration again after it has become the CGI
        // user, who may not reach the build tree: it gets a copy of its own.
        const std::string example = read_text(setup.installed + "/usr/share/doc/delete-cgi/examples/busybox-httpd.conf");
        const std::string text = busybox_config_for(example, setup.user, setup.password_hash);
        const std::string config = server.log_dir + "/busybox-httpd.conf";
        const std::string shipped = config + ".shipped";
        if (text.empty()) {
            problem = "the installed busybox-httpd.conf example is missing or has no /cgi-bin: rule";
            return {};
        }
        if (!write_text(config, text) || !write_text(shipped, example) || !give_to_cgi_user(server, config) ||
            !give_to_cgi_user(server, shipped)) {
            problem = "cannot write " + config;
            return {};
        }
        std::vector<std::string> command = {setup.executable, "httpd", "-f", "-v", "-p",
                                            "127.0.0.1:" + std::to_string(server.port), "-h", www, "-c", config};
        if (server.runs_as_other_user) {
            command.push_back("-u");
            command.push_back(user + ":" + group);
        }
        return command;
    }
    problem = "no server called " + setup.name;
    return {};
}

pid_t spawn_server(const std::vector<std::string> &command, const std::string &output)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Between fork and exec: only async-signal-safe calls. A process
        // group of its own, because Apache's prefork signals its whole group
        // when it stops, and the stop can then reach what the server left.
        (void)setpgid(0, 0);
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    if (pid > 0)
        (void)setpgid(pid, pid); // either this or the child's own call takes effect first
    return pid;
}

// Waits up to 10 s for the server to accept connections; false when it
// exited or never did.
bool wait_until_ready(web_server &server)
{
    for (int tries = 0; tries < 200; ++tries) {
        int status = 0;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            server.pid = -1;
            return false;
        }
        if (accepts_connections(server.port))
            return true;
        const timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Makes the folder PATH, or accepts one that is there only when it is a real
// folder (no link) of this user's that nobody else may write to: in a shared
// /tmp, anyone could have made it first and planted links in it.
std::string make_own_folder(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) == 0)
        return "";
    struct stat found = {};
    if (errno != EEXIST || lstat(path.c_str(), &found) != 0)
        return "cannot make " + path + ": " + strerror(errno);
    if (!S_ISDIR(found.st_mode) || found.st_uid != geteuid() || (found.st_mode & 022) != 0)
        return path + " is there, and is not a folder of this user's that only it may change: remove it";
    return "";
}

std::string lay_out_root(const web_server_setup &setup, web_server &server)
{
    // The parent is shared with the other servers' roots of this build when
    // they run in the same /tmp (not as root: see private_server_folder).
    const std::string parent = server_folder_of(setup.root);
    if (std::string problem = make_own_folder(parent); !problem.empty())
        return problem;
    remove_tree(setup.root);
    for (const std::string &dir : {setup.root, setup.root + "/www", setup.root + "/www/cgi-bin",
                                   setup.root + "/data", setup.root + "/log"}) {
        if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0)
            return "cannot make " + dir + ": " + strerror(errno);
    }
    if (!copy_program(setup.cgi_program, setup.root + "/www/cgi-bin/delete.cgi"))
        return "cannot copy " + setup.cgi_program + " into the cgi-bin folder";
    server.log_dir = setup.root + "/log";
    for (const std::string &dir : {setup.root + "/data", server.log_dir}) {
        if (!give_to_cgi_user(server, dir))
            return "cannot give " + dir + " to the server's user: " + strerror(errno);
    }
    return "";
}

} // namespace

std::string start_web_server(const web_server_setup &setup, web_server &server)
{
    server = {};
    if (access(setup.executable.c_str(), X_OK) != 0)
        return setup.executable + " is not installed";
    server.runs_as_other_user = geteuid() == 0;
    server.cgi_uid = geteuid();
    server.cgi_gid = getegid();
    if (server.runs_as_other_user) {
        const passwd *entry = getpwnam(CGI_USER);
        if (entry == nullptr)
            return std::string("there is no user ") + CGI_USER + " to run the server as";
        server.cgi_uid = entry->pw_uid;
        server.cgi_gid = entry->pw_gid;
    }
    if (std::string problem = lay_out_root(setup, server); !problem.empty())
        return problem;

    // Another process may take the picked port before the server binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        server.port = pick_free_port();
        if (server.port == 0)
            return "cannot pick a port";
        std::string problem;
        const std::vector<std::string> command = prepare_command(setup, server, problem);
        if (command.empty())
            return problem;
        server.pid = spawn_server(command, server.log_dir + "/server.out");
        if (server.pid < 0)
            return std::string("cannot start the server: ") + strerror(errno);
        if (wait_until_ready(server))
            return "";
        stop_web_server(server);
    }
    return setup.name + " did not start:\n" + read_server_logs(server);
}

void stop_web_server(web_server &server)
{
    if (server.pid <= 0)
        return;
    (void)kill(server.pid, SIGTERM);
    int status = 0;
    for (int tries = 0; tries < 200; ++tries) {
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            (void)kill(-server.pid, SIGKILL); // a program it started and left behind
            server.pid = -1;
            return;
        }
        const timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    (void)kill(-server.pid, SIGKILL);
    (void)waitpid(server.pid, &status, 0);
    server.pid = -1;
}

void remove_web_server_root(const web_server_setup &setup)
{
    remove_tree(setup.root);
    // Fails while another server's root is still there, which is what we want.
    (void)rmdir(server_folder_of(setup.root).c_str());
}

std::string read_server_logs(const web_server &server)
{
    std::string text;
    for (const char *name : {"server.out", "lighttpd-error.log", "apache2-error.log"}) {
        const std::string log = read_text(server.log_dir + "/" + name);
        if (!log.empty())
            text += std::string("--- ") + name + "\n" + log;
    }
    return text;
}

bool give_to_cgi_user(const web_server &server, const std::string &path)
{
    return !server.runs_as_other_user || lchown(path.c_str(), server.cgi_uid, server.cgi_gid) == 0;
}

std::string server_folder_of(const std::string &root)
{
    return root.substr(0, root.rfind('/'));
}

std::string private_server_folder(const std::string &folder)
{
    if (geteuid() != 0)
        return "";
    if (std::string problem = make_own_folder(folder); !problem.empty())
        return problem;
    if (std::string problem = enter_private_mount_namespace(); !problem.empty())
        return problem;
    if (mount("delete-cgi-servers", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=512m") != 0)
        return "cannot mount a private folder on " + folder + ": " + strerror(errno);
    return "";
}
