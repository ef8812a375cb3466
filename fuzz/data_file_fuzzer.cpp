// Fuzzes the program's delete path with every promise checked on every
// input: each input is a data file that the sanitized program rewrites for
// group=g&key=k, and data_file_check.h says what must become of it. The
// program runs as its own process, as a web server starts it, so the
// fuzzer's guidance comes from the check's branches (how many groups and
// keys, which outcome, which difference), not from inside the program; AFL++
// on the program itself (fuzz/run) covers that side.

#include "cgi_process.h"
#include "data_file_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const std::string problem = enter_private_mount_namespace(); !problem.empty()) {
        (void)fprintf(stderr, "data file fuzzer: needs a private mount namespace: %s\n", problem.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string problem = check_data_file(std::string(reinterpret_cast<const char *>(data), size));
    if (!problem.empty()) {
        (void)fprintf(stderr, "data file fuzzer: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
