// delete-cgi-check: tells an administrator why a delete would fail now, and
// what it would remove, without changing anything: no file is created,
// renamed or removed, and the data file is opened for reading only.
//
// It reads the data file with delete.cgi's own code (src/delete.h): the same
// open and lock, the same read, the same GLib load and the same line reader
// decide what a delete would answer. Only the messages are the tool's own
// (and GLib's, for a file it cannot load).
//
// Usage: delete-cgi-check [--file PATH] [--user USER] [GROUP KEY]
// Exit status: 0 when nothing stands in a delete's way, otherwise the status
// a delete would answer now (3, 4 or 5); 64 for a usage error.

#include "delete.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

static void close_folder(DIR *folder)
{
    (void)closedir(folder); // read only: nothing to report
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(DIR, close_folder)

constexpr int EXIT_USAGE = 64;
constexpr const char *USAGE = "usage: delete-cgi-check [--file PATH] [--user USER] [GROUP KEY]";
// The user Debian's web servers run CGI programs as.
constexpr const char *DEFAULT_USER = "www-data";

struct check_options {
    const char *path;
    const char *user;
    const char *group; // with KEY, or both null
    const char *key;
};

static int usage_error(const char *problem)
{
    (void)fprintf(stderr, "delete-cgi-check: %s\n%s\n", problem, USAGE);
    return EXIT_USAGE;
}

// Fills *OPTIONS from ARGV. Returns 0, or the exit status of a usage error
// (with its message written).
static int parse_arguments(int argc, char **argv, check_options *options)
{
    *options = {BUILT_DATA_FILE_SETTINGS.path, DEFAULT_USER, nullptr, nullptr};
    const char *names[2] = {nullptr, nullptr};
    int named = 0;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        const bool is_option = !options_end && argument[0] == '-';
        if (is_option && strcmp(argument, "--") == 0) {
            options_end = true;
        } else if (is_option && (strcmp(argument, "--file") == 0 || strcmp(argument, "--user") == 0)) {
            if (i + 1 == argc || argv[i + 1][0] == '\0')
                return usage_error(argument[2] == 'f' ? "--file needs a path" : "--user needs a user name");
            *(argument[2] == 'f' ? &options->path : &options->user) = argv[++i];
        } else if (is_option) {
            g_autofree char *problem = g_strdup_printf("unknown option %s", argument);
            return usage_error(problem);
        } else if (named == 2) {
            return usage_error("too many arguments");
        } else {
            names[named++] = argument;
        }
    }
    if (named == 1)
        return usage_error("GROUP needs a KEY");
    if (named == 2 && (names[0][0] == '\0' || names[1][0] == '\0'))
        return usage_error("GROUP and KEY must not be empty, as in a request");
    options->group = names[0];
    options->key = names[1];
    return 0;
}

static const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a file";
}

// A line of the data file as a terminal can show it: valid UTF-8 as it is;
// control characters, invalid bytes and the byte order mark (which shows as
// nothing) as \xNN. Free with g_free.
static char *printable_text(const char *text, gsize length)
{
    GString *shown = g_string_sized_new(length);
    const char *const end = text + length;
    for (const char *p = text; p < end;) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        const bool invisible = c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c < 0x20 ||
                               c == 0x7F || c == 0xFEFF;
        const char *next = invisible && c != 0xFEFF ? p + 1 : g_utf8_next_char(p);
        for (; invisible && p < next; ++p)
            g_string_append_printf(shown, "\\x%02X", static_cast<guchar>(*p));
        g_string_append_len(shown, p, next - p);
        p = next;
    }
    return g_string_free(shown, FALSE);
}

// Where the line of TEXT that starts at LINE ends, its LF not counted.
static const char *end_of_line(const char *line, const char *end)
{
    const auto *newline = static_cast<const char *>(memchr(line, '\n', static_cast<gsize>(end - line)));
    return newline != nullptr ? newline : end;
}

static const char *next_line(const char *line, const char *end)
{
    const char *stop = end_of_line(line, end);
    return stop < end ? stop + 1 : end;
}

