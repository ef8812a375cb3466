// The edit fuzz target's comparison, for a caller of its own: the check of
// the key-file loaders of GLib's releases (tests/glib-versions).
#pragma once

#include <cstddef>
#include <string>

// GLib's verdict on TEXT loaded whole, with the program's flags: 0 when
// GROUP holds KEY, 4 when TEXT does not load, 5 when it loads without KEY.
int verdict_on_whole(const std::string &text, const char *group, const char *key);

// Runs the program's delete of KEY from GROUP on BEFORE and holds it to
// GLib: its verdict with GLib loading BEFORE in pieces of each of the COUNT
// sizes of PIECE_SIZES (at least so many bytes) to verdict_on_whole, its
// outcome to what a delete promises (delete_check.h), and the self-check
// that a delete makes on a GLib newer than any checked
// (keeps_every_other_byte and reads_as_delete) to that outcome: it must
// pass a delete that keeps its promises, and no other. Returns why it
// fails, or "" when it holds.
std::string check_edit(const std::string &before, const char *group, const char *key, const size_t *piece_sizes,
                       size_t count);
