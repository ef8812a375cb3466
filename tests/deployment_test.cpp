// delete.cgi as a device runs it: as the web server's unprivileged user, who
// shares the data file's group, in a folder that someone else set up (a
// default ACL, an append-only flag), on ext4.
//
// The suite runs as root, in a mount namespace of its own: it mounts a
// tmpfs on DEPLOYMENT_TEST_ROOT, copies the program there (the user must
// reach it, and the build tree may lie where only root may enter), and
// mounts a fresh ext4 image on the program's data folder for each case.

#include "process_checks.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/mount.h>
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
    if (mkdir(DATA_DIR.c_str(), 0755) != 0)
        return "cannot make " + DATA_DIR + ": " + strerror(errno);
    return "";
}

// Mounts a fresh ext4 image on DATA_DIR. Returns "" or why it cannot.
std::string mount_ext4_data_folder()
{
    std::string image = ROOT + "/ext4-XXXXXX";
    const int fd = mkstemp(image.data());
    if (fd < 0)
        return std::string("mkstemp: ") + strerror(errno);
    const bool sized = ftruncate(fd, 4 * 1024 * 1024) == 0;
    close(fd);
    const bool mounted = sized && run_command({"mkfs.ext4", "-q", "-F", image}) == 0 &&
                         run_command({"mount", "-o", "loop", image, DATA_DIR}) == 0;
    unlink(image.c_str()); // the loop device holds it while mounted
    if (!mounted)
        return "an ext4 image cannot be made and mounted on a loop device here";
    (void)rmdir((DATA_DIR + "/lost+found").c_str());
    return "";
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

// The data file, with a modification time in the past so that a rewrite,
// however quick, shows.
void write_data_file(uid_t owner, gid_t group, mode_t mode)
{
    write_file(DATA_FILE, SAMPLE, mode);
    ASSERT_EQ(chown(DATA_FILE.c_str(), owner, group), 0) << strerror(errno);
    ASSERT_EQ(chmod(DATA_FILE.c_str(), mode), 0) << strerror(errno);
    set_past_mtime(DATA_FILE);
}

void set_folder(gid_t group, mode_t mode)
{
    ASSERT_EQ(chown(DATA_DIR.c_str(), 0, group), 0) << strerror(errno);
    ASSERT_EQ(chmod(DATA_DIR.c_str(), mode), 0) << strerror(errno);
}

// A fresh ext4 data folder for each case.
class Deployment : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!started_as_root)
            CANNOT_RUN_HERE() << "runs as root: it gives files to other users and runs the program as one";
        if (!namespace_problem.empty())
            CANNOT_RUN_HERE() << "needs a private mount namespace: " << namespace_problem;
        if (!layout_problem.empty())
            CANNOT_RUN_HERE() << "needs a folder of its own under /tmp: " << layout_problem;
        if (std::string problem = mount_ext4_data_folder(); !problem.empty())
            CANNOT_RUN_HERE() << "needs ext4 with ACLs and inode flags: " << problem;
    }

    void TearDown() override
    {
        (void)run_command({"chattr", "-a", "-i", DATA_DIR}); // so that nothing of a case outlives it
        while (umount2(DATA_DIR.c_str(), MNT_DETACH) == 0) {
        }
    }
};

// ---------------------------------------------------------------------------
// As the web server's user, who is not the data file's owner but shares its
// group: one row per way the folder and the file may be set up.

struct unprivileged_case {
    const char *name;
    gid_t folder_group;
    mode_t folder_mode;
    gid_t file_group;
    mode_t file_mode;
    const char *acl;         // setfacl entries for the data file; null: none
    const char *default_acl; // setfacl entries for the folder's default ACL; null: none
    int status;              // 0: the file is rewritten, with its group, mode and attributes
};

const unprivileged_case UNPRIVILEGED_CASES[] = {
    {"keeps_group_and_mode", DATA_GROUP, 0775, DATA_GROUP, 0640, nullptr, nullptr, 0},
    {"folder_not_writable", 0, 0755, DATA_GROUP, 0660, nullptr, nullptr, 3},
    {"file_not_readable", DATA_GROUP, 0775, 0, 0600, nullptr, nullptr, 4},
    {"keeps_an_acl_naming_the_user", DATA_GROUP, 0775, DATA_GROUP, 0600, "u:65534:rw", nullptr, 0},
    // Removing what the new file inherited needs no privilege: it is the user's own.
    {"drops_the_folders_default_acl", DATA_GROUP, 0775, DATA_GROUP, 0640, nullptr, "u:1235:rw", 0},
};

class AsCgiUser : public Deployment, public testing::WithParamInterface<unprivileged_case> {};
TABLE_CASES(AsCgiUser, UNPRIVILEGED_CASES);

TEST_P(AsCgiUser, AnswerAndDataFile)
{
    const unprivileged_case &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(set_folder(row.folder_group, row.folder_mode));
    ASSERT_NO_FATAL_FAILURE(write_data_file(0, row.file_group, row.file_mode));
    if (row.acl != nullptr) {
        ASSERT_EQ(run_command({"setfacl", "-m", row.acl, DATA_FILE}), 0);
    }
    if (row.default_acl != nullptr) {
        ASSERT_EQ(run_command({"setfacl", "-d", "-m", row.default_acl, DATA_DIR}), 0);
    }
    const struct stat before = stat_path(DATA_FILE);
    const std::map<std::string, std::string> attributes_before = extended_attributes(DATA_FILE);
    ASSERT_EQ(attributes_before.count("system.posix_acl_access"), row.acl != nullptr ? 1u : 0u);

    expect_reply(delete_port(true), row.status);

    EXPECT_EQ(list_dir(DATA_DIR), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
    if (row.status != 0) {
        expect_not_rewritten(DATA_FILE, before, SAMPLE);
        return;
    }
    const struct stat after = stat_path(DATA_FILE);
    EXPECT_EQ(read_file(DATA_FILE), SAMPLE_WITHOUT_PORT);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_gid, row.file_group) << "the group's readers would lose the file";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(extended_attributes(DATA_FILE), attributes_before);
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
