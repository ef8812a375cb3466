// delete-cgi-check: tells an administrator why a delete would fail now, and
// what it would remove, without changing anything: the data file is opened
// for reading only, and nothing is created, renamed or removed, but for the
// empty probe that a delete too makes and removes where the folder's flags
// cannot be read.
//
// It reads the data file with delete.cgi's own code (src/delete.h): the same
// open and lock, the same read, the same GLib load and the same line reader
// decide what a delete would answer. Only the messages are the tool's own
// (and GLib's, for a file it cannot load).
//
// Usage: delete-cgi-check [--file PATH] [--user USER] [--] [GROUP KEY]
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
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

static void close_folder(DIR *folder)
{
    (void)closedir(folder); // read only: nothing to report
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(DIR, close_folder)

// --- Users and groups ------------------------------------------------------

// The build linked with the C library (STATIC_DEPS=ALL) reads /etc/passwd
// and /etc/group itself: the C library's own lookups would load its NSS
// modules at run time, and a device has none from the glibc it was built
// with (nsswitch.conf's "compat", for one, then finds no user at all).
// Other builds ask the system's databases, as the web server does.
#if USER_FILES_ONLY
static void close_database(FILE *database)
{
    (void)fclose(database); // read only: nothing to report
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(FILE, close_database)

constexpr const char *USER_FILE = "/etc/passwd";
constexpr const char *GROUP_FILE = "/etc/group";

// Each returns the first entry that matches, in storage that the next
// lookup overwrites, as getpwnam's; null when there is none. find_user
// matches NAME, or UID when NAME is null.
static const passwd *find_user(const char *name, uid_t uid)
{
    g_autoptr(FILE) users = fopen(USER_FILE, "re");
    if (users == nullptr)
        return nullptr;
    while (const passwd *entry = fgetpwent(users)) {
        if (name != nullptr ? strcmp(entry->pw_name, name) == 0 : entry->pw_uid == uid)
            return entry;
    }
    return nullptr;
}

static const passwd *user_by_name(const char *name) { return find_user(name, 0); }
static const passwd *user_by_id(uid_t uid) { return find_user(nullptr, uid); }

static const group *group_by_id(gid_t gid)
{
    g_autoptr(FILE) groups = fopen(GROUP_FILE, "re");
    if (groups == nullptr)
        return nullptr;
    while (const group *entry = fgetgrent(groups)) {
        if (entry->gr_gid == gid)
            return entry;
    }
    return nullptr;
}

static bool lists_member(const group *entry, const char *name)
{
    for (char **member = entry->gr_mem; *member != nullptr; ++member) {
        if (strcmp(*member, name) == 0)
            return true;
    }
    return false;
}

// Gives this process GID and every group of /etc/group that lists NAME, as
// initgroups does. Returns 0 or an errno value.
static int join_groups(const char *name, gid_t gid)
{
    g_autoptr(FILE) groups = fopen(GROUP_FILE, "re");
    if (groups == nullptr)
        return errno;
    g_autoptr(GArray) ids = g_array_new(FALSE, FALSE, sizeof(gid_t));
    g_array_append_val(ids, gid);
    while (const group *entry = fgetgrent(groups)) {
        if (entry->gr_gid != gid && lists_member(entry, name))
            g_array_append_val(ids, entry->gr_gid);
    }
    if (setgroups(ids->len, reinterpret_cast<const gid_t *>(ids->data)) != 0)
        return errno;
    return 0;
}
#else
static const passwd *user_by_name(const char *name) { return getpwnam(name); }
static const passwd *user_by_id(uid_t uid) { return getpwuid(uid); }
static const group *group_by_id(gid_t gid) { return getgrgid(gid); }

static int join_groups(const char *name, gid_t gid)
{
    if (initgroups(name, gid) != 0)
        return errno;
    return 0;
}
#endif

constexpr int EXIT_USAGE = 64;
constexpr const char *USAGE = "usage: delete-cgi-check [--file PATH] [--user USER] [--] [GROUP KEY]";
// parse_arguments' answer when the checks are to run.
constexpr int GO_ON = -1;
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

static int show_help()
{
    (void)printf("%s\n"
                 "Tells why a delete by delete.cgi would fail now, and with GROUP KEY what it would remove.\n"
                 "  --file PATH  the data file (default: %s)\n"
                 "  --user USER  the web server's user, for the checks of access (default: %s)\n"
                 "  --           ends the options, for a GROUP or KEY that begins with -\n"
                 "Exit status: 0, or the status that a delete would answer now (3, 4 or 5); 64: usage.\n"
                 "See delete-cgi-check(8).\n",
                 USAGE, BUILT_DATA_FILE_SETTINGS.path, DEFAULT_USER);
    return 0;
}

// Where the value of OPTION goes in OPTIONS; null for an unknown option.
static const char **option_value(check_options *options, const char *option)
{
    if (strcmp(option, "--file") == 0)
        return &options->path;
    if (strcmp(option, "--user") == 0)
        return &options->user;
    return nullptr;
}

// Fills *OPTIONS from ARGV. Returns GO_ON, or the exit status to end with:
// after --help or --version, or a usage error (with its message written).
static int parse_arguments(int argc, char **argv, check_options *options)
{
    *options = {BUILT_DATA_FILE_SETTINGS.path, DEFAULT_USER, nullptr, nullptr};
    const char *names[2] = {nullptr, nullptr};
    int named = 0;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (options_end || argument[0] != '-') {
            if (named == 2)
                return usage_error("too many arguments");
            names[named] = argument;
            ++named;
            continue;
        }
        if (strcmp(argument, "--") == 0) {
            options_end = true;
            continue;
        }
        if (strcmp(argument, "--help") == 0)
            return show_help();
        if (strcmp(argument, "--version") == 0) {
            (void)printf("delete-cgi-check %s\n", DELETE_CGI_VERSION);
            return 0;
        }
        const char **value = option_value(options, argument);
        if (value == nullptr) {
            g_autofree char *problem = g_strdup_printf("unknown option %s (-- ends the options)", argument);
            return usage_error(problem);
        }
        if (i + 1 == argc || argv[i + 1][0] == '\0') {
            g_autofree char *problem = g_strdup_printf("%s needs a value", argument);
            return usage_error(problem);
        }
        ++i;
        *value = argv[i];
    }
    if (named == 1)
        return usage_error("GROUP needs a KEY");
    if (named == 2 && (names[0][0] == '\0' || names[1][0] == '\0'))
        return usage_error("GROUP and KEY must not be empty, as in a request");
    options->group = names[0];
    options->key = names[1];
    return GO_ON;
}

static const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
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

// Names the step at which a delete would fail, and the errno value ERROR
// it would meet there, in the delete's own words (delete_step_name).
static void report_cause(delete_step step, int error)
{
    const char *name = strerrorname_np(error);
    (void)printf("  cause: %s: %s (%s)\n", delete_step_name(step), name != nullptr ? name : "?", g_strerror(error));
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
        report_cause(STEP_LOCK, error);
        return false;
    }
    if (!S_ISREG(found.st_mode)) {
        (void)printf("FAIL: %s is not a regular file: it is %s\n", path, file_kind(found.st_mode));
        report_cause(STEP_LOCK, EINVAL);
        return false;
    }
    const int locked = lock_data_file(path, 0, file);
    if (locked == -EWOULDBLOCK) {
        report_lock_held(path, &found);
        report_cause(STEP_LOCK, EWOULDBLOCK);
        return false;
    }
    if (locked < 0) {
        (void)printf("FAIL: %s cannot be opened: %s\n", path, g_strerror(-locked));
        report_cause(STEP_LOCK, -locked);
        return false;
    }
    (void)printf("ok: %s is a regular file\n", path);
    if (strcmp(path, file->real_path) != 0)
        (void)printf("note: %s leads to %s, which a delete replaces\n", path, file->real_path);
    (void)printf("ok: the lock on %s is free\n", path);
    return true;
}

