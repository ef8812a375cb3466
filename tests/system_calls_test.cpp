// The program's delete as the system serves it: its unit linked with its
// system calls going through wrappers of this test's (system_call_renames.h),
// which can cut a read or a writev short, interrupt it, grow the file before
// it is read, replace the file before it is locked, fail a call, and record
// every call.
// The delete must write the exact bytes whatever the calls return, make the
// new content durable before the rename and the rename durable after it,
// hold its lock throughout, and give up on a file that another writer keeps
// replacing once the lock bound (LOCK_WAIT_LIMIT_MS, short here) has passed.

#include "delete.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <glib.h>

#include <gtest/gtest.h>

#include "table_cases.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What one read or writev of the program gets instead of what it asked for.
struct call_faults {
    size_t most;             // bytes one call moves at most; 0: as many as asked
    bool interrupted_first;  // the first call fails with EINTR, having moved nothing
    bool interrupted_second; // so does every second call
};

struct fault_pattern {
    const char *name;
    call_faults writev;
    call_faults read;
};

const fault_pattern FAULT_PATTERNS[] = {
    {"no_faults", {0, false, false}, {0, false, false}},
    {"writev_one_byte_at_a_time", {1, false, false}, {0, false, false}},
    {"writev_three_bytes_then_eintr", {3, false, true}, {0, false, false}},
    {"writev_eintr_first", {0, true, false}, {0, false, false}},
    {"read_one_byte_at_a_time", {0, false, false}, {1, false, false}},
    {"read_eintr_first", {0, false, false}, {0, true, false}},
    {"both_one_byte_between_eintrs", {1, true, true}, {1, true, true}},
};

enum class call_name {
    read,
    writev,
    flock,
    close,
    fsync,
    fdatasync,
    rename,
    flistxattr,
    fgetxattr,
    fsetxattr,
    fremovexattr,
    ioctl,
};

// Which file an injected failure is on.
enum class fault_target { data_file, other_file, folder };

// One call that fails, with ERROR, each time it is made on TARGET (for
// NAMES_FROM's attributes alone, when that is not null).
struct injected_failure {
    call_name call;
    fault_target target;
    int error;
    const char *names_from; // an attribute name's start, as "user."
};

// One system call of the program, with what its descriptor named at the time.
struct system_call {
    call_name name;
    int descriptor;  // -1 for rename
    ino_t inode;     // of the descriptor's file; 0 when it has none
    bool on_folder;  // the descriptor is a folder's
    int operation;   // flock's
    ssize_t result;  // what the program got
    std::string to;  // rename's target
};

// The wrappers' state, set up by each test; as initialised here, every call
// passes through unchanged.
struct system_trace {
    fault_pattern faults = FAULT_PATTERNS[0];
    std::string growth;                    // appended to the data file before its first read
    bool replace_before_each_lock = false;
    gint64 writer_gives_up_at = 0; // monotonic time after which the writer stops replacing
    int replacements = 0;
    int reads = 0;
    int writevs = 0;
    int faults_given = 0;
    // Bytes that all writevs together may write before the disk is full
    // (ENOSPC); 0: no bound. A program that writes a span again after a
    // short write then ends, instead of writing the same bytes for ever.
    size_t writev_budget = 0;
    size_t writev_bytes = 0;
    // Another writer holds the lock from the program's first try, replaces
    // the file at replace_at, and holds the new file's lock from then on.
    bool hold_then_replace = false;
    gint64 replace_at = 0;
    int old_file_holder = -1;
    int new_file_holder = -1;
    std::vector<system_call> calls;
    std::optional<injected_failure> failure = {};
    ino_t data_file_inode = 0; // the data file's before the delete, for fault_target::data_file
};

system_trace trace;

const char *const DATA_PATH = DATA_FILE_PATH;
// This test's data file, its short lock bound, and the program's pieces.
const data_file_settings SETTINGS = {DATA_PATH, gint64{LOCK_WAIT_LIMIT_MS} * 1000,
                                     BUILT_DATA_FILE_SETTINGS.piece_size};

ino_t inode_of_descriptor(int descriptor, bool *on_folder)
{
    struct stat found = {};
    if (fstat(descriptor, &found) != 0)
        return 0;
    if (on_folder != nullptr)
        *on_folder = S_ISDIR(found.st_mode);
    return found.st_ino;
}

