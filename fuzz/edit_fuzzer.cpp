// Fuzzes the delete itself, in this process: each input is a data file,
// which the program's own code loads, edits and writes (to a file in
// memory), for a delete from [g] of k, or of the one translation k[fr] when
// the input's length is odd; delete_check.h says what must become of it.
// The program's verdict, with GLib loading pieces of one line, of a few
// lines and of the program's own size, is first held to GLib's on the whole
// input. Linking the program's unit (delete_unit, built with this target's
// instrumentation) makes each input cost a few microseconds instead of a
// process, and lets the program's branches guide the fuzzer.

#include "delete.h"

#include "delete_check.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GLib's verdict on TEXT loaded whole, in one piece, with the program's
// flags: what find_key, which loads it in pieces, must answer.
delete_status verdict_on_whole(const std::string &text, const char *group, const char *key)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    if (!g_key_file_load_from_data(key_file, text.data(), text.size(), DATA_FILE_LOAD_FLAGS, nullptr))
        return STATUS_LOAD_FAILED;
    return g_key_file_has_key(key_file, group, key, nullptr) ? STATUS_OK : STATUS_REMOVE_FAILED;
}

// Where the program writes the new content; emptied for each input.
int memory_file = -1;

std::string read_back(int descriptor)
{
    std::string text(static_cast<size_t>(lseek(descriptor, 0, SEEK_CUR)), '\0');
    if (pread(descriptor, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        abort();
    return text;
}

// Runs the program's delete of KEY from GROUP on TEXT; returns its status
// and leaves the bytes it writes in *AFTER (TEXT when it writes nothing).
int delete_in_memory(const std::string &text, const char *group, const char *key, std::string *after)
{
    std::string bytes = text;
    const data_text data = {bytes.data(), bytes.size()}; // borrowed: not freed
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    const delete_status status = remove_key(&data, group, key, 1, kept); // every line a piece
    if (status != STATUS_OK) {
        *after = text;
        return status;
    }
    if (ftruncate(memory_file, 0) != 0 || lseek(memory_file, 0, SEEK_SET) != 0 ||
        !write_spans(memory_file, reinterpret_cast<iovec *>(kept->data), kept->len))
        abort();
    *after = read_back(memory_file);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory_file = memfd_create("edit-fuzzer", MFD_CLOEXEC);
    if (memory_file < 0) {
        perror("edit fuzzer: memfd_create");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string before(reinterpret_cast<const char *>(data), size);
    const char *key = size % 2 == 0 ? "k" : "k[fr]";
    const data_text text = {const_cast<char *>(before.data()), before.size()}; // borrowed: not freed
    const delete_status whole = verdict_on_whole(before, "g", key);
    // One line a piece; a few short lines a piece (2 to 4 of the corpus's);
    // and the size the program loads.
    const gsize piece_sizes[] = {1, 16, BUILT_DATA_FILE_SETTINGS.piece_size};
    for (const gsize piece_size : piece_sizes) {
        const delete_status in_pieces = find_key(&text, "g", key, piece_size);
        if (in_pieces != whole) {
            (void)fprintf(stderr, "edit fuzzer, key %s: %d loaded in pieces of %" G_GSIZE_FORMAT " bytes, %d whole\n",
                          key, in_pieces, piece_size, whole);
            abort();
        }
    }
    std::string after;
    const int status = delete_in_memory(before, "g", key, &after);
    if (const std::string problem = check_delete(before, "g", key, status, after); !problem.empty()) {
        (void)fprintf(stderr, "edit fuzzer, key %s: %s\n", key, problem.c_str());
        abort();
    }
    return 0;
}
