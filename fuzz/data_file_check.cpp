// Runs delete.cgi on one data file and holds the outcome to what a delete
// promises (see data_file_check.h).

#include "data_file_check.h"

#include "cgi_process.h"

#include <glib.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *GROUP = "g";
constexpr const char *KEY = "k";
constexpr GKeyFileFlags LOAD_FLAGS =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

GKeyFile *parse(const std::string &text)
{
    GKeyFile *key_file = g_key_file_new();
    if (!g_key_file_load_from_data(key_file, text.data(), text.size(), LOAD_FLAGS, nullptr))
        g_clear_pointer(&key_file, g_key_file_free);
    return key_file;
}

std::vector<std::string> strings_of(gchar **list)
{
    std::vector<std::string> strings;
    for (gchar **item = list; item != nullptr && *item != nullptr; ++item)
        strings.emplace_back(*item);
    g_strfreev(list);
    return strings;
}

std::vector<std::string> keys_of(GKeyFile *key_file, const std::string &group)
{
    return strings_of(g_key_file_get_keys(key_file, group.c_str(), nullptr, nullptr));
}

std::string value_of(GKeyFile *key_file, const std::string &group, const std::string &key)
{
    g_autofree gchar *value = g_key_file_get_value(key_file, group.c_str(), key.c_str(), nullptr);
    return value != nullptr ? value : "(none)";
}

// The keys of GROUP in order, less every copy of KEY.
std::vector<std::string> other_keys_of(GKeyFile *key_file, const std::string &group)
{
    std::vector<std::string> others;
    for (const std::string &key : keys_of(key_file, group)) {
        if (group != GROUP || key != KEY)
            others.push_back(key);
    }
    return others;
}

// Why NEW does not hold what OLD holds besides KEY in GROUP; empty when it does.
std::string compare_others(GKeyFile *old_file, GKeyFile *new_file)
{
    const std::vector<std::string> groups = strings_of(g_key_file_get_groups(old_file, nullptr));
    if (strings_of(g_key_file_get_groups(new_file, nullptr)) != groups)
        return "the groups changed";
    for (const std::string &group : groups) {
        const std::vector<std::string> keys = other_keys_of(old_file, group);
        if (other_keys_of(new_file, group) != keys)
            return "the keys of [" + group + "] changed";
        for (const std::string &key : keys) {
            if (value_of(new_file, group, key) != value_of(old_file, group, key))
                return "the value of " + key + " in [" + group + "] changed";
        }
    }
    return "";
}

// GLib keeps a CR that ends the file or stands before another CR as part of
// its line, writes it back before an LF, and cuts it off on the next load.
// True when GLib's text of OLD holds such a line, other than a copy of KEY
// in GROUP: the program then refuses to save (status 3) rather than change it.
bool holds_line_ending_in_cr(GKeyFile *old_file)
{
    gsize length = 0;
    g_autofree gchar *written = g_key_file_to_data(old_file, &length, nullptr);
    std::istringstream lines(std::string(written, length));
    std::string header;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[')
            header = line;
        const bool is_copy = header == std::string("[") + GROUP + "]" && line.rfind(std::string(KEY) + "=", 0) == 0;
        if (!line.empty() && line.back() == '\r' && !is_copy)
            return true;
    }
    return false;
}

} // namespace

std::string check_data_file(const std::string &text)
{
    if (std::string problem = mount_data_dir(mount_kind::private_folder); !problem.empty())
        return problem;
    write_file(data_file(), text);
    const cgi_result result = run_cgi(cgi_environment("GET", "group=g&key=k"));
    const std::string after = read_file(data_file()).value_or("(no data file)");
    const std::vector<std::string> left = list_dir(data_dir());
    unmount_data_dir();

    if (result.exit_status != 0 || !result.err.empty())
        return "exit status " + std::to_string(result.exit_status) + ", standard error: " + result.err;
    if (left != std::vector<std::string>{"data.conf"})
        return "files other than the data file were left in its folder";

    g_autoptr(GKeyFile) old_file = parse(text);
    int expected = old_file == nullptr                                   ? 4
                   : !g_key_file_has_key(old_file, GROUP, KEY, nullptr) ? 5
                                                                        : 0;
    if (expected == 0 && holds_line_ending_in_cr(old_file))
        expected = 3;
    if (result.out != reply_for(expected))
        return "expected status " + std::to_string(expected) + ", got: " + result.out;
    if (expected != 0)
        return after == text ? "" : "the data file changed without a delete";

    g_autoptr(GKeyFile) new_file = parse(after);
    if (new_file == nullptr)
        return "the rewritten file is not a key file";
    if (other_keys_of(new_file, GROUP) != keys_of(new_file, GROUP))
        return "a copy of the key is left";
    return compare_others(old_file, new_file);
}