void record(call_name name, int descriptor, int operation, ssize_t result, const char *to = "")
{
    const int saved_errno = errno;
    bool on_folder = false;
    const ino_t inode = descriptor >= 0 ? inode_of_descriptor(descriptor, &on_folder) : 0;
    trace.calls.push_back({name, descriptor, inode, on_folder, operation, result, to});
    errno = saved_errno;
}

bool is_interrupted(const call_faults &faults, int call)
{
    return (faults.interrupted_first && call == 0) || (faults.interrupted_second && call % 2 == 1);
}

// The first bytes of SPANS, MOST at most (0: all of them).
std::vector<iovec> first_bytes(const iovec *spans, int count, size_t most)
{
    std::vector<iovec> taken;
    size_t left = most == 0 ? SIZE_MAX : most;
    for (int i = 0; i < count && left > 0; ++i) {
        const size_t length = MIN(spans[i].iov_len, left);
        taken.push_back({spans[i].iov_base, length});
        left -= length;
    }
    return taken;
}

// The smaller of two bounds, where 0 is no bound.
size_t tighter_bound(size_t a, size_t b)
{
    if (a == 0 || b == 0)
        return MAX(a, b);
    return MIN(a, b);
}

size_t byte_count(const iovec *spans, size_t count)
{
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += spans[i].iov_len;
    return bytes;
}

// Another writer that follows the lock rule: it locks the data file, writes
// a new one beside it, renames that over it, and lets go.
void replace_as_another_writer()
{
    const int descriptor = open(DATA_PATH, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        ADD_FAILURE() << "the other writer opens " << DATA_PATH << ": " << g_strerror(errno);
        return;
    }
    EXPECT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0) << "the other writer's lock: " << g_strerror(errno);
    ++trace.replacements;
    const std::string text = "[network]\nport=" + std::to_string(trace.replacements) + "\n";
    const std::string temporary = std::string(DATA_PATH) + ".writer";
    EXPECT_TRUE(g_file_set_contents(temporary.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr));
    EXPECT_EQ(rename(temporary.c_str(), DATA_PATH), 0) << g_strerror(errno);
    g_usleep(1000); // its own work takes time too
    (void)flock(descriptor, LOCK_UN);
    (void)close(descriptor);
}

// Holds the data file's lock as another writer would from the program's
// first try on, and at trace.replace_at replaces the file with one whose
// lock it holds too, and lets the old one go.
void hold_then_replace()
{
    if (trace.old_file_holder < 0 && trace.new_file_holder < 0) {
        trace.old_file_holder = open(DATA_PATH, O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(trace.old_file_holder, LOCK_EX | LOCK_NB), 0) << g_strerror(errno);
        return;
    }
    if (trace.old_file_holder < 0 || g_get_monotonic_time() < trace.replace_at)
        return;
    const std::string temporary = std::string(DATA_PATH) + ".writer";
    EXPECT_TRUE(g_file_set_contents(temporary.c_str(), "[network]\nport=1\n", -1, nullptr));
    trace.new_file_holder = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(trace.new_file_holder, LOCK_EX | LOCK_NB), 0) << g_strerror(errno);
    EXPECT_EQ(rename(temporary.c_str(), DATA_PATH), 0) << g_strerror(errno);
    ++trace.replacements;
    (void)close(trace.old_file_holder);
    trace.old_file_holder = -1;
}

void append_growth()
{
    const int descriptor = open(DATA_PATH, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0) {
        ADD_FAILURE() << "the growth opens " << DATA_PATH << ": " << g_strerror(errno);
        return;
    }
    EXPECT_EQ(write(descriptor, trace.growth.data(), trace.growth.size()),
              static_cast<ssize_t>(trace.growth.size()));
    (void)close(descriptor);
}

} // namespace

static bool fails_here(call_name call, int descriptor, const char *name = nullptr);

ssize_t traced_read(int descriptor, void *buffer, size_t size)
{
    if (fails_here(call_name::read, descriptor))
        return -1;
    const int call = trace.reads++;
    if (call == 0 && !trace.growth.empty())
        append_growth(); // after the program's fstat, before its read
    const call_faults &faults = trace.faults.read;
    ssize_t result = -1;
    if (is_interrupted(faults, call)) {
        ++trace.faults_given;
        errno = EINTR;
    } else {
        const size_t asked = faults.most == 0 ? size : MIN(size, faults.most);
        trace.faults_given += asked < size ? 1 : 0;
        result = read(descriptor, buffer, asked);
    }
    record(call_name::read, descriptor, 0, result);
    return result;
}