// --- The server's user -----------------------------------------------------

// What the user meets, as a process with the user's identity finds it: each
// error an errno value, 0 when allowed. Passed whole through a pipe.
struct user_access {
    int become_error;      // taking on the user's identity
    int read_error;        // reading the data file
    int replace_error;     // making and renaming files in its folder
    int folder_flags_error; // reading the folder's flags (FS_IOC_GETFLAGS)
    int folder_flags;
    int probe_error;       // made where the flags cannot be read: why it cannot be made, or stays
    int attribute_error;   // putting the data file's attributes on the probe
    char attribute[256];   // the one that failed
    uid_t uid;             // the user's
    uid_t new_owner;       // whose a new file in the folder becomes, after a delete's fchown
    gid_t new_group;
};

// Reads the flags (chattr's) of the file or folder at PATH into *FLAGS.
// Returns 0 or an errno value.
static int read_flags(const char *path, int *flags)
{
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    const int got = ioctl(descriptor, FS_IOC_GETFLAGS, flags);
    const int error = got != 0 ? errno : 0;
    (void)close(descriptor); // read only: nothing to report
    return error;
}

static bool is_member_of(gid_t group)
{
    if (getegid() == group)
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    g_autoptr(GArray) groups = g_array_sized_new(FALSE, FALSE, sizeof(gid_t), static_cast<guint>(count));
    g_array_set_size(groups, static_cast<guint>(count));
    const gid_t *members = reinterpret_cast<gid_t *>(groups->data);
    const int listed = getgroups(count, reinterpret_cast<gid_t *>(groups->data));
    for (int i = 0; i < listed; ++i) {
        if (members[i] == group)
            return true;
    }
    return false;
}

