// The self-check that a delete takes on a GLib newer than any it was checked
// against (check_new_content): the new content must read as the old one
// less the deleted key and its translations (reads_as_delete), and hold
// every other byte of it (keeps_every_other_byte); every other edit is
// refused. A faulty edit is one that the byte editor could make if it read
// a line otherwise than GLib. This suite's unit takes the GLib it runs on
// as newer than any checked.

#include "delete.h"

#include "table_cases.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct self_check_case {
    const char *name;
    const char *before;
    const char *group;
    const char *key;
    // The new content's spans, each a run of BEFORE's bytes: the first one
    // after the previous span, or else the first one in BEFORE.
    std::vector<std::string> kept;
    bool reads_as_delete;
    bool keeps_every_other_byte;
};

const self_check_case SELF_CHECK_CASES[] = {
    {"key_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n", "j=2\n"}, true, true},
    {"key_with_its_translations", "[g]\nk=1\nk[fr]=x\nk[sr@latin]=y\nj=2\n", "g", "k", {"[g]\n", "j=2\n"}, true,
     true},
    {"one_translation_alone", "[g]\nk=1\nk[fr]=x\n", "g", "k[fr]", {"[g]\nk=1\n"}, true, true},
    {"other_groups_keep_the_key", "[g]\nk=1\n[h]\nk=2\n", "g", "k", {"[g]\n", "[h]\nk=2\n"}, true, true},
    {"comments_and_blank_lines_kept", "# a\n[g]\n\nk=1\n#b\n", "g", "k", {"# a\n[g]\n\n", "#b\n"}, true, true},
    // GLib checks an Encoding key's value in the file's first group alone.
    {"encoding_outside_the_first_group", "[a]\nx=1\n[g]\nEncoding=latin1\nk=1\n", "g", "Encoding",
     {"[a]\nx=1\n[g]\n", "k=1\n"}, true, true},
    {"nothing_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\nk=1\nj=2\n"}, false, false},
    {"a_translation_left", "[g]\nk=1\nk[fr]=x\n", "g", "k", {"[g]\n", "k[fr]=x\n"}, false, true},
    {"another_key_removed", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n"}, false, false},
    {"the_key_of_another_group_removed", "[g]\nk=1\n[h]\nk=2\n", "g", "k", {"[g]\n", "[h]\n"}, false, false},
    // GLib reads each line of the key alone as the key; only the headers
    // above them tell that one is in [h].
    {"a_repeat_in_another_group_removed", "[g]\nk=1\n[h]\nk=2\nk=2\n", "g", "k", {"[g]\n", "[h]\nk=2\n"}, false,
     false},
    {"a_value_cut", "[g]\nk=1\nj=22\n", "g", "k", {"[g]\n", "j=2", "\n"}, false, false},
    {"a_group_removed", "[g]\nk=1\n[h]\n", "g", "k", {"[g]\n"}, false, false},
    // The value "[h]" cut out of its line makes a header of a group that the
    // old file does not have.
    {"a_group_added", "[g]\nk=1\nj=[h]\n", "g", "k", {"[g]\n", "j=[h]\n", "[h]\n"}, false, false},
    {"keys_in_another_order", "[g]\nk=1\ni=2\nj=3\n", "g", "k", {"[g]\n", "j=3\n", "i=2\n"}, false, false},
    {"new_content_that_does_not_load", "[g]\nk=1\nj=2\n", "g", "k", {"[g]\n", "k", "\n", "j=2\n"}, false, false},
    {"a_comment_removed", "[g]\n#c\nk=1\n", "g", "k", {"[g]\n"}, true, false},
};

// Each row gives the old file, the delete, the new content as the kept
// bytes, written out, and the verdict of each half of the check.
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
    EXPECT_EQ(reads_as_delete(&text, spans.data(), spans.size(), row.group, row.key), row.reads_as_delete);
    EXPECT_EQ(keeps_every_other_byte(&text, spans.data(), spans.size(), row.group, row.key),
              row.keeps_every_other_byte);
}

// ---------------------------------------------------------------------------
// The save of a delete whose edit went wrong just before the check, on a file
// with comments, a blank line, a CRLF line end, the key repeated and
// translated, a repeated key in another group and a repeated group: each
// fault answers 3 and leaves the file as it was, byte for byte.

const char *const FILE_BEFORE = "# the device\n"
                                "[network]\n"
                                "# the port it listens on\n"
                                "port=8080\n"
                                "host=example.org\r\n"
                                "port[fr]=8081\n"
                                "port=8090\n"
                                "x=2\n"
                                "\n"
                                "[display]\n"
                                "port=1\n"
                                "port=1\n"
                                "[network]\n"
                                "port=9090\n"
                                "user=admin\n";
// The delete of port from [network].
const char *const FILE_AFTER = "# the device\n"
                               "[network]\n"
                               "# the port it listens on\n"
                               "host=example.org\r\n"
                               "x=2\n"
                               "\n"
                               "[display]\n"
                               "port=1\n"
                               "port=1\n"
                               "[network]\n"
                               "user=admin\n";

// A faulty edit: FILE_AFTER with its one FROM replaced by TO.
struct edit_fault_case {
    const char *name;
    const char *from;
    const char *to;
};

