// The reading and editing of the data file that delete.cgi does, for the
// programs that must do exactly what it does: the administrator's check
// tool, the fuzz targets and the tests.
//
// They all reach delete.cpp one way: they link the `delete_unit` library
// that add_delete_unit() (CMakeLists.txt) builds from it, which is the
// program's unit without its main. Nothing here reads a build setting:
// the data file's path, the lock bound and the piece size are arguments,
// and BUILT_DATA_FILE_SETTINGS holds the ones this build gives delete.cgi.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <glib.h>

enum delete_status : int {
    STATUS_OK = 0,                // the key was removed and the data file written back
    STATUS_REQUEST_INVALID = 1,   // the request cannot be read as a GET, or cannot be parsed
    STATUS_PARAMETER_MISSING = 2, // "group" or "key" is absent or empty
    STATUS_SAVE_FAILED = 3,       // the key was found, but the file cannot be written back without it
    STATUS_LOAD_FAILED = 4,       // the data file cannot be locked or loaded
    STATUS_REMOVE_FAILED = 5,     // the group, or the key within it, is not in the data file
};

// What a delete needs to know of where and how it works.
struct data_file_settings {
    const char *path;          // the data file; a symbolic link is followed
    gint64 lock_wait_limit_us; // how long to wait for another writer's lock, in all
    gsize piece_size;          // bytes of the file GLib loads at a time, at least; > 0
};

// DATA_FILE_PATH, LOCK_WAIT_LIMIT_MS and DATA_FILE_PIECE_SIZE, as this build
// gives them to delete.cgi.
extern const data_file_settings BUILT_DATA_FILE_SETTINGS;

// GLib holds every translation ("name[fr]=...") as a key of its own,
// whatever the process's locale, so that a request can name one. Comments
// are not kept: GLib only judges the file, the program edits its bytes.
constexpr GKeyFileFlags DATA_FILE_LOAD_FLAGS = G_KEY_FILE_KEEP_TRANSLATIONS;

// An open data file whose lock this process holds.
struct locked_data_file {
    int descriptor;       // holds the flock; -1 when nothing is held
    char *real_path;      // what a delete replaces: the path, or the target of a symbolic link there
    struct stat identity; // device, inode, mode and owner of the locked file
};

void release_data_file(locked_data_file *file);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(locked_data_file, release_data_file)

// The data file's bytes, as read under the lock.
struct data_text {
    char *bytes; // owned; g_free
    gsize length;
};

void free_data_text(data_text *text);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(data_text, free_data_text)

// Opens PATH for reading, refusing anything but a regular file. Returns a
// descriptor, with the file's status in *OPENED, or a negative errno value
// (-EINVAL for another kind of file) with *OPENED untouched.
int open_regular_file(const char *path, struct stat *opened);

// Opens the data file at PATH and takes its exclusive lock, waiting at most
// WAIT_LIMIT_US in all (0: one try). Returns 0 with *FILE filled, or a
// negative errno value with *FILE untouched: -EWOULDBLOCK when another
// writer held the lock throughout.
int lock_data_file(const char *path, gint64 wait_limit_us, locked_data_file *file);

// Reads the locked FILE whole into *TEXT. Returns 0, -ENOMEM when it does
// not fit in memory, or the negative errno value of the read that failed.
int read_data_file(const locked_data_file *file, data_text *text);

// GLib's verdict on TEXT, loaded PIECE_SIZE bytes at a time (at least):
// STATUS_LOAD_FAILED when it cannot load it, STATUS_REMOVE_FAILED when it
// finds no KEY in GROUP, STATUS_OK when it does.
delete_status find_key(const data_text *text, const char *group, const char *key, gsize piece_size);

// find_key's verdict and, on STATUS_OK, the spans of TEXT that stay, as
// iovec entries appended to KEPT: every byte but the whole lines that GLib
// reads as KEY in GROUP, or as a translation of KEY named without a locale.
delete_status remove_key(const data_text *text, const char *group, const char *key, gsize piece_size, GArray *kept);

// True when the running GLib is no newer than the newest release whose
// key-file loader the program was checked against. Otherwise the delete has
// GLib load the file whole, and checks the new content (check_new_content)
// before it replaces the data file.
bool glib_loader_is_verified();
// True when GLib MAJOR.MINOR.MICRO is no newer than that release.
bool glib_version_is_verified(guint major, guint minor, guint micro);

// True when GLib reads the COUNT spans of SPANS as it reads TEXT less KEY in
// GROUP and, for a KEY named without a locale, its translations: the same
// groups in the same order, each with the same other keys in the same order
// and with the same values.
bool reads_as_delete(const data_text *text, const iovec *spans, gsize count, const char *group, const char *key);

// True when the COUNT spans of SPANS hold every byte of TEXT, in order, but
// whole lines, each one that GLib, loading it alone, reads as KEY or a key
// that goes with it, and that lies in a section headed by GROUP as GLib
// reads TEXT; and at least one such line. Comments, blank lines, line ends
// and the final newline are bytes like any other.
bool keeps_every_other_byte(const data_text *text, const iovec *spans, gsize count, const char *group,
                            const char *key);

// The check of the COUNT spans of SPANS, a delete's new content, before
// they replace TEXT: nothing on a checked GLib (glib_loader_is_verified);
// on a newer one, keeps_every_other_byte and reads_as_delete. Returns 0, or
// -EBADMSG when they do not hold.
int check_new_content(const data_text *text, const iovec *spans, gsize count, const char *group, const char *key);

// The edit a delete makes: remove_key with pieces of PIECE_SIZE on a checked
// GLib; on a newer one, with the file loaded whole.
delete_status edit_data_text(const data_text *text, const char *group, const char *key, gsize piece_size,
                             GArray *kept);