// The group that a file made in FOLDER gets, once a delete's fchown has
// given it the group of OLD_FILE where the process may.
static gid_t group_of_new_file(const char *folder, const struct stat *old_file)
{
    if (geteuid() == 0 || is_member_of(old_file->st_gid))
        return old_file->st_gid;
    struct stat found = {};
    if (stat(folder, &found) == 0 && (found.st_mode & S_ISGID) != 0)
        return found.st_gid;
    return getegid();
}

// Makes the probe in FOLDER as a delete does, puts the attributes of FILE
// on it, and removes it again.
static void try_probe(const char *folder, const locked_data_file *file, user_access *access)
{
    g_autofree char *name = g_path_get_basename(file->real_path);
    g_autofree char *stem = temporary_name_stem(name);
    g_autofree char *probe = probe_path(folder, stem);
    const int descriptor = open_probe(probe);
    if (descriptor < 0) {
        access->probe_error = -descriptor;
        return;
    }
    g_auto(file_attributes) attributes = {};
    const char *failed = "";
    int r = read_file_attributes(file->descriptor, &attributes);
    if (r == 0)
        r = copy_extended_attributes(&attributes, file->descriptor, descriptor, &failed);
    access->attribute_error = -r;
    (void)g_strlcpy(access->attribute, failed, sizeof access->attribute);
    (void)close(descriptor); // empty: nothing to report
    if (unlink(probe) != 0)
        access->probe_error = errno;
}

static user_access test_access(const char *path, const char *folder, const locked_data_file *file)
{
    user_access access = {};
    access.uid = geteuid();
    if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0)
        access.read_error = errno;
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0)
        access.replace_error = errno;
    access.new_owner = access.uid == 0 ? file->identity.st_uid : access.uid;
    access.new_group = group_of_new_file(folder, &file->identity);
    access.folder_flags_error = read_flags(folder, &access.folder_flags);
    if (access.replace_error == 0 && access.folder_flags_error != 0)
        try_probe(folder, file, &access);
    return access;
}

// Takes on USER's groups, group and user, in that order (the last step
// gives up the right to take the others). Returns 0 or an errno value.
static int become_user(const passwd *user)
{
    const int joined = join_groups(user->pw_name, user->pw_gid);
    if (joined != 0)
        return joined;
    if (setgid(user->pw_gid) != 0)
        return errno;
    if (setuid(user->pw_uid) != 0)
        return errno;
    return 0;
}

