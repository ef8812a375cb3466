// delete-cgi-check on broken set-ups: each row names the reason a delete
// would fail, exits with the status the delete would answer, and leaves the
// data file and its folder as they were. The tool runs on a data file in a
// folder of the test's own (--file); the rows about the web server's user
// check as "nobody", which needs root.

#include "process_checks.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char *const SAMPLE = "[network]\nhost=example.org\nport=8080\n\n[display]\nbrightness=70\n";
// A leftover of a writer killed mid-write, in every fixture folder: the tool
// names it, and must not remove it as a delete would. Beside it, a file
// whose name is one letter short of a leftover's, which is not one, and a
// file named as earlier releases named theirs, which a delete leaves.
const char *const LEFTOVER = ".data.conf.delete-cgi.Ab12Cd";
const char *const NOT_A_LEFTOVER = ".data.conf.delete-cgi.Ab12C";
const char *const EARLIER_FORM = ".data.conf.Zy98Xw";
const char *const EARLIER_FORM_NOTE =
    "note: {folder}/.data.conf.Zy98Xw is named as an earlier release named its temporary files; a delete leaves it";
constexpr int TOOL_TIME_LIMIT_S = 30;

// The tool's command: CHECK_TOOL, or --check-tool-command's words (an
// emulator and the tool, say), to which each run adds its arguments.
std::vector<std::string> tool_command = {CHECK_TOOL};

// Where a run of the tool differs from a plain one by root.
struct tool_run {
    uid_t as_uid = static_cast<uid_t>(-1); // the user it runs as, when not -1
    gid_t as_gid = static_cast<gid_t>(-1);
    std::string group_file; // bound over /etc/group, when not empty
    std::string etc_folder; // bound over /etc, when not empty, with the arm64 libraries hidden
};

// The folders where the device build's C library would look for its NSS
// modules; emptied for a run with an /etc of its own.
const char *const ARM64_LIBRARY_FOLDERS[] = {"/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu",
                                             "/usr/aarch64-linux-gnu/lib"};

