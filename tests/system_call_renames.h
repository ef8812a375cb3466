// Forced into the build of the program's unit that the system-call test
// links (system_calls_unit, tests/CMakeLists.txt): the unit's reads,
// writes, flushes, renames, locks, closes, attribute calls and ioctls go to
// the test's wrappers
// (tests/system_calls_test.cpp), and no other code's do.
//
// Every header that delete.cpp includes comes first (keep the list in step
// with it), so that the macros below rename the calls of its own code and no
// declaration in a header. Function-like, so that "struct stat" and the
// like stay as they are, and the fortified inline read() that the headers
// may define is reached only through the wrapper.
#pragma once

#include "cgihelper.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <glib.h>
#include <jansson.h>

ssize_t traced_read(int descriptor, void *buffer, size_t size);
ssize_t traced_writev(int descriptor, const iovec *spans, int count);
int traced_flock(int descriptor, int operation);
int traced_close(int descriptor);
int traced_fsync(int descriptor);
int traced_fdatasync(int descriptor);
int traced_rename(const char *from, const char *to);
ssize_t traced_flistxattr(int descriptor, char *names, size_t size);
ssize_t traced_fgetxattr(int descriptor, const char *name, void *value, size_t size);
int traced_fsetxattr(int descriptor, const char *name, const void *value, size_t size, int flags);
int traced_fremovexattr(int descriptor, const char *name);
int traced_ioctl(int descriptor, unsigned long request, void *argument);

#define read(...) traced_read(__VA_ARGS__)
#define writev(...) traced_writev(__VA_ARGS__)
#define flock(...) traced_flock(__VA_ARGS__)
#define close(...) traced_close(__VA_ARGS__)
#define fsync(...) traced_fsync(__VA_ARGS__)
#define fdatasync(...) traced_fdatasync(__VA_ARGS__)
#define rename(...) traced_rename(__VA_ARGS__)
#define flistxattr(...) traced_flistxattr(__VA_ARGS__)
#define fgetxattr(...) traced_fgetxattr(__VA_ARGS__)
#define fsetxattr(...) traced_fsetxattr(__VA_ARGS__)
#define fremovexattr(...) traced_fremovexattr(__VA_ARGS__)
#define ioctl(...) traced_ioctl(__VA_ARGS__)
