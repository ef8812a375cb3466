// Holds the program's load, edit and write to the key-file loader that it is
// linked with, on many data files: the edit fuzz target's comparison
// (fuzz/edit_check.h) run over a corpus, over every short file of a small
// alphabet, and over random files of a wider one. Built by
// tests/glib-versions/run once for each GLib release's loader.
//
// Usage: loader_check [--tokens N] [--random N] [--seed N] [--long]
//                     [CORPUS_FOLDER...]
//        loader_check --verdict FILE
//   --tokens N    every file of up to N tokens of the small alphabet
//   --random N    N random files of the wide alphabet
//   --long        the random files also get lines longer than a piece
//   --verdict F   only prints GLib's verdict on a delete of k from [g] in F
// Prints "cases N mismatches M", and the first few mismatches on stderr;
// exits 1 when there is a mismatch.

#include "delete.h"
#include "edit_check.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The pieces GLib loads the data file in: one line each, a few short lines,
// the program's own size, and a larger one.
const size_t PIECE_SIZES[] = {1, 16, BUILT_DATA_FILE_SETTINGS.piece_size, 64 * 1024};

// The names a delete is asked for: the fuzz target's two, a locale with a
// country and a modifier, a key that matters to the loader, and names that
// are not ASCII or not UTF-8.
struct target {
    const char *group;
    const char *key;
};
constexpr target TARGETS[] = {
    {"g", "k"},        {"g", "k[fr]"},     {"g", "k[fr_FR@euro]"}, {"g", "Encoding"},
    {"g", "\xc3\xa9"}, {"g", "k\xff"},      {"\xc3\xa9", "k"},      {"g", "k.1-_@"},
};

// The small alphabet: a header, a key and a translation, and the bytes
// around lines that GLib treats each in its own way.
const std::string_view SMALL_TOKENS[] = {
    "[g]", "k=1", "k[fr]=x", "\r", "\r\n", std::string_view("\0", 1), "#", " ", "\n",
};

// The wide alphabet, drawn from at random, each token a line or part of one.
const std::string_view WIDE_TOKENS[] = {
    "[g]", "[h]", "[g] ", "[g]\t", "[ g]", "[g]x", "[g", "[]", "[g]\xc3\xa9", "[g]\x80", "[\xc3\xa9]",
    "[g\xff]", "[g[x]]", "[g]]", " [g]", "\t[g]",
    "k=1", "k = 1", "k\t=1", " k=1", "k =", "k==1", "=1", "k", "k=\\", "k=\\s\\n\\t", "k=\xc3\xa9", "k=\xff\xfe",
    "k[fr]=x", "k[fr_FR@euro]=x", "k[fr_FR.UTF-8@euro]=x", "k[]=x", "k[fr]x=y", "k [fr]=x", "k[fr] =x", "k[fr =x",
    "k[fr][de]=x", "k[f r]=x", "k[\xc3\xa9]=x", "k[\xff]=x", "k[C]=x", "k[fr]]=x", "k]=x", "k[=x",
    "Encoding=UTF-8", "Encoding=utf-8", "Encoding=ISO-8859-1", "Encoding=UTF-8 ",
    "\xc3\xa9=1", "k\xff=1", "k\xc3=1", "\xc3\xa9\xc3\xa9[fr]=1", "k.1-_@=1", "k;x=1", "k#=1", "K=1",
    "#", "# k=1", "#[g]", ";k=1", "\xef\xbb\xbf",
    "\n", "\n", "\n", "\r\n", "\r", std::string_view("\0", 1), " ", "\t", "\v", "\f",
};

std::string escaped(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text.substr(0, 200)) {
        char buffer[8];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            (void)snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return text.size() > 200 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

struct tally {
    unsigned long cases = 0;
    unsigned long mismatches = 0;
};

void check(tally *counts, const std::string &text, const target &name)
{
    ++counts->cases;
    const std::string problem = check_edit(text, name.group, name.key, PIECE_SIZES, std::size(PIECE_SIZES));
    if (!problem.empty() && ++counts->mismatches <= 5)
        (void)fprintf(stderr, "mismatch: [%s] %s, \"%s\": %s\n", escaped(name.group).c_str(),
                      escaped(name.key).c_str(), escaped(text).c_str(), problem.c_str());
}

bool read_file(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    return !in.bad();
}

void check_corpus(tally *counts, const std::string &folder)
{
    DIR *listing = opendir(folder.c_str());
    if (listing == nullptr) {
        perror(folder.c_str());
        exit(2);
    }
    while (const dirent *entry = readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string text;
        if (!read_file(folder + "/" + entry->d_name, &text)) {
            perror(entry->d_name);
            exit(2);
        }
        for (const target &name : TARGETS)
            check(counts, text, name);
    }
    (void)closedir(listing);
}

// Every file of exactly LEFT more tokens after PREFIX, and of fewer.
void check_small_files(tally *counts, const std::string &prefix, int left)
{
    check(counts, prefix, TARGETS[prefix.size() % 2]);
    if (left == 0)
        return;
    for (const std::string_view token : SMALL_TOKENS)
        check_small_files(counts, prefix + std::string(token), left - 1);
}

std::string random_long_line(std::mt19937 *random)
{
    const size_t length = std::uniform_int_distribution<size_t>(60 * 1024, 70 * 1024)(*random);
    switch ((*random)() % 4) {
    case 0:
        return "k=" + std::string(length, 'v');
    case 1:
        return std::string(length, 'k') + "=1";
    case 2:
        return "[" + std::string(length, 'g') + "]";
    default:
        return "#" + std::string(length, '#');
    }
}

// A file of up to 24 tokens of the wide alphabet, most lines ended by LF.
std::string random_file(std::mt19937 *random, bool long_lines)
{
    std::string text;
    const int tokens = std::uniform_int_distribution<int>(0, 24)(*random);
    for (int i = 0; i < tokens; ++i) {
        if (long_lines && (*random)() % 16 == 0)
            text += random_long_line(random);
        else
            text += WIDE_TOKENS[(*random)() % std::size(WIDE_TOKENS)];
        if ((*random)() % 3 != 0)
            text += '\n';
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    int tokens = 0;
    unsigned long random_files = 0;
    unsigned long seed = 1;
    bool long_lines = false;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--long") {
            long_lines = true;
        } else if (value != nullptr && option == "--tokens") {
            tokens = atoi(argv[++i]);
        } else if (value != nullptr && option == "--random") {
            random_files = strtoul(argv[++i], nullptr, 10);
        } else if (value != nullptr && option == "--seed") {
            seed = strtoul(argv[++i], nullptr, 10);
        } else if (value != nullptr && option == "--verdict") {
            std::string text;
            if (!read_file(argv[++i], &text))
                return 2;
            printf("%d\n", verdict_on_whole(text, "g", "k"));
            return 0;
        } else if (option[0] != '-') {
            corpus.push_back(option);
        } else {
            (void)fprintf(stderr, "loader_check: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    tally counts;
    for (const std::string &folder : corpus)
        check_corpus(&counts, folder);
    if (tokens > 0)
        check_small_files(&counts, "", tokens);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    for (unsigned long i = 0; i < random_files; ++i) {
        const std::string text = random_file(&random, long_lines);
        for (const target &name : TARGETS)
            check(&counts, text, name);
    }
    printf("cases %lu mismatches %lu\n", counts.cases, counts.mismatches);
    return counts.mismatches == 0 ? 0 : 1;
}
