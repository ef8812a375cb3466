// floor: the least work any program must do to replace a file with an edited
// copy of itself, against which delete.cgi is timed. It reads the whole file,
// writes it to a private temporary file beside it, flushes that, renames it
// over the file and flushes the directory. It parses nothing and links
// nothing but the C library, so what delete.cgi spends above it is the price
// of GLib, Jansson, the CGI library and the program's own checks.
//
// Built as floor-dynamic it also calls GLib and Jansson once each, linked as
// delete.cgi links them, to price the loader's work apart from the program's.
//
// Usage: floor [--lock] [--identity] [--no-flush] FILE
//   --lock       also take delete.cgi's exclusive flock() on FILE first
//   --identity   also resolve FILE's real path and compare stat with fstat
//   --no-flush   skip both fsync() calls
// Each option adds, or takes away, one of delete.cgi's costs on its own, so
// that the benchmark can price it apart. Exits 0 when FILE was replaced.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef FLOOR_CALLS_LIBRARIES
#include <glib.h>
#include <jansson.h>
#endif

struct floor_options {
    bool lock = false;
    bool identity = false;
    bool flush = true;
    const char *path = nullptr;
};

static bool parse_options(int argc, char **argv, floor_options *options)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--lock") == 0)
            options->lock = true;
        else if (strcmp(argv[i], "--identity") == 0)
            options->identity = true;
        else if (strcmp(argv[i], "--no-flush") == 0)
            options->flush = false;
        else if (options->path == nullptr)
            options->path = argv[i];
        else
            return false;
    }
    return options->path != nullptr;
}

// The file's bytes; plain malloc, so that no C++ runtime is linked in.
struct file_content {
    char *data = nullptr;
    size_t size = 0;
};

static bool read_all(int descriptor, file_content *content)
{
    struct stat status = {};
    if (fstat(descriptor, &status) != 0)
        return false;
    content->size = static_cast<size_t>(status.st_size);
    content->data = static_cast<char *>(malloc(content->size + 1));
    if (content->data == nullptr)
        return false;
    size_t done = 0;
    while (done < content->size) {
        const ssize_t got = read(descriptor, content->data + done, content->size - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

static bool write_all(int descriptor, const file_content &content)
{
    size_t done = 0;
    while (done < content.size) {
        const ssize_t put = write(descriptor, content.data + done, content.size - done);
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

static bool check_identity(int descriptor, const char *path)
{
    char *real = realpath(path, nullptr);
    struct stat held = {};
    struct stat named = {};
    const bool same = real != nullptr && fstat(descriptor, &held) == 0 && stat(real, &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    free(real);
    return same;
}

static bool replace_file(const floor_options &options, const file_content &content)
{
    char directory_buffer[PATH_MAX];
    char name_buffer[PATH_MAX];
    char temporary[PATH_MAX];
    (void)snprintf(directory_buffer, sizeof directory_buffer, "%s", options.path);
    (void)snprintf(name_buffer, sizeof name_buffer, "%s", options.path);
    const char *directory = dirname(directory_buffer);
    const int length = snprintf(temporary, sizeof temporary, "%s/.%s.XXXXXX", directory, basename(name_buffer));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary)
        return false;

    const int descriptor = mkostemp(temporary, O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool written = write_all(descriptor, content) && (!options.flush || fsync(descriptor) == 0);
    if (close(descriptor) != 0 || !written || rename(temporary, options.path) != 0) {
        (void)unlink(temporary);
        return false;
    }

    const int directory_descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_descriptor < 0)
        return false;
    const bool flushed = !options.flush || fsync(directory_descriptor) == 0;
    (void)close(directory_descriptor);
    return flushed;
}

int main(int argc, char **argv)
{
    floor_options options;
    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr, "usage: floor [--lock] [--identity] [--no-flush] FILE\n");
        return 2;
    }

    // The descriptor stays open until exit, as delete.cgi holds its lock
    // until the new file is in place.
    const int descriptor = open(options.path, O_RDONLY | O_CLOEXEC);
    file_content content; // freed by the exit, like everything else here
    if (descriptor < 0 || (options.lock && flock(descriptor, LOCK_EX) != 0) ||
        (options.identity && !check_identity(descriptor, options.path)) || !read_all(descriptor, &content) ||
        !replace_file(options, content)) {
        perror(options.path);
        return 1;
    }
#ifdef FLOOR_CALLS_LIBRARIES
    // One call into each library, so that it is loaded and bound: the
    // dynamic floor (bench/CMakeLists.txt).
    g_free(g_strdup(options.path));
    json_decref(json_integer(0));
#endif
    return 0;
}
