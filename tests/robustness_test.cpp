// delete.cgi under bad input and faults: hostile requests, data files as
// they are found in the wild, and kills in the middle of a rewrite.

#include "delete.h"
#include "process_checks.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The kernel refuses to start a program with an environment string longer
// than MAX_ARG_STRLEN (128 KiB, its terminating NUL included), so this is
// the longest QUERY_STRING a web server can hand a CGI program. Longer
// queries are decoded in-process by cgihelper_test.
constexpr size_t LONGEST_QUERY = 128 * 1024 - sizeof "QUERY_STRING=";

// Runs one request and checks the reply, the exit status, standard error and
// what became of the data file: rewritten to AFTER, or byte for byte and
// inode for inode as BEFORE when there is no AFTER.
void expect_request(const std::vector<std::string> &environment, const std::string &input, const std::string &before,
                    int status, const std::optional<std::string> &after)
{
    const struct stat before_stat = stat_path(data_file());
    expect_reply(run_cgi(environment, input), status);
    if (!after.has_value())
        expect_not_rewritten(before_stat, before);
    else
        EXPECT_EQ(read_file(data_file()), after);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"}) << "no temporary file is left";
}

// ---------------------------------------------------------------------------
// Hostile requests: each has its status, and only a valid delete touches the
// data file.

struct bad_request_case {
    const char *name;
    std::string query;
    const char *body; // on standard input, with CONTENT_LENGTH; null: none
    int status;
    const char *after; // null: not rewritten
};

std::string padded_to_longest(std::string query)
{
    query.resize(LONGEST_QUERY, 'x');
    return query;
}

const bad_request_case BAD_REQUESTS[] = {
    {"longest_query_with_a_valid_delete", padded_to_longest("group=network&key=port&padding="), nullptr, 0,
     SAMPLE_WITHOUT_PORT},
    {"longest_query_as_one_key_name", padded_to_longest("group=network&key="), nullptr, 5, nullptr},
    {"longest_query_of_ampersands", std::string(LONGEST_QUERY, '&'), nullptr, 2, nullptr},
    {"escaped_newline_in_key", "group=network&key=port%0Ahost", nullptr, 5, nullptr},
    {"newline_and_group_header_in_key", "group=network&key=port%0A%5Bdisplay%5D%0Abrightness", nullptr, 5, nullptr},
    {"control_characters_in_group", "group=net%01%1B%7Fwork&key=port", nullptr, 5, nullptr},
    {"raw_control_characters_in_key", "group=network&key=po\x01\t\rrt", nullptr, 5, nullptr},
    {"carriage_return_after_key", "group=network&key=port%0D", nullptr, 5, nullptr},
    {"brackets_around_group", "group=%5Bnetwork%5D&key=port", nullptr, 5, nullptr},
    {"raw_brackets_in_group", "group=[network]&key=port", nullptr, 5, nullptr},
    {"equals_and_value_in_key", "group=network&key=port%3D8080", nullptr, 5, nullptr},
    {"raw_equals_in_key_value", "group=network&key=port=8080", nullptr, 5, nullptr},
    {"invalid_utf8_escaped", "group=network%FF%FE&key=port", nullptr, 5, nullptr},
    {"invalid_utf8_raw", "group=network&key=port\xC3", nullptr, 5, nullptr},
    {"overlong_utf8_slash", "group=network&key=%C0%AFport", nullptr, 5, nullptr},
    {"repeated_parameters_first_counts", "group=network&group=display&key=port&key=brightness", nullptr, 0,
     SAMPLE_WITHOUT_PORT},
    {"repeated_parameter_first_empty", "group=&group=network&key=port", nullptr, 2, nullptr},
    {"get_with_a_body_reads_only_the_query", "group=network&key=port", "group=display&key=brightness", 0,
     SAMPLE_WITHOUT_PORT},
    {"get_with_the_request_only_in_its_body", "", "group=network&key=port", 2, nullptr},
    {"key_only_spaces", "group=network&key=+++", nullptr, 5, nullptr},
    {"group_only_spaces", "group=%20%20&key=port", nullptr, 5, nullptr},
    {"spaces_around_an_existing_key", "group=network&key=+port+", nullptr, 5, nullptr},
};

