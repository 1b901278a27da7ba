// Creation and narrowing of the agent's report files.
#include "zem_agent_processor/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void narrow_descriptor(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && (status.st_mode & 07777 & ~REPORT_FILE_MODE) != 0) {
        fchmod(descriptor, status.st_mode & REPORT_FILE_MODE);
    }
}

}  // namespace

FILE *report_file_open(const char *path, const char *mode) {
    if (mode[0] == 'r')
        return std::fopen(path, mode);
    const int access_mode = std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
    const int placement = mode[0] == 'a' ? O_APPEND : O_TRUNC;
    const int descriptor = open(path, access_mode | placement | O_CREAT | O_CLOEXEC, REPORT_FILE_MODE);
    if (descriptor < 0)
        return nullptr;
    narrow_descriptor(descriptor);
    FILE *file = fdopen(descriptor, mode);
    if (file == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

bool report_file_create_empty_archive(const char *path) {
    // End of central directory of an archive without entries.
    static constexpr unsigned char empty_archive[22] = {'P', 'K', 5, 6};
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
    if (descriptor < 0)
        return false;
    const bool written = write(descriptor, empty_archive, sizeof empty_archive) ==
                         static_cast<ssize_t>(sizeof empty_archive);
    close(descriptor);
    if (!written)
        unlink(path);
    return written;
}

void report_file_narrow(const char *path) {
    const int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return;
    narrow_descriptor(descriptor);
    close(descriptor);
}
