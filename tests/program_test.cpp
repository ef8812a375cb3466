// delete.cgi as a process: what a web server hands it, what it answers, and
// what becomes of the data file.

#include "process_checks.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const SAMPLE = "[network]\nhost=example.org\nport=8080\n\n[display]\nbrightness=70\n";
const std::string SAMPLE_WITHOUT_PORT = "[network]\nhost=example.org\n\n[display]\nbrightness=70\n";

// Runs COMMAND (searched in PATH); returns its exit status, or -1, and what
// it wrote to standard output in *OUTPUT when that is not null.
int run_command(const std::vector<std::string> &command, std::string *output = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    g_autofree char *out = nullptr;
    int status = 0;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                                (output == nullptr ? G_SPAWN_STDOUT_TO_DEV_NULL : 0));
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, output != nullptr ? &out : nullptr,
                      nullptr, &status, nullptr))
        return -1;
    if (output != nullptr)
        *output = out != nullptr ? out : "";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------
// One row per way a request can end.

struct request_case {
    const char *name;
    const char *method; // null: no REQUEST_METHOD at all
    const char *query;  // null: no QUERY_STRING at all
    const char *before; // the data file; null: there is none
    int status;
    const char *after; // the rewritten data file; null: not rewritten
};

const request_case REQUEST_CASES[] = {
    {"deletes_the_key", "GET", "group=network&key=port", SAMPLE, 0,
     "[network]\nhost=example.org\n\n[display]\nbrightness=70\n"},
    {"leaves_an_emptied_group_header", "GET", "group=display&key=brightness", SAMPLE, 0,
     "[network]\nhost=example.org\nport=8080\n\n[display]\n"},
    {"decodes_names", "GET", "group=my+group&key=key%20%C3%A9", "[my group]\nkey \xC3\xA9=1\nother=2\n", 0,
     "[my group]\nother=2\n"},
    {"no_parameters", "GET", "", SAMPLE, 2, nullptr},
    {"no_query_string", "GET", nullptr, SAMPLE, 2, nullptr},
    {"empty_group", "GET", "group=&key=port", SAMPLE, 2, nullptr},
    {"empty_key", "GET", "group=network&key=", SAMPLE, 2, nullptr},
    {"key_without_value", "GET", "group=network&key", SAMPLE, 2, nullptr},
    {"post_refused", "POST", "group=network&key=port", SAMPLE, 1, nullptr},
    {"head_refused", "HEAD", "group=network&key=port", SAMPLE, 1, nullptr},
    {"method_is_case_sensitive", "get", "group=network&key=port", SAMPLE, 1, nullptr},
    {"not_a_cgi_request", nullptr, "group=network&key=port", SAMPLE, 1, nullptr},
    {"malformed_escape", "GET", "group=network&key=%G1", SAMPLE, 1, nullptr},
    {"trailing_percent", "GET", "group=network&key=port%", SAMPLE, 1, nullptr},
    {"escaped_nul", "GET", "group=network&key=port%00host", SAMPLE, 1, nullptr},
    {"data_file_absent", "GET", "group=network&key=port", nullptr, 4, nullptr},
    {"not_a_key_file", "GET", "group=network&key=port", "this is no key file\n", 4, nullptr},
    {"group_absent", "GET", "group=audio&key=port", SAMPLE, 5, nullptr},
    {"group_in_other_case", "GET", "group=Network&key=port", SAMPLE, 5, nullptr},
    {"key_absent", "GET", "group=network&key=user", SAMPLE, 5, nullptr},
    {"key_of_one_space", "GET", "group=network&key=+", SAMPLE, 5, nullptr},
};

void PrintTo(const request_case &row, std::ostream *out) { *out << row.name; }

class Requests : public DataFolder, public testing::WithParamInterface<request_case> {};

TEST_P(Requests, AnswerAndDataFile)
{
    const request_case &row = GetParam();
    if (row.before != nullptr)
        write_data_file(row.before);
    const struct stat before = stat_path(data_file());

    expect_reply(run_cgi(cgi_environment(row.method, row.query)), row.status);

    if (row.before == nullptr) {
        EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{}) << "the data file must not be created";
    } else if (row.after == nullptr) {
        expect_not_rewritten(before, row.before);
    } else {
        EXPECT_EQ(read_file(data_file()), row.after);
    }
    if (row.before != nullptr) {
        EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Requests, testing::ValuesIn(REQUEST_CASES),
                         [](const testing::TestParamInfo<request_case> &info) { return info.param.name; });