// Writes the COUNT spans of SPANS in order, and uses SPANS up on the way.
// Returns 0 or the negative errno value of the writev that failed (-EIO
// for one that wrote nothing).
int write_spans(int descriptor, iovec *spans, gsize count);

// The step at which a delete failed, told beside its negative errno value,
// so that a caller can say why: the tests, and the check tool, which names
// a step where it forecasts a failure.
enum delete_step : int {
    STEP_NONE = 0,
    STEP_LOCK,         // opening and locking the data file
    STEP_READ,         // reading the data file
    STEP_SELF_CHECK,   // check_new_content refuses the new content (-EBADMSG)
    STEP_FOLDER_FLAGS, // the folder is append-only or immutable (-EPERM)
    STEP_PROBE,        // making and removing the probe, where the folder's flags cannot be read
    STEP_ATTRIBUTES,   // listing the data file's extended attributes
    STEP_CREATE,       // making the temporary file
    STEP_OWNER,        // reading the temporary file's owner after its chown
    STEP_MODE,         // no mode keeps the data file's rights no wider (-EPERM)
    STEP_WRITE,        // writing the new content
    STEP_RIGHTS,       // the old file's extended attributes and the mode on the temporary file
    STEP_FLUSH,        // flushing the temporary file
    STEP_CLOSE,        // closing the temporary file
    STEP_RENAME,       // renaming the temporary file over the data file
};

struct delete_failure {
    delete_step step;
    int error; // a negative errno value
};

// STEP in a few words, as "making the temporary file"; static.
const char *delete_step_name(delete_step step);

// The status a delete answers for FAILURE: STATUS_LOAD_FAILED when the data
// file could not be had (STEP_LOCK, STEP_READ), STATUS_SAVE_FAILED when it
// could not be written back (any later step).
delete_status failure_status(const delete_failure *failure);

// Replaces the locked data file with the COUNT spans of SPANS; uses them up.
// Returns 0, or a negative errno value with the data file as it was and
// the step that failed in *FAILURE.
int replace_data_file(const locked_data_file *file, iovec *spans, gsize count, delete_failure *failure);

// Writes the COUNT spans of SPANS, the edit of the locked FILE's TEXT that
// deletes KEY from GROUP, over FILE once check_new_content passes them, with
// replace_data_file. Returns 0, or a negative errno value with the step
// that failed in *FAILURE and the data file as it was.
int save_data_text(const locked_data_file *file, const data_text *text, iovec *spans, gsize count, const char *group,
                   const char *key, delete_failure *failure);

// The whole delete of KEY from GROUP, with SETTINGS: lock, read, judge and
// edit (edit_data_text), check and replace (save_data_text).
// STATUS_OK, STATUS_SAVE_FAILED, STATUS_LOAD_FAILED or STATUS_REMOVE_FAILED;
// for a step that failed (failure_status), the step and its errno value go
// to *CAUSE when CAUSE is not null.
delete_status delete_key_from_file(const data_file_settings *settings, const char *group, const char *key,
                                   delete_failure *cause = nullptr);

// True when only what GLib lets follow a group header's "]" runs from P to END.
bool is_header_tail(const char *p, const char *end);

// The probe's path in FOLDER, for the data file's STEM; free with g_free.
char *probe_path(const char *folder, const char *stem);
// Makes the empty probe at PATH, or opens the one there, for writing.
// Returns the descriptor, or a negative errno value.
int open_probe(const char *path);

// The names of a file's extended attributes, read before the temporary file
// is made, and room for any one value, so that no allocation can fail while
// it exists: LENGTH bytes of NUL-ended names, in SMALL for most files (an
// ACL's name takes 24 bytes), or in LARGE (XATTR_LIST_MAX) when it is not
// null; VALUE has XATTR_SIZE_MAX bytes, and is null for a file without any.
struct file_attributes {
    char small[256];
    char *large; // g_free
    ssize_t length;
    char *value; // g_free
};

void free_file_attributes(file_attributes *attributes);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(file_attributes, free_file_attributes)

// Fills the zeroed *ATTRIBUTES for the file open as DESCRIPTOR; a file
// system that keeps no attributes (ENOTSUP) lists none. Returns 0, -ENOMEM,
// or the negative errno value of the listing.
int read_file_attributes(int descriptor, file_attributes *attributes);

// True when ATTRIBUTES hold a POSIX access ACL.
bool has_access_acl(const file_attributes *attributes);

// Copies the attributes that ATTRIBUTES names from the file open as FROM to
// the one open as TO. Returns 0, or the negative errno value of the first
// that cannot be read or set, with its name in *FAILED; the security.* and
// trusted.* ones are copied as far as the process may, and fail nothing.
int copy_extended_attributes(const file_attributes *attributes, int from, int to, const char **failed);

// The mode that a new data file, owned by OWNER and GROUP, may have in place
// of OLD_FILE (with an ACL when HAS_ACL) so that no user or group but OWNER
// reaches it further than before; -1 when no mode does. The rule is written
// out above copy_owner() in delete.cpp.
int replacement_mode(const struct stat *old_file, uid_t owner, gid_t group, bool has_acl);

// The part of a temporary file's name, ".<STEM>.delete-cgi.XXXXXX", that
// comes from the data file's NAME. Free with g_free.
char *temporary_name_stem(const char *name);

// True when ENTRY of the folder open as FOLDER is a leftover temporary file
// of STEM: a regular file named as one, and not DATA_FILE; its status goes
// to *FOUND.
bool is_leftover(int folder, const char *entry, const char *stem, const struct stat *data_file, struct stat *found);
