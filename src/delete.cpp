// delete.cgi: removes one key from one group of the application's data file
// and answers the web client with {"Status": N}.
//
// The road of one request: read it under the GET restriction, check that
// "group" and "key" are there and not empty, delete the key from the data
// file, reply, release the request. Every road ends in one reply and exit
// status 0; the outcome is carried by the reply's "Status" alone.
//
// The file, one concern after another (docs/architecture.md follows a
// request through them):
//   failed steps            the step a failure names, beside its errno value
//   lock and identity       the data file opened and locked, and still the one its path names
//   writev                  the kept spans written, however short each writev
//   owner, mode, attributes the new file's rights, no wider than the old one's
//   temporary files         the new content's file: its states and its name
//   leftovers               the folder, and temporary files that killed writers left in it
//   probe and folder flags  whether a file in the folder can be replaced at all
//   save                    the temporary file written, flushed and renamed over the data file
//   read                    the locked file read whole
//   line reader             what GLib reads one line as
//   pieces                  GLib's verdict on the file, loaded a piece at a time
//   editor                  the spans that stay once the key's lines go
//   gate and self-check     the GLib releases checked, and the new content's check above them
//   the whole delete        lock, read, edit, checked save; a failure becomes a status here
//   settings                what the build fixes
//   request and reply       the CGI request read, the JSON reply written

#include "delete.h"

#include "cgihelper.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <glib.h>
#include <jansson.h>

// --- Failed steps ------------------------------------------------------------

const char *delete_step_name(delete_step step)
{
    switch (step) {
    case STEP_NONE:
        break;
    case STEP_LOCK:
        return "opening and locking the data file";
    case STEP_READ:
        return "reading the data file";
    case STEP_SELF_CHECK:
        return "the check that GLib reads the new content as the delete";
    case STEP_FOLDER_FLAGS:
        return "the folder's flags";
    case STEP_PROBE:
        return "making and removing the probe";
    case STEP_ATTRIBUTES:
        return "listing the data file's extended attributes";
    case STEP_CREATE:
        return "making the temporary file";
    case STEP_OWNER:
        return "reading the temporary file's owner";
    case STEP_MODE:
        return "a mode no wider than the data file's";
    case STEP_WRITE:
        return "writing the temporary file";
    case STEP_RIGHTS:
        return "giving the temporary file the data file's attributes and mode";
    case STEP_FLUSH:
        return "flushing the temporary file";
    case STEP_CLOSE:
        return "closing the temporary file";
    case STEP_RENAME:
        return "renaming the temporary file over the data file";
    }
    return "no step";
}

// Notes that STEP failed with ERROR, a negative errno value, and returns ERROR.
static int fail_at(delete_failure *failure, delete_step step, int error)
{
    *failure = {step, error};
    return error;
}

// --- Lock and identity -------------------------------------------------------

// Updating the data file
//
// Every writer of the data file follows one rule, so that no change made
// between a load and its save is lost: it holds an exclusive flock() on the
// file from before it reads it until after it has renamed the new content
// over it, and it reads and replaces only the file its lock is on
// (lock_data_file). The new content is written into a temporary file beside
// the real file (the target of a symbolic link, so that the link stays a
// link and the data is not forked) and renamed over it once whole and
// flushed, so that a reader, locked or not, sees either the whole old file
// or the whole new one. Before the rename a failure leaves the data file
// untouched and nothing behind (STATUS_SAVE_FAILED); after it the delete
// has happened (STATUS_OK).

void release_data_file(locked_data_file *file)
{
    g_free(file->real_path);
    // Closing releases the lock; a read-only descriptor has nothing left to report.
    if (file->descriptor >= 0)
        (void)close(file->descriptor);
}

static bool is_same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

constexpr gulong LOCK_POLL_FIRST_US = 200;
constexpr gulong LOCK_POLL_MAX_US = 10 * 1000;

// Takes the exclusive lock on DESCRIPTOR, polling until DEADLINE: flock()
// has no timeout of its own, and the program sets no timers. Returns 0 or
// a negative errno value; *WAITED tells whether another writer held the
// lock first.
static int wait_for_lock(int descriptor, gint64 deadline, bool *waited)
{
    gulong pause_us = LOCK_POLL_FIRST_US;
    *waited = false;
    for (;;) {
        const int locked = flock(descriptor, LOCK_EX | LOCK_NB);
        if (locked == 0)
            return 0;
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR)
            return -error;
        if (g_get_monotonic_time() >= deadline)
            return -EWOULDBLOCK;
        *waited = true;
        g_usleep(pause_us);
        pause_us = MIN(pause_us * 2, LOCK_POLL_MAX_US);
    }
}

// O_NONBLOCK: a FIFO would block the open itself until a writer came,
// before any time bound applies. It stays set, since on a regular file it
// changes nothing: a read of one never waits for a writer, and flock()
// waits or not by its own LOCK_NB.
int open_regular_file(const char *path, struct stat *opened)
{
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    struct stat found = {};
    int error = 0;
    if (fstat(descriptor, &found) != 0)
        error = -errno;
    else if (!S_ISREG(found.st_mode))
        error = -EINVAL;
    if (error < 0) {
        (void)close(descriptor); // read nothing: nothing to report
        return error;
    }
    *opened = found;
    return descriptor;
}

// Finds the path that a delete replaces, from PATH, into *REAL_PATH, when
// PATH still names the file LOCKED. A PATH that is no symbolic link is that
// path itself (links among its folders lead the temporary file to the same
// folder), so only a link is resolved, by realpath(), which costs a system
// call for each part of the path. Returns 0, -EAGAIN when PATH names
// another file, or a negative errno value.
static int find_real_path(const char *path, const struct stat *locked, char **real_path)
{
    struct stat named = {};
    if (lstat(path, &named) != 0)
        return -errno;
    g_autofree char *found = nullptr;
    if (S_ISLNK(named.st_mode)) {
        found = realpath(path, nullptr);
        if (found == nullptr)
            return -errno;
        if (stat(found, &named) != 0)
            return -errno;
    } else {
        found = g_strdup(path);
    }
    if (!is_same_file(locked, &named))
        return -EAGAIN;
    *real_path = static_cast<char *>(g_steal_pointer(&found));
    return 0;
}