static void show_line(gsize number, const char *line, const char *end)
{
    g_autofree char *shown = printable_text(line, static_cast<gsize>(end_of_line(line, end) - line));
    (void)printf("  line %" G_GSIZE_FORMAT ": %s\n", number, shown);
}

// --- The file --------------------------------------------------------------

// Lists the holders of a lock on the file IDENTITY from /proc/locks, whose
// lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (device
// numbers in hex, inode in decimal; "1: -> FLOCK ..." for a waiter).
// Returns how many it found.
static int report_lock_holders(const struct stat *identity)
{
    g_autofree char *locks = nullptr;
    if (!g_file_get_contents("/proc/locks", &locks, nullptr, nullptr))
        return 0;
    g_auto(GStrv) lines = g_strsplit(locks, "\n", -1);
    int holders = 0;
    for (char **line = lines; *line != nullptr; ++line) {
        g_auto(GStrv) fields = g_strsplit_set(*line, " ", -1);
        const char *field[8] = {};
        int count = 0;
        for (char **f = fields; *f != nullptr && count < 8; ++f) {
            if (**f != '\0')
                field[count++] = *f;
        }
        if (count < 6 || strcmp(field[1], "->") == 0)
            continue;
        g_auto(GStrv) where = g_strsplit(field[5], ":", 3);
        if (g_strv_length(where) != 3 || g_ascii_strtoull(where[0], nullptr, 16) != major(identity->st_dev) ||
            g_ascii_strtoull(where[1], nullptr, 16) != minor(identity->st_dev) ||
            g_ascii_strtoull(where[2], nullptr, 10) != identity->st_ino)
            continue;
        g_autofree char *comm_path = g_strdup_printf("/proc/%s/comm", field[4]);
        g_autofree char *command = nullptr;
        if (!g_file_get_contents(comm_path, &command, nullptr, nullptr))
            command = g_strdup("unknown: not in this PID namespace, or gone");
        (void)printf("  held by pid %s (%s): %s %s lock\n", field[4], g_strstrip(command), field[1], field[3]);
        ++holders;
    }
    return holders;
}

static void report_lock_held(const char *path, const struct stat *identity)
{
    (void)printf("FAIL: the lock on %s is held: a delete waits %" G_GINT64_FORMAT " ms for it, then answers 4\n",
                 path, BUILT_DATA_FILE_SETTINGS.lock_wait_limit_us / 1000);
    if (report_lock_holders(identity) == 0)
        (void)printf("  by a process that /proc/locks does not show here\n");
}

// Opens and locks PATH as a delete does, without waiting for the lock, into
// *FILE: the lock is let go when *FILE is released, and nothing is written
// under it. False, with the reason told, when a delete could not get so far.
static bool check_data_file(const char *path, locked_data_file *file)
{
    struct stat found = {};
    if (stat(path, &found) != 0) {
        const int error = errno;
        if (error == ENOENT)
            (void)printf("FAIL: %s does not exist\n", path);
        else
            (void)printf("FAIL: %s cannot be reached: %s\n", path, g_strerror(error));
        return false;
    }
    if (!S_ISREG(found.st_mode)) {
        (void)printf("FAIL: %s is not a regular file: it is %s\n", path, file_kind(found.st_mode));
        return false;
    }
    const int error = lock_data_file(path, 0, file);
    if (error == EWOULDBLOCK) {
        report_lock_held(path, &found);
        return false;
    }
    if (error != 0) {
        (void)printf("FAIL: %s cannot be opened: %s\n", path, g_strerror(error));
        return false;
    }
    (void)printf("ok: %s is a regular file\n", path);
    if (strcmp(path, file->real_path) != 0)
        (void)printf("note: %s leads to %s, which a delete replaces\n", path, file->real_path);
    (void)printf("ok: the lock on %s is free\n", path);
    return true;
}

// --- The server's user -----------------------------------------------------

// What the user may do, each an errno value, 0 when allowed.
struct user_access {
    int become_error;  // taking on the user's identity
    int read_error;    // reading the data file
    int replace_error; // making and renaming files in its folder
};