ssize_t traced_writev(int descriptor, const iovec *spans, int count)
{
    const int call = trace.writevs++;
    const call_faults &faults = trace.faults.writev;
    ssize_t result = -1;
    if (fails_here(call_name::writev, descriptor)) {
        // errno is the injected failure's
    } else if (count < 0 || count > IOV_MAX) {
        errno = EINVAL; // as the kernel answers
    } else if (is_interrupted(faults, call)) {
        ++trace.faults_given;
        errno = EINTR;
    } else if (trace.writev_budget != 0 && trace.writev_bytes >= trace.writev_budget) {
        errno = ENOSPC;
    } else {
        const size_t budget_left = trace.writev_budget == 0 ? 0 : trace.writev_budget - trace.writev_bytes;
        const std::vector<iovec> taken = first_bytes(spans, count, tighter_bound(faults.most, budget_left));
        trace.faults_given +=
            faults.most != 0 && byte_count(taken.data(), taken.size()) < byte_count(spans, static_cast<size_t>(count))
                ? 1
                : 0;
        result = writev(descriptor, taken.data(), static_cast<int>(taken.size()));
        trace.writev_bytes += result > 0 ? static_cast<size_t>(result) : 0;
    }
    record(call_name::writev, descriptor, 0, result);
    return result;
}

int traced_flock(int descriptor, int operation)
{
    if (trace.replace_before_each_lock && (operation & LOCK_EX) != 0 &&
        g_get_monotonic_time() < trace.writer_gives_up_at)
        replace_as_another_writer();
    if (trace.hold_then_replace && (operation & LOCK_EX) != 0)
        hold_then_replace();
    if (fails_here(call_name::flock, descriptor))
        return -1;
    const int result = flock(descriptor, operation);
    record(call_name::flock, descriptor, operation, result);
    return result;
}

int traced_close(int descriptor)
{
    record(call_name::close, descriptor, 0, 0); // while the descriptor still names its file
    const bool fails = fails_here(call_name::close, descriptor);
    int result = close(descriptor);
    if (fails) {
        errno = trace.failure->error; // closed all the same, as Linux does
        result = -1;
    }
    trace.calls.back().result = result;
    return result;
}

int traced_fsync(int descriptor)
{
    if (fails_here(call_name::fsync, descriptor))
        return -1;
    const int result = fsync(descriptor);
    record(call_name::fsync, descriptor, 0, result);
    return result;
}

int traced_fdatasync(int descriptor)
{
    const int result = fdatasync(descriptor);
    record(call_name::fdatasync, descriptor, 0, result);
    return result;
}

int traced_rename(const char *from, const char *to)
{
    if (trace.failure.has_value() && trace.failure->call == call_name::rename) {
        errno = trace.failure->error;
        return -1;
    }
    const int result = rename(from, to);
    record(call_name::rename, -1, 0, result, to);
    return result;
}

// True when the test's injected failure is CALL on DESCRIPTOR (and NAME):
// errno is then set to its error.
static bool fails_here(call_name call, int descriptor, const char *name)
{
    if (!trace.failure.has_value() || trace.failure->call != call)
        return false;
    bool on_folder = false;
    const ino_t inode = inode_of_descriptor(descriptor, &on_folder);
    const fault_target target = on_folder                           ? fault_target::folder
                                : inode == trace.data_file_inode ? fault_target::data_file
                                                                  : fault_target::other_file;
    if (target != trace.failure->target)
        return false;
    if (name != nullptr && trace.failure->names_from != nullptr && !g_str_has_prefix(name, trace.failure->names_from))
        return false;
    errno = trace.failure->error;
    return true;
}

ssize_t traced_flistxattr(int descriptor, char *names, size_t size)
{
    return fails_here(call_name::flistxattr, descriptor) ? -1 : flistxattr(descriptor, names, size);
}

ssize_t traced_fgetxattr(int descriptor, const char *name, void *value, size_t size)
{
    return fails_here(call_name::fgetxattr, descriptor, name) ? -1 : fgetxattr(descriptor, name, value, size);
}

