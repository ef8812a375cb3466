// Fuzzes the delete itself, in this process: each input is a data file,
// which the program's own code loads, edits and writes (to a file in
// memory), for a delete from [g] of k, or of the one translation k[fr] when
// the input's length is odd; delete_check.h says what must become of it.
// The program's verdict, with GLib loading pieces of one line, of a few
// lines and of the program's own size, is first held to GLib's on the whole
// input. Linking the program's unit (delete_unit, built with this target's
// instrumentation) makes each input cost a few microseconds instead of a
// process, and lets the program's branches guide the fuzzer. The comparison
// itself, check_edit, also serves the check of GLib's releases
// (tests/glib-versions).

#include "delete.h"

#include "delete_check.h"
#include "edit_check.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// Where the program writes the new content; emptied for each input.
int memory_file = -1;

std::string read_back(int descriptor)
{
    std::string text(static_cast<size_t>(lseek(descriptor, 0, SEEK_CUR)), '\0');
    if (pread(descriptor, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        abort();
    return text;
}

// Runs the program's delete of KEY from GROUP on TEXT, in pieces of
// PIECE_SIZE; returns its status and leaves the bytes it writes in *AFTER
// (TEXT when it writes nothing), and in *SELF_CHECKED whether the check that
// a delete makes on a GLib newer than any checked passes them.
int delete_in_memory(const std::string &text, const char *group, const char *key, gsize piece_size,
                     std::string *after, bool *self_checked)
{
    std::string bytes = text;
    const data_text data = {bytes.data(), bytes.size()}; // borrowed: not freed
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    const delete_status status = remove_key(&data, group, key, piece_size, kept);
    *self_checked = false;
    if (status != STATUS_OK) {
        *after = text;
        return status;
    }
    auto *spans = reinterpret_cast<iovec *>(kept->data);
    *self_checked = keeps_every_other_byte(&data, spans, kept->len, group, key) &&
                    reads_as_delete(&data, spans, kept->len, group, key);
    if (ftruncate(memory_file, 0) != 0 || lseek(memory_file, 0, SEEK_SET) != 0 ||
        write_spans(memory_file, spans, kept->len) < 0)
        abort();
    *after = read_back(memory_file);
    return status;
}

} // namespace

int verdict_on_whole(const std::string &text, const char *group, const char *key)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    if (!g_key_file_load_from_data(key_file, text.data(), text.size(), DATA_FILE_LOAD_FLAGS, nullptr))
        return STATUS_LOAD_FAILED;
    return g_key_file_has_key(key_file, group, key, nullptr) ? STATUS_OK : STATUS_REMOVE_FAILED;
}

std::string check_edit(const std::string &before, const char *group, const char *key, const size_t *piece_sizes,
                       size_t count)
{
    if (memory_file < 0)
        memory_file = memfd_create("edit-check", MFD_CLOEXEC); // once, for every input
    if (memory_file < 0)
        return std::string("memfd_create: ") + g_strerror(errno);
    const data_text text = {const_cast<char *>(before.data()), before.size()}; // borrowed: not freed
    const int whole = verdict_on_whole(before, group, key);
    for (size_t i = 0; i < count; ++i) {
        if (const int in_pieces = find_key(&text, group, key, piece_sizes[i]); in_pieces != whole)
            return std::to_string(in_pieces) + " loaded in pieces of " + std::to_string(piece_sizes[i]) + " bytes, " +
                   std::to_string(whole) + " whole";
    }
    // Which lines go does not hang on the piece size, only whether any go.
    std::string after;
    bool self_checked = false;
    const int status = delete_in_memory(before, group, key, piece_sizes[0], &after, &self_checked);
    std::string problem = check_delete(before, group, key, status, after);
    // The self-check must pass every delete that keeps its promises, and no other.
    if (status == STATUS_OK && problem.empty() && !self_checked)
        return "the self-check refuses a delete that keeps its promises";
    if (status == STATUS_OK && !problem.empty() && self_checked)
        return problem + ", and the self-check passes it";
    return problem;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string before(reinterpret_cast<const char *>(data), size);
    const char *key = size % 2 == 0 ? "k" : "k[fr]";
    // One line a piece; a few short lines a piece (2 to 4 of the corpus's);
    // and the size the program loads.
    const size_t piece_sizes[] = {1, 16, BUILT_DATA_FILE_SETTINGS.piece_size};
    const std::string problem = check_edit(before, "g", key, piece_sizes, std::size(piece_sizes));
    if (!problem.empty()) {
        (void)fprintf(stderr, "edit fuzzer, key %s: %s\n", key, problem.c_str());
        abort();
    }
    return 0;
}
