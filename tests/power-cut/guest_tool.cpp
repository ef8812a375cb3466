// The power-cut suite's helper inside the guest, built static for arm64:
//   guest_tool setup FOLDER CONTENT UID GID MODE ACL_UID
//       makes FOLDER/data.conf with CONTENT's bytes, its owner, mode, an ACL
//       that gives ACL_UID read access and a user.origin attribute, and
//       flushes the file and the folder
//   guest_tool mark DEVICE INDEX TEXT
//       writes TEXT, zero-padded, into the 4 KiB block INDEX of DEVICE and
//       flushes it, so that the write log places the moment it was made
//   guest_tool as UID GID PROGRAM
//       runs PROGRAM as that user and group alone, as the web server would
//   guest_tool inspect FOLDER
//       prints the folder's entries, the data file's owner, group, mode,
//       extended attributes (ACL included, as raw bytes) and content, as
//       hexadecimal where bytes, one item a line
//   guest_tool check DEVICE TYPE OPTIONS UID GID PROGRAM QUERY
//       mounts DEVICE on /etc/varnimo, inspects it, runs PROGRAM there as a
//       GET of QUERY as that user, prints the last line of its answer,
//       inspects it again and unmounts it: the whole check of one disk in
//       one process, since each program started costs much under emulation
// Busybox has no tools for ACLs or extended attributes, hence this program.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr size_t BLOCK = 4096;

int fail(const char *what)
{
    std::fprintf(stderr, "guest_tool: %s: %s\n", what, std::strerror(errno));
    return 1;
}

std::string hex(const char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        out += digits[(unsigned char)bytes[i] >> 4];
        out += digits[(unsigned char)bytes[i] & 15];
    }
    return out;
}

bool read_whole(int fd, std::string *out)
{
    char buffer[BLOCK];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        out->append(buffer, (size_t)got);
    }
}

// A POSIX ACL in the kernel's extended attribute form: a version word, then
// (tag, permissions, id) entries sorted by tag.
std::string access_acl(unsigned mode, unsigned reader)
{
    struct entry {
        unsigned short tag, perm;
        unsigned id;
    };
    const unsigned no_id = 0xffffffffU;
    const entry entries[] = {
        {0x01, (unsigned short)((mode >> 6) & 7), no_id}, // owner
        {0x02, 4, reader},                                // named user
        {0x04, (unsigned short)((mode >> 3) & 7), no_id}, // owning group
        {0x10, (unsigned short)((mode >> 3) & 7), no_id}, // mask
        {0x20, (unsigned short)(mode & 7), no_id},        // others
    };
    std::string acl;
    const unsigned version = 2;
    acl.append((const char *)&version, 4);
    for (const entry &e : entries) {
        acl.append((const char *)&e.tag, 2);
        acl.append((const char *)&e.perm, 2);
        acl.append((const char *)&e.id, 4);
    }
    return acl;
}