// Opens PATH and locks it into *CANDIDATE, then checks that PATH still names
// the locked file. Returns 0, -EAGAIN when another writer replaced the file
// meanwhile (its lock guards a file nobody reads any more), or a negative
// errno value. The file's status read at the open is its identity when the
// lock came at once; after a wait it is read again, as the lock's holder
// left it.
static int lock_named_file(const char *path, gint64 deadline, locked_data_file *candidate)
{
    const int descriptor = open_regular_file(path, &candidate->identity);
    if (descriptor < 0)
        return descriptor;
    candidate->descriptor = descriptor;
    bool waited = false;
    const int locked = wait_for_lock(candidate->descriptor, deadline, &waited);
    if (locked < 0)
        return locked;
    if (waited) {
        if (fstat(candidate->descriptor, &candidate->identity) != 0)
            return -errno;
    }
    return find_real_path(path, &candidate->identity, &candidate->real_path);
}

// The lock counts only while the path still names the locked file, so a
// file replaced meanwhile is let go and the path opened again, within the
// one bound.
int lock_data_file(const char *path, gint64 wait_limit_us, locked_data_file *file)
{
    const gint64 deadline = g_get_monotonic_time() + wait_limit_us;
    for (;;) {
        g_auto(locked_data_file) candidate = {-1, nullptr, {}};
        const int locked = lock_named_file(path, deadline, &candidate);
        if (locked == 0) {
            *file = std::exchange(candidate, {-1, nullptr, {}});
            return 0;
        }
        if (locked != -EAGAIN)
            return locked;
        if (g_get_monotonic_time() >= deadline)
            return -EWOULDBLOCK;
    }
}

// --- Writev ------------------------------------------------------------------

