// Forced into the build of the program's unit that the GLib gate test links
// (unverified_glib_unit, tests/CMakeLists.txt): the unit's loads of key-file
// text go to the test's wrapper (tests/glib_gate_test.cpp), which records
// each load's length and can hand GLib other text than it was given. GLib's
// header comes first, so that the macro renames the unit's calls and not
// the declaration.
#pragma once

#include <glib.h>

gboolean traced_key_file_load(GKeyFile *key_file, const gchar *data, gsize length, GKeyFileFlags flags,
                              GError **error);

#define g_key_file_load_from_data(...) traced_key_file_load(__VA_ARGS__)