int traced_fsetxattr(int descriptor, const char *name, const void *value, size_t size, int flags)
{
    return fails_here(call_name::fsetxattr, descriptor, name) ? -1 : fsetxattr(descriptor, name, value, size, flags);
}

int traced_fremovexattr(int descriptor, const char *name)
{
    return fails_here(call_name::fremovexattr, descriptor, name) ? -1 : fremovexattr(descriptor, name);
}

int traced_ioctl(int descriptor, unsigned long request, void *argument)
{
    return fails_here(call_name::ioctl, descriptor) ? -1 : ioctl(descriptor, request, argument);
}

namespace {

std::string data_folder()
{
    g_autofree char *folder = g_path_get_dirname(DATA_PATH);
    return folder;
}

std::vector<std::string> folder_entries()
{
    std::vector<std::string> names;
    g_autoptr(GDir) folder = g_dir_open(data_folder().c_str(), 0, nullptr);
    for (const char *name = folder != nullptr ? g_dir_read_name(folder) : nullptr; name != nullptr;
         name = g_dir_read_name(folder))
        names.emplace_back(name);
    return names;
}

std::string read_data()
{
    g_autofree char *bytes = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(DATA_PATH, &bytes, &length, nullptr))
        return "(no data file)";
    return {bytes, length};
}

ino_t inode_of_path(const char *path)
{
    struct stat found = {};
    return stat(path, &found) == 0 ? found.st_ino : 0;
}

// A data folder of its own, emptied for each test, and wrappers that pass
// every call through unchanged until the test says otherwise.
class SystemCalls : public testing::Test {
  protected:
    void SetUp() override
    {
        trace = system_trace{};
        ASSERT_EQ(g_mkdir_with_parents(data_folder().c_str(), 0755), 0) << g_strerror(errno);
        for (const std::string &name : folder_entries())
            ASSERT_EQ(unlink((data_folder() + "/" + name).c_str()), 0) << name << ": " << g_strerror(errno);
    }
    void TearDown() override
    {
        for (const int holder : {trace.old_file_holder, trace.new_file_holder}) {
            if (holder >= 0)
                (void)close(holder);
        }
        trace = system_trace{};
        (void)removexattr(data_folder().c_str(), "system.posix_acl_default"); // a case's default ACL
    }

    static void write_data_file(const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents(DATA_PATH, text.data(), static_cast<gssize>(text.size()), nullptr));
        ASSERT_EQ(chmod(DATA_PATH, 0644), 0);
    }
};

// ---------------------------------------------------------------------------
// Short and interrupted reads and writes: every fault pattern over every
// fixture, and the data file holds exactly the bytes that remain.

struct delete_fixture {
    const char *name;
    std::string before; // the data file when the program locks it
    std::string growth; // appended after the program's fstat, before its first read
    const char *group;
    const char *key;
    std::string after; // the exact bytes the program writes
};

// The spans kept around port and port[fr] are three.
const char *const THREE_SPANS_BEFORE = "# settings\n"
                                        "[network]\n"
                                        "host=example.org\n"
                                        "port=8080\n"
                                        "user=admin\n"
                                        "port[fr]=8081\n"
                                        "\n"
                                        "[display]\n"
                                        "brightness=70\n";
const char *const THREE_SPANS_AFTER = "# settings\n"
                                       "[network]\n"
                                       "host=example.org\n"
                                       "user=admin\n"
                                       "\n"
                                       "[display]\n"
                                       "brightness=70\n";

// More than six times the size fstat() saw, so that the buffer doubles three times.
const char *const HISTORY = "\n"
                            "[history]\n"
                            "entry01=2026-12-01 08:00 brightness set to 70\n"
                            "entry02=2026-12-02 08:00 brightness set to 65\n"
                            "entry03=2026-12-03 08:00 brightness set to 60\n"
                            "entry04=2026-12-04 08:00 brightness set to 55\n"
                            "entry05=2026-12-05 08:00 brightness set to 50\n"
                            "entry06=2026-12-06 08:00 brightness set to 45\n"
                            "entry07=2026-12-07 08:00 brightness set to 40\n"
                            "entry08=2026-12-08 08:00 brightness set to 35\n"
                            "entry09=2026-12-09 08:00 brightness set to 30\n"
                            "entry10=2026-12-10 08:00 brightness set to 25\n"
                            "entry11=2026-12-11 08:00 brightness set to 20\n"
                            "entry12=2026-12-12 08:00 brightness set to 15\n"
                            "entry13=2026-12-13 08:00 brightness set to 10\n";