// Tests PATH and FOLDER as USER, in a child that takes on USER's identity;
// this process must be root.
static user_access test_access_as(const passwd *user, const char *path, const char *folder,
                                  const locked_data_file *file)
{
    user_access access = {};
    int result_pipe[2];
    if (pipe2(result_pipe, O_CLOEXEC) != 0) {
        access.become_error = errno;
        return access;
    }
    const pid_t child = fork();
    const int fork_error = errno;
    if (child == 0) {
        (void)close(result_pipe[0]);
        access.become_error = become_user(user);
        if (access.become_error == 0)
            access = test_access(path, folder, file);
        // The parent reads a short result as a failure to take on the user.
        const ssize_t sent = write(result_pipe[1], &access, sizeof access);
        (void)sent; // a plain (void) cast does not quiet a fortified write
        _exit(0);
    }
    (void)close(result_pipe[1]);
    access.become_error = child < 0 ? fork_error : EIO;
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
    bool folder_usable; // a delete can replace the file in its folder, with its rights no wider
};

static const char *group_name(gid_t group)
{
    const struct group *entry = group_by_id(group);
    return entry != nullptr ? entry->gr_name : "the user's group";
}

// A folder's or a file's flag that stands in a rename's way, by name; null
// when none does.
static const char *blocking_flag(int flags)
{
    if ((flags & FS_IMMUTABLE_FL) != 0)
        return "immutable (flag i; chattr -i, from e2fsprogs, clears it)";
    if ((flags & FS_APPEND_FL) != 0)
        return "append-only (flag a; chattr -a, from e2fsprogs, clears it)";
    return nullptr;
}

// FOLDER_FLAG is the flag that this process found on the folder, or null.
static void report_folder(const char *name, const passwd *user, const char *folder, const char *folder_flag,
                          const user_access *access, findings *found)
{
    // First the flags: an immutable folder denies writes to everyone, and no
    // chmod or chgrp (which it refuses too) would change that.
    const char *flag = folder_flag;
    if (flag == nullptr && access->folder_flags_error == 0)
        flag = blocking_flag(access->folder_flags);
    if (flag != nullptr) {
        (void)printf("FAIL: %s is %s: no file in it can be replaced\n", folder, flag);
        report_cause(STEP_FOLDER_FLAGS, EPERM);
        found->folder_usable = false;
        return;
    }
    if (access->replace_error != 0) {
        (void)printf("FAIL: %s cannot make and rename files in %s: %s; let its group do so: "
                     "chgrp %s %s && chmod g+rwx %s\n",
                     name, folder, g_strerror(access->replace_error), group_name(user->pw_gid), folder, folder);
        report_cause(STEP_CREATE, access->replace_error);
        found->folder_usable = false;
        return;
    }
    // Where the user could not read the flags, the probe tried the folder instead.
    const bool probed = access->folder_flags_error != 0;
    if (probed && access->probe_error != 0) {
        (void)printf("FAIL: %s keeps the empty file that a delete makes there to try it (%s): %s; its flags "
                     "cannot be read here (on a FUSE mount, the folder behind it may be append-only: chattr -a "
                     "there clears it)\n",
                     folder, g_strerror(access->probe_error), folder);
        report_cause(STEP_PROBE, access->probe_error);
        found->folder_usable = false;
        return;
    }
    if (probed && access->attribute_error != 0) {
        (void)printf("FAIL: %s cannot give a new file in %s the attribute %s: %s; let that file system keep "
                     "attributes (a FUSE mount's options), or remove it: setfattr -x %s FILE\n",
                     name, folder, access->attribute, g_strerror(access->attribute_error), access->attribute);
        report_cause(STEP_RIGHTS, access->attribute_error);
        found->folder_usable = false;
        return;
    }
    (void)printf("ok: %s can make and rename files in %s\n", name, folder);
}

