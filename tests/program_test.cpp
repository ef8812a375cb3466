// delete.cgi as a process: what a web server hands it, what it answers, and
// what becomes of the data file.

#include "process_checks.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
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
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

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
    {"decodes_an_escaped_slash", "GET", "group=a%2Fb&key=c%2Fd", "[a/b]\nc/d=1\nother=2\n", 0, "[a/b]\nother=2\n"},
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

class Requests : public DataFolder, public testing::WithParamInterface<request_case> {};
TABLE_CASES(Requests, REQUEST_CASES);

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

class Keeps : public DataFolder, public testing::WithParamInterface<keep_case> {};
TABLE_CASES(Keeps, KEEP_CASES);

TEST_P(Keeps, CommentsAndTranslations)
{
    write_data_file(COMMENTED);
    expect_reply(get(GetParam().query), 0);
    EXPECT_EQ(read_file(data_file()), GetParam().after);
}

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
    {"set_user_id", 04750, 0, 0},
    {"set_group_id", 02750, 0, 0},
    {"sticky", 01644, 0, 0},
};

class KeepsAccess : public DataFolder, public testing::WithParamInterface<access_case> {};
TABLE_CASES(KeepsAccess, ACCESS_CASES);

TEST_P(KeepsAccess, ModeAndOwner)
{
    const access_case &row = GetParam();
    if (row.owner != 0 && !started_as_root)
        CANNOT_RUN_HERE() << "giving the data file to another user needs root: run the suite as root (sudo)";
    write_data_file(SAMPLE, row.mode);
    ASSERT_EQ(chown(data_file().c_str(), row.owner, row.group), 0);
    ASSERT_EQ(chmod(data_file().c_str(), row.mode), 0); // chown cleared the set-id bits

    expect_reply(get("group=network&key=port"), 0);

    const struct stat after = stat_path(data_file());
    EXPECT_EQ(after.st_mode & 07777, row.mode);
    EXPECT_EQ(after.st_uid, row.owner);
    EXPECT_EQ(after.st_gid, row.group);
}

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

// The reply still carries its status when the JSON library runs out of
// memory at any of the calls that build and serialise it.
TEST_F(DataFolder, ReplyWhenTheJsonLibraryFails)
{
    if (getenv("DELETE_CGI_COMMAND") != nullptr)
        GTEST_SKIP() << "interposes the JSON library's calls into the native program only";
    if (JANSSON_LINKED_IN)
        GTEST_SKIP() << "Jansson is linked into the program (STATIC_DEPS): nothing to interpose";
    for (const char *call : {"json_integer", "json_object_set_new", "json_dumps"}) {
        SCOPED_TRACE(call);
        const std::string marker = data_dir() + "/" + call + "-failed";
        std::vector<std::string> environment = cgi_environment("GET", "group=network");
        environment.push_back("LD_PRELOAD=" JSON_FAILS_LIBRARY);
        environment.push_back(std::string("JSON_FAILS_AT=") + call);
        environment.push_back("JSON_FAILS_MARKER=" + marker);

        expect_reply(run_cgi(environment), 2);
        EXPECT_TRUE(read_file(marker).has_value()) << "the failing call was not the one the program made";
    }
}

// ---------------------------------------------------------------------------
// Access rights that live in extended attributes: a POSIX ACL, a security
// label, a user's own attribute.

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
        CANNOT_RUN_HERE() << "an ACL entry for another user, and reading as that user, need root: run the suite as "
                             "root (sudo)";
    if (std::string problem = mount_data_dir_with_attributes(); !problem.empty())
        CANNOT_RUN_HERE() << "no file system with user attributes and ACLs: " << problem
                          << ": run the suite on Linux 6.6 or later (tmpfs keeps them), or where root may mount "
                             "an ext4 image (mkfs.ext4 from e2fsprogs, a loop device)";
    write_data_file(SAMPLE, 0600);
    // User 1234 may read the file through the ACL alone; its mask narrows the
    // group's rw- to r--.
    ASSERT_EQ(run_command({"setfacl", "-m", "u:1234:r,g::rw,m::r", data_file()}), 0);
    ASSERT_EQ(run_command({"setfattr", "-n", "user.origin", "-v", "set-up page", data_file()}), 0);
    // Names of more than 256 bytes in all, past the room that most files'
    // names fit in.
    for (int field = 10; field < 22; ++field) {
        const std::string name = "user.set-up-page.field-" + std::to_string(field);
        ASSERT_EQ(setxattr(data_file().c_str(), name.c_str(), "x", 1, 0), 0) << name << ": " << strerror(errno);
    }
    const bool labelled = run_command({"setfattr", "-n", "security.delete-cgi-test", "-v", "label", data_file()}) == 0;
    const std::map<std::string, std::string> before = extended_attributes(data_file());
    const mode_t mode_before = stat_path(data_file()).st_mode & 07777;
    ASSERT_EQ(before.count("system.posix_acl_access"), 1u);
    ASSERT_GT(listxattr(data_file().c_str(), nullptr, 0), 256);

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
    {"folder", [] { ASSERT_EQ(mkdir(data_file().c_str(), 0755), 0); }},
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