// One group of KEPT keys, each after a translation of k that goes, so that
// KEPT + 1 spans stay: more than one writev takes when KEPT >= IOV_MAX.
// The file with the translations and the file without are built side by
// side, not derived one from the other.
constexpr int KEPT = IOV_MAX + 76;

std::string many_spans_before()
{
    std::string text = "[g]\nk=1\n";
    for (int i = 0; i < KEPT; ++i)
        text += "k[l" + std::to_string(i) + "]=v\nkept" + std::to_string(i) + "=v\n";
    return text;
}

std::string many_spans_after()
{
    std::string text = "[g]\n";
    for (int i = 0; i < KEPT; ++i)
        text += "kept" + std::to_string(i) + "=v\n";
    return text;
}

const std::vector<delete_fixture> &delete_fixtures()
{
    static const std::vector<delete_fixture> fixtures = {
        {"three_spans", THREE_SPANS_BEFORE, "", "network", "port", THREE_SPANS_AFTER},
        {"grows_after_fstat", THREE_SPANS_BEFORE, HISTORY, "network", "port",
         std::string(THREE_SPANS_AFTER) + HISTORY},
        {"spans_beyond_iov_max", many_spans_before(), "", "g", "k", many_spans_after()},
    };
    return fixtures;
}

void PrintTo(const fault_pattern &row, std::ostream *out) { *out << row.name; }
void PrintTo(const delete_fixture &row, std::ostream *out) { *out << row.name; }

// Where ACTUAL first differs from EXPECTED, so that a failure on a long file
// stays readable.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const size_t from = at < 20 ? 0 : at - 20;
    g_autofree char *written = g_strescape(actual.substr(from, 60).c_str(), nullptr);
    g_autofree char *wanted = g_strescape(expected.substr(from, 60).c_str(), nullptr);
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference at byte " << at << ":\n  written:  \""
                                       << written << "\"\n  expected: \"" << wanted << "\"";
}

class ShortIo : public SystemCalls,
                public testing::WithParamInterface<std::tuple<fault_pattern, delete_fixture>> {};