static user_access check_user_access(const passwd *user, const char *path, const locked_data_file *file,
                                     findings *found)
{
    g_autofree char *folder = g_path_get_dirname(file->real_path);
    const bool as_root = geteuid() == 0;
    const passwd *running = as_root ? nullptr : user_by_id(geteuid());
    g_autofree char *running_name = running != nullptr ? g_strdup(running->pw_name) : g_strdup(user->pw_name);
    const char *name = as_root ? user->pw_name : running_name;
    // Read here too, before the access test: root reads the flags of a
    // folder that the user may not open.
    int folder_flags = 0;
    const int folder_flags_error = read_flags(folder, &folder_flags);
    const char *folder_flag = folder_flags_error == 0 ? blocking_flag(folder_flags) : nullptr;
    const user_access access = as_root ? test_access_as(user, path, folder, file) : test_access(path, folder, file);
    if (access.become_error != 0) {
        (void)printf("FAIL: cannot check as %s: %s; run the check as root, or as %s\n", name,
                     g_strerror(access.become_error), name);
        found->file_usable = false;
        found->folder_usable = false;
        return access;
    }
    if (access.read_error != 0) {
        (void)printf("FAIL: %s cannot read %s: %s; give the file to its group: chgrp %s %s && chmod g+r %s\n",
                     name, path, g_strerror(access.read_error), group_name(user->pw_gid), path, path);
        report_cause(STEP_LOCK, access.read_error);
        found->file_usable = false;
    } else {
        (void)printf("ok: %s can read %s\n", name, path);
    }
    report_folder(name, user, folder, folder_flag, &access, found);
    return access;
}

// --- The replace -----------------------------------------------------------