class NotRegular : public DataFolder, public testing::WithParamInterface<not_regular_case> {};
TABLE_CASES(NotRegular, NOT_REGULAR_CASES);

TEST_P(NotRegular, IsLoadFailedAtOnce)
{
    GetParam().make();
    const std::vector<std::string> entries = list_dir(data_dir());
    const struct stat before = stat_path(data_file());

    // The refusal waits for nothing: a program that opened a FIFO as it is
    // would block in the open, and be killed here.
    const cgi_result result = run_cgi(cgi_environment("GET", "group=network&key=port"), {}, 5);
    EXPECT_FALSE(result.killed_at_deadline) << "still running after 5 s";
    expect_reply(result, 4);

    EXPECT_EQ(list_dir(data_dir()), entries);
    EXPECT_EQ(stat_path(data_file()).st_mode, before.st_mode);
    EXPECT_EQ(stat_path(data_file()).st_ino, before.st_ino);
}

// ---------------------------------------------------------------------------
// Names of every valid length: ".<name>.delete-cgi.XXXXXX" passes NAME_MAX
// (255) from a 237-byte name on, and the temporary file's name must still fit.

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

INSTANTIATE_TEST_SUITE_P(Lengths, LongName, testing::Values(236, 237, 250, 255),
                         [](const testing::TestParamInfo<size_t> &info) { return "bytes_" + std::to_string(info.param); });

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
// The lock: requests that arrive together lose none of each other's
// changes; a writer waits for the lock of the file that is the data file
// now, and no longer than the bound (short in the test program).

class Lock : public DataFolder {};

// The data file of the concurrent deletes: key0 to key<REQUESTS - 1> in
// [victims], those that KEPT marks, and FILLER_LINES lines of other data.
std::string victims_file(const std::vector<bool> &kept, int filler_lines)
{
    std::string text = "[victims]\n";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i])
            text += "key" + std::to_string(i) + "=value\n";
    }
    text += "[filler]\n";
    for (int i = 0; i < filler_lines; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    return text;
}

TEST_F(Lock, ConcurrentDeletesLoseNoChange)
{
    constexpr int REQUESTS = 100;
    // Other data, so that each load and save takes a while and the requests
    // overlap: a program without the lock loses changes here in every run.
    // Natively the last of the 100, after all the others, still gets the
    // lock well within the bound. Under an emulator (DELETE_CGI_COMMAND)
    // every request is far slower, whatever the data: the last ones may give
    // up at the bound, and answer 4 having changed nothing.
    const bool emulated = getenv("DELETE_CGI_COMMAND") != nullptr;
    constexpr int filler_lines = 200;
    std::vector<bool> kept(REQUESTS, true);
    write_data_file(victims_file(kept, filler_lines));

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

    int deleted = 0;
    for (int i = 0; i < REQUESTS; ++i) {
        const cgi_result result = finish_cgi(children[i], outputs[i], -1);
        EXPECT_EQ(result.exit_status, 0) << "request " << i;
        if (emulated && result.out == reply_for(4))
            continue;
        EXPECT_EQ(result.out, reply_for(0)) << "request " << i;
        kept[i] = false;
        ++deleted;
    }

    EXPECT_EQ(read_file(data_file()), victims_file(kept, filler_lines))
        << "the keys of the requests that answered 0, and only those, must be gone";
    if (deleted < REQUESTS)
        std::cout << REQUESTS - deleted << " of " << REQUESTS << " requests gave up at the bound\n";
    EXPECT_GE(deleted, REQUESTS / 10) << "too few requests got the lock to show anything";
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

// Waits, for up to 20 s, until WRITER holds the data file open, as it does
// while it waits for the lock; returns whether it does.
bool wait_until_it_holds_the_data_file(pid_t writer)
{
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!holds_file(writer, stat_path(data_file()).st_ino) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    return holds_file(writer, stat_path(data_file()).st_ino);
}

int lock_file_from_here(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
}

double seconds_since(gint64 start)
{
    return static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
}

// A quarter of the bound: time enough for a writer that did not wait to be
// seen rewriting, with the rest of the bound to spare.
const gulong WHILE_IT_WAITS_US = static_cast<gulong>(LOCK_WAIT_LIMIT_MS) * 1000 / 4;

TEST_F(Lock, HeldPastTheBoundIsLoadFailed)
{
    write_data_file(SAMPLE);
    const struct stat before = stat_path(data_file());
    const int lock = lock_file_from_here(data_file());

    const gint64 start = g_get_monotonic_time();
    const cgi_result result = run_cgi(cgi_environment("GET", "group=network&key=port"));
    const double seconds = seconds_since(start);
    close(lock);

    expect_reply(result, 4);
    EXPECT_GE(seconds, LOCK_WAIT_LIMIT_S) << "it gave up before the bound";
    EXPECT_LT(seconds, LOCK_WAIT_LIMIT_S + 5) << "it waited far past the bound";
    expect_not_rewritten(before, SAMPLE);
}

// Released after almost half the bound: by then a pause between tries that
// kept doubling from the first 200 us would have grown to some 400 ms, and
// the writer would look again only well after the release. Its pauses stop
// growing at 10 ms, so it goes ahead at once.
const gulong UNTIL_THE_RELEASE_US = static_cast<gulong>(LOCK_WAIT_LIMIT_MS) * 1000 * 45 / 100;
constexpr double GOES_AHEAD_WITHIN_S = 0.15;

TEST_F(Lock, ReleasedWithinTheBoundIsWaitedFor)
{
    write_data_file(SAMPLE);
    const int lock = lock_file_from_here(data_file());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t writer = spawn_cgi(cgi_environment("GET", "group=network&key=port"), nullptr, out[1]);
    close(out[1]);

    const bool waiting = wait_until_it_holds_the_data_file(writer);
    g_usleep(UNTIL_THE_RELEASE_US);
    EXPECT_EQ(read_file(data_file()), SAMPLE) << "rewritten while another writer held the lock";
    const gint64 released = g_get_monotonic_time();
    close(lock);
    const cgi_result result = finish_cgi(writer, out[0], -1);
    const double after_the_release = seconds_since(released);

    ASSERT_TRUE(waiting) << "the writer never opened the data file";
    EXPECT_LT(after_the_release, GOES_AHEAD_WITHIN_S) << "the writer was slow to see the lock released";
    EXPECT_EQ(result.out, reply_for(0));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(data_file()), SAMPLE_WITHOUT_PORT);
}