// As many spans at a time as one writev() takes.
int write_spans(int descriptor, iovec *spans, gsize count)
{
    while (count > 0) {
        ssize_t written = writev(descriptor, spans, static_cast<int>(MIN(count, IOV_MAX)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return -errno;
        if (written == 0)
            return -EIO; // no progress, and no errno to tell why
        for (; count > 0 && static_cast<gsize>(written) >= spans->iov_len; ++spans, --count)
            written -= static_cast<ssize_t>(spans->iov_len);
        if (written > 0) {
            spans->iov_base = static_cast<char *>(spans->iov_base) + written;
            spans->iov_len -= static_cast<gsize>(written);
        }
    }
    return 0;
}

// --- Owner, mode, attributes -------------------------------------------------

// Access rights of the new file
//
// The new file gets the old one's owner and group as far as the process may
// set them, the old file's extended attributes, and then a mode. The rule:
// no user and no group may reach the data file after a delete further than
// before, save the process's own user, which can replace the file anyway and
// so may end as its owner.
//  - Owner and group kept: the old mode, exactly.
//  - Owner not kept (the web server's user cannot give a file to root): the
//    old owner now falls among the group or the others, so neither gets
//    more than the old owner had; set-user-ID goes.
//  - Group not kept (the process is no member of it): the new group's
//    members were others before, so it gets no more than the others had;
//    set-group-ID goes. With an ACL the answer is no: its owning-group entry
//    would pass to a group that had no part in it.
// The shipped set-up, root:www-data 0640 with the web server's user in
// www-data, becomes www-data:www-data 0640.
//
// An attribute that the process cannot copy or remove fails the save, and
// the data file stays as it was; but the security modules' labels
// (security.*) and trusted.* go as far as the process may set them: only a
// privileged process may, and they open the file to no user.

// Gives the new file the old one's owner and group, as far as the process
// may set them, and *GIVEN its status after that. Returns 0, or the
// negative errno value of the fstat() that reads it.
static int copy_owner(int descriptor, const struct stat *old_file, struct stat *given)
{
    if (fchown(descriptor, old_file->st_uid, old_file->st_gid) != 0) {
        // Failing this too, the new file keeps the group it was made with.
        const int group_kept = fchown(descriptor, static_cast<uid_t>(-1), old_file->st_gid);
        (void)group_kept; // a plain (void) cast does not quiet a fortified fchown
    }
    if (fstat(descriptor, given) != 0)
        return -errno;
    return 0;
}

int replacement_mode(const struct stat *old_file, uid_t owner, gid_t group, bool has_acl)
{
    const mode_t mode = old_file->st_mode & 07777;
    const mode_t owner_bits = (mode >> 6) & 07;
    mode_t group_bits = (mode >> 3) & 07;
    mode_t other_bits = mode & 07;
    mode_t set_id_bits = mode & 07000;
    if (owner != old_file->st_uid) {
        group_bits &= owner_bits;
        other_bits &= owner_bits;
        set_id_bits &= ~S_ISUID;
    }
    if (group != old_file->st_gid) {
        if (has_acl)
            return -1;
        group_bits &= other_bits;
        set_id_bits &= ~S_ISGID;
    }
    return static_cast<int>(set_id_bits | owner_bits << 6 | group_bits << 3 | other_bits);
}

// True for the attributes that a save keeps exactly, or fails.
static bool must_be_kept(const char *name)
{
    return !g_str_has_prefix(name, "security.") && !g_str_has_prefix(name, "trusted.");
}

static ssize_t next_name(const char *names, ssize_t at)
{
    return at + static_cast<ssize_t>(strlen(names + at)) + 1;
}

static const char *attribute_names(const file_attributes *attributes)
{
    return attributes->large != nullptr ? attributes->large : attributes->small;
}

static bool has_attribute(const file_attributes *attributes, const char *name)
{
    const char *names = attribute_names(attributes);
    for (ssize_t at = 0; at < attributes->length; at = next_name(names, at)) {
        if (strcmp(names + at, name) == 0)
            return true;
    }
    return false;
}

void free_file_attributes(file_attributes *attributes)
{
    g_free(attributes->value);
    g_free(attributes->large);
}

int read_file_attributes(int descriptor, file_attributes *attributes)
{
    ssize_t length = flistxattr(descriptor, attributes->small, sizeof attributes->small);
    if (length < 0 && errno == ERANGE) {
        attributes->large = static_cast<char *>(g_try_malloc(XATTR_LIST_MAX));
        if (attributes->large == nullptr)
            return -ENOMEM;
        length = flistxattr(descriptor, attributes->large, XATTR_LIST_MAX);
    }
    if (length < 0 && errno == ENOTSUP)
        length = 0; // a file system that keeps no attributes
    if (length < 0)
        return -errno;
    attributes->length = length;
    if (length == 0)
        return 0;
    attributes->value = static_cast<char *>(g_try_malloc(XATTR_SIZE_MAX));
    if (attributes->value == nullptr)
        return -ENOMEM;
    return 0;
}

bool has_access_acl(const file_attributes *attributes)
{
    return has_attribute(attributes, "system.posix_acl_access");
}

// The names that a file just made may have been given (an ACL from the
// folder's default ACL, a security label) fit here; a new file with more
// is more than a save can vouch for, and fails it.
constexpr size_t NEW_FILE_NAMES_SIZE = 256;

// Removes from the file open as TO every extended attribute that KEPT does
// not list. Returns 0, or the negative errno value of the listing of TO's
// attributes or of the removal of one that must_be_kept().
static int remove_attributes_not_in(const file_attributes *kept, int to)
{
    char names[NEW_FILE_NAMES_SIZE];
    const ssize_t length = flistxattr(to, names, sizeof names);
    if (length < 0 && errno == ENOTSUP)
        return 0;
    if (length < 0)
        return -errno;
    for (ssize_t at = 0; at < length; at = next_name(names, at)) {
        const char *name = names + at;
        if (has_attribute(kept, name))
            continue;
        if (fremovexattr(to, name) == 0)
            continue;
        const int error = errno;
        if (error != ENODATA && must_be_kept(name))
            return -error;
    }
    return 0;
}

int copy_extended_attributes(const file_attributes *attributes, int from, int to, const char **failed)
{
    const char *names = attribute_names(attributes);
    for (ssize_t at = 0; at < attributes->length; at = next_name(names, at)) {
        const char *name = names + at;
        const ssize_t size = fgetxattr(from, name, attributes->value, XATTR_SIZE_MAX);
        int error = size < 0 ? -errno : 0;
        if (error == -ENODATA)
            continue; // removed since it was listed
        if (error == 0) {
            const int set = fsetxattr(to, name, attributes->value, static_cast<size_t>(size), 0);
            error = set != 0 ? -errno : 0;
        }
        if (error < 0 && must_be_kept(name)) {
            *failed = name;
            return error;
        }
    }
    return 0;
}

// Gives the written file at DESCRIPTOR the locked one's extended attributes,
// from ATTRIBUTES, and then MODE. What the new file got from its folder goes
// first. A POSIX ACL sets the group bits from its mask, and the mode then
// sets the ACL's owner, mask and other entries from those bits; the mode
// last also restores set-id bits that the write may have cleared. Returns
// 0 or the negative errno value of the call that failed.
static int copy_access_rights(int descriptor, const locked_data_file *file, const file_attributes *attributes,
                              mode_t mode)
{
    int r = remove_attributes_not_in(attributes, descriptor);
    if (r < 0)
        return r;
    const char *failed = nullptr;
    r = copy_extended_attributes(attributes, file->descriptor, descriptor, &failed);
    if (r < 0)
        return r;
    if (fchmod(descriptor, mode) != 0)
        return -errno;
    return 0;
}

// --- Temporary files ---------------------------------------------------------

// The new content on its way to becoming the data file:
//   made     descriptor and path set: ".<name>.delete-cgi.XXXXXX" beside the real file,
//            which no reader opens, mode 0600, so only its owner can read it
//   written  the content and the old file's access rights are on it, it is
//            flushed, and its descriptor is closed (-1)
//   renamed  path null: it is the data file now, and nothing is left to undo
//   removed  what its clean-up does on every other way out, from any state
struct temporary_file {
    int descriptor; // -1 once closed
    char *path;     // null once renamed into place
};

static void remove_temporary_file(temporary_file *file)
{
    if (file->descriptor >= 0)
        (void)close(file->descriptor); // its content is being thrown away
    if (file->path != nullptr)
        (void)unlink(file->path); // nothing else can be done about a leftover
    g_free(file->path);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(temporary_file, remove_temporary_file)

// The program's own files beside the data file carry its name, which no
// person gives a backup or a draft: ".<name>.delete-cgi.XXXXXX" for new
// content, ".<name>.delete-cgi.probe" for the probe. The scan for leftovers
// takes nothing else, so a person's ".data.conf.backup" stays.
constexpr char OWN_FILE_MARK[] = ".delete-cgi.";
constexpr size_t OWN_FILE_MARK_LENGTH = sizeof OWN_FILE_MARK - 1;
constexpr size_t RANDOM_PART_LENGTH = 6; // what g_mkstemp_full() puts for "XXXXXX"

// ".<name>.delete-cgi.XXXXXX" must fit in NAME_MAX bytes. The name part is the
// data file's name, or, for a longer name, its first bytes and a hash of the
// whole name, so that two long names that begin alike keep their own files.
constexpr size_t TEMPORARY_STEM_MAX = NAME_MAX - (1 + OWN_FILE_MARK_LENGTH + RANDOM_PART_LENGTH);
constexpr int LONG_NAME_KEPT = TEMPORARY_STEM_MAX - (sizeof "~01234567" - 1);

char *temporary_name_stem(const char *name)
{
    if (strlen(name) <= TEMPORARY_STEM_MAX)
        return g_strdup(name);
    return g_strdup_printf("%.*s~%08x", LONG_NAME_KEPT, name, g_str_hash(name));
}

static char *temporary_path_template(const char *folder, const char *stem)
{
    return g_strdup_printf("%s/.%s%sXXXXXX", folder, stem, OWN_FILE_MARK);
}

// True when ENTRY is ".<STEM>.delete-cgi.XXXXXX", as the temporary file's
// name is made.
static bool is_temporary_name(const char *entry, const char *stem)
{
    const size_t stem_length = strlen(stem);
    if (entry[0] != '.' || strncmp(entry + 1, stem, stem_length) != 0)
        return false;
    if (strncmp(entry + 1 + stem_length, OWN_FILE_MARK, OWN_FILE_MARK_LENGTH) != 0)
        return false;
    const char *random_part = entry + 1 + stem_length + OWN_FILE_MARK_LENGTH;
    for (size_t i = 0; i < RANDOM_PART_LENGTH; ++i) {
        if (!g_ascii_isalnum(random_part[i]))
            return false;
    }
    return random_part[RANDOM_PART_LENGTH] == '\0';
}

// --- Leftovers ---------------------------------------------------------------

// The data file's folder, open for its flags, the search for leftovers and
// the flush after the rename; -1 when it could not be opened.
struct open_folder {
    int descriptor;
};

static void close_folder(open_folder *folder)
{
    if (folder->descriptor >= 0)
        (void)close(folder->descriptor); // read and flushed only: nothing to report
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(open_folder, close_folder)

// The data file itself is no leftover, whatever its name. With the lock on
// the data file held, a leftover was left by a killed writer.
bool is_leftover(int folder, const char *entry, const char *stem, const struct stat *data_file, struct stat *found)
{
    if (!is_temporary_name(entry, stem))
        return false;
    if (fstatat(folder, entry, found, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISREG(found->st_mode) && !is_same_file(found, data_file);
}

// One page: room for a dozen entries of the longest names, and many more of
// the usual ones. readdir() would take 32 KiB from malloc for the same walk.
constexpr size_t FOLDER_READ_BYTES = 4096;

// Removes every leftover temporary file of STEM from the folder open as
// FOLDER, reading its entries a buffer at a time until the end.
static void remove_stale_temporary_files(const open_folder *folder, const char *stem, const struct stat *data_file)
{
    if (folder->descriptor < 0)
        return; // then the temporary file cannot be made there either
    alignas(dirent64) char entries[FOLDER_READ_BYTES];
    for (;;) {
        const ssize_t length = getdents64(folder->descriptor, entries, sizeof entries);
        if (length <= 0)
            return; // the end, or a folder that cannot be read further
        for (ssize_t at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            struct stat found = {};
            if (is_leftover(folder->descriptor, entry->d_name, stem, data_file, &found))
                (void)unlinkat(folder->descriptor, entry->d_name, 0); // one that stays only takes room
            at += entry->d_reclen;
        }
    }
}

// --- Probe and folder flags --------------------------------------------------

char *probe_path(const char *folder, const char *stem)
{
    return g_strdup_printf("%s/.%s%sprobe", folder, stem, OWN_FILE_MARK);
}

int open_probe(const char *path)
{
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return -errno;
    return descriptor;
}

// Makes the probe at PATH, or takes the one already there, and removes it.
// Returns 0 or the negative errno value of the open or of the removal.
static int try_probe(const char *path)
{
    const int descriptor = open_probe(path);
    if (descriptor < 0)
        return descriptor;
    (void)close(descriptor); // empty: nothing to report
    if (unlink(path) != 0)
        return -errno;
    return 0;
}

// In an append-only folder a temporary file could be made but neither
// renamed over the data file nor removed again, and each request would
// leave a copy of the data. Where the flags cannot be read (a FUSE mount
// answers no FS_IOC_GETFLAGS, ramfs keeps none), an empty probe under one
// fixed name is made and removed before any byte is written: a folder that
// keeps it holds that one empty file, found again by every later request,
// and never a copy of the data. Returns 0 when a file in FOLDER (open as
// OPENED) can be replaced; otherwise a negative errno value, -EPERM for a
// flag, with the step in *FAILURE.
static int check_folder_allows_replace(const open_folder *opened, const char *folder, const char *stem,
                                       delete_failure *failure)
{
    int flags = 0;
    int read_flags = -1;
    if (opened->descriptor >= 0)
        read_flags = ioctl(opened->descriptor, FS_IOC_GETFLAGS, &flags);
    if (read_flags == 0) {
        if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
            return fail_at(failure, STEP_FOLDER_FLAGS, -EPERM);
        return 0;
    }
    g_autofree char *probe = probe_path(folder, stem);
    const int probed = try_probe(probe);
    if (probed < 0)
        return fail_at(failure, STEP_PROBE, probed);
    return 0;
}

// --- Save --------------------------------------------------------------------

// Makes the rename durable. The new content is already the data file, so a
// failure here changes nothing the caller could act on.
static void flush_folder(const open_folder *folder)
{
    if (folder->descriptor >= 0)
        (void)fsync(folder->descriptor);
}

// Brings TEMPORARY from made to written: the old file's owner, and the mode
// that replacement_mode() allows for whose it then is (false, before any
// byte is written, when none does); the COUNT spans of SPANS (used up on the
// way); then the old file's attributes, from ATTRIBUTES, and the mode, which
// let others in only now that the content is whole; flushed, closed.
// Returns 0, or a negative errno value with the step in *FAILURE.
static int write_temporary_file(temporary_file *temporary, const locked_data_file *file,
                                const file_attributes *attributes, iovec *spans, gsize count,
                                delete_failure *failure)
{
    struct stat given = {};
    int r = copy_owner(temporary->descriptor, &file->identity, &given);
    if (r < 0)
        return fail_at(failure, STEP_OWNER, r);
    const int mode = replacement_mode(&file->identity, given.st_uid, given.st_gid, has_access_acl(attributes));
    if (mode < 0)
        return fail_at(failure, STEP_MODE, -EPERM);
    r = write_spans(temporary->descriptor, spans, count);
    if (r < 0)
        return fail_at(failure, STEP_WRITE, r);
    r = copy_access_rights(temporary->descriptor, file, attributes, static_cast<mode_t>(mode));
    if (r < 0)
        return fail_at(failure, STEP_RIGHTS, r);
    if (fsync(temporary->descriptor) != 0)
        return fail_at(failure, STEP_FLUSH, -errno);
    const int closed = close(temporary->descriptor);
    temporary->descriptor = -1;
    if (closed != 0)
        return fail_at(failure, STEP_CLOSE, -errno);
    return 0;
}

// Leftovers of killed writers go first: a writer holds the lock for as long
// as its temporary file exists, so one found under the lock is nobody's.
// What the save takes from memory, the old file's attributes among it, it
// takes before the temporary file is made, so that no allocation can fail,
// and end the process, while it exists.
int replace_data_file(const locked_data_file *file, iovec *spans, gsize count, delete_failure *failure)
{
    g_autofree char *folder = g_path_get_dirname(file->real_path);
    g_autofree char *name = g_path_get_basename(file->real_path);
    g_autofree char *stem = temporary_name_stem(name);
    g_auto(open_folder) opened_folder = {open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    int r = check_folder_allows_replace(&opened_folder, folder, stem, failure);
    if (r < 0)
        return r;
    remove_stale_temporary_files(&opened_folder, stem, &file->identity);
    // The analyzer does not follow the g_auto clean-up of ATTRIBUTES' buffers.
    g_auto(file_attributes) attributes = {};
    r = read_file_attributes(file->descriptor, &attributes);
    if (r < 0)
        return fail_at(failure, STEP_ATTRIBUTES, r); // NOLINT(clang-analyzer-unix.Malloc)

    g_auto(temporary_file) temporary = {-1, temporary_path_template(folder, stem)};
    temporary.descriptor = g_mkstemp_full(temporary.path, O_WRONLY | O_CLOEXEC, 0600);
    if (temporary.descriptor < 0) {
        const int error = -errno; // NOLINT(clang-analyzer-unix.Malloc)
        g_clear_pointer(&temporary.path, g_free); // NOLINT(clang-analyzer-unix.Malloc): nothing was made
        return fail_at(failure, STEP_CREATE, error);
    }
    r = write_temporary_file(&temporary, file, &attributes, spans, count, failure);
    if (r < 0)
        return r;
    if (rename(temporary.path, file->real_path) != 0)
        return fail_at(failure, STEP_RENAME, -errno);
    g_clear_pointer(&temporary.path, g_free); // renamed into place: keep it

    flush_folder(&opened_folder);
    return 0;
}

// --- Read --------------------------------------------------------------------

void free_data_text(data_text *text)
{
    g_free(text->bytes);
}

// The size fstat() gave is the first guess (one byte more meets the end at
// once); the read goes on to the end whatever it was.
int read_data_file(const locked_data_file *file, data_text *text)
{
    gsize capacity = static_cast<gsize>(file->identity.st_size) + 1;
    g_autofree char *bytes = static_cast<char *>(g_try_malloc(capacity));
    if (bytes == nullptr)
        return -ENOMEM;
    gsize filled = 0;
    for (;;) {
        if (filled == capacity) {
            char *larger = static_cast<char *>(g_try_realloc(bytes, capacity * 2));
            if (larger == nullptr)
                return -ENOMEM;
            bytes = larger;
            capacity *= 2;
        }
        const ssize_t got = read(file->descriptor, bytes + filled, capacity - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -errno;
        if (got == 0)
            break;
        filled += static_cast<gsize>(got);
    }
    *text = {static_cast<char *>(g_steal_pointer(&bytes)), filled};
    return 0;
}

// --- Line reader -------------------------------------------------------------

// What GLib reads one line of the data file as.
enum class line_kind { comment, group_header, key, unreadable };

struct line_reading {
    line_kind kind;
    const char *name; // of the group or the key, as GLib holds it; not NUL-terminated
    gsize name_length;
};

// Spaces and tabs, and UTF-8 continuation bytes (0x80 to 0xBF), which GLib
// steps over as it walks the line character by character.
bool is_header_tail(const char *p, const char *end)
{
    for (; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && (static_cast<guchar>(*p) & 0xC0) != 0x80)
            return false;
    }
    return true;
}

// Reads one line of LENGTH bytes, its LF not counted, by the rules of
// g_key_file_parse_data() and g_key_file_parse_line(), which
// docs/reading-the-data-file.md lists. Only a file that GLib has loaded is
// read here, so each line passed GLib's own checks of names.
static line_reading read_line(const char *line, gsize length, bool ends_at_newline)
{
    if (ends_at_newline && length > 0 && line[length - 1] == '\r')
        --length;
    const char *end = line + strnlen(line, length);
    const char *start = line;
    while (start < end && g_ascii_isspace(*start))
        ++start;
    if (start == end || *start == '#')
        return {line_kind::comment, nullptr, 0};

    const auto rest = static_cast<gsize>(end - start);
    if (*start == '[') {
        const auto *close = static_cast<const char *>(memchr(start, ']', rest));
        if (close != nullptr && is_header_tail(close + 1, end))
            return {line_kind::group_header, start + 1, static_cast<gsize>(close - start - 1)};
    }
    const auto *equals = static_cast<const char *>(memchr(start, '=', rest));
    if (equals == nullptr || equals == start)
        return {line_kind::unreadable, nullptr, 0};
    const char *name_end = equals;
    while (g_ascii_isspace(name_end[-1])) // stops at START, which is no space, at the latest
        --name_end;
    return {line_kind::key, start, static_cast<gsize>(name_end - start)};
}

static bool has_name(const line_reading *reading, const char *name, gsize length)
{
    return reading->name_length == length && memcmp(reading->name, name, length) == 0;
}

// --- Pieces ------------------------------------------------------------------

// A line of the data file as GLib takes it in: from its first byte to its
// LF, included, or to the end of the file.
struct text_line {
    const char *start;
    gsize length;
};

// The file's first group header and the one in force, as far as a walk
// over the data file's lines has come; a null start: none yet.
struct header_lines {
    text_line first;
    text_line in_force;
};

// Notes HEADER, a group header line, as the one in force from here on, and
// as the file's first when it is.
static void note_header(header_lines *headers, text_line header)
{
    headers->in_force = header;
    if (headers->first.start == nullptr)
        headers->first = header;
}

// True when the line from LINE to END may be a group header: its first
// byte that is not whitespace is "[". Lets most lines skip read_line.
static bool may_be_header(const char *line, const char *end)
{
    while (line < end && g_ascii_isspace(*line))
        ++line;
    return line < end && *line == '[';
}

// Walks the lines from START, noting each group header in *HEADERS, until
// the lines walked hold at least PIECE_SIZE bytes or END comes. Returns
// where the walk stopped: the end of a line, or END. What is left from START
// to END when it holds no more is the last piece, whose headers no later
// piece needs: that is not walked at all.
static const char *cut_piece(const char *start, const char *end, gsize piece_size, header_lines *headers)
{
    if (static_cast<gsize>(end - start) <= piece_size)
        return end;
    const char *line = start;
    while (line < end && static_cast<gsize>(line - start) < piece_size) {
        const auto *newline = static_cast<const char *>(memchr(line, '\n', static_cast<gsize>(end - line)));
        const char *line_end = newline != nullptr ? newline : end;
        const char *next = newline != nullptr ? newline + 1 : end;
        if (may_be_header(line, line_end)) {
            const line_reading reading = read_line(line, static_cast<gsize>(line_end - line), newline != nullptr);
            if (reading.kind == line_kind::group_header)
                note_header(headers, {line, static_cast<gsize>(next - line)});
        }
        line = next;
    }
    return line;
}

// Has KEY_FILE load the lines from START to END as GLib would in the middle
// of the whole file: behind a copy of the file's first header and of the
// header in force at START, from HEADERS (none before the first header).
static bool load_piece(GKeyFile *key_file, GString *buffer, const header_lines *headers, const char *start,
                       const char *end)
{
    const auto length = static_cast<gsize>(end - start);
    if (headers->first.start == nullptr)
        return g_key_file_load_from_data(key_file, start, length, DATA_FILE_LOAD_FLAGS, nullptr);
    g_string_truncate(buffer, 0);
    g_string_append_len(buffer, headers->first.start, static_cast<gssize>(headers->first.length));
    if (headers->in_force.start != headers->first.start)
        g_string_append_len(buffer, headers->in_force.start, static_cast<gssize>(headers->in_force.length));
    g_string_append_len(buffer, start, static_cast<gssize>(length));
    return g_key_file_load_from_data(key_file, buffer->str, buffer->len, DATA_FILE_LOAD_FLAGS, nullptr);
}

// GLib loads TEXT piece by piece (cut_piece), into one GKeyFile that each
// load empties first, so that only one piece's model is ever held: TEXT
// fails to load when a piece does, and has KEY in GROUP when a piece has.
// That is GLib's verdict on the whole of TEXT because GLib judges each line
// once its LF has come, by that line alone but for two things it carries
// from line to line, the group in force and the file's first group, which
// the copied headers ahead of each piece set as the whole file would.
// docs/reading-the-data-file.md gives the whole argument, what would break
// it, and the GLib versions it was checked against.
delete_status find_key(const data_text *text, const char *group, const char *key, gsize piece_size)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GString) buffer = g_string_new(nullptr);
    header_lines headers = {{nullptr, 0}, {nullptr, 0}};
    bool found = false;
    const char *const end = text->bytes + text->length;
    for (const char *start = text->bytes; start < end;) {
        // The headers in force where this piece starts, before cut_piece
        // walks on to those in force where it ends.
        const header_lines in_force = headers;
        const char *piece_end = cut_piece(start, end, piece_size, &headers);
        if (!load_piece(key_file, buffer, &in_force, start, piece_end))
            return STATUS_LOAD_FAILED;
        if (g_key_file_has_key(key_file, group, key, nullptr))
            found = true;
        start = piece_end;
    }
    return found ? STATUS_OK : STATUS_REMOVE_FAILED;
}

// --- Editor ------------------------------------------------------------------

// True when the key NAME of LENGTH bytes goes in a delete of KEY: it is KEY
// or, for a KEY named without a locale, a translation of it, "KEY[LOCALE]",
// where a reader in that locale (g_key_file_get_locale_string) would still
// find KEY. A KEY named with its locale, "name[fr]", is that one
// translation alone.
static bool goes_with_key(const char *name, gsize length, const char *key, gsize key_length)
{
    if (length == key_length && memcmp(name, key, key_length) == 0)
        return true;
    return length > key_length + 2 && memcmp(name, key, key_length) == 0 && name[key_length] == '[' &&
           name[length - 1] == ']' && memchr(key, '[', key_length) == nullptr;
}

static bool reads_as_key(const line_reading *reading, const char *key, gsize key_length)
{
    return reading->kind == line_kind::key && goes_with_key(reading->name, reading->name_length, key, key_length);
}

static void keep_span(GArray *kept, const char *from, const char *to)
{
    if (to > from) {
        const iovec span = {const_cast<char *>(from), static_cast<gsize>(to - from)};
        g_array_append_val(kept, span);
    }
}

// Adds to KEPT, as iovec spans of TEXT, every byte of TEXT but the lines
// that GLib reads as KEY (or a translation of it) in a section headed by
// GROUP; GLib merges a group that appears twice. A removed line goes whole,
// its LF included. Returns how many lines were left out.
static gsize remove_key_lines(const data_text *text, const char *group, const char *key, GArray *kept)
{
    const gsize group_length = strlen(group);
    const gsize key_length = strlen(key);
    const char *const end = text->bytes + text->length;
    const char *kept_from = text->bytes;
    gsize removed = 0;
    bool in_group = false;
    for (const char *line = text->bytes; line < end;) {
        const auto *newline = static_cast<const char *>(memchr(line, '\n', static_cast<gsize>(end - line)));
        const char *line_end = newline != nullptr ? newline : end;
        const char *next = newline != nullptr ? newline + 1 : end;
        // Outside GROUP only a group header matters, and a line that
        // may_be_header turns down is none.
        if (!in_group && !may_be_header(line, line_end)) {
            line = next;
            continue;
        }
        const line_reading reading = read_line(line, static_cast<gsize>(line_end - line), newline != nullptr);
        if (reading.kind == line_kind::group_header) {
            in_group = has_name(&reading, group, group_length);
        } else if (in_group && reads_as_key(&reading, key, key_length)) {
            keep_span(kept, kept_from, line);
            kept_from = next;
            ++removed;
        }
        line = next;
    }
    keep_span(kept, kept_from, end);
    return removed;
}

delete_status remove_key(const data_text *text, const char *group, const char *key, gsize piece_size, GArray *kept)
{
    const delete_status found = find_key(text, group, key, piece_size);
    if (found != STATUS_OK)
        return found;
    // GLib found the key, so some line reads as it; were there none, the
    // GLib in use would read lines otherwise than this program, and a
    // status 0 would claim a delete that did not happen.
    return remove_key_lines(text, group, key, kept) > 0 ? STATUS_OK : STATUS_SAVE_FAILED;
}

// --- Gate and self-check -----------------------------------------------------

// The newest GLib release whose key-file loader find_key's pieces and
// read_line were checked against, as MAJOR * 10000 + MINOR * 100 + MICRO
// (docs/reading-the-data-file.md, "GLib's releases"). A test build sets 0,
// so that the GLib it runs on counts as newer than any checked.
#ifndef NEWEST_VERIFIED_GLIB
#define NEWEST_VERIFIED_GLIB 28903 // 2.89.3
#endif
// The running GLib's release as the gate sees it: MAJOR, MINOR, MICRO. A
// test build names one near the newest checked, so that its suites run on
// either side of the gate with whatever GLib the machine has.
#ifndef RUNNING_GLIB_VERSION
#define RUNNING_GLIB_VERSION glib_major_version, glib_minor_version, glib_micro_version
#endif

bool glib_version_is_verified(guint major, guint minor, guint micro)
{
    const guint running = major * 10000 + minor * 100 + micro;
    return running < NEWEST_VERIFIED_GLIB + 1; // as "<=", which cppcheck takes for a sign test at 0
}

bool glib_loader_is_verified()
{
    return glib_version_is_verified(RUNNING_GLIB_VERSION);
}

// True when NEW_KEYS of GROUP in NEW_FILE are OLD_KEYS of it in OLD_FILE in
// order, with the same values, less those that go in a delete of KEY from
// DELETED_GROUP.
static bool keys_read_as_delete(GKeyFile *old_file, GKeyFile *new_file, const char *group, char **old_keys,
                                char **new_keys, const char *deleted_group, const char *key)
{
    const bool in_deleted_group = strcmp(group, deleted_group) == 0;
    const gsize key_length = strlen(key);
    char **next = new_keys;
    for (char **old_key = old_keys; *old_key != nullptr; ++old_key) {
        if (in_deleted_group && goes_with_key(*old_key, strlen(*old_key), key, key_length))
            continue;
        if (*next == nullptr || strcmp(*next, *old_key) != 0)
            return false;
        g_autofree char *old_value = g_key_file_get_value(old_file, group, *old_key, nullptr);
        g_autofree char *new_value = g_key_file_get_value(new_file, group, *next, nullptr);
        if (g_strcmp0(old_value, new_value) != 0)
            return false;
        ++next;
    }
    return *next == nullptr;
}

// The COUNT spans of SPANS in one string, of about SIZE bytes.
static GString *join_spans(const iovec *spans, gsize count, gsize size)
{
    GString *content = g_string_sized_new(size);
    for (gsize i = 0; i < count; ++i) {
        const auto *span = static_cast<const char *>(spans[i].iov_base);
        g_string_append_len(content, span, static_cast<gssize>(spans[i].iov_len));
    }
    return content;
}

bool reads_as_delete(const data_text *text, const iovec *spans, gsize count, const char *group, const char *key)
{
    g_autoptr(GKeyFile) old_file = g_key_file_new();
    if (!g_key_file_load_from_data(old_file, text->bytes, text->length, DATA_FILE_LOAD_FLAGS, nullptr))
        return false;
    g_autoptr(GString) content = join_spans(spans, count, text->length);
    g_autoptr(GKeyFile) new_file = g_key_file_new();
    if (!g_key_file_load_from_data(new_file, content->str, content->len, DATA_FILE_LOAD_FLAGS, nullptr))
        return false;

    g_auto(GStrv) old_groups = g_key_file_get_groups(old_file, nullptr);
    g_auto(GStrv) new_groups = g_key_file_get_groups(new_file, nullptr);
    if (!g_strv_equal(old_groups, new_groups))
        return false;
    for (char **name = old_groups; *name != nullptr; ++name) {
        g_auto(GStrv) old_keys = g_key_file_get_keys(old_file, *name, nullptr, nullptr);
        g_auto(GStrv) new_keys = g_key_file_get_keys(new_file, *name, nullptr, nullptr);
        if (old_keys == nullptr || new_keys == nullptr ||
            !keys_read_as_delete(old_file, new_file, *name, old_keys, new_keys, group, key))
            return false;
    }
    return true;
}

// True when GLib, loading LINE alone in GROUP, reads it as KEY or a key
// that goes with it. The line comes behind a header of FIRST, the file's
// first group, when that is not GROUP, as in the file: GLib checks the
// value of an "Encoding" key in the first group alone. LINE_FILE and
// BUFFER are the room for the load.
static bool reads_alone_as_key(GKeyFile *line_file, GString *buffer, text_line line, const char *first,
                               const char *group, const char *key)
{
    g_string_truncate(buffer, 0);
    if (strcmp(first, group) != 0)
        g_string_append_printf(buffer, "[%s]\n", first);
    g_string_append_printf(buffer, "[%s]\n", group);
    g_string_append_len(buffer, line.start, static_cast<gssize>(line.length));
    if (!g_key_file_load_from_data(line_file, buffer->str, buffer->len, DATA_FILE_LOAD_FLAGS, nullptr))
        return false;
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(line_file, group, &count, nullptr);
    return count == 1 && goes_with_key(keys[0], strlen(keys[0]), key, strlen(key));
}

// A key name that occurs nowhere in TEXT, into MARKER.
static void choose_marker(const data_text *text, GString *marker)
{
    for (guint n = 0;; ++n) {
        g_string_printf(marker, "delete-cgi-removed-line-%u", n);
        if (text->bytes == nullptr || memmem(text->bytes, text->length, marker->str, marker->len) == nullptr)
            return;
    }
}

// True when MARKED_FILE holds MARKER in GROUP and in no other group.
static bool marker_in_group_alone(GKeyFile *marked_file, const char *marker, const char *group)
{
    g_auto(GStrv) groups = g_key_file_get_groups(marked_file, nullptr);
    for (char **name = groups; *name != nullptr; ++name) {
        if (strcmp(*name, group) != 0 && g_key_file_has_key(marked_file, *name, marker, nullptr))
            return false;
    }
    return g_key_file_has_key(marked_file, group, marker, nullptr) != FALSE;
}

// Matches TEXT's lines in order against the new content: a line is kept
// when the content goes on with exactly its bytes, its line end included,
// and removed otherwise. A removed line and a kept line of the same bytes
// read alike, so the first match is as good as any. MARKED is TEXT with a
// line of a key of its own in place of each removed line: where GLib puts
// that key is where it reads the removed line.
bool keeps_every_other_byte(const data_text *text, const iovec *spans, gsize count, const char *group,
                            const char *key)
{
    g_autoptr(GString) content = join_spans(spans, count, text->length);
    g_autoptr(GString) marker = g_string_new(nullptr);
    choose_marker(text, marker);
    g_autoptr(GString) marked = g_string_sized_new(text->length);
    g_autoptr(GArray) removed = g_array_new(FALSE, FALSE, sizeof(text_line));
    const char *const end = text->bytes + text->length;
    gsize matched = 0;
    for (const char *line = text->bytes; line < end;) {
        const auto *newline = static_cast<const char *>(memchr(line, '\n', static_cast<gsize>(end - line)));
        const char *next = newline != nullptr ? newline + 1 : end;
        const text_line whole = {line, static_cast<gsize>(next - line)};
        if (content->len - matched >= whole.length && memcmp(content->str + matched, line, whole.length) == 0) {
            matched += whole.length;
            g_string_append_len(marked, line, static_cast<gssize>(whole.length));
        } else {
            g_array_append_val(removed, whole);
            g_string_append_printf(marked, "%s=\n", marker->str);
        }
        line = next;
    }
    if (matched != content->len || removed->len == 0)
        return false; // bytes added or changed, or no line removed

    g_autoptr(GKeyFile) marked_file = g_key_file_new();
    if (!g_key_file_load_from_data(marked_file, marked->str, marked->len, DATA_FILE_LOAD_FLAGS, nullptr))
        return false;
    if (!marker_in_group_alone(marked_file, marker->str, group))
        return false;
    g_autofree char *first = g_key_file_get_start_group(marked_file);
    g_autoptr(GKeyFile) line_file = g_key_file_new();
    g_autoptr(GString) buffer = g_string_new(nullptr);
    for (guint i = 0; i < removed->len; ++i) {
        const text_line line = reinterpret_cast<const text_line *>(removed->data)[i];
        if (!reads_alone_as_key(line_file, buffer, line, first, group, key))
            return false;
    }
    return true;
}

int check_new_content(const data_text *text, const iovec *spans, gsize count, const char *group, const char *key)
{
    if (glib_loader_is_verified())
        return 0;
    if (!keeps_every_other_byte(text, spans, count, group, key))
        return -EBADMSG;
    if (!reads_as_delete(text, spans, count, group, key))
        return -EBADMSG;
    return 0;
}

// --- The whole delete --------------------------------------------------------

// Loading in pieces and reading lines as read_line does rest on how the
// checked GLib releases load. A newer GLib loads the file whole, and the
// save has GLib read the new content before it replaces the old
// (check_new_content).
delete_status edit_data_text(const data_text *text, const char *group, const char *key, gsize piece_size,
                             GArray *kept)
{
    const bool verified = glib_loader_is_verified();
    return remove_key(text, group, key, verified ? piece_size : G_MAXSIZE, kept);
}

int save_data_text(const locked_data_file *file, const data_text *text, iovec *spans, gsize count, const char *group,
                   const char *key, delete_failure *failure)
{
    const int checked = check_new_content(text, spans, count, group, key);
    if (checked < 0)
        return fail_at(failure, STEP_SELF_CHECK, checked);
    return replace_data_file(file, spans, count, failure);
}

// The one place where a step's errno value becomes the reply's status.
delete_status failure_status(const delete_failure *failure)
{
    if (failure->step == STEP_LOCK || failure->step == STEP_READ)
        return STATUS_LOAD_FAILED;
    return STATUS_SAVE_FAILED;
}

// FAILURE's status, with FAILURE in *CAUSE when CAUSE is not null.
static delete_status status_of_failure(delete_failure failure, delete_failure *cause)
{
    if (cause != nullptr)
        *cause = failure;
    return failure_status(&failure);
}

delete_status delete_key_from_file(const data_file_settings *settings, const char *group, const char *key,
                                   delete_failure *cause)
{
    g_auto(locked_data_file) file = {-1, nullptr, {}};
    int r = lock_data_file(settings->path, settings->lock_wait_limit_us, &file);
    if (r < 0)
        return status_of_failure({STEP_LOCK, r}, cause);

    g_auto(data_text) text = {nullptr, 0};
    r = read_data_file(&file, &text);
    if (r < 0)
        return status_of_failure({STEP_READ, r}, cause);
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    const delete_status edited = edit_data_text(&text, group, key, settings->piece_size, kept);
    if (edited != STATUS_OK)
        return edited;
    delete_failure failure = {STEP_NONE, 0};
    r = save_data_text(&file, &text, reinterpret_cast<iovec *>(kept->data), kept->len, group, key, &failure);
    if (r < 0)
        return status_of_failure(failure, cause);
    return STATUS_OK;
}

// --- Settings ----------------------------------------------------------------

// The settings the build fixes. No setting is read at run time.
#ifndef DATA_FILE_PATH
#error "DATA_FILE_PATH must name the data file (set by the build)"
#endif
// How long a request waits for another writer to release the data file
// before it answers STATUS_LOAD_FAILED; well inside the time a web server or
// a browser gives a CGI request.
#ifndef LOCK_WAIT_LIMIT_MS
#define LOCK_WAIT_LIMIT_MS 10000
#endif
// GLib loads the data file in pieces of at least this many bytes, so that
// the program holds one piece's model at a time and not one of the whole
// file. 16 KiB measured fastest for files of short lines, whose model it
// keeps in the processor's caches; bench/README.md has the comparison.
#ifndef DATA_FILE_PIECE_SIZE
#define DATA_FILE_PIECE_SIZE (16 * 1024)
#endif
static_assert(DATA_FILE_PIECE_SIZE > 0, "a piece holds at least one line");

const data_file_settings BUILT_DATA_FILE_SETTINGS = {
    DATA_FILE_PATH,
    gint64{LOCK_WAIT_LIMIT_MS} * 1000,
    DATA_FILE_PIECE_SIZE,
};

// --- Request and reply -------------------------------------------------------

// The program's request side. The tools and tests that reuse this unit
// link its build without it (delete_unit, see src/delete.h): they call
// delete_key_from_file and the functions under it with settings of their own.
#ifndef DELETE_UNIT_WITHOUT_MAIN

static delete_status delete_entry(const char *group, const char *key)
{
    return delete_key_from_file(&BUILT_DATA_FILE_SETTINGS, group, key);
}

// The reply's text, to g_free; null when the JSON library runs out of
// memory for the status or the text, since a reply built on would lack its
// status. Without even the empty object the process has no memory left to
// speak of: that is the program's one fatal check, whose report names this
// function.
static char *create_json_reply(delete_status status)
{
    // The one object has one key of the program's own, so its hash table
    // needs no secret seed: a fixed one spares the read of /dev/urandom.
    json_object_seed(1);
    json_auto_t *root = json_object();
    json_t *value = json_integer(status);
    g_assert(root != NULL);
    // Takes VALUE, also when it fails, and fails for a VALUE that is null.
    if (json_object_set_new(root, "Status", value) != 0)
        return nullptr;
    return json_dumps(root, JSON_PRESERVE_ORDER);
}

// Writes the reply and releases TEXT. Without TEXT (the JSON library ran out
// of memory) the same reply is formatted into a buffer that needs none, so
// the client still learns the status.
static void send_json_reply(char *text, delete_status status)
{
    char fallback[sizeof R"({"Status": 0})"];
    const char *body = text;
    if (body == nullptr) {
        (void)snprintf(fallback, sizeof fallback, R"({"Status": %d})", status);
        body = fallback;
    }

    // A reply that cannot be written has nobody left to be told about it.
    (void)cgi_response_print_content_type("application/json");
    (void)cgi_response_print_content_length(strlen(body));
    (void)cgi_response_print_crlf();
    (void)cgi_response_print("%s", body);
    g_free(text);
}

static bool is_missing(const char *value)
{
    return value == nullptr || value[0] == '\0';
}

// Reads and validates the request in *REQUEST, then deletes what it names.
static delete_status answer_request(cgi_request **request)
{
    if (cgi_request_read_restricted(request, &CGI_REQUEST_RESTRICT_GET) != 0)
        return STATUS_REQUEST_INVALID;
    if (cgi_request_parse(*request) != 0)
        return STATUS_REQUEST_INVALID;

    const char *group = cgi_request_get_value(*request, "group");
    const char *key = cgi_request_get_value(*request, "key");
    if (is_missing(group) || is_missing(key))
        return STATUS_PARAMETER_MISSING;
    return delete_entry(group, key);
}

int main()
{
    // Web servers may start the program with these at their defaults, which
    // end it. Ignored (no handler is installed), a reply to a client that has
    // gone fails with EPIPE, and a write past a file-size limit with EFBIG,
    // which the save answers with STATUS_SAVE_FAILED.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    // The reply is two header lines and a body of a few bytes: a buffer of
    // the program's own spares stdio the allocation of one a page long, and
    // still holds the whole reply for its one write.
    static char reply_buffer[256];
    (void)setvbuf(stdout, reply_buffer, _IOFBF, sizeof reply_buffer);
    cgi_request *request = nullptr;
    const delete_status status = answer_request(&request);
    send_json_reply(create_json_reply(status), status);
    cgi_request_free(request); // last, and also after a refused read
    return 0;
}

#endif // DELETE_UNIT_WITHOUT_MAIN