TEST_P(ShortIo, WritesExactlyTheKeptBytes)
{
    const auto &[faults, fixture] = GetParam();
    write_data_file(fixture.before);
    trace.faults = faults;
    trace.growth = fixture.growth;
    trace.writev_budget = 2 * (fixture.before.size() + fixture.growth.size());

    EXPECT_EQ(delete_key_from_file(&SETTINGS, fixture.group, fixture.key), STATUS_OK);

    EXPECT_TRUE(same_bytes(read_data(), fixture.after));
    EXPECT_LT(trace.writev_bytes, trace.writev_budget) << "twice the file's bytes written: a short write is written again";
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
    const bool any_fault = faults.writev.most != 0 || faults.writev.interrupted_first ||
                           faults.writev.interrupted_second || faults.read.most != 0 ||
                           faults.read.interrupted_first || faults.read.interrupted_second;
    if (any_fault) {
        EXPECT_GT(trace.faults_given, 0) << "the program's calls went past the wrappers";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ShortIo, testing::Combine(testing::ValuesIn(FAULT_PATTERNS),
                                                           testing::ValuesIn(delete_fixtures())),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// The order of the calls that make a delete durable, and the lock around them.

constexpr size_t NONE = SIZE_MAX;

// The index of the first call from FROM on (or, LAST, the last one) that
// MATCHES; NONE when there is none.
size_t find_call(const std::function<bool(const system_call &)> &matches, size_t from = 0, bool last = false)
{
    size_t found = NONE;
    for (size_t i = from; i < trace.calls.size(); ++i) {
        if (matches(trace.calls[i])) {
            found = i;
            if (!last)
                break;
        }
    }
    return found;
}

TEST_F(SystemCalls, ContentFlushedBeforeTheRenameAndTheFolderAfterItAllUnderTheLock)
{
    write_data_file(THREE_SPANS_BEFORE);
    const ino_t old_inode = inode_of_path(DATA_PATH);
    g_autofree char *real_path = realpath(DATA_PATH, nullptr);
    ASSERT_NE(real_path, nullptr);

    ASSERT_EQ(delete_key_from_file(&SETTINGS, "network", "port"), STATUS_OK);
    ASSERT_TRUE(same_bytes(read_data(), THREE_SPANS_AFTER));
    const ino_t new_inode = inode_of_path(DATA_PATH);
    const ino_t folder_inode = inode_of_path(data_folder().c_str());

    const size_t lock = find_call([&](const system_call &call) {
        return call.name == call_name::flock && call.inode == old_inode && (call.operation & LOCK_EX) != 0 &&
               call.result == 0;
    });
    ASSERT_NE(lock, NONE) << "no exclusive flock on the data file";
    const int locked = trace.calls[lock].descriptor;
    const size_t first_read = find_call(
        [&](const system_call &call) { return call.name == call_name::read && call.inode == old_inode; });
    const size_t last_write = find_call(
        [&](const system_call &call) { return call.name == call_name::writev && call.inode == new_inode; }, 0, true);
    const size_t flush = find_call(
        [&](const system_call &call) {
            return (call.name == call_name::fsync || call.name == call_name::fdatasync) && call.inode == new_inode;
        },
        last_write == NONE ? 0 : last_write);
    const size_t renamed = find_call([&](const system_call &call) {
        return call.name == call_name::rename && call.to == real_path && call.result == 0;
    });
    const size_t folder_flush = find_call(
        [&](const system_call &call) {
            return call.name == call_name::fsync && call.on_folder && call.inode == folder_inode;
        },
        renamed == NONE ? 0 : renamed);

    ASSERT_NE(first_read, NONE) << "the data file is never read through a descriptor";
    EXPECT_LT(lock, first_read) << "the lock is taken before the data file is read";
    ASSERT_NE(last_write, NONE) << "no writev into the new file";
    ASSERT_NE(renamed, NONE) << "no rename onto " << real_path;
    EXPECT_LT(last_write, renamed) << "the new content is written before the rename";
    EXPECT_TRUE(flush != NONE && flush < renamed)
        << "the new file is flushed (fsync or fdatasync) after its last write and before the rename";
    EXPECT_NE(folder_flush, NONE) << "the folder is flushed (fsync) after the rename";

    for (size_t i = lock + 1; i < renamed; ++i) {
        const system_call &call = trace.calls[i];
        const bool unlocks = call.name == call_name::flock && (call.operation & LOCK_UN) != 0;
        const bool closes = call.name == call_name::close;
        EXPECT_FALSE(call.descriptor == locked && (unlocks || closes))
            << "call " << i << " lets the lock go before the rename (call " << renamed << ")";
    }
}

// ---------------------------------------------------------------------------
// The lock bound holds when the lock is had each time, but on a file that
// another writer has just replaced.

// Well past the bound: a program that never looks at its deadline again
// gets a file that stays, and answers 0.
constexpr gint64 WRITER_GIVES_UP_US = gint64{LOCK_WAIT_LIMIT_MS} * 1000 * 10;

TEST_F(SystemCalls, FileReplacedBeforeEveryLockEndsAtTheBoundWithLoadFailed)
{
    write_data_file("[network]\nport=0\n");
    const gint64 start = g_get_monotonic_time();
    trace.replace_before_each_lock = true;
    trace.writer_gives_up_at = start + WRITER_GIVES_UP_US;

    EXPECT_EQ(delete_key_from_file(&SETTINGS, "network", "port"), STATUS_LOAD_FAILED)
        << "after " << trace.replacements << " replacements";
    const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;

    EXPECT_GE(trace.replacements, 2) << "the program starts again on the new file";
    EXPECT_GE(elapsed_ms, LOCK_WAIT_LIMIT_MS) << "it starts again until the bound, not once";
    EXPECT_LT(elapsed_ms, WRITER_GIVES_UP_US / 1000) << "it stopped only when the writer did";
    EXPECT_EQ(read_data(), "[network]\nport=" + std::to_string(trace.replacements) + "\n")
        << "the other writer's last file is left as it wrote it";
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.conf"});
}

// The bound is one for the whole wait: time spent on a file that another
// writer then replaced counts against it. A lock loop that gave each file
// its own bound would wait about 1.6 bounds here.
constexpr gint64 REPLACED_AFTER_US = gint64{LOCK_WAIT_LIMIT_MS} * 1000 * 6 / 10;

TEST_F(SystemCalls, FileReplacedThenHeldEndsAtTheOneBound)
{
    write_data_file("[network]\nport=0\n");
    const gint64 start = g_get_monotonic_time();
    trace.hold_then_replace = true;
    trace.replace_at = start + REPLACED_AFTER_US;

    EXPECT_EQ(delete_key_from_file(&SETTINGS, "network", "port"), STATUS_LOAD_FAILED);
    const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;

    EXPECT_EQ(trace.replacements, 1) << "the file was replaced while the program waited";
    EXPECT_GE(elapsed_ms, LOCK_WAIT_LIMIT_MS) << "it gave up before the bound";
    EXPECT_LT(elapsed_ms, LOCK_WAIT_LIMIT_MS * 13 / 10) << "the replaced file's wait did not count";
    EXPECT_EQ(read_data(), "[network]\nport=1\n") << "the other writer's file is left as it wrote it";
}

// ---------------------------------------------------------------------------
// The access rights when an attribute or flags call fails: the new file gets
// the data file's ACL and user attributes, or the delete answers 3 and
// leaves the file as it was; security and trusted attributes go as far as
// the process may set them; a file system without attributes (ENOTSUP) has
// nothing to copy, and a folder whose flags cannot be read is probed.

// The extended attributes of PATH, name by name, as raw bytes.
std::map<std::string, std::string> attributes_of(const char *path)
{
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t listed = llistxattr(path, names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path, names + at, value, sizeof value);
        attributes[names + at] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "(unreadable)";
    }
    return attributes;
}

bool run_setfacl(const std::string &arguments)
{
    const std::string command = "setfacl " + arguments;
    int status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0;
}

struct attribute_fault_case {
    const char *name;
    injected_failure failure;
    bool acl;           // the data file has an ACL naming user 1235
    bool default_acl;   // the folder's default ACL gives the new file one to remove
    int status;         // on 0 the data file is rewritten, with the attributes below
    std::vector<std::string> attributes_after; // names; the data file has user.note and security.note
};

// Each row catches a save that takes the failure for success (the ACL or
// user.note lost) or for a fault (every delete on such a file system 3).
const attribute_fault_case ATTRIBUTE_FAULT_CASES[] = {
    // The old file's attributes are not known: the ACL and user.note would be lost.
    {"data_file_list_fails", {call_name::flistxattr, fault_target::data_file, EIO, nullptr}, true, false, 3, {}},
    {"no_attributes_on_the_file_system", {call_name::flistxattr, fault_target::data_file, ENOTSUP, nullptr}, false,
     false, 0, {}},
    {"new_file_list_fails", {call_name::flistxattr, fault_target::other_file, EIO, nullptr}, false, false, 3, {}},
    {"data_file_value_unreadable", {call_name::fgetxattr, fault_target::data_file, EIO, "user."}, false, false, 3, {}},
    {"user_attribute_not_set", {call_name::fsetxattr, fault_target::other_file, ENOSPC, "user."}, false, false, 3, {}},
    {"acl_not_set", {call_name::fsetxattr, fault_target::other_file, EPERM, "system.posix_acl_access"}, true, false, 3,
     {}},
    {"security_attribute_not_set", {call_name::fsetxattr, fault_target::other_file, EPERM, "security."}, false, false, 0,
     {"user.note"}},
    // The folder's default ACL would stay on the new file.
    {"inherited_acl_not_removed", {call_name::fremovexattr, fault_target::other_file, EPERM, nullptr}, false, true, 3,
     {}},
    // FS_IOC_GETFLAGS unanswered (FUSE): the probe, and a delete as usual.
    {"folder_flags_unreadable", {call_name::ioctl, fault_target::folder, ENOTTY, nullptr}, false, false, 0,
     {"security.note", "user.note"}},
};

class AttributeFaults : public SystemCalls, public testing::WithParamInterface<attribute_fault_case> {};
TABLE_CASES(AttributeFaults, ATTRIBUTE_FAULT_CASES);

TEST_P(AttributeFaults, RightsKeptOrTheFileLeftAsItWas)
{
    const attribute_fault_case &row = GetParam();
    write_data_file(THREE_SPANS_BEFORE);
    ASSERT_EQ(setxattr(DATA_PATH, "user.note", "kept", 4, 0), 0) << g_strerror(errno);
    ASSERT_EQ(setxattr(DATA_PATH, "security.note", "label", 5, 0), 0) << g_strerror(errno);
    if (row.acl) {
        ASSERT_TRUE(run_setfacl(std::string("-m u:1235:r ") + DATA_PATH));
    }
    if (row.default_acl) {
        ASSERT_TRUE(run_setfacl("-d -m u:1235:rw " + data_folder()));
    }
    const std::map<std::string, std::string> before = attributes_of(DATA_PATH);
    trace.data_file_inode = inode_of_path(DATA_PATH);
    trace.failure = row.failure;

    EXPECT_EQ(delete_key_from_file(&SETTINGS, "network", "port"), row.status);

    trace.failure.reset();
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.conf"}) << "a file is left behind";
    if (row.status != STATUS_OK) {
        EXPECT_EQ(read_data(), THREE_SPANS_BEFORE);
        EXPECT_EQ(inode_of_path(DATA_PATH), trace.data_file_inode);
        EXPECT_EQ(attributes_of(DATA_PATH), before);
        return;
    }
    EXPECT_TRUE(same_bytes(read_data(), THREE_SPANS_AFTER));
    std::vector<std::string> names;
    for (const auto &[name, value] : attributes_of(DATA_PATH)) {
        names.push_back(name);
        EXPECT_EQ(value, before.at(name)) << name;
    }
    EXPECT_EQ(names, row.attributes_after);
}

// ---------------------------------------------------------------------------
// The cause of a failed delete: each step that fails is told with its own
// step and the errno value its call gave, so that two failures with one
// errno stay apart by their steps, and two at one step by their errno
// values; the data file stays as it was.

struct failure_cause_case {
    const char *name;
    injected_failure failure;
    int status;
    delete_step step;
    int error; // the negative errno value told
};

const failure_cause_case FAILURE_CAUSE_CASES[] = {
    {"lock_refused", {call_name::flock, fault_target::data_file, ENOLCK, nullptr}, 4, STEP_LOCK, -ENOLCK},
    {"read_fails", {call_name::read, fault_target::data_file, EIO, nullptr}, 4, STEP_READ, -EIO},
    {"attributes_unlisted", {call_name::flistxattr, fault_target::data_file, EIO, nullptr}, 3, STEP_ATTRIBUTES, -EIO},
    {"disk_full", {call_name::writev, fault_target::other_file, ENOSPC, nullptr}, 3, STEP_WRITE, -ENOSPC},
    {"quota_exceeded", {call_name::writev, fault_target::other_file, EDQUOT, nullptr}, 3, STEP_WRITE, -EDQUOT},
    {"attribute_not_set", {call_name::fsetxattr, fault_target::other_file, ENOSPC, "user."}, 3, STEP_RIGHTS, -ENOSPC},
    {"flush_fails", {call_name::fsync, fault_target::other_file, EIO, nullptr}, 3, STEP_FLUSH, -EIO},
    {"close_fails", {call_name::close, fault_target::other_file, EIO, nullptr}, 3, STEP_CLOSE, -EIO},
    {"rename_fails", {call_name::rename, fault_target::other_file, EBUSY, nullptr}, 3, STEP_RENAME, -EBUSY},
};

class FailureCauses : public SystemCalls, public testing::WithParamInterface<failure_cause_case> {};
TABLE_CASES(FailureCauses, FAILURE_CAUSE_CASES);

TEST_P(FailureCauses, TellTheirStepAndErrnoValue)
{
    const failure_cause_case &row = GetParam();
    write_data_file(THREE_SPANS_BEFORE);
    ASSERT_EQ(setxattr(DATA_PATH, "user.note", "kept", 4, 0), 0) << g_strerror(errno);
    trace.data_file_inode = inode_of_path(DATA_PATH);
    trace.failure = row.failure;

    delete_failure cause = {STEP_NONE, 0};
    EXPECT_EQ(delete_key_from_file(&SETTINGS, "network", "port", &cause), row.status);

    trace.failure.reset();
    EXPECT_EQ(cause.step, row.step) << delete_step_name(cause.step);
    EXPECT_EQ(cause.error, row.error) << g_strerror(-cause.error);
    EXPECT_EQ(read_data(), THREE_SPANS_BEFORE);
    EXPECT_EQ(inode_of_path(DATA_PATH), trace.data_file_inode);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.conf"}) << "a file is left behind";
}

} // namespace