TEST_F(DataFolder, SecondDeleteOfTheSameKeyIsRemoveFailedAndDoesNotRewrite)
{
    write_data_file(SAMPLE);
    expect_reply(get("group=network&key=port"), 0);
    const struct stat after_first = stat_path(data_file());
    const std::string text_after_first = read_file(data_file()).value_or("");

    expect_reply(get("group=network&key=port"), 5);
    expect_not_rewritten(after_first, text_after_first);
}

// ---------------------------------------------------------------------------
// What a delete keeps besides the other keys.

struct keep_case {
    const char *name;
    const char *query;
    const char *after;
};

const char *const COMMENTED = "# Written by the set-up page\n"
                              "[greeting]\n"
                              "# Shown on the start page\n"
                              "text=Hello\n"
                              "text[fr]=Bonjour\n"
                              "text[de]=Hallo\n"
                              "colour=blue\n";

// Every line but the key's stays as it was, the comment above it too.
const keep_case KEEP_CASES[] = {
    {"comments_and_translations", "group=greeting&key=colour",
     "# Written by the set-up page\n[greeting]\n# Shown on the start page\ntext=Hello\ntext[fr]=Bonjour\n"
     "text[de]=Hallo\n"},
    {"one_translation_by_name", "group=greeting&key=text%5Bfr%5D",
     "# Written by the set-up page\n[greeting]\n# Shown on the start page\ntext=Hello\ntext[de]=Hallo\n"
     "colour=blue\n"},
    {"key_with_its_translations", "group=greeting&key=text",
     "# Written by the set-up page\n[greeting]\n# Shown on the start page\ncolour=blue\n"},
};

void PrintTo(const keep_case &row, std::ostream *out) { *out << row.name; }

class Keeps : public DataFolder, public testing::WithParamInterface<keep_case> {};