static user_access test_access(const char *path, const char *folder)
{
    user_access access = {0, 0, 0};
    if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0)
        access.read_error = errno;
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0)
        access.replace_error = errno;
    return access;
}

// Takes on USER's groups, group and user, in that order (the last step
// gives up the right to take the others). Returns 0 or an errno value.
static int become_user(const passwd *user)
{
    if (initgroups(user->pw_name, user->pw_gid) != 0)
        return errno;
    if (setgid(user->pw_gid) != 0)
        return errno;
    if (setuid(user->pw_uid) != 0)
        return errno;
    return 0;
}

// Tests PATH and FOLDER as USER, in a child that takes on USER's identity;
// this process must be root.
static user_access test_access_as(const passwd *user, const char *path, const char *folder)
{
    int result_pipe[2];
    if (pipe2(result_pipe, O_CLOEXEC) != 0)
        return {errno, 0, 0};
    const pid_t child = fork();
    if (child == 0) {
        (void)close(result_pipe[0]);
        user_access access = {become_user(user), 0, 0};
        if (access.become_error == 0)
            access = test_access(path, folder);
        // The parent reads a short result as a failure to take on the user.
        const ssize_t sent = write(result_pipe[1], &access, sizeof access);
        (void)sent; // a plain (void) cast does not quiet a fortified write
        _exit(0);
    }
    const int fork_error = errno;
    (void)close(result_pipe[1]);
    user_access access = {child < 0 ? fork_error : EIO, 0, 0};
    if (child > 0) {
        user_access reported = {};
        ssize_t got = 0;
        do
            got = read(result_pipe[0], &reported, sizeof reported);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof reported))
            access = reported;
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    (void)close(result_pipe[0]);
    return access;
}

// The findings a delete's answer depends on, in the order it meets them.
struct findings {
    bool file_usable;   // USER can open and read it, GLib loads it, the lock is free
    bool folder_usable; // USER can make and rename files in its folder
};

static void check_user_access(const passwd *user, const char *path, const locked_data_file *file, findings *found)
{
    g_autofree char *folder = g_path_get_dirname(file->real_path);
    const bool as_root = geteuid() == 0;
    const char *name = user->pw_name;
    g_autofree char *running_name = nullptr;
    if (!as_root && geteuid() != user->pw_uid) {
        const passwd *running = getpwuid(geteuid());
        running_name = running != nullptr ? g_strdup(running->pw_name) : g_strdup_printf("uid %u", geteuid());
        (void)printf("note: not run as root: the checks below are for the running user %s, not %s\n",
                     running_name, user->pw_name);
        name = running_name;
    }
    const user_access access = as_root ? test_access_as(user, path, folder) : test_access(path, folder);
    if (access.become_error != 0) {
        (void)printf("FAIL: cannot check as %s: %s\n", name, g_strerror(access.become_error));
        found->file_usable = false;
        found->folder_usable = false;
        return;
    }
    if (access.read_error != 0) {
        (void)printf("FAIL: %s cannot read %s: %s\n", name, path, g_strerror(access.read_error));
        found->file_usable = false;
    } else {
        (void)printf("ok: %s can read %s\n", name, path);
    }

    if (access.replace_error != 0) {
        (void)printf("FAIL: %s cannot make and rename files in %s: %s\n", name, folder,
                     g_strerror(access.replace_error));
        found->folder_usable = false;
    } else if (!folder_allows_replace(folder)) {
        (void)printf("FAIL: %s is append-only or immutable (lsattr -d shows which): no file in it can be replaced\n",
                     folder);
        found->folder_usable = false;
    } else {
        (void)printf("ok: %s can make and rename files in %s\n", name, folder);
    }
}

// --- What GLib reads -------------------------------------------------------

static bool glib_loads(const char *bytes, gsize length, GError **error)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    return g_key_file_load_from_data(key_file, bytes, length, DATA_FILE_LOAD_FLAGS, error) != FALSE;
}

// Where the first COUNT lines of TEXT end.
static const char *end_of_lines(const data_text *text, gsize count)
{
    const char *const end = text->bytes + text->length;
    const char *p = text->bytes;
    for (gsize i = 0; i < count && p < end; ++i)
        p = next_line(p, end);
    return p;
}

