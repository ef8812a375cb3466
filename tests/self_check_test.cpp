// The self-check that a delete takes on a GLib newer than any it was checked
// against (reads_as_delete): the new content must read as the old one less
// the deleted key and its translations, and every other edit is refused.
// Each row gives the old file, the delete, and the new content as the kept
// bytes, written out; a faulty edit is one that the byte editor could make
// if it read a line otherwise than GLib.

#include "delete.h"

#include "table_cases.h"

#include <string>
#include <vector>

namespace {

struct self_check_case {
    const char *name;
    const char *before;
    const char *group;
    const char *key;
    // The new content's spans, each a run of BEFORE's bytes: the first one
    // after the previous span, or else the first one in BEFORE.
    std::vector<std::string> kept;
    bool passes;
};

const self_check_case SELF_CHECK_CASES[] = {
    {"key_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n", "j=2\n"}, true},
    {"key_with_its_translations", "[g]\nk=1\nk[fr]=x\nk[sr@latin]=y\nj=2\n", "g", "k", {"[g]\n", "j=2\n"}, true},
    {"one_translation_alone", "[g]\nk=1\nk[fr]=x\n", "g", "k[fr]", {"[g]\nk=1\n"}, true},
    {"other_groups_keep_the_key", "[g]\nk=1\n[h]\nk=2\n", "g", "k", {"[g]\n", "[h]\nk=2\n"}, true},
    {"comments_and_blank_lines_go_unread", "# a\n[g]\n\nk=1\n#b\n", "g", "k", {"# a\n[g]\n\n", "#b\n"}, true},
    {"nothing_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\nk=1\nj=2\n"}, false},
    {"a_translation_left", "[g]\nk=1\nk[fr]=x\n", "g", "k", {"[g]\n", "k[fr]=x\n"}, false},
    {"another_key_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n"}, false},
    {"the_key_of_another_group_removed", "[g]\nk=1\n[h]\nk=2\n", "g", "k", {"[g]\n", "[h]\n"}, false},
    {"a_value_cut", "[g]\nk=1\nj=22\n", "g", "k", {"[g]\n", "j=2", "\n"}, false},
    {"a_group_removed", "[g]\nk=1\n[h]\n", "g", "k", {"[g]\n"}, false},
    // The value "[h]" cut out of its line makes a header of a group that the
    // old file does not have.
    {"a_group_added", "[g]\nk=1\nj=[h]\n", "g", "k", {"[g]\n", "j=[h]\n", "[h]\n"}, false},
    {"keys_in_another_order", "[g]\nk=1\ni=2\nj=3\n", "g", "k", {"[g]\n", "j=3\n", "i=2\n"}, false},
    {"new_content_that_does_not_load", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n", "k", "\n", "j=2\n"}, false},
};

class SelfCheck : public testing::TestWithParam<self_check_case> {};
TABLE_CASES(SelfCheck, SELF_CHECK_CASES);

TEST_P(SelfCheck, PassesOnlyTheDelete)
{
    const self_check_case &row = GetParam();
    std::string before = row.before;
    const data_text text = {before.data(), before.size()}; // borrowed: not freed
    std::vector<iovec> spans;
    size_t from = 0;
    for (const std::string &span : row.kept) {
        size_t at = before.find(span, from);
        if (at == std::string::npos)
            at = before.find(span);
        ASSERT_NE(at, std::string::npos) << "the span \"" << span << "\" is not in the old file";
        spans.push_back({before.data() + at, span.size()});
        from = at + span.size();
    }
    EXPECT_EQ(reads_as_delete(&text, spans.data(), spans.size(), row.group, row.key), row.passes);
}

} // namespace