class BadRequests : public DataFolder, public testing::WithParamInterface<bad_request_case> {};
TABLE_CASES(BadRequests, BAD_REQUESTS);

TEST_P(BadRequests, DefinedStatusAndUntouchedFile)
{
    const bad_request_case &row = GetParam();
    write_data_file(SAMPLE);
    std::vector<std::string> environment = cgi_environment("GET", row.query.c_str());
    std::string input;
    if (row.body != nullptr) {
        input = row.body;
        environment.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
        environment.push_back("CONTENT_LENGTH=" + std::to_string(input.size()));
    }
    expect_request(environment, input, SAMPLE, row.status,
                   row.after != nullptr ? std::optional<std::string>(row.after) : std::nullopt);
}

// ---------------------------------------------------------------------------
// Data files as other programs and editors leave them. GLib decides whether
// the file loads (4) and whether it holds the key (5); a delete then removes
// the lines that GLib reads as the key and keeps every other byte. Each
// expected file is written out in full.

struct data_file_case {
    const char *name;
    std::string before;
    const char *query;
    int status;
    std::string after; // the rewritten file; unused when not rewritten (status other than 0)
};

const std::string LONG_VALUE(1024 * 1024, 'v');

// COPIES copies of k in [g], one after another, then a key that stays.
std::string copies_in_a_row(int copies)
{
    std::string text = "[g]\n";
    for (int i = 0; i < copies; ++i)
        text += "k=" + std::to_string(i) + "\n";
    return text + "other=1\n";
}

