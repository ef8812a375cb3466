// delete.cgi as a device runs it: as the web server's unprivileged user, who
// shares the data file's group, in a folder that someone else set up (a
// default ACL, an append-only flag), on ext4, ramfs or a FUSE mount; and
// delete-cgi-check, held to the answer of the delete that follows it.
//
// The suite runs as root, in a mount namespace of its own: it mounts a
// tmpfs on DEPLOYMENT_TEST_ROOT, copies the program and the check tool there
// (the user must reach them, and the build tree may lie where only root may
// enter), and mounts a fresh file system on the program's data folder for
// each case: an ext4 image, a ramfs, or bindfs over an ext4 image.

#include "process_checks.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The web server's user (nobody, nogroup) and the data file's group, which
// the user is a member of, as a device sets it up.
constexpr uid_t CGI_USER = 65534;
constexpr gid_t CGI_USER_GROUP = 65534;
constexpr gid_t DATA_GROUP = 1234;
const std::string AS_CGI_USER = "setpriv --reuid=" + std::to_string(CGI_USER) +
                                " --regid=" + std::to_string(CGI_USER_GROUP) +
                                " --groups=" + std::to_string(DATA_GROUP) + " ";

const std::string ROOT = DEPLOYMENT_TEST_ROOT;
const std::string PROGRAM = ROOT + "/delete.cgi";
const std::string DATA_DIR = ROOT + "/data";
const std::string DATA_FILE = DATA_DIR + "/data.conf";
const std::string UNDER_DIR = ROOT + "/under"; // the ext4 folder behind a FUSE data folder
const std::string CHECK_TOOL_COPY = ROOT + "/delete-cgi-check";

const char *const SAMPLE = "[network]\nhost=example.org\nport=8080\n\n[display]\nbrightness=70\n";
const char *const SAMPLE_WITHOUT_PORT = "[network]\nhost=example.org\n\n[display]\nbrightness=70\n";

std::string layout_problem; // why ROOT could not be laid out; empty when it was

