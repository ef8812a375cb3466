// Holds a delete's outcome to what it promises (see delete_check.h).

#include "delete_check.h"

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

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

// True when NAME, a key as GLib lists it, goes in a delete of KEY: KEY
// itself, or "KEY[LOCALE]" when KEY is named without a locale.
bool goes_with(const std::string &name, const std::string &key)
{
    if (name == key)
        return true;
    return key.find('[') == std::string::npos && name.size() > key.size() + 2 && name.compare(0, key.size(), key) == 0 &&
           name[key.size()] == '[' && name.back() == ']';
}

// The keys of GROUP_NAME in order, less those that go in a delete of KEY from GROUP.
std::vector<std::string> staying_keys(GKeyFile *key_file, const std::string &group_name, const char *group,
                                      const char *key)
{
    std::vector<std::string> staying;
    for (const std::string &name : keys_of(key_file, group_name)) {
        if (group_name != group || !goes_with(name, key))
            staying.push_back(name);
    }
    return staying;
}

// TEXT split into lines, each with its LF (the last one may have none).
std::vector<std::string_view> lines_of(const std::string &text)
{
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.emplace_back(text.data() + start, end - start);
        start = end;
    }
    return lines;
}

// How many lines of BEFORE are missing from AFTER, or -1 when AFTER is not
// BEFORE with some whole lines taken out.
long lines_taken_out(const std::string &before, const std::string &after)
{
    const std::vector<std::string_view> old_lines = lines_of(before);
    const std::vector<std::string_view> new_lines = lines_of(after);
    size_t matched = 0;
    for (const std::string_view line : old_lines) {
        if (matched < new_lines.size() && new_lines[matched] == line)
            ++matched;
    }
    if (matched < new_lines.size())
        return -1;
    return static_cast<long>(old_lines.size() - new_lines.size());
}

// Why NEW_FILE does not read as OLD_FILE less what goes in the delete; "" when it does.
std::string compare_readings(GKeyFile *old_file, GKeyFile *new_file, const char *group, const char *key)
{
    const std::vector<std::string> groups = strings_of(g_key_file_get_groups(old_file, nullptr));
    if (strings_of(g_key_file_get_groups(new_file, nullptr)) != groups)
        return "the groups changed";
    for (const std::string &name : groups) {
        const std::vector<std::string> keys = staying_keys(old_file, name, group, key);
        if (keys_of(new_file, name) != keys)
            return "the keys of [" + name + "] are not those that stay";
        for (const std::string &other : keys) {
            if (value_of(new_file, name, other) != value_of(old_file, name, other))
                return "the value of " + other + " in [" + name + "] changed";
        }
    }
    return "";
}

} // namespace

std::string check_delete(const std::string &before, const char *group, const char *key, int status,
                         const std::string &after)
{
    g_autoptr(GKeyFile) old_file = parse(before);
    const int expected = old_file == nullptr                                ? 4
                         : !g_key_file_has_key(old_file, group, key, nullptr) ? 5
                                                                              : 0;
    if (status != expected)
        return "expected status " + std::to_string(expected) + ", got " + std::to_string(status);
    if (expected != 0)
        return after == before ? "" : "the data file changed without a delete";

    const long taken_out = lines_taken_out(before, after);
    if (taken_out < 0)
        return "the new file is not the old one less some whole lines";
    const std::vector<std::string> keys = keys_of(old_file, group);
    const long copies = static_cast<long>(keys.size() - staying_keys(old_file, group, group, key).size());
    if (taken_out != copies)
        return std::to_string(taken_out) + " lines taken out, for " + std::to_string(copies) +
               " copies of the key and its translations";

    g_autoptr(GKeyFile) new_file = parse(after);
    if (new_file == nullptr)
        return "the new file is not a key file";
    return compare_readings(old_file, new_file, group, key);
}
