// What the process-level suites share: a private data folder for each test,
// and the checks of a reply and of a data file that must not be rewritten.
#pragma once

#include "cgi_process.h"
#include "table_cases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>

// The data file of most cases, and what a delete of network/port leaves.
inline constexpr char SAMPLE[] = "[network]\nhost=example.org\nport=8080\n\n[display]\nbrightness=70\n";
inline constexpr char SAMPLE_WITHOUT_PORT[] = "[network]\nhost=example.org\n\n[display]\nbrightness=70\n";

// How long the program under test waits for the lock (the build's
// LOCK_WAIT_LIMIT_MS for tests/delete-test.cgi).
#ifndef LOCK_WAIT_LIMIT_MS
#error "LOCK_WAIT_LIMIT_MS: the test program's lock bound, from tests/CMakeLists.txt"
#endif
constexpr double LOCK_WAIT_LIMIT_S = LOCK_WAIT_LIMIT_MS / 1000.0;

// Ends the current test, with the reason streamed after it, when it cannot
// run on this machine: a skip, or a failure when every suite is required
// (REQUIRE_ALL_SUITES), so that a case left out never counts as a pass.
//   if (!problem.empty())
//       CANNOT_RUN_HERE() << "needs ...: " << problem;
#define CANNOT_RUN_HERE()                                                                                  \
    return GTEST_MESSAGE_("cannot run here", EVERY_SUITE_REQUIRED ? ::testing::TestPartResult::kFatalFailure \
                                                                  : ::testing::TestPartResult::kSkip)

// Whether the suite was started by root, before it entered its namespace.
extern bool started_as_root;
// Why the private mount namespace could not be entered; empty when it was.
extern std::string namespace_problem;

// Enters the private mount namespace, then runs every test. Besides gtest's
// flags it takes --delete-cgi-command=COMMAND and --delete-cgi-data-dir=DIR,
// which set the variables of cgi_process.h, for a test runner that passes
// arguments more readily than an environment.
int run_tests_in_private_namespace(int argc, char **argv);

// A data folder of its own for each test, mounted over the program's.
class DataFolder : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the data file with a modification time in the past, so that a
    // rewrite, however quick, shows.
    static void write_data_file(const std::string &text, mode_t mode = 0644);
    static cgi_result get(const char *query);
};

// The exact reply for STATUS, exit status 0, nothing on standard error.
void expect_reply(const cgi_result &result, int status);

// PATH still holds TEXT_BEFORE, with the inode and modification time of BEFORE.
void expect_not_rewritten(const std::string &path, const struct stat &before, const std::string &text_before);
void expect_not_rewritten(const struct stat &before, const std::string &text_before); // data_file()

// Sets a modification time in the past on PATH.
void set_past_mtime(const std::string &path);

// Runs COMMAND (searched in PATH); returns its exit status, or -1, and what
// it wrote to standard output in *OUTPUT when that is not null.
int run_command(const std::vector<std::string> &command, std::string *output = nullptr);

// The extended attributes of PATH, its ACL among them, name by name as raw bytes.
std::map<std::string, std::string> extended_attributes(const std::string &path);