// In the child, before the tool starts: a mount namespace of its own, with
// RUN's files in place. False when that failed.
bool lay_out_files(const tool_run &run)
{
    if (run.group_file.empty() && run.etc_folder.empty())
        return true;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (!run.group_file.empty() && mount(run.group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (run.etc_folder.empty())
        return true;
    if (mount(run.etc_folder.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
        return false;
    for (const char *folder : ARM64_LIBRARY_FOLDERS) {
        struct stat found = {};
        if (lstat(folder, &found) == 0 && S_ISDIR(found.st_mode) &&
            mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            return false;
    }
    return true;
}

// Runs the tool with ARGUMENTS, as RUN says.
cgi_result run_tool(const std::vector<std::string> &arguments, const tool_run &run = {})
{
    std::vector<char *> argv;
    for (const std::string &word : tool_command)
        argv.push_back(const_cast<char *>(word.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // Opened before the switch of user, and started from the descriptor: the
    // build tree may lie in a folder that the other user cannot enter.
    const int program = open(tool_command[0].c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    int err[2];
    if (program < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0)
            _exit(126);
        if (!lay_out_files(run))
            _exit(125);
        const bool switch_user = run.as_uid != static_cast<uid_t>(-1);
        if (switch_user && (setgroups(0, nullptr) != 0 || setgid(run.as_gid) != 0 || setuid(run.as_uid) != 0))
            _exit(126);
        fexecve(program, argv.data(), environ);
        _exit(127);
    }
    close(program);
    close(out[1]);
    close(err[1]);
    return finish_cgi(child, out[0], err[0], TOOL_TIME_LIMIT_S);
}

// Who the row's folder and file are for.
enum class set_up {
    running_user,        // both the test's, and the tool checks as the test's user
    nobody,              // the folder is nobody's, the file readable by all
    folder_not_nobodys,  // the folder is the test's (0755), the file readable by all
    file_not_for_nobody, // the folder is nobody's, the file the test's alone (0600)
    run_as_nobody,       // as nobody, the tool run by nobody rather than by root
    append_only_folder,  // as running_user, the folder append-only (chattr +a)
    // as nobody, the folder immutable (chattr +i), root's and open to its
    // group, nobody's group (root:nogroup 0770), the file readable by all
    immutable_group_folder,
    // as nobody, the folder immutable and root's alone (0700), which nobody cannot open
    immutable_closed_folder,
    // as nobody, the file root's and readable by its group alone, whose
    // member nobody is only by /etc/group (a supplementary group)
    nobody_through_group,
    run_as_nobody_file_private,  // as run_as_nobody, the file the test's alone (0600)
    run_as_nobody_folder_closed, // the tool run by nobody, the folder the test's alone (0700)
    full_file_system,            // as running_user, the folder a 64 KiB tmpfs that the data file mostly fills
};

bool is_run_by_nobody(set_up who)
{
    return who == set_up::run_as_nobody || who == set_up::run_as_nobody_file_private ||
           who == set_up::run_as_nobody_folder_closed;
}

// The group that nobody joins for nobody_through_group.
constexpr gid_t SUPPLEMENTARY_GROUP = 4242;

struct tool_case {
    const char *name;
    const char *text; // the data file; null: there is none
    set_up who;
    bool hold_lock; // this process holds the lock while the tool runs
    const char *group;
    const char *key;
    int exit_status;
    std::vector<std::string> reasons; // each the substring of a line of its output; {pid}: this process's id,
                                      // {folder}: the fixture's folder
    std::vector<std::string> not_said = {}; // substrings that no line of its output holds
};

// The flag (chattr's) that the row sets on its folder for the run; 0: none.
int folder_flag_of(set_up who)
{
    if (who == set_up::append_only_folder)
        return FS_APPEND_FL;
    if (who == set_up::immutable_group_folder || who == set_up::immutable_closed_folder)
        return FS_IMMUTABLE_FL;
    return 0;
}


bool needs_nobody(set_up who)
{
    return who != set_up::running_user && who != set_up::append_only_folder && who != set_up::full_file_system;
}

// A small tmpfs on the row's folder, in a mount namespace of the test
// process's own; unmounted with it.
struct small_file_system {
    std::string path;
    std::string problem; // why it could not be mounted; empty when it was
    explicit small_file_system(const std::string &folder) : problem(enter_private_mount_namespace())
    {
        if (problem.empty() && mount("delete-cgi-check-test", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            problem = std::string("cannot mount a tmpfs: ") + strerror(errno);
        if (problem.empty())
            path = folder;
    }
    ~small_file_system()
    {
        if (!path.empty())
            (void)umount2(path.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system &) = delete;
    small_file_system &operator=(const small_file_system &) = delete;
};

// 40 KiB of data: a new copy cannot fit beside it in 64 KiB.
std::string filling_data_file()
{
    std::string text = "[network]\nport=8080\n[filler]\n";
    for (int i = 0; text.size() < 40 * 1024; ++i)
        text += "line" + std::to_string(i) + "=" + std::string(100, 'x') + "\n";
    return text;
}
const std::string FILLING_DATA_FILE = filling_data_file();

// Sets or clears FLAG (FS_APPEND_FL, FS_IMMUTABLE_FL) on the folder PATH.
// Returns "" or why not.
std::string set_folder_flag(const std::string &path, int flag, bool on)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (descriptor < 0 || ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        std::string problem = strerror(errno);
        if (descriptor >= 0)
            close(descriptor);
        return problem;
    }
    flags = on ? flags | flag : flags & ~flag;
    const bool set = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    std::string problem = set ? "" : strerror(errno);
    close(descriptor);
    return problem;
}

std::string with_values(std::string reason, const std::string &folder)
{
    for (size_t at = reason.find("{pid}"); at != std::string::npos; at = reason.find("{pid}"))
        reason.replace(at, 5, std::to_string(getpid()));
    for (size_t at = reason.find("{folder}"); at != std::string::npos; at = reason.find("{folder}"))
        reason.replace(at, 8, folder);
    return reason;
}

// A copy of /etc/group in which nobody is a member of SUPPLEMENTARY_GROUP;
// removed with it.
struct group_file_with_nobody {
    std::string path;
    group_file_with_nobody()
    {
        char name[] = "/tmp/delete-cgi-check-group.XXXXXX";
        const int descriptor = mkstemp(name);
        if (descriptor < 0)
            return;
        close(descriptor);
        path = name;
        write_file(path, read_file("/etc/group").value_or("") + "delete-cgi-test:x:" +
                             std::to_string(SUPPLEMENTARY_GROUP) + ":nobody\n", 0644);
    }
    ~group_file_with_nobody()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    group_file_with_nobody(const group_file_with_nobody &) = delete;
    group_file_with_nobody &operator=(const group_file_with_nobody &) = delete;
};

// Takes the lock that delete.cgi takes on PATH. Returns the descriptor that
// holds it, or -1.
int take_lock(const std::string &path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0 && flock(descriptor, LOCK_EX) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

// A scratch folder under /tmp, which nobody can reach; removed with what it holds.
struct scratch_folder {
    std::string path;
    scratch_folder()
    {
        char name[] = "/tmp/delete-cgi-check-test.XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~scratch_folder()
    {
        for (const std::string &entry : list_dir(path))
            unlink((path + "/" + entry).c_str());
        rmdir(path.c_str());
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
};

class CheckTool : public testing::TestWithParam<tool_case> {};

TEST_P(CheckTool, NamesTheReasonExitsWithTheStatusAndChangesNothing)
{
    const tool_case &c = GetParam();
    const passwd *nobody = getpwnam("nobody");
    if (needs_nobody(c.who) && (geteuid() != 0 || nobody == nullptr))
        CANNOT_RUN_HERE() << "needs root and a user nobody, to check as another user";
    const uid_t nobody_uid = nobody != nullptr ? nobody->pw_uid : 0;
    const gid_t nobody_gid = nobody != nullptr ? nobody->pw_gid : 0;

    const scratch_folder folder;
    ASSERT_FALSE(folder.path.empty()) << strerror(errno);
    std::optional<small_file_system> small;
    if (c.who == set_up::full_file_system) {
        if (geteuid() != 0)
            CANNOT_RUN_HERE() << "needs root, to mount a small tmpfs";
        small.emplace(folder.path);
        ASSERT_EQ(small->problem, "");
    }
    const std::string file = folder.path + "/data.conf";
    if (c.text != nullptr)
        write_file(file, c.text,
                   c.who == set_up::file_not_for_nobody || c.who == set_up::run_as_nobody_file_private ? 0600 : 0644);
    if (c.who == set_up::nobody_through_group) {
        ASSERT_EQ(chown(file.c_str(), 0, SUPPLEMENTARY_GROUP), 0);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    }
    write_file(folder.path + "/" + LEFTOVER, "[network]\nhost=exam", 0600);
    write_file(folder.path + "/" + NOT_A_LEFTOVER, "", 0600);
    write_file(folder.path + "/" + EARLIER_FORM, "[network]\n", 0600);
    const bool folder_for_nobody = c.who == set_up::nobody || c.who == set_up::file_not_for_nobody ||
                                   c.who == set_up::run_as_nobody || c.who == set_up::run_as_nobody_file_private ||
                                   c.who == set_up::nobody_through_group;
    const bool folder_closed =
        c.who == set_up::run_as_nobody_folder_closed || c.who == set_up::immutable_closed_folder;
    const mode_t folder_mode = folder_closed ? 0700 : c.who == set_up::immutable_group_folder ? 0770 : 0755;
    ASSERT_EQ(chmod(folder.path.c_str(), folder_mode), 0);
    if (folder_for_nobody) {
        ASSERT_EQ(chown(folder.path.c_str(), nobody_uid, nobody_gid), 0);
    }
    if (c.who == set_up::immutable_group_folder) {
        ASSERT_EQ(chown(folder.path.c_str(), 0, nobody_gid), 0);
    }
    if (c.text != nullptr)
        set_past_mtime(file);
    set_past_mtime(folder.path);
    const struct stat file_before = stat_path(file);
    const struct stat folder_before = stat_path(folder.path);
    const std::vector<std::string> listing_before = list_dir(folder.path);

    const int folder_flag = folder_flag_of(c.who);
    if (folder_flag != 0) {
        if (const std::string problem = set_folder_flag(folder.path, folder_flag, true); !problem.empty())
            CANNOT_RUN_HERE() << "needs a folder with chattr's flags (root, and a file system with chattr +a and +i): "
                              << problem;
    }
    const int lock_holder = c.hold_lock ? take_lock(file) : -1;
    ASSERT_EQ(lock_holder < 0, !c.hold_lock) << "cannot take the lock: " << strerror(errno);
    std::vector<std::string> arguments = {"--file", file, "--user"};
    arguments.emplace_back(needs_nobody(c.who) ? "nobody" : g_get_user_name());
    if (is_run_by_nobody(c.who))
        arguments.back() = "www-data";
    if (c.group != nullptr) {
        arguments.emplace_back(c.group);
        arguments.emplace_back(c.key);
    }
    const group_file_with_nobody group_file;
    ASSERT_FALSE(group_file.path.empty()) << strerror(errno);
    cgi_result result;
    if (is_run_by_nobody(c.who))
        result = run_tool(arguments, {nobody_uid, nobody_gid, "", ""});
    else if (c.who == set_up::nobody_through_group)
        result = run_tool(arguments, {static_cast<uid_t>(-1), static_cast<gid_t>(-1), group_file.path, ""});
    else
        result = run_tool(arguments);
    if (lock_holder >= 0)
        close(lock_holder);
    if (folder_flag != 0) {
        EXPECT_EQ(set_folder_flag(folder.path, folder_flag, false), "");
    }

    EXPECT_EQ(result.exit_status, c.exit_status) << result.out;
    EXPECT_EQ(result.err, "");
    for (const std::string &reason : c.reasons) {
        const std::string said = with_values(reason, folder.path);
        EXPECT_NE(result.out.find(said), std::string::npos) << "no line says: " << said << "\n" << result.out;
    }
    for (const std::string &unsaid : c.not_said) {
        const std::string text = with_values(unsaid, folder.path);
        EXPECT_EQ(result.out.find(text), std::string::npos) << "a line says: " << text << "\n" << result.out;
    }
    if (c.text != nullptr)
        expect_not_rewritten(file, file_before, c.text);
    else
        EXPECT_EQ(stat_path(file).st_ino, 0U) << "made a data file";
    EXPECT_EQ(list_dir(folder.path), listing_before);
    EXPECT_EQ(read_file(folder.path + "/" + LEFTOVER), "[network]\nhost=exam");
    const struct stat folder_after = stat_path(folder.path);
    EXPECT_EQ(folder_after.st_mtim.tv_sec, folder_before.st_mtim.tv_sec);
    EXPECT_EQ(folder_after.st_mtim.tv_nsec, folder_before.st_mtim.tv_nsec);
}

const char *const LOAD_FAILED = "status: a delete now answers {\"Status\": 4}";

const tool_case TOOL_CASES[] = {
        tool_case{"byte_order_mark", "\xEF\xBB\xBF[network]\nhost=example.org\n", set_up::running_user, false,
                  nullptr, nullptr, 4,
                  {"FAIL: GLib cannot load", ": line 1: Key file contains line", "  line 1: \\xEF\\xBB\\xBF[network]\n",
                   "byte order mark", LOAD_FAILED}},
        tool_case{"line_without_equals", "[display]\nbrightness=70\ncontrast 50\nmode=night\n", set_up::running_user,
                  false, nullptr, nullptr, 4,
                  {"line 3: Key file contains line “contrast 50” which is not a key-value pair",
                   "  line 3: contrast 50\n",
                   LOAD_FAILED}},
        tool_case{"header_with_comment", "# the device\n[network] # main\nhost=example.org\n", set_up::running_user,
                  false, nullptr, nullptr, 4,
                  {"line 2: Key file contains line “[network] # main”", "a comment on a line of its own", LOAD_FAILED}},
        // The binary search for the refused line ends on the file's last line.
        tool_case{"bad_last_line", "[network]\nhost=example.org\nport 8080", set_up::running_user, false, nullptr,
                  nullptr, 4,
                  {"line 3: Key file contains line “port 8080” which is not a key-value pair", "  line 3: port 8080\n"}},
        tool_case{"key_before_any_group", "host=example.org\n[network]\n", set_up::running_user, false, nullptr,
                  nullptr, 4, {"line 1: Key file does not start with a group"}},
        tool_case{"lock_held", SAMPLE, set_up::running_user, true, "network", "port", 4,
                  {"FAIL: the lock on", "held by pid {pid} (check_tool_test)",
                   "\n  cause: opening and locking the data file: EAGAIN (Resource temporarily unavailable)\n",
                   "status: a delete of port from [network] now answers {\"Status\": 4}"}},
        tool_case{"no_data_file", nullptr, set_up::running_user, false, nullptr, nullptr, 4,
                  {"data.conf does not exist\n  cause: opening and locking the data file: ENOENT (No such file or "
                   "directory)\n",
                   LOAD_FAILED}},
        tool_case{"missing_key", SAMPLE, set_up::running_user, false, "network", "user", 5,
                  {"FAIL: GLib finds no key user in group [network]",
                   "status: a delete of user from [network] now answers {\"Status\": 5}"}},
        tool_case{"folder_not_writable_for_user", SAMPLE, set_up::folder_not_nobodys, false, "network", "port", 3,
                  {"ok: nobody can read", "FAIL: nobody cannot make and rename files in",
                   ": Permission denied; let its group do so: chgrp nogroup {folder} && chmod g+rwx {folder}\n"
                   "  cause: making the temporary file: EACCES (Permission denied)\n",
                   "status: a delete of port from [network] now answers {\"Status\": 3}"}},
        tool_case{"append_only_folder", SAMPLE, set_up::append_only_folder, false, nullptr, nullptr, 3,
                  {"is append-only (flag a; chattr -a, from e2fsprogs, clears it): no file in it can be replaced\n"
                   "  cause: the folder's flags: EPERM (Operation not permitted)\n",
                   "status: a delete now answers {\"Status\": 3}"}},
        // The flag is named, not the group's rights that the folder already
        // gives and that chmod could not change while it is immutable.
        tool_case{"immutable_folder_open_to_the_users_group", SAMPLE, set_up::immutable_group_folder, false, "network",
                  "port", 3,
                  {"ok: nobody can read",
                   "{folder} is immutable (flag i; chattr -i, from e2fsprogs, clears it): no file in it can be "
                   "replaced",
                   "status: a delete of port from [network] now answers {\"Status\": 3}"},
                  {"let its group do so"}},
        // Root reads the flags of a folder that the user cannot open.
        tool_case{"immutable_folder_closed_to_the_user", SAMPLE, set_up::immutable_closed_folder, false, nullptr, nullptr, 4,
                  {"FAIL: nobody cannot read",
                   "{folder} is immutable (flag i; chattr -i, from e2fsprogs, clears it): no file in it can be "
                   "replaced",
                   LOAD_FAILED},
                  {"let its group do so"}},
        tool_case{"full_file_system", FILLING_DATA_FILE.c_str(), set_up::full_file_system, false, "network", "port",
                  3,
                  {"free some space there (df -h {folder})\n"
                   "  cause: writing the temporary file: ENOSPC (No space left on device)\n",
                   "status: a delete of port from [network] now answers {\"Status\": 3}"}},
        // The key is looked for before anything is written.
        tool_case{"missing_key_before_the_folder", SAMPLE, set_up::folder_not_nobodys, false, "display", "port", 5,
                  {"FAIL: nobody cannot make and rename files in", "FAIL: GLib finds no key port in group [display]"}},
        tool_case{"file_not_readable_for_user", SAMPLE, set_up::file_not_for_nobody, false, nullptr, nullptr, 4,
                  {"FAIL: nobody cannot read", "ok: nobody can make and rename files in", LOAD_FAILED}},
        // Every line of the key, its translation in a second section too,
        // with its number; and the leftover named.
        tool_case{"removable_for_user",
                  "[network]\nhost=example.org\nport=8080\n\n[display]\nbrightness=70\n[network]\nport[fr]=80\n",
                  set_up::nobody, false, "network", "port", 0,
                  {"ok: nobody can read", "ok: nobody can make and rename files in", "ok: the lock on",
                   "note: leftover temporary file {folder}/.data.conf.delete-cgi.Ab12Cd (19 bytes)",
                   EARLIER_FORM_NOTE,
                   "would remove these lines:\n  line 3: port=8080\n  line 8: port[fr]=80\n",
                   "status: a delete of port from [network] now answers {\"Status\": 0}\n"},
                  {".data.conf.delete-cgi.Ab12C "}},
        // initgroups: the user's supplementary groups count, as the server's do.
        tool_case{"user_reaches_the_file_through_a_supplementary_group", SAMPLE, set_up::nobody_through_group, false,
                  "network", "port", 0,
                  {"ok: nobody can read", "status: a delete of port from [network] now answers {\"Status\": 0}\n"}},
        tool_case{"checks_as_the_running_user_when_not_root", SAMPLE, set_up::run_as_nobody, false, nullptr, nullptr, 0,
                  {"note: not run as root: the checks below are for the running user nobody, not www-data",
                   "ok: nobody can make and rename files in", "status: nothing stands in a delete's way"}},
        // The errno of the open itself, and not of a later call.
        tool_case{"run_by_a_user_who_cannot_open_the_file", SAMPLE, set_up::run_as_nobody_file_private, false,
                  nullptr, nullptr, 4,
                  {"data.conf cannot be opened: Permission denied\n"
                   "  cause: opening and locking the data file: EACCES (Permission denied)\n",
                   LOAD_FAILED}},
        tool_case{"run_by_a_user_who_cannot_reach_the_folder", SAMPLE, set_up::run_as_nobody_folder_closed, false,
                  nullptr, nullptr, 4,
                  {"note: not run as root: the checks below are for the running user nobody, not www-data\n",
                   "data.conf cannot be reached: Permission denied", LOAD_FAILED}},
};
TABLE_CASES(CheckTool, TOOL_CASES);

const char *const USAGE = "usage: delete-cgi-check [--file PATH] [--user USER] [--] [GROUP KEY]\n";

// A usage error exits 64 with the usage line on standard error, and checks nothing.
TEST(CheckToolUsage, RefusesBadArguments)
{
    const std::vector<std::vector<std::string>> bad = {
        {"network"}, {"--file"}, {"--colour"}, {"network", "port", "host"}, {"", "port"},
        {"--user", "no-such-user-here"}};
    for (const std::vector<std::string> &arguments : bad) {
        const cgi_result result = run_tool(arguments);
        const std::string shown = arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
        EXPECT_EQ(result.exit_status, 64) << shown;
        EXPECT_NE(result.err.find(USAGE),
                  std::string::npos)
            << shown << ": " << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

// --help and --version answer on standard output and exit 0; after --, a
// group and a key may begin with a dash.
TEST(CheckToolUsage, HelpVersionAndNamesAfterTheOptions)
{
    const cgi_result help = run_tool({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind(USAGE, 0), 0U) << help.out;
    EXPECT_NE(help.out.find("  --           ends the options"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const cgi_result version = run_tool({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, std::string("delete-cgi-check ") + PACKAGE_VERSION + "\n");

    const scratch_folder folder;
    ASSERT_FALSE(folder.path.empty()) << strerror(errno);
    const std::string file = folder.path + "/data.conf";
    write_file(file, "[-net]\n-port=1\nhost=a\n", 0644);
    const cgi_result dashes = run_tool({"--file", file, "--user", g_get_user_name(), "--", "-net", "-port"});
    EXPECT_EQ(dashes.exit_status, 0) << dashes.out << dashes.err;
    EXPECT_NE(dashes.out.find("would remove these lines:\n  line 2: -port=1\n"), std::string::npos) << dashes.out;
}

// The user and groups of an /etc that the host does not have: the tool
// finds them only in the files it is given, whatever nsswitch.conf says,
// also where no NSS module of its C library is there to load (the device
// build, under an emulator, with the arm64 libraries hidden).
struct user_files_case {
    const char *name;
    const char *nsswitch; // nsswitch.conf; null: there is none
};

const char *const ROOT_USERS = "root:x:0:0:root:/root:/bin/sh\n"
                               "webuser:x:4321:4322::/nonexistent:/usr/sbin/nologin\n";
// webuser's own group by its entry above, and a group that lists it.
const char *const ROOT_GROUPS = "root:x:0:\nwebgroup:x:4322:\nextra:x:4323:webuser\n";
constexpr gid_t WEBUSER_GROUP = 4322;
constexpr gid_t EXTRA_GROUP = 4323;

class CheckToolUserFiles : public testing::TestWithParam<user_files_case> {};

TEST_P(CheckToolUserFiles, FindsTheUserAndItsGroupsInEtc)
{
    const user_files_case &c = GetParam();
    if (geteuid() != 0)
        CANNOT_RUN_HERE() << "needs root, to mount an /etc of its own and to check as another user";
    const scratch_folder etc;
    const scratch_folder data;
    ASSERT_FALSE(etc.path.empty() || data.path.empty()) << strerror(errno);
    ASSERT_EQ(chmod(etc.path.c_str(), 0755), 0);
    write_file(etc.path + "/passwd", ROOT_USERS, 0644);
    write_file(etc.path + "/group", ROOT_GROUPS, 0644);
    if (c.nsswitch != nullptr)
        write_file(etc.path + "/nsswitch.conf", c.nsswitch, 0644);
    // The file is for the extra group alone; the folder for webuser's own.
    const std::string file = data.path + "/data.conf";
    write_file(file, SAMPLE, 0640);
    ASSERT_EQ(chown(file.c_str(), 0, EXTRA_GROUP), 0);
    ASSERT_EQ(chown(data.path.c_str(), 0, WEBUSER_GROUP), 0);
    ASSERT_EQ(chmod(data.path.c_str(), 0770), 0);
    set_past_mtime(file);
    const struct stat before = stat_path(file);

    const cgi_result result =
        run_tool({"--file", file, "--user", "webuser", "network", "port"}, {static_cast<uid_t>(-1), static_cast<gid_t>(-1), "", etc.path});
    ASSERT_NE(result.exit_status, 125) << "cannot mount the /etc of the row";
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    for (const std::string &said :
         {"ok: webuser can read " + file + "\n", "ok: webuser can make and rename files in " + data.path + "\n",
          std::string("note: a delete makes the file webuser:extra 0640, now root:extra 0640"),
          std::string("status: a delete of port from [network] now answers {\"Status\": 0}\n")})
        EXPECT_NE(result.out.find(said), std::string::npos) << "no line says: " << said << "\n" << result.out;
    expect_not_rewritten(file, before, SAMPLE);
}

const user_files_case USER_FILES_CASES[] = {
    {"nsswitch_files", "passwd: files\ngroup: files\n"},
    // Debian's default before bookworm; the module is libnss_compat's own.
    {"nsswitch_compat", "passwd: compat\ngroup: compat\nshadow: compat\n"},
    {"no_nsswitch", nullptr},
};
TABLE_CASES(CheckToolUserFiles, USER_FILES_CASES);

} // namespace

// Besides gtest's flags: --check-tool-command=COMMAND, the tool to run with
// what comes before it (an emulator), split as a shell splits it.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char *const option = "--check-tool-command=";
    for (int i = 1; i < argc; ++i) {
        g_auto(GStrv) words = nullptr;
        g_autoptr(GError) error = nullptr;
        if (strncmp(argv[i], option, strlen(option)) != 0 ||
            !g_shell_parse_argv(argv[i] + strlen(option), nullptr, &words, &error)) {
            std::cerr << "unknown argument " << argv[i] << (error != nullptr ? std::string(": ") + error->message : "")
                      << "\n";
            return 2;
        }
        tool_command.assign(words, words + g_strv_length(words));
    }
    return RUN_ALL_TESTS();
}
