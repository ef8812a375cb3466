// Runs delete.cgi as a web server does: a fresh process per request, the
// request in a clean environment, the response read back from its output.
//
// The program under test is built with its data file in DATA_DIR, a folder
// that each test mounts over with a private folder of its own, inside a
// mount namespace that only this test process and its children see.
//
// Two variables change what runs, so that the same cases serve every build
// (the suites' --delete-cgi-command and --delete-cgi-data-dir set them):
//   DELETE_CGI_COMMAND  the command line that starts the program, for example
//                       "qemu-aarch64 build-arm64/tests/delete-test.cgi" or
//                       "valgrind --error-exitcode=99 build/tests/delete-test.cgi"
//   DELETE_CGI_DATA_DIR the folder of that program's data file
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct cgi_result {
    int exit_status = -1; // -1 when the process did not exit normally
    bool killed_at_deadline = false;
    std::string out;
    std::string err;
};

// How long any started program may run before it is killed: far beyond a
// request's worst case (the lock bound, a slow emulator or memcheck),
// so that a program that hangs fails its test instead of stalling the suite.
constexpr int PROGRAM_TIME_LIMIT_S = 120;

// The exact bytes of the reply for STATUS.
std::string reply_for(int status);

// The environment of a request with METHOD (none when null) and QUERY
// (none when null).
std::vector<std::string> cgi_environment(const char *method, const char *query);

// Runs the program once with INPUT (at most 64 KiB) on its standard input
// and collects what it wrote, killing it after LIMIT_S seconds.
cgi_result run_cgi(const std::vector<std::string> &environment, const std::string &input = {},
                   int limit_s = PROGRAM_TIME_LIMIT_S);

// Starts the program without waiting for it, with SIGPIPE and SIGXFSZ at
// their defaults, as web servers leave them. When GATE is not null the child
// holds at that pipe until the parent closes its write end, so that many can
// be let go at once. Its standard output and error go to OUT_FD. Returns its
// process id, or -1.
pid_t spawn_cgi(const std::vector<std::string> &environment, const int gate[2], int out_fd);

// The one way every started program ends: reads OUT_FD and ERR_FD (each may
// be -1) until the program closes them and waits for it to exit, killing it
// with SIGKILL once LIMIT_S seconds have passed. Closes both descriptors.
cgi_result finish_cgi(pid_t pid, int out_fd, int err_fd, int limit_s = PROGRAM_TIME_LIMIT_S);

// Enters a private mount namespace (through a user namespace when not root).
// Returns an empty string, or why it is not possible here: the likely cause
// and what to do.
std::string enter_private_mount_namespace();

// The folder of the data file, as the program under test was built.
std::string data_dir();
std::string data_file();

// What a test mounts over the data folder.
enum class mount_kind { private_folder, small_tmpfs };

// Mounts a fresh, empty folder of KIND over data_dir(). Returns "" or why not.
std::string mount_data_dir(mount_kind kind);
// Makes the mounted data folder read-only. Returns "" or why not.
std::string remount_data_dir_read_only();
// Unmounts the data folder and removes what the test left in it.
void unmount_data_dir();

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
std::optional<std::string> read_file(const std::string &path);
struct stat stat_path(const std::string &path); // st_ino 0 when absent
std::vector<std::string> list_dir(const std::string &path);
