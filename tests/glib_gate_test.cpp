// The gate between the GLib releases whose key-file loader the program was
// checked against and newer ones (glib_version_is_verified), and what a
// delete does past it. The unit under test takes the running GLib for
// 2.89.4, the release after the newest checked, and its loads of key-file
// text go through this test's wrapper (glib_load_renames.h): past the gate
// GLib loads the file whole, never in pieces, and reads the new content
// before it is saved; and a key that GLib finds where no line reads as it
// is no delete.

#include "delete.h"

#include "table_cases.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the wrapper saw: the length of each load, in order.
std::vector<gsize> load_lengths;
// Text that GLib is given in place of what the unit loads; null: none.
const char *loaded_instead = nullptr;

} // namespace

gboolean traced_key_file_load(GKeyFile *key_file, const gchar *data, gsize length, GKeyFileFlags flags,
                              GError **error)
{
    load_lengths.push_back(length);
    if (loaded_instead != nullptr)
        return g_key_file_load_from_data(key_file, loaded_instead, strlen(loaded_instead), flags, error);
    return g_key_file_load_from_data(key_file, data, length, flags, error);
}

namespace {

// ---------------------------------------------------------------------------
// The gate's arithmetic, on either side of the newest release checked (2.89.3).

struct version_case {
    const char *name;
    guint major;
    guint minor;
    guint micro;
    bool verified;
};

const version_case VERSION_CASES[] = {
    {"oldest_checked_2_66_0", 2, 66, 0, true},
    {"newest_checked_2_89_3", 2, 89, 3, true},
    {"next_micro_2_89_4", 2, 89, 4, false},
    {"next_minor_2_90_0", 2, 90, 0, false},
    {"next_major_3_0_0", 3, 0, 0, false},
    {"older_minor_with_a_large_micro_2_88_99", 2, 88, 99, true},
};

class GateVersions : public testing::TestWithParam<version_case> {};
TABLE_CASES(GateVersions, VERSION_CASES);

TEST_P(GateVersions, NewestCheckedReleaseIsTheLastVerified)
{
    const version_case &row = GetParam();
    EXPECT_EQ(glib_version_is_verified(row.major, row.minor, row.micro), row.verified);
}

// ---------------------------------------------------------------------------
// What a delete has GLib load, and what it makes of GLib's verdict.

std::string joined_spans(const GArray *kept)
{
    std::string text;
    const auto *spans = reinterpret_cast<const iovec *>(kept->data);
    for (guint i = 0; i < kept->len; ++i)
        text.append(static_cast<const char *>(spans[i].iov_base), spans[i].iov_len);
    return text;
}

class GlibLoads : public testing::Test {
  protected:
    void SetUp() override
    {
        load_lengths.clear();
        loaded_instead = nullptr;
    }
    void TearDown() override
    {
        loaded_instead = nullptr;
    }
};

// 16-byte pieces would cut this file into three loads or more; past the
// gate the edit has GLib load it once, whole, and the check before the save
// has GLib read the new content.
TEST_F(GlibLoads, PastTheGateTheFileIsLoadedWholeAndTheNewContentRead)
{
    ASSERT_FALSE(glib_loader_is_verified()) << "this unit is built to run as on GLib 2.89.4";
    std::string bytes = "[g]\nfirst=1234567890\nk=1\n[h]\nsecond=1234567890\nk=2\n";
    const data_text text = {bytes.data(), bytes.size()}; // borrowed: not freed
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));

    EXPECT_EQ(edit_data_text(&text, "g", "k", 16, kept), STATUS_OK);

    const std::string after = "[g]\nfirst=1234567890\n[h]\nsecond=1234567890\nk=2\n";
    EXPECT_EQ(joined_spans(kept), after);
    EXPECT_EQ(load_lengths, std::vector<gsize>{bytes.size()});

    load_lengths.clear();
    const auto *spans = reinterpret_cast<const iovec *>(kept->data);
    EXPECT_EQ(check_new_content(&text, spans, kept->len, "g", "k"), 0);
    EXPECT_NE(std::find(load_lengths.begin(), load_lengths.end(), after.size()), load_lengths.end())
        << "GLib was not asked about the new content";
}

// A GLib that reads a key where this program reads none ("#k=1" taken for
// "k=1"): the delete would remove nothing and answer 0. It answers 3, and
// keeps nothing to save.
TEST_F(GlibLoads, KeyThatGlibFindsAndNoLineHoldsIsSaveFailed)
{
    std::string bytes = "[g]\n#k=1\nj=2\n";
    const data_text text = {bytes.data(), bytes.size()}; // borrowed: not freed
    loaded_instead = "[g]\nk=1\nj=2\n";
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));

    EXPECT_EQ(remove_key(&text, "g", "k", G_MAXSIZE, kept), STATUS_SAVE_FAILED);
    EXPECT_EQ(load_lengths, std::vector<gsize>{bytes.size()}) << "GLib was not asked about the file";
}

} // namespace