// COPIES copies of k in [g], each before a line that stays: the kept
// pieces outnumber what one writev() takes (IOV_MAX, 1024).
std::string copies_between_kept_lines(int copies, bool with_copies)
{
    std::string text = "[g]\n";
    for (int i = 0; i < copies; ++i) {
        if (with_copies)
            text += "k=" + std::to_string(i) + "\n";
        text += "keep" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    return text;
}

const data_file_case DATA_FILES[] = {
    {"empty_file_has_no_group", "", "group=g&key=a", 5, ""},
    {"no_newline_at_the_end", "[g]\na=1\nb=2", "group=g&key=a", 0, "[g]\nb=2"},
    {"no_newline_after_the_deleted_key", "[g]\na=1\nb=2", "group=g&key=b", 0, "[g]\na=1\n"},
    {"crlf_throughout_stays_crlf", "# top\r\n[g]\r\n# about a\r\na=1\r\nb=2\r\n", "group=g&key=b", 0,
     "# top\r\n[g]\r\n# about a\r\na=1\r\n"},
    // GLib drops a CR only just before an LF; other CRs are part of their
    // line, and stay in it.
    {"cr_at_the_end_of_another_value", "[g]\na=1\nb=2\r", "group=g&key=a", 0, "[g]\nb=2\r"},
    {"cr_before_crlf_in_another_value", "[g]\r\na=1\r\nb=2\r\r\n", "group=g&key=a", 0, "[g]\r\nb=2\r\r\n"},
    {"cr_before_crlf_in_a_comment", "[g]\n# note\r\r\na=1\nb=2\n", "group=g&key=a", 0, "[g]\n# note\r\r\nb=2\n"},
    {"cr_at_the_end_of_the_deleted_value", "[g]\nb=2\na=1\r", "group=g&key=a", 0, "[g]\nb=2\n"},
    {"cr_between_key_and_equals", "[g]\na\r=1\nb=2\n", "group=g&key=a", 0, "[g]\nb=2\n"},
    // GLib reads a line only up to a NUL byte; the bytes after it stay.
    {"nul_in_another_value", std::string("[g]\na=1\nb=2\0hidden\n", 19), "group=g&key=a", 0,
     std::string("[g]\nb=2\0hidden\n", 15)},
    {"nul_in_a_comment", std::string("[g]\n# note\0hidden\nk=1\nb=2\n", 26), "group=g&key=k", 0,
     std::string("[g]\n# note\0hidden\nb=2\n", 22)},
    {"nul_in_a_group_header", std::string("[g]\0hidden\nk=1\nb=2\n", 19), "group=g&key=k", 0,
     std::string("[g]\0hidden\nb=2\n", 15)},
    {"nul_first_makes_a_comment", std::string("[g]\n\0k=1\nk=2\n", 13), "group=g&key=k", 0,
     std::string("[g]\n\0k=1\n", 9)},
    {"nul_in_the_deleted_value", std::string("[g]\nk=1\0hidden\nb=2\n", 19), "group=g&key=k", 0, "[g]\nb=2\n"},
    // GLib trims whitespace around a key name; the layout of the other lines stays.
    {"spaces_around_equals", "[g]\n  a  =  1  \nb = 2  \n", "group=g&key=a", 0, "[g]\nb = 2  \n"},
    {"indented_keys", "[g]\n\ta=1\n  b=2\n c = 3\n", "group=g&key=b", 0, "[g]\n\ta=1\n c = 3\n"},
    {"whitespace_only_line_is_kept", "[g]\n \t \nk=1\n\nb=2\n", "group=g&key=k", 0, "[g]\n \t \n\nb=2\n"},
    {"key_named_with_its_spaces", "[g]\n  a  =  1  \n", "group=g&key=++a++", 5, ""},
    // A vertical tab is no whitespace to GLib: it is part of the name.
    {"vertical_tab_is_part_of_a_key_name", "[g]\nk\v=1\nk=2\n", "group=g&key=k", 0, "[g]\nk\v=1\n"},
    {"key_whose_name_is_a_prefix_of_others", "[g]\nport2=2\nport=1\nports =3\nport.x=4\n", "group=g&key=port", 0,
     "[g]\nport2=2\nports =3\nport.x=4\n"},
    // In pieces of a few lines the second piece starts at k, still in [g],
    // and holds the header of [h]: k is read in the group in force where
    // its piece starts, not where it ends.
    {"key_at_a_piece_start_before_another_group", "[g]\nxx=1234567890\nk=1\n[h]\nx=1\ny=2\nz=3\n", "group=g&key=k",
     0, "[g]\nxx=1234567890\n[h]\nx=1\ny=2\nz=3\n"},
    // GLib merges a group that appears twice: the key goes from every section.
    {"group_twice", "[g]\na=1\n[h]\nx=1\n[g]\nb=2\n", "group=g&key=b", 0, "[g]\na=1\n[h]\nx=1\n[g]\n"},
    {"key_in_both_sections_of_a_repeated_group", "[g]\na=1\n[h]\na=9\n[g]\na=2\n", "group=g&key=a", 0,
     "[g]\n[h]\na=9\n[g]\n"},
    // Outside the group only headers count, and GLib takes one after blanks.
    {"indented_header_opens_the_group", "[h]\nk=0\n \t[g]\r\nk=1\nb=2\n", "group=g&key=k", 0,
     "[h]\nk=0\n \t[g]\r\nb=2\n"},
    {"header_with_trailing_blanks_is_the_same_group", "[gg]\nk=1\n[g] \t\nk=2\nx=1\n[ g]\nk=4\n[g]\nk=3\n",
     "group=g&key=k", 0, "[gg]\nk=1\n[g] \t\nx=1\n[ g]\nk=4\n[g]\n"},
    // Walking the line as UTF-8, GLib steps over continuation bytes after the "]".
    {"header_tail_of_continuation_bytes", "[g]\x80 \t\x80\nk=1\nb=2\n", "group=g&key=k", 0, "[g]\x80 \t\x80\nb=2\n"},
    {"header_followed_by_a_comment_is_not_a_key_file", "[g] # note\nk=1\n", "group=g&key=k", 4, ""},
    {"key_before_the_first_group_is_not_a_key_file", "k=1\n[g]\nk=2\n", "group=g&key=k", 4, ""},
    // GLib reads a key written again as its last value; every copy goes, so
    // that no older value comes back.
    {"key_twice", "[g]\na=1\nb=2\na=3\n", "group=g&key=a", 0, "[g]\nb=2\n"},
    {"key_three_times", "[g]\na=1\na=2\nb=2\na=3\n", "group=g&key=a", 0, "[g]\nb=2\n"},
    {"key_a_thousand_times", copies_in_a_row(1000), "group=g&key=k", 0, "[g]\nother=1\n"},
    {"key_between_more_kept_lines_than_one_write_takes", copies_between_kept_lines(1500, true), "group=g&key=k", 0,
     copies_between_kept_lines(1500, false)},
    // A translation ("name[fr]") goes with its key, which a reader in that
    // locale would still find; named with its locale, it goes alone.
    {"translations_go_with_their_key",
     "[app]\nname=Hello\nname[fr]=Bonjour\nname[sr@latin]=Zdravo\ntitle=T\ntitle[fr]=Titre\n", "group=app&key=name",
     0, "[app]\ntitle=T\ntitle[fr]=Titre\n"},
    {"one_translation_by_its_name", "[app]\nname=Hello\nname[fr]=Bonjour\nname[sr@latin]=Zdravo\n",
     "group=app&key=name%5Bfr%5D", 0, "[app]\nname=Hello\nname[sr@latin]=Zdravo\n"},
    {"translation_without_its_key_is_not_the_key", "[app]\nname[fr]=Bonjour\n", "group=app&key=name", 5, ""},
    {"empty_brackets_are_no_translation", "[g]\nk=1\nk[]=2\n", "group=g&key=k", 0, "[g]\nk[]=2\n"},
    {"space_before_a_locale_is_not_a_key_file", "[app]\nname=Hello\nname [fr]=Bonjour\n", "group=app&key=name", 4,
     ""},
    // GLib does not know a byte order mark: at the start of the file it makes
    // the first line no group header; further on, it is part of a key name.
    {"byte_order_mark_is_not_a_key_file", "\xEF\xBB\xBF[g]\na=1\n", "group=g&key=a", 4, ""},
    {"byte_order_mark_is_part_of_a_key_name", "[g]\n\xEF\xBB\xBFk=1\nk=2\n", "group=g&key=k", 0,
     "[g]\n\xEF\xBB\xBFk=1\n"},
    {"very_long_line_kept", "[g]\nlong=" + LONG_VALUE + "\na=1\n", "group=g&key=a", 0,
     "[g]\nlong=" + LONG_VALUE + "\n"},
    {"very_long_line_deleted", "[g]\nlong=" + LONG_VALUE + "\na=1\n", "group=g&key=long", 0, "[g]\na=1\n"},
    // GLib holds names and values as bytes; they need not be UTF-8.
    {"latin1_value_kept", "[g]\na=J\xF6rg\nb=2\n", "group=g&key=b", 0, "[g]\na=J\xF6rg\n"},
    {"latin1_names_deleted_by_their_bytes", "[Gr\xFC\xDF" "e]\nname=J\xF6rg\nx=1\n", "group=Gr%FC%DFe&key=name", 0,
     "[Gr\xFC\xDF" "e]\nx=1\n"},
    {"invalid_utf8_in_another_key_name", "[g]\nk\xFF=1\nk=2\n", "group=g&key=k", 0, "[g]\nk\xFF=1\n"},
    {"binary_garbage_is_not_a_key_file", std::string("\x7F" "ELF\x02\x01\x00\x00", 8), "group=g&key=a", 4, ""},
};

class DataFiles : public DataFolder, public testing::WithParamInterface<data_file_case> {};
TABLE_CASES(DataFiles, DATA_FILES);

TEST_P(DataFiles, ResultAndTheBytesThatStay)
{
    const data_file_case &row = GetParam();
    write_data_file(row.before);
    expect_request(cgi_environment("GET", row.query), "", row.before, row.status,
                   row.status == 0 ? std::optional<std::string>(row.after) : std::nullopt);
}

// The same rows in this process, through the program's own edit, with GLib
// loading pieces of one line, of a few lines (16 bytes: 2 to 4 of the rows'
// short lines) and of the built size: a group header that goes missing at a
// piece boundary shows only where pieces end between its lines.
struct piece_size_case {
    const char *name;
    gsize bytes;
};
[[maybe_unused]] void PrintTo(const piece_size_case &size, std::ostream *out)
{
    *out << size.name;
}
const piece_size_case PIECE_SIZES[] = {
    {"one_line", 1}, {"a_few_lines", 16}, {"built_size", BUILT_DATA_FILE_SETTINGS.piece_size}};

// The value of NAME in the form-encoded QUERY, decoded; "" when absent.
std::string form_value(const char *query, const char *name)
{
    g_auto(GStrv) fields = g_strsplit(query, "&", -1);
    const std::string start = std::string(name) + "=";
    for (char **field = fields; *field != nullptr; ++field) {
        if (!g_str_has_prefix(*field, start.c_str()))
            continue;
        std::string value = *field + start.size();
        std::replace(value.begin(), value.end(), '+', ' ');
        g_autofree char *decoded = g_uri_unescape_string(value.c_str(), nullptr);
        return decoded != nullptr ? decoded : "";
    }
    return "";
}

std::string joined_spans(const GArray *kept)
{
    std::string text;
    const auto *spans = reinterpret_cast<const iovec *>(kept->data);
    for (guint i = 0; i < kept->len; ++i) {
        const iovec &span = spans[i];
        text.append(static_cast<const char *>(span.iov_base), span.iov_len);
    }
    return text;
}

class DataFilesInPieces : public testing::TestWithParam<std::tuple<data_file_case, piece_size_case>> {};

TEST_P(DataFilesInPieces, ResultAndTheBytesThatStay)
{
    const auto &[row, piece_size] = GetParam();
    std::string bytes = row.before;
    const data_text text = {bytes.data(), bytes.size()}; // borrowed: not freed
    const std::string group = form_value(row.query, "group");
    const std::string key = form_value(row.query, "key");
    g_autoptr(GArray) kept = g_array_new(FALSE, FALSE, sizeof(iovec));
    ASSERT_EQ(remove_key(&text, group.c_str(), key.c_str(), piece_size.bytes, kept), row.status);
    if (row.status == 0) {
        EXPECT_EQ(joined_spans(kept), row.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DataFilesInPieces,
                         testing::Combine(testing::ValuesIn(DATA_FILES), testing::ValuesIn(PIECE_SIZES)),
                         [](const testing::TestParamInfo<DataFilesInPieces::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_in_pieces_of_" +
                                    std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Killed at any moment of a rewrite, by SIGTERM (a web server's time-out) or
// SIGKILL: the data file is always the whole old file or the whole new one;
// a temporary file that a kill leaves behind was never readable by others,
// and the next delete removes it.

std::string several_megabytes_of_data()
{
    std::string text = "# Several MB, so that loading, writing and flushing take a while\n[victim]\nkey=value\n";
    for (int group = 0; text.size() < 4 * 1024 * 1024; ++group) {
        text += "\n[group" + std::to_string(group) + "]\n";
        for (int key = 0; key < 100; ++key)
            text += "key" + std::to_string(key) + "=" + std::string(60, static_cast<char>('a' + key % 26)) + "\n";
    }
    return text;
}

// The entries of FOLDER that begin as a temporary file of NAME does: a dot
// and the name (of a long name, its first bytes).
std::set<std::string> temporary_files(const std::string &folder = data_dir(), const std::string &name = "data.conf")
{
    const std::string start = "." + name.substr(0, 200);
    std::set<std::string> names;
    for (const std::string &entry : list_dir(folder)) {
        if (entry.rfind(start, 0) == 0)
            names.insert(entry);
    }
    return names;
}

// Waits up to LIMIT_US for a file whose name begins with a dot to be made in
// the folder that WATCH watches; returns its name, or "".
std::string wait_for_temporary_file(int watch, gint64 limit_us)
{
    const gint64 deadline = g_get_monotonic_time() + limit_us;
    for (gint64 now = g_get_monotonic_time(); now < deadline; now = g_get_monotonic_time()) {
        pollfd events = {watch, POLLIN, 0};
        if (poll(&events, 1, static_cast<int>((deadline - now) / 1000) + 1) <= 0)
            return "";
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->len > 0 && event->name[0] == '.')
                return event->name;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return "";
}

void drain(int watch)
{
    char drained[4096];
    while (read(watch, drained, sizeof drained) > 0) {
    }
}

// Where the replies of killed requests go; open for the whole test run.
int discarded_output()
{
    static const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return output;
}

// Writes TEXT into FOLDER/NAME, starts REQUEST and sends it SIGNAL once its
// temporary file appears, until one such kill leaves a temporary file of
// NAME behind (at most 50 tries). Returns whether one did.
bool leave_a_temporary_file(const std::vector<std::string> &request, int signal, const std::string &folder,
                            const std::string &name, const std::string &text)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0)
        return false;
    const std::set<std::string> before = temporary_files(folder, name);
    bool left = false;
    for (int attempt = 0; attempt < 50 && !left; ++attempt) {
        write_file(folder + "/" + name, text, 0600);
        if (read_file(folder + "/" + name) != text)
            break;
        drain(watch);
        const pid_t pid = spawn_cgi(request, nullptr, discarded_output());
        const bool made = !wait_for_temporary_file(watch, 20 * G_USEC_PER_SEC).empty();
        (void)kill(pid, signal);
        (void)finish_cgi(pid, -1, -1);
        if (!made)
            break; // it makes none
        for (const std::string &entry : temporary_files(folder, name))
            left = left || before.count(entry) == 0;
    }
    close(watch);
    return left;
}

class KilledRewrite : public DataFolder, public testing::WithParamInterface<int> {};

TEST_P(KilledRewrite, LeavesTheOldOrTheNewFileAndNothingForLong)
{
    const int signal = GetParam();
    const std::string old_text = several_megabytes_of_data();
    const std::vector<std::string> request = cgi_environment("GET", "group=victim&key=key");

    // One run to completion gives the new content and how long a run takes.
    // The file is private to its owner: no state of its rewrite may be readable by others.
    write_data_file(old_text, 0600);
    const gint64 start = g_get_monotonic_time();
    expect_reply(run_cgi(request), 0);
    const gint64 run_us = g_get_monotonic_time() - start;
    const std::string new_text = read_file(data_file()).value_or("");
    ASSERT_NE(new_text, old_text);
    g_autoptr(GKeyFile) parsed = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(parsed, new_text.data(), new_text.size(), G_KEY_FILE_NONE, nullptr));
    ASSERT_FALSE(g_key_file_has_key(parsed, "victim", "key", nullptr));

    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, data_dir().c_str(), IN_CREATE), 0);

    // Half the kills land at a random moment of a whole run; the other half
    // once the temporary file appears: at once, or a random moment later.
    constexpr int KILLS = 60;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<gint64> whole_run(0, run_us * 11 / 10);
    int saw_old = 0;
    int saw_new = 0;
    int saw_left = 0;
    for (int i = 0; i < KILLS; ++i) {
        write_data_file(old_text, 0600);
        drain(watch);
        const pid_t pid = spawn_cgi(request, nullptr, discarded_output());
        ASSERT_GT(pid, 0);
        if (i % 2 == 0) {
            g_usleep(static_cast<gulong>(whole_run(random)));
        } else if (const std::string name = wait_for_temporary_file(watch, 10 * run_us + G_USEC_PER_SEC);
                   !name.empty()) {
            const struct stat made = stat_path(data_dir() + "/" + name);
            EXPECT_EQ(made.st_ino == 0 ? 0 : made.st_mode & 077, 0u)
                << name << " was made with mode " << std::oct << (made.st_mode & 07777);
            if (i % 4 == 3)
                g_usleep(static_cast<gulong>(whole_run(random) / 4));
        }
        (void)kill(pid, signal);
        (void)finish_cgi(pid, -1, -1);

        const std::optional<std::string> now = read_file(data_file());
        ASSERT_TRUE(now.has_value()) << "kill " << i << " left no data file";
        ASSERT_TRUE(*now == old_text || *now == new_text)
            << "kill " << i << " left a data file of " << now->size() << " bytes, neither old (" << old_text.size()
            << ") nor new (" << new_text.size() << ")";
        ++(*now == old_text ? saw_old : saw_new);
        const std::set<std::string> left = temporary_files();
        saw_left += left.empty() ? 0 : 1;
        for (const std::string &name : left) {
            const std::string path = data_dir() + "/" + name;
            const std::string text = read_file(path).value_or("(unreadable)");
            EXPECT_EQ(new_text.compare(0, text.size(), text), 0) << name << " holds more than part of the new content";
            const mode_t mode = stat_path(path).st_mode & 07777;
            EXPECT_EQ(mode, 0600) << name << " has mode " << std::oct << mode;
        }
    }
    close(watch);
    std::cout << KILLS << " kills: " << saw_old << " left the old file, " << saw_new << " the new one, " << saw_left
              << " a temporary file\n";
    // Without kills on both sides of the rename, the checks above would prove little.
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);

    // One more delete after a kill that left a temporary file behind.
    ASSERT_TRUE(leave_a_temporary_file(request, signal, data_dir(), "data.conf", old_text))
        << "no kill landed while the temporary file was being written";
    ASSERT_EQ(read_file(data_file()), old_text);
    expect_reply(run_cgi(request), 0);
    EXPECT_EQ(read_file(data_file()), new_text);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"}) << "a temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRewrite, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int> &info) { return sigabbrev_np(info.param); });