// Makes ROOT, or accepts one that is a real folder of root's that only root
// may change (in a shared /tmp anyone could have made it first), mounts a
// tmpfs on it and copies the program there.
std::string lay_out_root()
{
    if (mkdir(ROOT.c_str(), 0755) != 0) {
        const struct stat found = stat_path(ROOT);
        if (errno != EEXIST || !S_ISDIR(found.st_mode) || found.st_uid != 0 || (found.st_mode & 022) != 0)
            return ROOT + " is there, and is not a folder that only root may change: remove it";
    }
    if (mount("delete-cgi-deployment", ROOT.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=32m") != 0)
        return "cannot mount a tmpfs on " + ROOT + ": " + strerror(errno);
    const std::optional<std::string> program = read_file(DEPLOYMENT_CGI_PROGRAM);
    if (!program.has_value() || program->empty())
        return std::string("cannot read ") + DEPLOYMENT_CGI_PROGRAM;
    write_file(PROGRAM, *program, 0755);
    const std::optional<std::string> tool = read_file(DEPLOYMENT_CHECK_TOOL);
    if (!tool.has_value() || tool->empty())
        return std::string("cannot read ") + DEPLOYMENT_CHECK_TOOL;
    write_file(CHECK_TOOL_COPY, *tool, 0755);
    for (const std::string &folder : {DATA_DIR, UNDER_DIR}) {
        if (mkdir(folder.c_str(), 0755) != 0)
            return "cannot make " + folder + ": " + strerror(errno);
    }
    return "";
}

// The file systems a data folder can be on. A FUSE mount (bindfs, over an
// ext4 folder) answers no FS_IOC_GETFLAGS, and may refuse to set or even
// list extended attributes; ramfs keeps none.
enum class data_fs {
    ext4,
    ext4_one_free_block, // the data file's content fits, an attribute block does not
    ext4_full,
    ramfs,
    bindfs,
    bindfs_attributes_read_only,
    bindfs_no_attributes,
};

// Makes an ext4 image of SIZE_KIB with 1 KiB blocks, none held back for
// root, and mounts it on a loop device at WHERE. Returns "" or why not.
std::string mount_ext4(const std::string &where, int size_kib)
{
    std::string image = ROOT + "/ext4-XXXXXX";
    const int fd = mkstemp(image.data());
    if (fd < 0)
        return std::string("mkstemp: ") + strerror(errno);
    const bool sized = ftruncate(fd, off_t{size_kib} * 1024) == 0;
    close(fd);
    const bool mounted = sized && run_command({"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image}) == 0 &&
                         run_command({"mount", "-o", "loop", image, where}) == 0;
    unlink(image.c_str()); // the loop device holds it while mounted
    if (!mounted)
        return "an ext4 image cannot be made and mounted on a loop device here";
    (void)rmdir((where + "/lost+found").c_str());
    return "";
}

// Mounts the data folder for FS: DATA_DIR itself, or, behind bindfs, an
// ext4 folder at UNDER_DIR that the case sets up as root. Returns "" or why
// not.
std::string mount_data_folder(data_fs fs)
{
    switch (fs) {
    case data_fs::ext4:
    case data_fs::ext4_one_free_block:
    case data_fs::ext4_full:
        return mount_ext4(DATA_DIR, 4096);
    case data_fs::ramfs:
        return mount("delete-cgi-ramfs", DATA_DIR.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0
                   ? ""
                   : std::string("cannot mount a ramfs: ") + strerror(errno);
    case data_fs::bindfs:
    case data_fs::bindfs_attributes_read_only:
    case data_fs::bindfs_no_attributes:
        break;
    }
    if (std::string problem = mount_ext4(UNDER_DIR, 4096); !problem.empty())
        return problem;
    std::vector<std::string> command = {"bindfs", "-o", "allow_other"};
    if (fs == data_fs::bindfs_attributes_read_only)
        command.emplace_back("--xattr-ro");
    if (fs == data_fs::bindfs_no_attributes)
        command.emplace_back("--xattr-none");
    command.push_back(UNDER_DIR);
    command.push_back(DATA_DIR);
    if (run_command(command) != 0)
        return "bindfs cannot mount a FUSE file system here (package bindfs, and /dev/fuse)";
    return "";
}

bool is_behind_bindfs(data_fs fs)
{
    return fs == data_fs::bindfs || fs == data_fs::bindfs_attributes_read_only || fs == data_fs::bindfs_no_attributes;
}

// Where a case sets its data folder up as root: behind bindfs, the ext4
// folder that the FUSE mount shows.
std::string real_folder(data_fs fs)
{
    return is_behind_bindfs(fs) ? UNDER_DIR : DATA_DIR;
}

// Fills the file system of FOLDER until FREE blocks of it are left for a
// user, with a file named FILLER. Returns "" or why not.
std::string leave_free_blocks(const std::string &folder, fsblkcnt_t free)
{
    const std::string filler = folder + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot make " + filler + ": " + strerror(errno);
    std::string problem = "cannot leave " + std::to_string(free) + " free blocks";
    for (int round = 0; round < 64; ++round) {
        struct statvfs space = {};
        struct stat filled = {};
        if (fsync(fd) != 0 || statvfs(folder.c_str(), &space) != 0 || fstat(fd, &filled) != 0)
            break;
        if (space.f_bavail == free) {
            problem.clear();
            break;
        }
        const auto block = static_cast<off_t>(space.f_bsize);
        // The filler's own extent blocks come out of the space too: close in on it.
        const bool grown = space.f_bavail > free &&
                           fallocate(fd, 0, filled.st_size, static_cast<off_t>(space.f_bavail - free) * block) == 0;
        if (!grown && ftruncate(fd, filled.st_size - block) != 0)
            break;
    }
    close(fd);
    return problem;
}

bool cgi_user_can_read(const std::string &path)
{
    return run_command({"setpriv", "--reuid=" + std::to_string(CGI_USER), "--regid=" + std::to_string(CGI_USER_GROUP),
                        "--clear-groups", "cat", path}) == 0;
}

// Runs the suite's own copy of the program once (whatever DELETE_CGI_COMMAND
// said), as root or as the web server's user, to delete network/port.
cgi_result delete_port(bool as_cgi_user)
{
    const std::string command = (as_cgi_user ? AS_CGI_USER : std::string()) + PROGRAM;
    setenv("DELETE_CGI_COMMAND", command.c_str(), 1);
    return run_cgi(cgi_environment("GET", "group=network&key=port"));
}

// Runs the suite's copy of delete-cgi-check on the data file as the web
// server's user, as the delete runs, for network/port; returns its exit
// status, and its output in *OUTPUT.
int check_port(std::string *output)
{
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(CGI_USER),
                                        "--regid=" + std::to_string(CGI_USER_GROUP),
                                        "--groups=" + std::to_string(DATA_GROUP), CHECK_TOOL_COPY,
                                        "--file", DATA_FILE, "network", "port"};
    return run_command(command, output);
}

// The data file, with a modification time in the past so that a rewrite,
// however quick, shows.
void write_data_file(const std::string &path, uid_t owner, gid_t group, mode_t mode)
{
    write_file(path, SAMPLE, mode);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
    set_past_mtime(path);
}

void write_data_file(uid_t owner, gid_t group, mode_t mode)
{
    write_data_file(DATA_FILE, owner, group, mode);
}

void set_folder(const std::string &path, uid_t owner, gid_t group, mode_t mode)
{
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
}

// The ACL of PATH as getfacl shows it, numbers for names; "" without one.
std::string acl_text(const std::string &path)
{
    if (extended_attributes(path).count("system.posix_acl_access") == 0)
        return "";
    std::string text;
    (void)run_command({"getfacl", "--omit-header", "--numeric", "--absolute-names", path}, &text);
    return text;
}

// A fresh data folder for each case: ext4 unless the case says otherwise.
class Deployment : public testing::Test {
  protected:
    virtual data_fs file_system() const
    {
        return data_fs::ext4;
    }

    void SetUp() override
    {
        if (!started_as_root)
            CANNOT_RUN_HERE() << "runs as root: it gives files to other users and runs the program as one";
        if (!namespace_problem.empty())
            CANNOT_RUN_HERE() << "needs a private mount namespace: " << namespace_problem;
        if (!layout_problem.empty())
            CANNOT_RUN_HERE() << "needs a folder of its own under /tmp: " << layout_problem;
        if (std::string problem = mount_data_folder(file_system()); !problem.empty())
            CANNOT_RUN_HERE() << "needs its data folder's file system: " << problem;
    }

    void TearDown() override
    {
        // So that nothing of a case outlives it.
        for (const std::string &folder : {DATA_DIR, UNDER_DIR}) {
            (void)run_command({"chattr", "-a", "-i", folder});
            (void)run_command({"chattr", "-a", "-i", folder + "/data.conf"});
        }
        for (const std::string &folder : {DATA_DIR, UNDER_DIR}) {
            while (umount2(folder.c_str(), MNT_DETACH) == 0) {
            }
        }
    }
};

// ---------------------------------------------------------------------------
// As the web server's user, who is not the data file's owner and is a member
// of DATA_GROUP, as the delete runs: one row per way the file system, the
// folder and the file may be set up. Before each delete, delete-cgi-check
// runs as that user and must exit with the status that the delete answers.

// The ACL of the faulty save: no rights for the owning group, a mask that
// lets the named users write, and many named users (the user among them), so
// that the ACL needs a block of its own on ext4.
std::string many_named_users_acl()
{
    std::string acl = "g::---,m::rw,u:" + std::to_string(CGI_USER) + ":rw";
    for (int user = 2000; user < 2060; ++user)
        acl += ",u:" + std::to_string(user) + ":rw";
    return acl;
}
const std::string MANY_NAMED_USERS_ACL = many_named_users_acl();
// Too long for the inode, so that it shares the ACL's block: the new file
// cannot share that block until both are on it, and needs one of its own.
const std::string LONG_NOTE(200, 'k');

constexpr uid_t ROOT_USER = 0;
constexpr gid_t ROOT_GROUP = 0;

struct unprivileged_case {
    const char *name;
    data_fs fs = data_fs::ext4;
    uid_t folder_owner = ROOT_USER;
    gid_t folder_group = DATA_GROUP;
    mode_t folder_mode = 0770;
    const char *folder_flag = nullptr; // chattr's, as "+a"; null: none
    uid_t file_owner = ROOT_USER;
    gid_t file_group = DATA_GROUP;
    mode_t file_mode = 0640;
    const char *file_flag = nullptr;
    const std::string *acl = nullptr;  // setfacl entries for the data file
    const char *default_acl = nullptr; // setfacl entries for the folder's default ACL
    const char *user_attribute = nullptr; // the value of user.note on the data file; null: none
    const char *probe_link = nullptr;  // a symbolic link at the probe's name, to this name in the folder
    bool file_is_a_mount = false;      // the data file is bound over itself
    int requests = 1;
    int status = 0; // 0: the data file is rewritten, as below; otherwise it is left as it was
    // After a status 0:
    uid_t owner_after = CGI_USER;
    gid_t group_after = DATA_GROUP;
    mode_t mode_after = 0640;
    const char *acl_after = ""; // getfacl's text, numeric; "": no ACL
    // Besides what was there before, in any case.
    std::vector<std::string> new_entries = {};
};

const std::string NAMED_USER_ACL = "u:65534:rw";
const std::string NAMED_OTHER_USER_ACL = "u:1235:r";

const unprivileged_case UNPRIVILEGED_CASES[] = {
    // The deploy guide's recipe, root:www-data 0640 in a folder of the
    // group's: it stays in use, and becomes the user's, 0640.
    {.name = "shipped_recipe_becomes_the_users"},
    {.name = "folder_not_writable", .folder_group = ROOT_GROUP, .folder_mode = 0755, .file_mode = 0660, .status = 3},
    {.name = "file_not_readable", .file_group = ROOT_GROUP, .file_mode = 0600, .status = 4},
    {.name = "keeps_an_acl_naming_the_user", .file_mode = 0600, .acl = &NAMED_USER_ACL, .mode_after = 0660,
     .acl_after = "user::rw-\nuser:65534:rw-\ngroup::---\nmask::rw-\nother::---\n\n"},
    // Removing what the new file inherited needs no privilege: it is the user's own.
    {.name = "drops_the_folders_default_acl", .default_acl = "u:1235:rw"},
    // The new file's group is the user's own, whose members were others.
    {.name = "group_not_kept_gets_what_others_had", .folder_owner = CGI_USER, .folder_group = CGI_USER_GROUP,
     .folder_mode = 0755, .file_group = ROOT_GROUP, .file_mode = 0664, .group_after = CGI_USER_GROUP,
     .mode_after = 0644},
    // An ACL's owning-group entry would pass to a group that had no part in it.
    {.name = "group_not_kept_with_an_acl", .folder_owner = CGI_USER, .folder_group = CGI_USER_GROUP,
     .folder_mode = 0755, .file_group = ROOT_GROUP, .file_mode = 0644, .acl = &NAMED_OTHER_USER_ACL, .status = 3},
    // A set-group-ID folder gives the new file its group, the file's, of
    // which the user is no member: the group is kept, and the ACL with it.
    {.name = "group_kept_by_a_set_group_id_folder_with_an_acl", .folder_owner = CGI_USER, .folder_group = ROOT_GROUP,
     .folder_mode = 02755, .file_group = ROOT_GROUP, .file_mode = 0644, .acl = &NAMED_OTHER_USER_ACL,
     .group_after = ROOT_GROUP, .mode_after = 0644,
     .acl_after = "user::rw-\nuser:1235:r--\ngroup::r--\nmask::r--\nother::r--\n\n"},
    // The old owner, another user, now falls among the group and the
    // others: neither keeps more than it had.
    {.name = "group_and_others_above_another_users_owner", .file_owner = 1235, .file_mode = 0466,
     .mode_after = 0444},
    // Set-user-ID goes with the owner; set-group-ID stays with the group, and
    // the sticky bit too.
    {.name = "set_id_and_sticky_bits", .file_mode = 07660, .mode_after = 03660},
    // The content fits, the attributes do not (ENOSPC): a save that ignored
    // it would drop the ACL, and the owning group gain its mask.
    {.name = "acl_and_attribute_on_a_nearly_full_file_system", .fs = data_fs::ext4_one_free_block, .file_mode = 0660,
     .acl = &MANY_NAMED_USERS_ACL, .user_attribute = LONG_NOTE.c_str(), .status = 3},
    // A FUSE mount that lists attributes but refuses to set them (EACCES).
    {.name = "attribute_that_cannot_be_set", .fs = data_fs::bindfs_attributes_read_only, .file_mode = 0660,
     .user_attribute = "kept", .status = 3},
    // No attributes at all (ENOTSUP, or none listed) and no folder flags: a
    // save that took either for a failure would answer 3 on every delete.
    {.name = "no_attributes_behind_fuse", .fs = data_fs::bindfs_no_attributes},
    {.name = "no_attributes_on_ramfs", .fs = data_fs::ramfs},
    // FUSE answers no folder flags: the save's probe finds the folder sound.
    {.name = "folder_flags_unknown_behind_fuse", .fs = data_fs::bindfs, .user_attribute = "kept"},
    // ... or finds that it keeps what is made there: one empty probe, ever.
    {.name = "append_only_folder_behind_fuse", .fs = data_fs::bindfs, .folder_flag = "+a", .requests = 3,
     .status = 3, .new_entries = {".data.conf.delete-cgi.probe"}},
    // What stands in a rename's way, which the check tool must foresee.
    {.name = "append_only_folder", .folder_flag = "+a", .requests = 3, .status = 3},
    {.name = "immutable_folder", .folder_flag = "+i", .status = 3},
    {.name = "immutable_data_file", .file_flag = "+i", .status = 3},
    {.name = "append_only_data_file", .file_flag = "+a", .status = 3},
    {.name = "data_file_is_a_mount_point", .file_is_a_mount = true, .status = 3},
    {.name = "another_users_file_in_a_sticky_folder", .folder_group = ROOT_GROUP, .folder_mode = 01777,
     .file_mode = 0660, .status = 3},
    // ... which does not stop the folder's owner.
    {.name = "another_users_file_in_the_users_sticky_folder", .folder_owner = CGI_USER, .folder_mode = 01770},
    // The probe is made where the flags cannot be read: a link at its name is
    // not followed, to make a file elsewhere, nor removed in its place.
    {.name = "link_at_the_probes_name", .fs = data_fs::ramfs, .probe_link = "elsewhere", .status = 3},
    {.name = "full_file_system", .fs = data_fs::ext4_full, .status = 3},
};

class AsCgiUser : public Deployment, public testing::WithParamInterface<unprivileged_case> {
  protected:
    data_fs file_system() const override
    {
        return GetParam().fs;
    }
};
TABLE_CASES(AsCgiUser, UNPRIVILEGED_CASES);

TEST_P(AsCgiUser, AnswerDataFileAndCheckTool)
{
    const unprivileged_case &row = GetParam();
    const std::string folder = real_folder(row.fs);
    const std::string file = folder + "/data.conf";
    ASSERT_NO_FATAL_FAILURE(set_folder(folder, row.folder_owner, row.folder_group, row.folder_mode));
    ASSERT_NO_FATAL_FAILURE(write_data_file(file, row.file_owner, row.file_group, row.file_mode));
    if (row.acl != nullptr) {
        ASSERT_EQ(run_command({"setfacl", "-m", *row.acl, file}), 0);
    }
    if (row.default_acl != nullptr) {
        ASSERT_EQ(run_command({"setfacl", "-d", "-m", row.default_acl, folder}), 0);
    }
    if (row.user_attribute) {
        ASSERT_EQ(setxattr(file.c_str(), "user.note", row.user_attribute, strlen(row.user_attribute), 0), 0)
            << strerror(errno);
    }
    if (row.probe_link != nullptr) {
        const std::string probe = folder + "/.data.conf.delete-cgi.probe";
        ASSERT_EQ(symlink(row.probe_link, probe.c_str()), 0) << strerror(errno);
    }
    if (row.file_is_a_mount) {
        ASSERT_EQ(mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
    if (row.fs == data_fs::ext4_one_free_block || row.fs == data_fs::ext4_full) {
        ASSERT_EQ(leave_free_blocks(folder, row.fs == data_fs::ext4_full ? 0 : 1), "");
    }
    set_past_mtime(file);
    if (row.file_flag != nullptr) {
        ASSERT_EQ(run_command({"chattr", row.file_flag, file}), 0);
    }
    if (row.folder_flag != nullptr) {
        ASSERT_EQ(run_command({"chattr", row.folder_flag, folder}), 0);
    }
    const struct stat before = stat_path(DATA_FILE);
    const std::map<std::string, std::string> attributes_before = extended_attributes(DATA_FILE);
    const std::string acl_before = acl_text(file);
    std::vector<std::string> listing_after = list_dir(DATA_DIR);
    listing_after.insert(listing_after.end(), row.new_entries.begin(), row.new_entries.end());
    std::sort(listing_after.begin(), listing_after.end());

    std::string tool_output;
    EXPECT_EQ(check_port(&tool_output), row.status) << "the check tool foresees the delete's answer:\n"
                                                     << tool_output;
    for (int request = 0; request < row.requests; ++request)
        expect_reply(delete_port(true), row.status);

    EXPECT_EQ(list_dir(DATA_DIR), listing_after) << "a file is left behind, or one went";
    for (const std::string &entry : row.new_entries)
        EXPECT_EQ(read_file(DATA_DIR + "/" + entry), "") << entry << " holds data";
    const struct stat after = stat_path(DATA_FILE);
    if (row.status != 0) {
        expect_not_rewritten(DATA_FILE, before, SAMPLE);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(extended_attributes(file), attributes_before);
        EXPECT_EQ(acl_text(file), acl_before);
        return;
    }
    EXPECT_EQ(read_file(DATA_FILE), SAMPLE_WITHOUT_PORT);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, row.owner_after);
    EXPECT_EQ(after.st_gid, row.group_after);
    EXPECT_EQ(after.st_mode & 07777, row.mode_after);
    EXPECT_EQ(acl_text(file), row.acl_after);
    std::map<std::string, std::string> user_attributes;
    for (const auto &[name, value] : extended_attributes(file)) {
        if (name.rfind("user.", 0) == 0)
            user_attributes[name] = value;
    }
    std::map<std::string, std::string> expected_attributes;
    if (row.user_attribute != nullptr)
        expected_attributes["user.note"] = row.user_attribute;
    EXPECT_EQ(user_attributes, expected_attributes);
}

// ---------------------------------------------------------------------------
// The lock bound that delete.cgi ships with, which this suite's copy of the
// program is built with too (the other suites' programs wait 1 s).

constexpr double SHIPPED_LOCK_WAIT_S = 10.0;

// Opens PATH and takes its exclusive lock, as another writer would; -1
// with errno set when it cannot.
int lock_from_here(const std::string &path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

TEST_F(Deployment, LockHeldIsLoadFailedAtTheShippedBound)
{
    ASSERT_NO_FATAL_FAILURE(write_data_file(0, 0, 0644));
    const struct stat before = stat_path(DATA_FILE);
    const int lock = lock_from_here(DATA_FILE);
    ASSERT_GE(lock, 0) << "cannot lock the data file: " << strerror(errno);

    const gint64 start = g_get_monotonic_time();
    const cgi_result result = delete_port(false);
    const double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    close(lock);

    expect_reply(result, 4);
    EXPECT_GE(seconds, SHIPPED_LOCK_WAIT_S) << "it gave up before the bound";
    EXPECT_LT(seconds, SHIPPED_LOCK_WAIT_S + 0.5) << "it waited past the bound";
    expect_not_rewritten(DATA_FILE, before, SAMPLE);
}

// ---------------------------------------------------------------------------
// Folders set up by someone else.

// The folder's default ACL names a user; the data file, 0640 and without an
// ACL, must not come out of a delete with an ACL that lets that user read it.
TEST_F(Deployment, DefaultAclOfTheFolderDoesNotReachTheDataFile)
{
    ASSERT_NO_FATAL_FAILURE(write_data_file(0, 0, 0640)); // before the ACL, which it would inherit too
    ASSERT_EQ(run_command({"setfacl", "-d", "-m", "u:" + std::to_string(CGI_USER) + ":rw", DATA_DIR}), 0);
    ASSERT_EQ(extended_attributes(DATA_FILE), (std::map<std::string, std::string>{}));
    ASSERT_FALSE(cgi_user_can_read(DATA_FILE));

    expect_reply(delete_port(false), 0);

    EXPECT_EQ(read_file(DATA_FILE), SAMPLE_WITHOUT_PORT);
    EXPECT_EQ(extended_attributes(DATA_FILE), (std::map<std::string, std::string>{})) << "no ACL, no attribute";
    EXPECT_EQ(stat_path(DATA_FILE).st_mode & 07777, 0640u);
    EXPECT_FALSE(cgi_user_can_read(DATA_FILE));
    EXPECT_EQ(list_dir(DATA_DIR), std::vector<std::string>{"data.conf"});
}

// A folder where a file can be made but not renamed or removed (append-only),
// or not even made (immutable): every delete answers 3 and keeps nothing.
TEST_F(Deployment, FolderThatForbidsTheRenameKeepsNothing)
{
    for (const char *flag : {"+a", "+i"}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(run_command({"chattr", "-a", "-i", DATA_DIR}), 0);
        ASSERT_NO_FATAL_FAILURE(write_data_file(0, 0, 0644));
        const struct stat before = stat_path(DATA_FILE);
        ASSERT_EQ(run_command({"chattr", flag, DATA_DIR}), 0);

        for (int request = 0; request < 3; ++request)
            expect_reply(delete_port(false), 3);

        expect_not_rewritten(DATA_FILE, before, SAMPLE);
        EXPECT_EQ(list_dir(DATA_DIR), std::vector<std::string>{"data.conf"}) << "a copy of the data is left";
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    started_as_root = geteuid() == 0;
    if (started_as_root) {
        namespace_problem = enter_private_mount_namespace();
        if (namespace_problem.empty())
            layout_problem = lay_out_root();
    }
    return RUN_ALL_TESTS();
}
