#include "cgi_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

namespace {

std::string setting(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

std::vector<std::string> program_command()
{
    const std::string command = setting("DELETE_CGI_COMMAND", TEST_CGI_PROGRAM);
    gchar **argv = nullptr;
    std::vector<std::string> words;
    if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
        for (gchar **word = argv; *word != nullptr; ++word)
            words.emplace_back(*word);
        g_strfreev(argv);
    }
    return words;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_program(char *const argv[], char *const envp[], const int gate[2], int in_fd, int out_fd,
                               int err_fd)
{
    (void)signal(SIGPIPE, SIG_DFL);
    (void)signal(SIGXFSZ, SIG_DFL);
    if (gate != nullptr) {
        close(gate[1]);
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    dup2(in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY), STDIN_FILENO);
    execve(argv[0], argv, envp);
    _exit(127);
}

pid_t start(const std::vector<std::string> &environment, const int gate[2], int in_fd, int out_fd, int err_fd)
{
    std::vector<std::string> words = program_command();
    if (words.empty())
        return -1;
    // execve does not search PATH; resolve a bare command name here.
    if (words[0].find('/') == std::string::npos) {
        g_autofree char *found = g_find_program_in_path(words[0].c_str());
        if (found != nullptr)
            words[0] = found;
    }
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = environment;
    std::vector<char *> envp;
    for (std::string &entry : env_copy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0)
        exec_program(argv.data(), envp.data(), gate, in_fd, out_fd, err_fd);
    return pid;
}

std::string mounted_backing; // the private folder behind data_dir(), if any

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    (void)remove(path);
    return 0;
}

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Whether a mount has / as its mount point, as this process sees it: not in
// a chroot made in a plain folder.
bool root_is_a_mount_point()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        std::istringstream fields(line);
        std::string skipped;
        std::string mount_point;
        fields >> skipped >> skipped >> skipped >> skipped >> mount_point;
        if (mount_point == "/")
            return true;
    }
    return false;
}