TEST_P(Keeps, CommentsAndTranslations)
{
    write_data_file(COMMENTED);
    expect_reply(get(GetParam().query), 0);
    EXPECT_EQ(read_file(data_file()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Table, Keeps, testing::ValuesIn(KEEP_CASES),
                         [](const testing::TestParamInfo<keep_case> &info) { return info.param.name; });

struct access_case {
    const char *name;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

const access_case ACCESS_CASES[] = {
    {"private_to_its_owner", 0600, 0, 0},
    {"readable_by_its_group", 0640, 0, 0},
    {"owned_by_another_user", 0640, 1234, 5678},
};

void PrintTo(const access_case &row, std::ostream *out) { *out << row.name; }

class KeepsAccess : public DataFolder, public testing::WithParamInterface<access_case> {};

TEST_P(KeepsAccess, ModeAndOwner)
{
    const access_case &row = GetParam();
    if (row.owner != 0 && !started_as_root)
        GTEST_SKIP() << "giving a file to another user needs root";
    write_data_file(SAMPLE, row.mode);
    ASSERT_EQ(chown(data_file().c_str(), row.owner, row.group), 0);

    expect_reply(get("group=network&key=port"), 0);

    const struct stat after = stat_path(data_file());
    EXPECT_EQ(after.st_mode & 07777, row.mode);
    EXPECT_EQ(after.st_uid, row.owner);
    EXPECT_EQ(after.st_gid, row.group);
}

INSTANTIATE_TEST_SUITE_P(Table, KeepsAccess, testing::ValuesIn(ACCESS_CASES),
                         [](const testing::TestParamInfo<access_case> &info) { return info.param.name; });

// The link's target lies on a file system of its own, so that a temporary
// file made beside the link could not be renamed over the target (EXDEV).
TEST_F(DataFolder, SymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    ASSERT_EQ(mkdir((data_dir() + "/store").c_str(), 0755), 0);
    ASSERT_EQ(mount("delete-cgi-store", (data_dir() + "/store").c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << strerror(errno);
    write_file(data_dir() + "/store/real.conf", SAMPLE);
    ASSERT_EQ(symlink("store/real.conf", data_file().c_str()), 0);

    expect_reply(get("group=network&key=port"), 0);

    EXPECT_TRUE(S_ISLNK(stat_path(data_file()).st_mode));
    EXPECT_EQ(read_file(data_dir() + "/store/real.conf"), "[network]\nhost=example.org\n\n[display]\nbrightness=70\n");
    EXPECT_EQ(list_dir(data_dir()), (std::vector<std::string>{"data.conf", "store"}));
    EXPECT_EQ(list_dir(data_dir() + "/store"), std::vector<std::string>{"real.conf"});
}

// The reply still goes out when the JSON library cannot serialise it.
TEST_F(DataFolder, ReplyWithoutSerialisedText)
{
    if (getenv("DELETE_CGI_COMMAND") != nullptr)
        GTEST_SKIP() << "interposes json_dumps into the native program only";
    if (JANSSON_LINKED_IN)
        GTEST_SKIP() << "Jansson is linked into the program (STATIC_DEPS): nothing to interpose";
    const std::string marker = data_dir() + "/json_dumps-was-called";
    std::vector<std::string> environment = cgi_environment("GET", "group=network");
    environment.push_back("LD_PRELOAD=" JSON_DUMPS_FAILS_LIBRARY);
    environment.push_back("JSON_DUMPS_FAILS_MARKER=" + marker);

    expect_reply(run_cgi(environment), 2);
    EXPECT_TRUE(read_file(marker).has_value()) << "the failing json_dumps was not the one called";
}

// ---------------------------------------------------------------------------
// Access rights that live in extended attributes: a POSIX ACL, a security
// label, a user's own attribute.

// The attributes of PATH, its ACL among them, name by name as raw bytes.
std::map<std::string, std::string> extended_attributes(const std::string &path)
{
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        attributes[names + at] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "(unreadable)";
    }
    return attributes;
}

// Mounts a data folder whose file system keeps user.* attributes and POSIX
// ACLs: a tmpfs where the kernel lets it (Linux 6.6 and later), else a small
// ext4 image on a loop device. Returns "" or why neither works here.
std::string mount_data_dir_with_attributes()
{
    if (std::string problem = mount_data_dir(mount_kind::small_tmpfs); !problem.empty())
        return problem;
    if (setxattr(data_dir().c_str(), "user.probe", "1", 1, 0) == 0)
        return "";
    const std::string why_not_tmpfs = std::string("tmpfs: ") + strerror(errno);
    unmount_data_dir();
    char image[] = "/tmp/delete-cgi-ext4-XXXXXX";
    const int fd = mkstemp(image);
    if (fd < 0)
        return why_not_tmpfs + "; mkstemp: " + strerror(errno);
    const bool sized = ftruncate(fd, 4 * 1024 * 1024) == 0;
    close(fd);
    const bool mounted = sized && run_command({"mkfs.ext4", "-q", "-F", image}) == 0 &&
                         run_command({"mount", "-o", "loop", image, data_dir()}) == 0;
    unlink(image); // the loop device holds it while mounted
    if (!mounted)
        return why_not_tmpfs + "; an ext4 image cannot be made and mounted here";
    (void)rmdir((data_dir() + "/lost+found").c_str());
    return "";
}

TEST_F(DataFolder, AclAndExtendedAttributesAreKept)
{
    if (!started_as_root)
        GTEST_SKIP() << "an ACL entry for another user, and reading as that user, need root";
    if (std::string problem = mount_data_dir_with_attributes(); !problem.empty())
        GTEST_SKIP() << "no file system with user attributes and ACLs: " << problem;
    write_data_file(SAMPLE, 0600);
    // User 1234 may read the file through the ACL alone; its mask narrows the
    // group's rw- to r--.
    ASSERT_EQ(run_command({"setfacl", "-m", "u:1234:r,g::rw,m::r", data_file()}), 0);
    ASSERT_EQ(run_command({"setfattr", "-n", "user.origin", "-v", "set-up page", data_file()}), 0);
    const bool labelled = run_command({"setfattr", "-n", "security.delete-cgi-test", "-v", "label", data_file()}) == 0;
    const std::map<std::string, std::string> before = extended_attributes(data_file());
    const mode_t mode_before = stat_path(data_file()).st_mode & 07777;
    ASSERT_EQ(before.count("system.posix_acl_access"), 1u);

    expect_reply(get("group=network&key=port"), 0);

    EXPECT_EQ(read_file(data_file()), SAMPLE_WITHOUT_PORT);
    EXPECT_EQ(extended_attributes(data_file()), before);
    EXPECT_EQ(before.count("security.delete-cgi-test"), labelled ? 1u : 0u);
    EXPECT_EQ(stat_path(data_file()).st_mode & 07777, mode_before);
    // The build tree may lie in a folder that only root may enter (a clone
    // made with mktemp -d): the user reads through a view of the data
    // folder that it can reach.
    char view[] = "/tmp/delete-cgi-acl-XXXXXX";
    ASSERT_NE(mkdtemp(view), nullptr);
    ASSERT_EQ(chmod(view, 0755), 0);
    ASSERT_EQ(mount(data_dir().c_str(), view, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::string read_as_user;
    EXPECT_EQ(run_command({"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", "cat",
                           std::string(view) + "/data.conf"},
                          &read_as_user),
              0)
        << "the user that the ACL lets read the file cannot";
    EXPECT_EQ(read_as_user, SAMPLE_WITHOUT_PORT);
    EXPECT_EQ(umount(view), 0);
    EXPECT_EQ(rmdir(view), 0);
}

// ---------------------------------------------------------------------------
// A data file that is no regular file is refused at once. No time bound
// covers the open itself, and a FIFO without a writer would block it.

struct not_regular_case {
    const char *name;
    void (*make)();
};

const not_regular_case NOT_REGULAR_CASES[] = {
    {"fifo", [] { ASSERT_EQ(mkfifo(data_file().c_str(), 0644), 0); }},
    {"link_to_a_fifo",
     [] {
         ASSERT_EQ(mkfifo((data_dir() + "/pipe").c_str(), 0644), 0);
         ASSERT_EQ(symlink("pipe", data_file().c_str()), 0);
     }},
    {"link_to_a_device", [] { ASSERT_EQ(symlink("/dev/null", data_file().c_str()), 0); }},
    {"directory", [] { ASSERT_EQ(mkdir(data_file().c_str(), 0755), 0); }},
    {"socket",
     [] {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(data_file().size(), sizeof address.sun_path);
         strcpy(address.sun_path, data_file().c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
         close(fd);
     }},
};

void PrintTo(const not_regular_case &row, std::ostream *out) { *out << row.name; }

class NotRegular : public DataFolder, public testing::WithParamInterface<not_regular_case> {};

TEST_P(NotRegular, IsLoadFailedAtOnce)
{
    GetParam().make();
    const std::vector<std::string> entries = list_dir(data_dir());
    const struct stat before = stat_path(data_file());

    // Well inside the 10 s lock bound: the refusal waits for nothing.
    const cgi_result result = run_cgi(cgi_environment("GET", "group=network&key=port"), {}, 5);
    EXPECT_FALSE(result.killed_at_deadline) << "still running after 5 s";
    expect_reply(result, 4);

    EXPECT_EQ(list_dir(data_dir()), entries);
    EXPECT_EQ(stat_path(data_file()).st_mode, before.st_mode);
    EXPECT_EQ(stat_path(data_file()).st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Table, NotRegular, testing::ValuesIn(NOT_REGULAR_CASES),
                         [](const testing::TestParamInfo<not_regular_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Names of every valid length: ".<name>.XXXXXX" passes NAME_MAX (255) from
// a 248-byte name on, and the temporary file's name must still fit.

class LongName : public DataFolder, public testing::WithParamInterface<size_t> {};

TEST_P(LongName, LinkToAFileWithALongNameIsRewritten)
{
    const std::string name(GetParam(), 'n');
    write_file(data_dir() + "/" + name, SAMPLE);
    ASSERT_EQ(symlink(name.c_str(), data_file().c_str()), 0);

    expect_reply(get("group=network&key=port"), 0);

    EXPECT_EQ(read_file(data_dir() + "/" + name), SAMPLE_WITHOUT_PORT);
    EXPECT_TRUE(S_ISLNK(stat_path(data_file()).st_mode));
    EXPECT_EQ(list_dir(data_dir()), (std::vector<std::string>{"data.conf", name}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongName, testing::Values(247, 248, 250, 255));

// ---------------------------------------------------------------------------
// Signals that a web server leaves at their defaults.

// The client went away before the reply: the delete stands, and writing the
// reply into a pipe that nobody reads is just a failed write.
TEST_F(DataFolder, ClientGoneBeforeTheReplyStillCommits)
{
    write_data_file(SAMPLE);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);
    const pid_t pid = spawn_cgi(cgi_environment("GET", "group=network&key=port"), nullptr, out[1]);
    close(out[1]);

    const cgi_result result = finish_cgi(pid, -1, -1);
    EXPECT_EQ(result.exit_status, 0) << "killed by SIGPIPE";
    EXPECT_EQ(read_file(data_file()), SAMPLE_WITHOUT_PORT);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

// A file-size limit (ulimit -f) below the new file's size: the write fails,
// and the save with it, instead of SIGXFSZ ending the program mid-write.
// The reply goes to a pipe, which the limit does not cover.
TEST_F(DataFolder, SaveBeyondTheFileSizeLimitIsSaveFailed)
{
    std::string text = "[network]\nport=8080\n[filler]\n";
    for (int i = 0; text.size() < 64 * 1024; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(100, 'x') + "\n";
    write_data_file(text);
    const struct stat before = stat_path(data_file());

    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small = {16 * 1024, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const cgi_result result = run_cgi(cgi_environment("GET", "group=network&key=port"));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    expect_reply(result, 3);
    expect_not_rewritten(before, text);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

// ---------------------------------------------------------------------------
// A save that fails leaves the old file as it was and nothing beside it.

TEST_F(DataFolder, SaveToReadOnlyFolderIsSaveFailed)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(data_file());
    ASSERT_EQ(remount_data_dir_read_only(), "");

    expect_reply(get("group=network&key=port"), 3);
    expect_not_rewritten(before, SAMPLE);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

TEST_F(DataFolder, SaveToFullFileSystemIsSaveFailed)
{
    ASSERT_EQ(mount_data_dir(mount_kind::small_tmpfs), "");
    // 40 KB of a 64 KB file system: the new copy cannot fit beside the old.
    std::string text = "[network]\nport=8080\n[filler]\n";
    for (int i = 0; text.size() < 40 * 1024; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(100, 'x') + "\n";
    write_data_file(text);
    const struct stat before = stat_path(data_file());

    expect_reply(get("group=network&key=port"), 3);
    expect_not_rewritten(before, text);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

// ---------------------------------------------------------------------------
// Requests that arrive together lose none of each other's changes.

TEST_F(DataFolder, ConcurrentDeletesLoseNoChange)
{
    constexpr int REQUESTS = 100;
    // Enough other data that each load and save takes a while, so that the
    // requests overlap and an unserialised writer would lose changes. Under an
    // emulator (DELETE_CGI_COMMAND) each process is slow to start anyway, and
    // a program that loads the file a line at a time (PROGRAM_LOADS_BY_LINE)
    // is slow to load it: a tenth of the data keeps the last of the 100
    // within the 10 s lock bound.
    const bool slow_program = getenv("DELETE_CGI_COMMAND") != nullptr || PROGRAM_LOADS_BY_LINE;
    const int filler_lines = slow_program ? 2000 : 20000;
    std::string text = "[victims]\n";
    for (int i = 0; i < REQUESTS; ++i)
        text += "key" + std::to_string(i) + "=value\n";
    text += "[filler]\n";
    for (int i = 0; i < filler_lines; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    write_data_file(text);

    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int i = 0; i < REQUESTS; ++i) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string query = "group=victims&key=key" + std::to_string(i);
        children.push_back(spawn_cgi(cgi_environment("GET", query.c_str()), gate, out[1]));
        close(out[1]);
        outputs.push_back(out[0]);
    }
    close(gate[0]);
    close(gate[1]); // let them all go at once

    for (int i = 0; i < REQUESTS; ++i) {
        const cgi_result result = finish_cgi(children[i], outputs[i], -1);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, reply_for(0)) << "request " << i;
    }

    g_autoptr(GKeyFile) after = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(after, data_file().c_str(), G_KEY_FILE_NONE, nullptr));
    gsize keys_left = 0;
    g_strfreev(g_key_file_get_keys(after, "victims", &keys_left, nullptr));
    EXPECT_EQ(keys_left, 0u) << "deletes were lost";
    EXPECT_TRUE(g_key_file_has_key(after, "filler", ("line" + std::to_string(filler_lines - 1)).c_str(), nullptr));
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

// True once process PID, started from this one, runs a program of its own
// and holds a descriptor on the file with inode INODE. Until its exec the
// child still holds this process's descriptors.
bool holds_file(pid_t pid, ino_t inode)
{
    const std::string self = "/proc/" + std::to_string(pid);
    if (read_file(self + "/cmdline") == read_file("/proc/self/cmdline"))
        return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &name : list_dir(folder)) {
        struct stat target = {};
        if (stat((folder + "/" + name).c_str(), &target) == 0 && target.st_ino == inode)
            return true;
    }
    return false;
}

// A writer that waited for the lock on a file that was replaced meanwhile
// must not go ahead while another writer holds the lock on the new file.
TEST_F(DataFolder, WriterWaitsForTheLockOfTheFileThatReplacedItsOwn)
{
    write_data_file("[g]\na=1\nb=2\n");
    const int old_lock = open(data_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(old_lock, LOCK_EX), 0);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t writer = spawn_cgi(cgi_environment("GET", "group=g&key=a"), nullptr, out[1]);
    close(out[1]);
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!holds_file(writer, stat_path(data_file()).st_ino) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    ASSERT_TRUE(holds_file(writer, stat_path(data_file()).st_ino)) << "the writer never opened the data file";

    // Another writer replaces the file and holds the new one's lock.
    write_file(data_dir() + "/replacement", "[g]\na=1\nb=2\nc=3\n");
    ASSERT_EQ(rename((data_dir() + "/replacement").c_str(), data_file().c_str()), 0);
    const int new_lock = open(data_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(new_lock, LOCK_EX | LOCK_NB), 0);
    const struct stat replaced = stat_path(data_file());
    close(old_lock);

    g_usleep(500 * 1000);
    EXPECT_EQ(stat_path(data_file()).st_ino, replaced.st_ino) << "rewritten under another writer's lock";
    close(new_lock);

    const cgi_result result = finish_cgi(writer, out[0], -1);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, reply_for(0));
    EXPECT_EQ(read_file(data_file()), "[g]\nb=2\nc=3\n");
}

// ---------------------------------------------------------------------------
// A GET that another site's page made the browser send is refused, and the
// file is left as it was; the device's own pages still delete.

struct page_case {
    const char *name;
    std::vector<std::string> headers; // as the web server passes them on
    int status;
    const char *after; // the rewritten data file; null: not rewritten
};

const page_case PAGE_CASES[] = {
    {"own_page_deletes", {"HTTP_SEC_FETCH_SITE=same-origin", "HTTP_HOST=192.0.2.1"}, 0,
     "[network]\nhost=example.org\n\n[display]\nbrightness=70\n"},
    {"cross_site_refused", {"HTTP_SEC_FETCH_SITE=cross-site", "HTTP_HOST=192.0.2.1"}, 1, nullptr},
    {"same_site_refused", {"HTTP_SEC_FETCH_SITE=same-site", "HTTP_HOST=192.0.2.1"}, 1, nullptr},
    {"other_origin_refused", {"HTTP_ORIGIN=http://attacker.example", "HTTP_HOST=192.0.2.1"}, 1, nullptr},
    {"null_origin_refused", {"HTTP_ORIGIN=null", "HTTP_HOST=192.0.2.1"}, 1, nullptr},
    {"other_referer_refused", {"HTTP_REFERER=http://attacker.example/", "HTTP_HOST=192.0.2.1"}, 1, nullptr},
};

void PrintTo(const page_case &row, std::ostream *out) { *out << row.name; }

class Pages : public DataFolder, public testing::WithParamInterface<page_case> {};

TEST_P(Pages, RefusedUnlessOwn)
{
    const page_case &row = GetParam();
    write_data_file(SAMPLE);
    const struct stat before = stat_path(data_file());
    std::vector<std::string> environment = cgi_environment("GET", "group=network&key=port");
    environment.insert(environment.end(), row.headers.begin(), row.headers.end());

    expect_reply(run_cgi(environment), row.status);

    if (row.after == nullptr) {
        expect_not_rewritten(before, SAMPLE);
    } else {
        EXPECT_EQ(read_file(data_file()), row.after);
    }
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(Table, Pages, testing::ValuesIn(PAGE_CASES),
                         [](const testing::TestParamInfo<page_case> &info) { return info.param.name; });

} // namespace

int main(int argc, char **argv)
{
    return run_tests_in_private_namespace(argc, argv);
}
