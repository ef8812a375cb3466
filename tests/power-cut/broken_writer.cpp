// Two writers of /etc/varnimo/data.conf that a power cut can defeat, which
// the power-cut suite must catch. Each is a CGI program like delete.cgi: it
// removes the lines "KEY=..." named by QUERY_STRING's key and answers
// {"Status": 0}, or {"Status": 5} when there is none.
//   TRUNCATING_WRITER      truncates the file and writes the new content in
//                          place, then flushes it: a cut between the two
//                          leaves a short or empty file
//   otherwise (unflushed)  writes a temporary file, keeps the owner, mode and
//                          attributes, renames it over the file and flushes
//                          the folder, but never flushes the file's data
//                          before the rename

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char DATA_FOLDER[] = "/etc/varnimo";
const char DATA_FILE[] = "/etc/varnimo/data.conf";

void answer(int status)
{
    std::printf("Content-Type: application/json\r\n\r\n{\"Status\": %d}\n", status);
}

std::string requested_key()
{
    const char *query = std::getenv("QUERY_STRING");
    const char *key = query == nullptr ? nullptr : std::strstr(query, "key=");
    if (key == nullptr)
        return "";
    key += 4;
    return std::string(key, std::strcspn(key, "&"));
}

bool read_file(int fd, std::string *out)
{
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        out->append(buffer, (size_t)got);
    return got == 0;
}

// The content without the key's lines; false when it has none.
bool remove_key(const std::string &old_content, const std::string &key, std::string *new_content)
{
    const std::string prefix = key + "=";
    bool removed = false;
    size_t at = 0;
    while (at < old_content.size()) {
        size_t end = old_content.find('\n', at);
        end = end == std::string::npos ? old_content.size() : end + 1;
        if (old_content.compare(at, prefix.size(), prefix) == 0)
            removed = true;
        else
            new_content->append(old_content, at, end - at);
        at = end;
    }
    return removed;
}

bool write_all(int fd, const std::string &content)
{
    return write(fd, content.data(), content.size()) == (ssize_t)content.size();
}

#ifdef TRUNCATING_WRITER
int save(int file, const std::string &content)
{
    if (ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0 || !write_all(file, content) || fsync(file) != 0)
        return 3;
    return 0;
}
#else
int save(int file, const std::string &content)
{
    const char temporary[] = "/etc/varnimo/.data.conf.new";
    const int copy = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (copy < 0)
        return 3;
    struct stat status;
    bool kept = fstat(file, &status) == 0 && write_all(copy, content) && fchown(copy, status.st_uid, status.st_gid) == 0 &&
                fchmod(copy, status.st_mode & 07777) == 0;
    char names[4096];
    const ssize_t length = flistxattr(file, names, sizeof names);
    kept = kept && length >= 0;
    for (ssize_t at = 0; kept && at < length; at += (ssize_t)std::strlen(names + at) + 1) {
        char value[4096];
        const ssize_t value_length = fgetxattr(file, names + at, value, sizeof value);
        kept = value_length >= 0 && fsetxattr(copy, names + at, value, (size_t)value_length, 0) == 0;
    }
    (void)close(copy);
    if (!kept || rename(temporary, DATA_FILE) != 0) {
        (void)unlink(temporary);
        return 3;
    }
    const int folder = open(DATA_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)fsync(folder);
        (void)close(folder);
    }
    return 0;
}
#endif

} // namespace

int main()
{
    const int file = open(DATA_FILE, O_RDWR | O_CLOEXEC);
    std::string old_content, new_content;
    if (file < 0 || !read_file(file, &old_content)) {
        answer(4);
        return 0;
    }
    if (!remove_key(old_content, requested_key(), &new_content)) {
        answer(5);
        return 0;
    }
    answer(save(file, new_content));
    return 0;
}
