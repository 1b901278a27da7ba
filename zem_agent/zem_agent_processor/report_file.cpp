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
    // fchmod runs only when some permission bit lies outside 0640, and it keeps only the bits
    // shared with 0640. For example, 0664 becomes 0640, while 0600 is left alone.
    if (fstat(descriptor, &status) == 0 && (status.st_mode & 07777 & ~REPORT_FILE_MODE) != 0) {
        fchmod(descriptor, status.st_mode & REPORT_FILE_MODE);
    }
}

}  // namespace

FILE *report_file_open(const char *path, const char *mode) {
    const bool reading = mode[0] == 'r';
    // A "+" anywhere in the mode gives read-write access; otherwise "r" means read-only and any
    // other mode means write-only.
    const int access_mode = std::strchr(mode, '+') != nullptr ? O_RDWR : reading ? O_RDONLY : O_WRONLY;
    // "a" appends and every other writing mode truncates. Both create the file, while the reading
    // modes never create one.
    const int placement = reading ? 0 : (mode[0] == 'a' ? O_APPEND : O_TRUNC) | O_CREAT;
    const int descriptor = open(path, access_mode | placement | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
    if (descriptor < 0)
        return nullptr;
    // Only the writing modes narrow the file, so an existing file opened for reading keeps its
    // mode.
    if (!reading)
        narrow_descriptor(descriptor);
    FILE *file = fdopen(descriptor, mode);
    if (file == nullptr) {
        // errno is saved across close so that the caller sees the error from fdopen.
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

bool report_file_create_empty_archive(const char *path) {
    // End of central directory of an archive without entries.
    static constexpr unsigned char empty_archive[22] = {'P', 'K', 5, 6};
    if (unlink(path) != 0 && errno != ENOENT)
        return false;
    // O_EXCL makes the open fail, instead of reusing the name, if something appears at the name
    // after the unlink.
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
    if (descriptor < 0)
        return false;
    const ssize_t written = write(descriptor, empty_archive, sizeof empty_archive);
    // A short write sets no errno, so it is reported as ENOSPC.
    const int error = written < 0 ? errno : ENOSPC;
    close(descriptor);
    if (written != static_cast<ssize_t>(sizeof empty_archive)) {
        // A partly written archive is removed, so no archive is left behind.
        unlink(path);
        errno = error;
        return false;
    }
    return true;
}

void report_file_narrow(const char *path) {
    const int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return;
    narrow_descriptor(descriptor);
    close(descriptor);
}
