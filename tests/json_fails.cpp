// Preloaded into delete.cgi to stand for a JSON library that has run out of
// memory in one call: the one that JSON_FAILS_AT names (json_integer,
// json_object_set_new or json_dumps) fails as Jansson does then, and the
// others do their work. The failing call leaves a marker file behind, so
// that a test can tell that it was the one called.

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <jansson.h>

namespace {

bool fails_here(const char *call)
{
    const char *failing = getenv("JSON_FAILS_AT");
    if (failing == nullptr || strcmp(failing, call) != 0)
        return false;
    if (const char *marker = getenv("JSON_FAILS_MARKER")) {
        const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    return true;
}

template <typename Function> Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" json_t *json_integer(json_int_t value)
{
    if (fails_here("json_integer"))
        return nullptr;
    return real<json_t *(json_int_t)>("json_integer")(value);
}

// Jansson takes VALUE also when it fails.
extern "C" int json_object_set_new(json_t *object, const char *key, json_t *value)
{
    if (fails_here("json_object_set_new")) {
        json_decref(value);
        return -1;
    }
    return real<int(json_t *, const char *, json_t *)>("json_object_set_new")(object, key, value);
}

extern "C" char *json_dumps(const json_t *json, size_t flags)
{
    if (fails_here("json_dumps"))
        return nullptr;
    return real<char *(const json_t *, size_t)>("json_dumps")(json, flags);
}