const edit_fault_case EDIT_FAULT_CASES[] = {
    {"comment_above_the_key_dropped", "# the port it listens on\n", ""},
    {"comment_elsewhere_dropped", "# the device\n", ""},
    {"blank_line_dropped", "x=2\n\n", "x=2\n"},
    {"final_newline_dropped", "user=admin\n", "user=admin"},
    {"space_before_the_equals_sign", "x=2\n", "x =2\n"},
    {"comment_appended", "user=admin\n", "user=admin\n# end\n"},
    {"crlf_turned_into_lf", "example.org\r\n", "example.org\n"},
    {"repeat_in_another_group_dropped", "port=1\nport=1\n", "port=1\n"},
    {"key_left", "[network]\nuser", "[network]\nport=9090\nuser"},
    {"repeat_left", "example.org\r\n", "example.org\r\nport=8090\n"},
    {"translation_left", "example.org\r\n", "example.org\r\nport[fr]=8081\n"},
    {"key_of_another_group_dropped", "[display]\nport=1\nport=1\n", "[display]\n"},
    {"repeated_group_header_dropped", "[network]\nuser", "user"},
    {"another_key_dropped", "x=2\n\n", "\n"},
    {"value_changed", "x=2", "x=3"},
    {"group_renamed", "[display]", "[Display]"},
};

std::string read_whole(const std::string &path)
{
    g_autofree char *bytes = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &bytes, &length, nullptr))
        return "(unreadable)";
    return {bytes, length};
}

std::vector<std::string> entries_of(const std::string &folder)
{
    std::vector<std::string> names;
    g_autoptr(GDir) listing = g_dir_open(folder.c_str(), 0, nullptr);
    for (const char *name = listing != nullptr ? g_dir_read_name(listing) : nullptr; name != nullptr;
         name = g_dir_read_name(listing))
        names.emplace_back(name);
    return names;
}

// The fixture's data file in a folder of its own under /tmp, locked and
// read as a delete does; the folder goes with what it holds.
class CheckedSave : public testing::Test {
  protected:
    std::string folder;
    std::string path;
    locked_data_file file = {-1, nullptr, {}};
    data_text text = {nullptr, 0};

    void SetUp() override
    {
        char name[] = "/tmp/delete-cgi-self-check.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << g_strerror(errno);
        folder = name;
        path = folder + "/data.conf";
        ASSERT_TRUE(g_file_set_contents(path.c_str(), FILE_BEFORE, -1, nullptr));
        ASSERT_EQ(lock_data_file(path.c_str(), 0, &file), 0);
        ASSERT_EQ(read_data_file(&file, &text), 0);
    }
    void TearDown() override
    {
        free_data_text(&text);
        release_data_file(&file);
        for (const std::string &entry : entries_of(folder))
            (void)unlink((folder + "/" + entry).c_str());
        (void)rmdir(folder.c_str());
    }

    // The program's own edit of the fixture, which must be FILE_AFTER.
    std::string program_edit() const
    {
        g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
        if (edit_data_text(&text, "network", "port", BUILT_DATA_FILE_SETTINGS.piece_size, kept) != STATUS_OK)
            return "(no edit)";
        std::string edited;
        for (guint i = 0; i < kept->len; ++i) {
            const iovec &span = reinterpret_cast<const iovec *>(kept->data)[i];
            edited.append(static_cast<const char *>(span.iov_base), span.iov_len);
        }
        return edited;
    }

    // Saves CONTENT as the new data file, as a delete of port from [network].
    int save(std::string *content, delete_failure *failure) const
    {
        iovec span = {content->data(), content->size()};
        return save_data_text(&file, &text, &span, 1, "network", "port", failure);
    }
};

TEST_F(CheckedSave, WritesTheEditThatKeepsEveryOtherByte)
{
    std::string edited = program_edit();
    ASSERT_EQ(edited, FILE_AFTER);
    delete_failure failure = {STEP_NONE, 0};
    EXPECT_EQ(save(&edited, &failure), 0) << delete_step_name(failure.step);
    EXPECT_EQ(read_whole(path), FILE_AFTER);
}

class EditFault : public CheckedSave, public testing::WithParamInterface<edit_fault_case> {};
TABLE_CASES(EditFault, EDIT_FAULT_CASES);

TEST_P(EditFault, AnswersSaveFailedAndLeavesEveryByte)
{
    const edit_fault_case &row = GetParam();
    std::string faulty = program_edit();
    ASSERT_EQ(faulty, FILE_AFTER);
    const size_t at = faulty.find(row.from);
    ASSERT_NE(at, std::string::npos) << "the fault's bytes are not in the edit";
    ASSERT_EQ(faulty.find(row.from, at + 1), std::string::npos) << "the fault's bytes are in the edit twice";
    faulty.replace(at, strlen(row.from), row.to);
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    delete_failure failure = {STEP_NONE, 0};
    EXPECT_EQ(save(&faulty, &failure), -EBADMSG);

    EXPECT_EQ(failure.step, STEP_SELF_CHECK) << delete_step_name(failure.step);
    EXPECT_EQ(failure_status(&failure), STATUS_SAVE_FAILED);
    EXPECT_EQ(read_whole(path), FILE_BEFORE);
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the data file was replaced";
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"data.conf"});
}

} // namespace