// A writer that waited for the lock on a file that was replaced meanwhile
// must not go ahead while another writer holds the lock on the new file.
TEST_F(Lock, WriterWaitsForTheLockOfTheFileThatReplacedItsOwn)
{
    write_data_file("[g]\na=1\nb=2\n");
    const int old_lock = lock_file_from_here(data_file());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t writer = spawn_cgi(cgi_environment("GET", "group=g&key=a"), nullptr, out[1]);
    close(out[1]);
    if (!wait_until_it_holds_the_data_file(writer)) {
        close(old_lock);
        (void)finish_cgi(writer, out[0], -1);
        FAIL() << "the writer never opened the data file";
    }

    // Another writer replaces the file and holds the new one's lock.
    write_file(data_dir() + "/replacement", "[g]\na=1\nb=2\nc=3\n");
    ASSERT_EQ(rename((data_dir() + "/replacement").c_str(), data_file().c_str()), 0);
    const int new_lock = lock_file_from_here(data_file());
    const struct stat replaced = stat_path(data_file());
    close(old_lock);

    g_usleep(WHILE_IT_WAITS_US);
    EXPECT_EQ(stat_path(data_file()).st_ino, replaced.st_ino) << "rewritten under another writer's lock";
    close(new_lock);

    const cgi_result result = finish_cgi(writer, out[0], -1);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, reply_for(0));
    EXPECT_EQ(read_file(data_file()), "[g]\nb=2\nc=3\n");
}

// Another writer replaces the file every 20 ms, taking the new file's lock
// before it lets go of the old one: each lock the program gets is on a file
// that has just been replaced. Its retries share the one bound.
TEST_F(Lock, FileReplacedAgainAndAgainIsLoadFailedWithinTheBound)
{
    constexpr int PERIOD_MS = 20;
    write_data_file(SAMPLE);
    int lock = lock_file_from_here(data_file());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const gint64 start = g_get_monotonic_time();
    const pid_t pid = spawn_cgi(cgi_environment("GET", "group=network&key=port"), nullptr, out[1]);
    close(out[1]);

    const std::string replacement = data_dir() + "/replacement";
    int replacements = 0;
    pollfd reply = {out[0], POLLIN, 0};
    while (poll(&reply, 1, PERIOD_MS) == 0 && g_get_monotonic_time() - start < 30 * G_USEC_PER_SEC) {
        write_file(replacement, SAMPLE);
        const int next = lock_file_from_here(replacement);
        ASSERT_EQ(rename(replacement.c_str(), data_file().c_str()), 0);
        close(lock);
        lock = next;
        ++replacements;
    }
    const cgi_result result = finish_cgi(pid, out[0], -1);
    const double seconds = seconds_since(start);
    close(lock);

    EXPECT_EQ(result.out, reply_for(4)) << "after " << seconds << " s and " << replacements << " replacements";
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_GE(seconds, LOCK_WAIT_LIMIT_S) << "it gave up before the bound";
    EXPECT_LT(seconds, LOCK_WAIT_LIMIT_S + 5) << "its retries did not keep to the bound";
    EXPECT_GT(replacements, LOCK_WAIT_LIMIT_MS / PERIOD_MS / 2) << "too few replacements to show the retries";
    EXPECT_EQ(read_file(data_file()), SAMPLE);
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

class Pages : public DataFolder, public testing::WithParamInterface<page_case> {};
TABLE_CASES(Pages, PAGE_CASES);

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

} // namespace

int main(int argc, char **argv)
{
    return run_tests_in_private_namespace(argc, argv);
}
