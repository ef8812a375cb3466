/*
 * Runs the test process in a private mount namespace, gives each DataFolder test a mounted folder
 * of its own, and checks what the CGI program answered and left on disk. Options become
 * environment variables first, then the namespace is entered, then the tests run. A failed entry
 * travels through namespace_problem to SetUp, which ends the test before it mounts anything. Tests
 * take a stat of the data file before a request, and the checks compare against it afterwards.
 */
#include "process_checks.h"

#include <glib.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

bool started_as_root = false;
std::string namespace_problem;

namespace {

// Sets the variable NAME from ARGUMENT when it is OPTION=VALUE.
bool set_from_option(const char *argument, const char *option, const char *name)
{
    const size_t length = strlen(option);
    // Equal first LENGTH characters mean the argument is at least that long, so argument[length]
    // is at worst its terminating NUL.
    if (strncmp(argument, option, length) != 0 || argument[length] != '=')
        return false;
    return setenv(name, argument + length + 1, 1) == 0;
}

} // namespace

int run_tests_in_private_namespace(int argc, char **argv)
{
    // GoogleTest takes its own flags out of argv here, so whatever the loop still finds is one of
    // the two options or an error.
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (!set_from_option(argv[i], "--delete-cgi-command", "DELETE_CGI_COMMAND") &&
            !set_from_option(argv[i], "--delete-cgi-data-dir", "DELETE_CGI_DATA_DIR")) {
            std::cerr << argv[0] << ": unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    started_as_root = geteuid() == 0;
    namespace_problem = enter_private_mount_namespace();
    return RUN_ALL_TESTS();
}

void DataFolder::SetUp()
{
    if (!namespace_problem.empty())
        CANNOT_RUN_HERE() << "needs a private mount namespace: " << namespace_problem;
    ASSERT_EQ(mount_data_dir(mount_kind::private_folder), "");
}

void DataFolder::TearDown()
{
    // GoogleTest calls this even after SetUp skipped or failed, so there may be nothing mounted.
    unmount_data_dir();
}

void DataFolder::write_data_file(const std::string &text, mode_t mode)
{
    write_file(data_file(), text, mode);
    // Must follow the write, which would set the time to now again.
    set_past_mtime(data_file());
}

cgi_result DataFolder::get(const char *query)
{
    return run_cgi(cgi_environment("GET", query));
}

void set_past_mtime(const std::string &path)
{
    const timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), past), 0) << path;
}

void expect_reply(const cgi_result &result, int status)
{
    EXPECT_EQ(result.out, reply_for(status));
    EXPECT_EQ(result.exit_status, 0) << "under memcheck, 99 is a report: see the build's tests/memcheck-*.log";
    EXPECT_EQ(result.err, "") << "a sanitizer report, or a message the program must not write";
}

void expect_not_rewritten(const std::string &path, const struct stat &before, const std::string &text_before)
{
    const struct stat after = stat_path(path);
    EXPECT_EQ(read_file(path), text_before);
    // A file replaced by rename shows here even if its text is the same; one written in place
    // shows in the modification time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

void expect_not_rewritten(const struct stat &before, const std::string &text_before)
{
    expect_not_rewritten(data_file(), before, text_before);
}

// Runs COMMAND (searched in PATH); returns its exit status, or -1, and what
// it wrote to standard output in *OUTPUT when that is not null.
int run_command(const std::vector<std::string> &command, std::string *output)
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
    // A command ended by a signal has no exit status and gives -1, as one that could not be
    // started does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The attributes of PATH, its ACL among them, name by name as raw bytes.
std::map<std::string, std::string> extended_attributes(const std::string &path)
{
    std::map<std::string, std::string> attributes;
    char names[4096];
    // The names come back to back, each ending in NUL: "user.a" and "user.b" give 14 bytes, read
    // at 0 and 7. On failure the -1 skips the loop and the map stays empty.
    const ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        attributes[names + at] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "(unreadable)";
    }
    return attributes;
}