int setup(const char *folder, const char *content_path, unsigned uid, unsigned gid, unsigned mode, unsigned reader)
{
    const int source = open(content_path, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return fail(content_path);
    std::string content;
    const bool read_ok = read_whole(source, &content);
    (void)close(source);
    if (!read_ok)
        return fail(content_path);
    if (mkdir(folder, 0755) != 0 && errno != EEXIST)
        return fail(folder);
    if (chown(folder, uid, gid) != 0)
        return fail(folder);
    const std::string path = std::string(folder) + "/data.conf";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return fail(path.c_str());
    if (write(file, content.data(), content.size()) != (ssize_t)content.size())
        return fail("write");
    if (fchown(file, uid, gid) != 0 || fchmod(file, mode) != 0)
        return fail("owner and mode");
    const std::string acl = access_acl(mode, reader);
    if (fsetxattr(file, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        return fail("ACL");
    const char origin[] = "factory";
    if (fsetxattr(file, "user.origin", origin, sizeof origin - 1, 0) != 0)
        return fail("user.origin");
    if (fsync(file) != 0)
        return fail("fsync");
    (void)close(file);
    const int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || fsync(folder_fd) != 0)
        return fail("folder fsync");
    (void)close(folder_fd);
    return 0;
}

int mark(const char *device, unsigned long index, const char *text)
{
    const int fd = open(device, O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return fail(device);
    void *block = nullptr;
    if (posix_memalign(&block, BLOCK, BLOCK) != 0)
        return fail("memory");
    std::memset(block, 0, BLOCK);
    std::strncpy((char *)block, text, BLOCK - 1);
    const ssize_t written = pwrite(fd, block, BLOCK, (off_t)(index * BLOCK));
    std::free(block);
    if (written != (ssize_t)BLOCK)
        return fail("mark write");
    if (fdatasync(fd) != 0)
        return fail("mark flush");
    (void)close(fd);
    return 0;
}

int run_as(unsigned uid, unsigned gid, char *program)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return fail("dropping to the user");
    char *const arguments[] = {program, nullptr};
    execv(program, arguments);
    return fail(program);
}

int inspect(const char *folder)
{
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        std::printf("folder-error %d\n", errno);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    (void)closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        std::printf("entry %s\n", hex(name.data(), name.size()).c_str());
    const std::string path = std::string(folder) + "/data.conf";
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::printf("file-error %d\n", errno);
        return 0;
    }
    struct stat status;
    if (fstat(file, &status) != 0)
        return fail("fstat");
    std::printf("owner %u\ngroup %u\nmode %o\n", status.st_uid, status.st_gid, status.st_mode & 07777);
    char list[4096];
    const ssize_t list_length = flistxattr(file, list, sizeof list);
    if (list_length < 0)
        std::printf("xattr-error %d\n", errno);
    for (ssize_t at = 0; at < list_length; at += (ssize_t)std::strlen(list + at) + 1) {
        char value[4096];
        const ssize_t value_length = fgetxattr(file, list + at, value, sizeof value);
        std::printf("xattr %s %s\n", list + at, value_length < 0 ? "error" : hex(value, (size_t)value_length).c_str());
    }
    std::string content;
    if (!read_whole(file, &content))
        std::printf("read-error %d\n", errno);
    else
        std::printf("content %s\n", hex(content.data(), content.size()).c_str());
    (void)close(file);
    return 0;
}

// PROGRAM's standard output as a GET of QUERY run by UID and GID.
std::string run_request(unsigned uid, unsigned gid, char *program, const char *query)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(out[1], 1);
        (void)close(out[0]);
        (void)close(out[1]);
        const std::string query_variable = std::string("QUERY_STRING=") + query;
        char *const environment[] = {(char *)"REQUEST_METHOD=GET", (char *)query_variable.c_str(),
                                     (char *)"GATEWAY_INTERFACE=CGI/1.1", (char *)"SERVER_PROTOCOL=HTTP/1.1",
                                     (char *)"SCRIPT_NAME=/cgi-bin/delete.cgi", (char *)"PATH=/bin", nullptr};
        char *const arguments[] = {program, nullptr};
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
            execve(program, arguments, environment);
        _exit(127);
    }
    (void)close(out[1]);
    std::string reply;
    const bool read_ok = read_whole(out[0], &reply);
    (void)close(out[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (!read_ok || child < 0)
        return "no reply";
    const size_t last_line = reply.find_last_of('\n', reply.size() > 1 ? reply.size() - 2 : 0);
    std::string line = last_line == std::string::npos ? reply : reply.substr(last_line + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

int check(const char *device, const char *type, const char *options, unsigned uid, unsigned gid, char *program,
          const char *query)
{
    const char folder[] = "/etc/varnimo";
    if (mount(device, folder, type, 0, options) != 0) {
        std::printf("mount-failed %s\n", std::strerror(errno));
        return 0;
    }
    std::printf("before\n");
    (void)inspect(folder);
    std::printf("answer %s\n", run_request(uid, gid, program, query).c_str());
    std::printf("after\n");
    (void)inspect(folder);
    if (umount(folder) != 0)
        std::printf("umount-failed %s\n", std::strerror(errno));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 8 && std::strcmp(argv[1], "setup") == 0)
        return setup(argv[2], argv[3], (unsigned)std::strtoul(argv[4], nullptr, 10), (unsigned)std::strtoul(argv[5], nullptr, 10),
                     (unsigned)std::strtoul(argv[6], nullptr, 8), (unsigned)std::strtoul(argv[7], nullptr, 10));
    if (argc == 5 && std::strcmp(argv[1], "mark") == 0)
        return mark(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "as") == 0)
        return run_as((unsigned)std::strtoul(argv[2], nullptr, 10), (unsigned)std::strtoul(argv[3], nullptr, 10), argv[4]);
    if (argc == 9 && std::strcmp(argv[1], "check") == 0)
        return check(argv[2], argv[3], argv[4], (unsigned)std::strtoul(argv[5], nullptr, 10),
                     (unsigned)std::strtoul(argv[6], nullptr, 10), argv[7], argv[8]);
    if (argc == 3 && std::strcmp(argv[1], "inspect") == 0)
        return inspect(argv[2]);
    std::fprintf(stderr, "usage: guest_tool setup|mark|as|inspect|check ...\n");
    return 64;
}
