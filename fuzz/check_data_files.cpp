// Runs delete.cgi on each given data file and checks what became of it
// (data_file_check.h): the seeds in every test run, and every input that
// AFL++ kept in fuzz/run.
//
// Usage: check_data_files FILE|FOLDER...   (a folder: every file in it)
// Exit status 1 names every file that broke a promise.

#include "cgi_process.h"
#include "data_file_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void add_inputs(const char *path, std::vector<std::string> *inputs)
{
    struct stat info = {};
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        for (const std::string &name : list_dir(path)) {
            if (name[0] != '.')
                inputs->push_back(std::string(path) + "/" + name);
        }
    } else {
        inputs->emplace_back(path);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (const std::string problem = enter_private_mount_namespace(); !problem.empty()) {
        (void)fprintf(stderr, "needs a private mount namespace: %s\n", problem.c_str());
        return 1;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i)
        add_inputs(argv[i], &inputs);

    int broken = 0;
    for (const std::string &input : inputs) {
        const std::optional<std::string> text = read_file(input);
        const std::string problem = text ? check_data_file(*text) : "cannot be read";
        if (!problem.empty()) {
            (void)fprintf(stderr, "%s: %s\n", input.c_str(), problem.c_str());
            ++broken;
        }
    }
    printf("%zu data files checked, %d broke a promise\n", inputs.size(), broken);
    return inputs.empty() || broken > 0 ? 1 : 0;
}