// The first line of PATH, or "" when it cannot be read.
std::string first_line(const char *path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// What keeps an unprivileged user from making a user namespace, after
// unshare() failed with ERROR, and what to do about it.
std::string why_no_user_namespace(int error)
{
    const std::string run_as_root = "run the suite as root (sudo), or ";
    if (error == ENOSPC || first_line("/proc/sys/user/max_user_namespaces") == "0")
        return "user namespaces are turned off (sysctl user.max_user_namespaces): " + run_as_root +
               "raise it (sysctl -w user.max_user_namespaces=10000)";
    if (first_line("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "unprivileged user namespaces are turned off (sysctl kernel.unprivileged_userns_clone=0): " +
               run_as_root + "turn them on (sysctl -w kernel.unprivileged_userns_clone=1)";
    if (first_line("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor restricts unprivileged user namespaces "
               "(sysctl kernel.apparmor_restrict_unprivileged_userns=1): " +
               run_as_root + "lift the restriction";
    const std::string where = root_is_a_mount_point() ? "" : "; / is not a mount point, so this is likely a chroot";
    return "user namespaces are not allowed here (the kernel makes none inside a chroot, and a container or "
           "seccomp filter may forbid them" +
           where + "): " + run_as_root + "outside the chroot or in a container that allows them";
}

} // namespace

std::string reply_for(int status)
{
    return "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"Status\": " + std::to_string(status) + "}";
}

std::vector<std::string> cgi_environment(const char *method, const char *query)
{
    std::vector<std::string> environment = {"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
                                            "SCRIPT_NAME=/cgi-bin/delete.cgi", "PATH=/usr/bin:/bin"};
    if (method != nullptr)
        environment.push_back(std::string("REQUEST_METHOD=") + method);
    if (query != nullptr)
        environment.push_back(std::string("QUERY_STRING=") + query);
    return environment;
}

pid_t spawn_cgi(const std::vector<std::string> &environment, const int gate[2], int out_fd)
{
    return start(environment, gate, -1, out_fd, out_fd);
}

cgi_result finish_cgi(pid_t pid, int out_fd, int err_fd, int limit_s)
{
    cgi_result result;
    const gint64 deadline = g_get_monotonic_time() + limit_s * G_USEC_PER_SEC;
    const auto milliseconds_left = [deadline] {
        return static_cast<int>(MAX(deadline - g_get_monotonic_time(), 0) / 1000);
    };

    // Read both streams together, so that neither can fill up and stall the
    // child. A signal to this process (a fuzzer's timer, say) must not cut
    // the reading short: the child would lose its reader and die of SIGPIPE.
    pollfd streams[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    while ((streams[0].fd >= 0 || streams[1].fd >= 0) && milliseconds_left() > 0) {
        const int ready = poll(streams, 2, milliseconds_left());
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(streams[i].fd);
                streams[i].fd = -1;
            }
        }
    }
    for (const pollfd &stream : streams) {
        if (stream.fd >= 0)
            close(stream.fd);
    }
    if (pid <= 0)
        return result;

    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && milliseconds_left() > 0)
        g_usleep(1000);
    if (ended == 0) {
        (void)kill(pid, SIGKILL);
        result.killed_at_deadline = true;
        while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (ended == pid && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

cgi_result run_cgi(const std::vector<std::string> &environment, const std::string &input, int limit_s)
{
    // The whole input fits in the pipe, so it is written before the start.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return {};
    const bool input_written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    if (!input_written) {
        close(in[0]);
        return {};
    }
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        return {};
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(out[0]);
        close(out[1]);
        return {};
    }
    const pid_t pid = start(environment, nullptr, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return finish_cgi(pid, out[0], err[0], limit_s);
}

std::string enter_private_mount_namespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS) as root: ") + strerror(errno) +
                   ": this process lacks CAP_SYS_ADMIN (a container without it, or a seccomp filter): "
                   "run the suite where root may make mount namespaces (e.g. a privileged container)";
    } else {
        // Unprivileged: become root of a user namespace of our own, which may mount.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            const int error = errno;
            return std::string("unshare(CLONE_NEWUSER) as user ") + std::to_string(uid) + ": " + strerror(error) +
                   ": " + why_no_user_namespace(error);
        }
        (void)write_text("/proc/self/setgroups", "deny"); // absent before Linux 3.19, which needs no denial
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map this user into a user namespace: run the suite as root (sudo)";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        if (error == EINVAL && !root_is_a_mount_point())
            return "cannot make mounts private: / is not a mount point (a chroot?): run the suite where / is "
                   "one, e.g. in the chroot of a mount namespace with the chroot's folder bind-mounted on itself "
                   "(unshare -m, then mount --rbind DIR DIR, then chroot DIR)";
        return std::string("cannot make mounts private: ") + strerror(error);
    }
    return "";
}

std::string data_dir()
{
    return setting("DELETE_CGI_DATA_DIR", TEST_DATA_DIR);
}

std::string data_file()
{
    return data_dir() + "/data.conf";
}

std::string mount_data_dir(mount_kind kind)
{
    unmount_data_dir();
    if (kind == mount_kind::small_tmpfs) {
        if (mount("delete-cgi-test", data_dir().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return std::string("cannot mount a tmpfs: ") + strerror(errno);
        return "";
    }
    char backing[] = "/tmp/delete-cgi-test-XXXXXX";
    if (mkdtemp(backing) == nullptr)
        return std::string("mkdtemp: ") + strerror(errno);
    chmod(backing, 0755);
    if (mount(backing, data_dir().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        rmdir(backing);
        return std::string("cannot bind-mount the data folder: ") + strerror(errno);
    }
    mounted_backing = backing;
    return "";
}

std::string remount_data_dir_read_only()
{
    if (mount(nullptr, data_dir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::string("cannot remount read-only: ") + strerror(errno);
    return "";
}

void unmount_data_dir()
{
    while (umount2(data_dir().c_str(), MNT_DETACH) == 0) {
    }
    if (!mounted_backing.empty()) {
        // Deepest first, links not followed; a leftover in /tmp harms no later test.
        (void)nftw(mounted_backing.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        mounted_backing.clear();
    }
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct stat stat_path(const std::string &path)
{
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0)
        info = {};
    return info;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}