// The first line of TEXT that GLib refuses, 1-based, and where it starts in
// *LINE. GLib reads a file from its start and stops at the first line it
// refuses, so every part that ends past that line fails to load and every
// part that ends before it loads: a binary search finds it.
static gsize first_refused_line(const data_text *text, const char **line)
{
    gsize lines = 0;
    for (const char *p = text->bytes; p < text->bytes + text->length; p = next_line(p, text->bytes + text->length))
        ++lines;
    gsize loads_up_to = 0;    // lines 1..loads_up_to load
    gsize refused_at = lines; // lines 1..refused_at do not
    while (refused_at - loads_up_to > 1) {
        const gsize middle = loads_up_to + (refused_at - loads_up_to) / 2;
        const char *part_end = end_of_lines(text, middle);
        if (glib_loads(text->bytes, static_cast<gsize>(part_end - text->bytes), nullptr))
            loads_up_to = middle;
        else
            refused_at = middle;
    }
    *line = end_of_lines(text, loads_up_to);
    return refused_at;
}

// What a refused line most likely needs, for the mistakes GLib's message
// does not name; null when its message says it all.
static const char *refused_line_hint(const char *line, const char *end)
{
    if (end - line >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0)
        return "the line starts with a byte order mark (EF BB BF), which GLib reads as part of the line: "
               "save the file as UTF-8 without a byte order mark";
    const char *start = line;
    while (start < end && g_ascii_isspace(*start))
        ++start;
    const auto *close = static_cast<const char *>(memchr(start, ']', static_cast<gsize>(end - start)));
    if (start < end && *start == '[' && close != nullptr && !is_header_tail(close + 1, end))
        return "nothing may follow a group header's ']': put a comment on a line of its own, starting with '#'";
    return nullptr;
}

// The program's verdict on the load, from its own remove_key(): a request
// never names an empty group or key, and GLib holds no group without a name,
// so the call answers STATUS_LOAD_FAILED or STATUS_REMOVE_FAILED alone.
static bool program_loads(const data_text *text)
{
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    return remove_key(text, "", "", BUILT_DATA_FILE_SETTINGS.piece_size, kept) != STATUS_LOAD_FAILED;
}

static bool check_glib_loads(const char *path, const data_text *text)
{
    if (program_loads(text)) {
        (void)printf("ok: GLib loads %s\n", path);
        return true;
    }
    g_autoptr(GError) error = nullptr;
    if (glib_loads(text->bytes, text->length, &error)) {
        (void)printf("FAIL: %s does not load as the program reads it\n", path);
        return false;
    }
    const char *line = nullptr;
    const gsize number = first_refused_line(text, &line);
    const char *const end = text->bytes + text->length;
    (void)printf("FAIL: GLib cannot load %s: line %" G_GSIZE_FORMAT ": %s\n", path, number, error->message);
    show_line(number, line, end);
    if (const char *hint = refused_line_hint(line, end_of_line(line, end)); hint != nullptr)
        (void)printf("  %s\n", hint);
    return false;
}

// --- Leftovers -------------------------------------------------------------

// Names the temporary files that a writer stopped before its rename left
// beside the data file, as the program's next delete finds (and removes) them.
static void report_leftover_files(const locked_data_file *file)
{
    g_autofree char *folder = g_path_get_dirname(file->real_path);
    g_autofree char *name = g_path_get_basename(file->real_path);
    g_autofree char *stem = temporary_name_stem(name);
    g_autoptr(DIR) entries = opendir(folder);
    if (entries == nullptr) {
        (void)printf("note: %s cannot be listed: leftover temporary files not looked for\n", folder);
        return;
    }
    int leftovers = 0;
    while (const dirent *entry = readdir(entries)) {
        struct stat found = {};
        if (!is_leftover(dirfd(entries), entry->d_name, stem, &file->identity, &found))
            continue;
        g_autofree char *path = g_build_filename(folder, entry->d_name, nullptr);
        (void)printf("note: leftover temporary file %s (%jd bytes), from a writer stopped before its rename; "
                     "the next delete removes it\n",
                     path, static_cast<intmax_t>(found.st_size));
        ++leftovers;
    }
    if (leftovers == 0)
        (void)printf("ok: no leftover temporary files (.%s.XXXXXX) in %s\n", stem, folder);
}