static bool is_mount_point(const char *path)
{
    struct statx found = {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &found) != 0)
        return false;
    return (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether FOLDER's file system has room for a new file of SIZE bytes, with
// one block more for its attributes when it has some (ATTRIBUTES).
static bool check_free_space(const char *folder, gsize size, bool attributes, uid_t uid)
{
    struct statvfs space = {};
    if (statvfs(folder, &space) != 0) {
        (void)printf("note: the free space in %s cannot be read: %s\n", folder, g_strerror(errno));
        return true;
    }
    if (space.f_blocks == 0) // ramfs and the like count no blocks
        return true;
    const fsblkcnt_t free_blocks = uid == 0 ? space.f_bfree : space.f_bavail;
    const fsblkcnt_t needed = (size + space.f_frsize - 1) / space.f_frsize + (attributes ? 1 : 0);
    if (free_blocks < needed) {
        (void)printf("FAIL: the file system of %s has %ju free blocks of %lu bytes, and the new file needs %ju: "
                     "free some space there (df -h %s)\n",
                     folder, static_cast<uintmax_t>(free_blocks), space.f_frsize, static_cast<uintmax_t>(needed),
                     folder);
        report_cause(STEP_WRITE, ENOSPC);
        return false;
    }
    const fsfilcnt_t free_inodes = uid == 0 ? space.f_ffree : space.f_favail;
    if (space.f_files != 0 && free_inodes == 0) {
        (void)printf("FAIL: the file system of %s has no free inode for the new file: remove files there "
                     "(df -i %s)\n",
                     folder, folder);
        report_cause(STEP_CREATE, ENOSPC);
        return false;
    }
    return true;
}

static void show_owner(const char *name, uid_t owner, gid_t group, int mode)
{
    const passwd *user = user_by_id(owner);
    g_autofree char *user_name = user != nullptr ? g_strdup(user->pw_name) : g_strdup_printf("%u", owner);
    (void)printf("%s %s:%s %04o", name, user_name, group_name(group), mode);
}

// Whether a delete can give the new file rights no wider than FILE's, and
// what they are when they differ.
static bool check_access_rights(const char *path, const passwd *user, const locked_data_file *file,
                                const file_attributes *attributes, const user_access *access)
{
    const struct stat *old_file = &file->identity;
    const int mode = replacement_mode(old_file, access->new_owner, access->new_group, has_access_acl(attributes));
    if (mode < 0) {
        (void)printf("FAIL: a delete cannot keep the rights on %s no wider: %s is no member of its group %s, and its "
                     "ACL would pass to %s; add %s to the group (usermod -aG %s %s), or chgrp the file to a group "
                     "of %s's\n",
                     path, user->pw_name, group_name(old_file->st_gid), group_name(access->new_group),
                     user->pw_name, group_name(old_file->st_gid), user->pw_name, user->pw_name);
        report_cause(STEP_MODE, EPERM);
        return false;
    }
    const int old_mode = static_cast<int>(old_file->st_mode & 07777);
    if (access->new_owner == old_file->st_uid && access->new_group == old_file->st_gid && mode == old_mode) {
        (void)printf("ok: a delete keeps the owner, group and mode of %s\n", path);
        return true;
    }
    show_owner("note: a delete makes the file", access->new_owner, access->new_group, mode);
    show_owner(", now", old_file->st_uid, old_file->st_gid, old_mode);
    (void)printf(": %s cannot give a file away, or keep a group it is no member of\n", user->pw_name);
    return true;
}

// What stands in the way of the rename over FILE, and of the new file's room
// and rights. SIZE is the new file's size, or the old one's when not known.
static bool check_replace(const char *path, const passwd *user, const locked_data_file *file,
                          const user_access *access, gsize size)
{
    g_autofree char *folder = g_path_get_dirname(file->real_path);
    int flags = 0;
    const int flags_error = read_flags(file->real_path, &flags);
    if (const char *flag = flags_error == 0 ? blocking_flag(flags) : nullptr; flag != nullptr) {
        (void)printf("FAIL: %s is %s: a rename cannot replace it\n", path, flag);
        report_cause(STEP_RENAME, EPERM);
        return false;
    }
    if (is_mount_point(file->real_path)) {
        (void)printf("FAIL: %s is a mount point (findmnt %s shows it): a rename cannot replace it; unmount it "
                     "and put the file itself there\n",
                     path, file->real_path);
        report_cause(STEP_RENAME, EBUSY);
        return false;
    }
    struct stat folder_status = {};
    if (stat(folder, &folder_status) == 0 && (folder_status.st_mode & S_ISVTX) != 0 && access->uid != 0 &&
        access->uid != file->identity.st_uid && access->uid != folder_status.st_uid) {
        (void)printf("FAIL: %s is sticky (chmod +t), and %s is neither %s's nor the folder owner's: give it to "
                     "%s (chown %s %s), or chmod -t %s\n",
                     folder, path, user->pw_name, user->pw_name, user->pw_name, path, folder);
        report_cause(STEP_RENAME, EPERM);
        return false;
    }
    g_auto(file_attributes) attributes = {};
    const int listed = read_file_attributes(file->descriptor, &attributes);
    if (listed < 0) {
        (void)printf("FAIL: the extended attributes of %s cannot be listed: %s\n", path, g_strerror(-listed));
        report_cause(STEP_ATTRIBUTES, -listed);
        return false;
    }
    if (!check_free_space(folder, size, attributes.length > 0, access->uid))
        return false;
    return check_access_rights(path, user, file, &attributes, access);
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

// The program's verdict on the load, from its own edit_data_text(): a request
// never names an empty group or key, and GLib holds no group without a name,
// so the call answers STATUS_LOAD_FAILED or STATUS_REMOVE_FAILED alone.
static bool program_loads(const data_text *text)
{
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    return edit_data_text(text, "", "", BUILT_DATA_FILE_SETTINGS.piece_size, kept) != STATUS_LOAD_FAILED;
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

// True when ENTRY is ".<STEM>.XXXXXX" (six letters or digits), the name that
// earlier releases gave their temporary files. A delete no longer removes
// such a file, since a person's ".data.conf.backup" has that form too.
static bool has_earlier_temporary_name(const char *entry, const char *stem)
{
    const size_t stem_length = strlen(stem);
    if (entry[0] != '.' || strncmp(entry + 1, stem, stem_length) != 0 || entry[stem_length + 1] != '.')
        return false;
    const char *random_part = entry + stem_length + 2;
    for (int i = 0; i < 6; ++i) {
        if (!g_ascii_isalnum(random_part[i]))
            return false;
    }
    return random_part[6] == '\0';
}

// Names the temporary files that a writer stopped before its rename left
// beside the data file, as the program's next delete finds (and removes)
// them, and the files of the earlier releases' form, which it leaves.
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
        g_autofree char *path = g_build_filename(folder, entry->d_name, nullptr);
        if (is_leftover(dirfd(entries), entry->d_name, stem, &file->identity, &found)) {
            (void)printf("note: leftover temporary file %s (%jd bytes), from a writer stopped before its rename; "
                         "the next delete removes it\n",
                         path, static_cast<intmax_t>(found.st_size));
            ++leftovers;
        } else if (has_earlier_temporary_name(entry->d_name, stem)) {
            (void)printf("note: %s is named as an earlier release named its temporary files; a delete leaves it: "
                         "if it is no file of yours, remove it by hand\n",
                         path);
        }
    }
    if (leftovers == 0)
        (void)printf("ok: no leftover temporary files (.%s.delete-cgi.XXXXXX) in %s\n", stem, folder);
}

// --- The delete ------------------------------------------------------------

// Shows the lines of TEXT that a delete leaves out: the gaps between the
// spans edit_data_text() keeps, each a run of whole lines.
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

// What a delete of KEY from GROUP would remove; the new file's size goes to
// *SIZE.
static delete_status check_delete(const data_text *text, const char *group, const char *key, gsize *size)
{
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    delete_status status = edit_data_text(text, group, key, BUILT_DATA_FILE_SETTINGS.piece_size, kept);
    const auto *spans = reinterpret_cast<const iovec *>(kept->data);
    const int checked = status == STATUS_OK ? check_new_content(text, spans, kept->len, group, key) : 0;
    if (checked < 0)
        status = STATUS_SAVE_FAILED;
    if (status == STATUS_REMOVE_FAILED)
        (void)printf("FAIL: GLib finds no key %s in group [%s]: look for it with grep -n, names are matched "
                     "byte for byte\n",
                     key, group);
    else if (status == STATUS_SAVE_FAILED)
        (void)printf("FAIL: GLib finds %s in [%s], but the edit does not read back as its delete (no line reads as "
                     "it, or GLib reads the result otherwise): run this check with the GLib that delete.cgi was "
                     "built with\n",
                     key, group);
    if (checked < 0)
        report_cause(STEP_SELF_CHECK, -checked);
    if (status != STATUS_OK)
        return status;
    (void)printf("ok: a delete of %s from [%s] would remove these lines:\n", key, group);
    show_removed_lines(text, kept);
    *size = 0;
    for (guint i = 0; i < kept->len; ++i)
        *size += reinterpret_cast<const iovec *>(kept->data)[i].iov_len;
    return STATUS_OK;
}

// --- The whole check -------------------------------------------------------

static int run_checks(const check_options *options, const passwd *user)
{
    if (geteuid() != 0 && geteuid() != user->pw_uid) {
        const passwd *running = user_by_id(geteuid());
        g_autofree char *running_name =
            running != nullptr ? g_strdup(running->pw_name) : g_strdup_printf("uid %u", geteuid());
        (void)printf("note: not run as root: the checks below are for the running user %s, not %s\n",
                     running_name, user->pw_name);
    }
    findings found = {true, true};
    g_auto(locked_data_file) file = {-1, nullptr, {}};
    g_auto(data_text) text = {nullptr, 0};
    user_access access = {};
    if (!check_data_file(options->path, &file)) {
        found.file_usable = false;
    } else {
        access = check_user_access(user, options->path, &file, &found);
        const int read = read_data_file(&file, &text);
        if (read == -ENOMEM) {
            (void)printf("FAIL: %s does not fit in memory: a delete needs the file's size and more\n",
                         options->path);
            report_cause(STEP_READ, ENOMEM);
            found.file_usable = false;
        } else if (read < 0) {
            (void)printf("FAIL: %s cannot be read whole: %s\n", options->path, g_strerror(-read));
            report_cause(STEP_READ, -read);
            found.file_usable = false;
        } else if (!check_glib_loads(options->path, &text)) {
            found.file_usable = false;
        }
        report_leftover_files(&file);
    }

    delete_status status = STATUS_OK;
    gsize new_size = static_cast<gsize>(file.identity.st_size);
    if (!found.file_usable)
        status = STATUS_LOAD_FAILED;
    else if (options->group != nullptr)
        status = check_delete(&text, options->group, options->key, &new_size);
    if (status == STATUS_OK && found.folder_usable)
        found.folder_usable = check_replace(options->path, user, &file, &access, new_size);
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
    const int parsed = parse_arguments(argc, argv, &options);
    if (parsed != GO_ON)
        return parsed;
    const passwd *user = user_by_name(options.user);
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