// ---------------------------------------------------------------------------
// Which files a delete takes for what a killed writer left: regular files
// named ".data.conf.delete-cgi." and six letters or digits, nothing else. A
// person's backups and drafts beside the data file stay, and so does a file
// of the six-character form that earlier releases used.

TEST_F(DataFolder, RemovesLeftoversOfItsOwnNameOnly)
{
    write_data_file(SAMPLE);
    const std::vector<std::string> leftovers = {".data.conf.delete-cgi.AbC123", ".data.conf.delete-cgi.000000",
                                                ".data.conf.delete-cgi.zzzzzz"};
    const std::vector<std::string> bystanders = {
        ".data.conf.backup", ".data.conf.before", ".data.conf.bak123", ".data.conf.AbC123",
        ".data.conf.delete-cgi.AbC12", ".data.conf.delete-cgi.AbC1234", ".data.conf.delete-cgi.AbC12-",
        ".data.conf.delete-cgiXAbC123", ".data.conf.delete-cgi.probe", "data.conf.delete-cgi.AbC123",
        ".other.conf.delete-cgi.AbC123", ".data.conf", "..data.conf.delete-cgi.AbC123",
        ".data.conf.delete-cgi.AbC123~"};
    for (const std::string &name : leftovers)
        write_file(data_dir() + "/" + name, "[network]\nhost=exam");
    for (const std::string &name : bystanders)
        write_file(data_dir() + "/" + name, "not a leftover");
    ASSERT_EQ(mkdir((data_dir() + "/.data.conf.delete-cgi.Folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("elsewhere", (data_dir() + "/.data.conf.delete-cgi.L1nked").c_str()), 0);
    write_file(data_dir() + "/elsewhere", "the link's target");
    ASSERT_EQ(link(data_file().c_str(), (data_dir() + "/.data.conf.delete-cgi.HardLn").c_str()), 0);

    expect_reply(get("group=network&key=port"), 0);

    EXPECT_EQ(read_file(data_file()), SAMPLE_WITHOUT_PORT);
    std::vector<std::string> kept = bystanders;
    kept.insert(kept.end(), {".data.conf.delete-cgi.Folder", ".data.conf.delete-cgi.L1nked", "elsewhere",
                             ".data.conf.delete-cgi.HardLn", "data.conf"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(list_dir(data_dir()), kept);
    for (const std::string &name : bystanders)
        EXPECT_EQ(read_file(data_dir() + "/" + name), "not a leftover") << name;
    EXPECT_EQ(read_file(data_dir() + "/elsewhere"), "the link's target");
    EXPECT_EQ(read_file(data_dir() + "/.data.conf.delete-cgi.HardLn"), SAMPLE);
}

// The folder is read a buffer at a time: leftovers before, among and after
// hundreds of long names all go, and every other entry stays.
TEST_F(DataFolder, LeftoversAmongManyEntriesAreAllRemoved)
{
    write_data_file(SAMPLE);
    std::vector<std::string> kept = {"data.conf"};
    for (int i = 0; i < 400; ++i) {
        kept.push_back(std::string(200, 'b') + std::to_string(i)); // a dozen to a page of entries
        write_file(data_dir() + "/" + kept.back(), "not a leftover");
        if (i % 40 == 0) {
            g_autofree char *leftover = g_strdup_printf("%s/.data.conf.delete-cgi.Lf%04d", data_dir().c_str(), i);
            write_file(leftover, "[network]\nhost=exam");
        }
    }

    expect_reply(get("group=network&key=port"), 0);

    EXPECT_EQ(read_file(data_file()), SAMPLE_WITHOUT_PORT);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(list_dir(data_dir()), kept);
}

// Leftovers that fill a small partition no longer make every save fail.
TEST_F(DataFolder, LeftoversThatFillThePartitionAreRemovedBeforeTheSave)
{
    ASSERT_EQ(mount_data_dir(mount_kind::small_tmpfs), "");
    std::string kept = "[filler]\n";
    for (int i = 0; kept.size() < 18 * 1024; ++i)
        kept += "line" + std::to_string(i) + "=" + std::string(100, 'x') + "\n";
    const std::string text = kept + "port=8080\n";
    write_data_file(text);
    // 18 KB of data and 36 KB of leftovers in 64 KB: no room for another copy.
    write_file(data_dir() + "/.data.conf.delete-cgi.Left01", text);
    write_file(data_dir() + "/.data.conf.delete-cgi.Left02", text);
    ASSERT_EQ(read_file(data_dir() + "/.data.conf.delete-cgi.Left02"), text);

    expect_reply(get("group=filler&key=port"), 0);
    EXPECT_EQ(read_file(data_file()), kept);
    EXPECT_EQ(list_dir(data_dir()), std::vector<std::string>{"data.conf"});
}

// A name too long for ".<name>.delete-cgi.XXXXXX" gets a shortened temporary name, and
// the next delete still finds what a kill left under it; the leftover of
// another long name that begins alike is not its own.
TEST_F(DataFolder, LeftoverOfALongNameIsRemovedAndItsNeighboursIsNot)
{
    const std::string name = std::string(249, 'n') + "-first";
    const std::string neighbour = std::string(249, 'n') + "-other";
    const std::string old_text = several_megabytes_of_data();
    const std::vector<std::string> request = cgi_environment("GET", "group=victim&key=key");

    ASSERT_EQ(symlink(neighbour.c_str(), data_file().c_str()), 0);
    ASSERT_TRUE(leave_a_temporary_file(request, SIGKILL, data_dir(), neighbour, old_text));
    const std::set<std::string> neighbours_leftovers = temporary_files(data_dir(), neighbour);

    ASSERT_EQ(unlink(data_file().c_str()), 0);
    ASSERT_EQ(symlink(name.c_str(), data_file().c_str()), 0);
    ASSERT_TRUE(leave_a_temporary_file(request, SIGKILL, data_dir(), name, old_text));
    ASSERT_EQ(read_file(data_dir() + "/" + name), old_text);
    expect_reply(run_cgi(request), 0);

    std::set<std::string> expected = neighbours_leftovers;
    expected.insert({"data.conf", name, neighbour});
    const std::vector<std::string> after = list_dir(data_dir());
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), expected);
    for (const std::string &entry : after)
        EXPECT_LE(entry.size(), 255u);
}

} // namespace

int main(int argc, char **argv)
{
    return run_tests_in_private_namespace(argc, argv);
}
