// Preloaded into delete.cgi to stand for a JSON library that has run out of
// memory: json_dumps returns no text. It leaves a marker file behind, so that
// a test can tell that this json_dumps was the one called.

#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

extern "C" char *json_dumps(const void *, size_t)
{
    if (const char *marker = getenv("JSON_DUMPS_FAILS_MARKER")) {
        const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    return nullptr;
}