// --- The delete ------------------------------------------------------------

// Shows the lines of TEXT that a delete leaves out: the gaps between the
// spans remove_key() keeps, each a run of whole lines.
static void show_removed_lines(const data_text *text, const GArray *kept)
{
    const char *const end = text->bytes + text->length;
    const char *line = text->bytes;
    gsize number = 1;
    for (guint i = 0; i <= kept->len; ++i) {
        const iovec *span = i < kept->len ? reinterpret_cast<const iovec *>(kept->data) + i : nullptr;
        const char *gap_end = span != nullptr ? static_cast<const char *>(span->iov_base) : end;
        for (; line < gap_end; line = next_line(line, end), ++number)
            show_line(number, line, end);
        const char *span_end = span != nullptr ? gap_end + span->iov_len : end;
        for (; line < span_end; line = next_line(line, end))
            ++number;
    }
}

static delete_status check_delete(const data_text *text, const char *group, const char *key)
{
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    const delete_status status = remove_key(text, group, key, BUILT_DATA_FILE_SETTINGS.piece_size, kept);
    if (status == STATUS_REMOVE_FAILED)
        (void)printf("FAIL: GLib finds no key %s in group [%s]\n", key, group);
    else if (status == STATUS_SAVE_FAILED)
        (void)printf("FAIL: GLib finds %s in [%s], but no line reads as it\n", key, group);
    if (status != STATUS_OK)
        return status;
    (void)printf("ok: a delete of %s from [%s] would remove these lines:\n", key, group);
    show_removed_lines(text, kept);
    return STATUS_OK;
}

// --- The whole check -------------------------------------------------------

static int run_checks(const check_options *options, const passwd *user)
{
    findings found = {true, true};
    g_auto(locked_data_file) file = {-1, nullptr, {}};
    g_auto(data_text) text = {nullptr, 0};
    if (!check_data_file(options->path, &file)) {
        found.file_usable = false;
    } else {
        check_user_access(user, options->path, &file, &found);
        const int read_error = read_data_file(&file, &text);
        if (read_error == ENOMEM) {
            (void)printf("FAIL: %s does not fit in memory\n", options->path);
            found.file_usable = false;
        } else if (read_error != 0) {
            (void)printf("FAIL: %s cannot be read whole: %s\n", options->path, g_strerror(read_error));
            found.file_usable = false;
        } else if (!check_glib_loads(options->path, &text)) {
            found.file_usable = false;
        }
        report_leftover_files(&file);
    }

    delete_status status = STATUS_OK;
    if (!found.file_usable)
        status = STATUS_LOAD_FAILED;
    else if (options->group != nullptr)
        status = check_delete(&text, options->group, options->key);
    if (status == STATUS_OK && !found.folder_usable)
        status = STATUS_SAVE_FAILED;

    if (options->group != nullptr)
        (void)printf("status: a delete of %s from [%s] now answers {\"Status\": %d}\n", options->key,
                     options->group, status);
    else if (status == STATUS_OK)
        (void)printf("status: nothing stands in a delete's way\n");
    else
        (void)printf("status: a delete now answers {\"Status\": %d}\n", status);
    return status;
}

int main(int argc, char **argv)
{
    check_options options = {};
    if (const int problem = parse_arguments(argc, argv, &options); problem != 0)
        return problem;
    const passwd *user = getpwnam(options.user);
    if (user == nullptr) {
        g_autofree char *problem = g_strdup_printf("no user %s on this system", options.user);
        return usage_error(problem);
    }
    // The user's entry is static storage that a later lookup overwrites.
    passwd user_copy = *user;
    g_autofree char *user_name = g_strdup(user->pw_name);
    user_copy.pw_name = user_name;
    return run_checks(&options, &user_copy);
}
