// Temporary-file rewrites and the in-process file copy.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "logger_object.h"

namespace vesk {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int LINK_LIMIT = 40;

bool write_all(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

std::string FileBehindLinks(const std::string &path) {
    std::string file = path;
    for (int hop = 0; hop < LINK_LIMIT; ++hop) {
        struct stat status {};
        if (lstat(file.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return file;
        char target[PATH_MAX];
        const ssize_t length = readlink(file.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
            return file;
        std::string next(target, static_cast<size_t>(length));
        const size_t slash = file.rfind('/');
        if (next.front() != '/' && slash != std::string::npos)
            next = file.substr(0, slash + 1) + next;
        file = std::move(next);
    }
    // Still a link: opening it without following links fails, as the kernel's lookup would.
    return file;
}

void LogRewriteThroughLink(CLoggerObject *logger, const char *function, const std::string &path,
                           const std::string &file) {
    if (file == path)
        return;
    VESK_LOG(logger, LogActivity, function, "[%s] is a link: [%s] written, the link kept.", path.c_str(),
             file.c_str());
}

ReplacementFile::~ReplacementFile() {
    if (descriptor_ >= 0)
        close(descriptor_);
}

bool ReplacementFile::Open(const std::string &path, int like) {
    path_ = path;
    struct stat status {};
    mode_t mode = S_IRUSR | S_IWUSR;
    const bool have_like = like >= 0 && fstat(like, &status) == 0;
    if (have_like)
        mode = status.st_mode & 07777;
    descriptor_ =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor_ < 0)
        return false;
    // The creation mask must not narrow the bits of the file being replaced.
    if (fchmod(descriptor_, mode) != 0) {
        const int error = errno;
        Remove();
        errno = error;
        return false;
    }
    if (have_like && fchown(descriptor_, status.st_uid, status.st_gid) != 0) {
        // Only root may give a file away; the file stays the writer's own.
    }
    return true;
}

bool ReplacementFile::WriteAndClose(std::string_view content, int *error) {
    bool written = write_all(descriptor_, content);
    int failure = errno;
    if (close(descriptor_) != 0 && written) {
        written = false;
        failure = errno;
    }
    descriptor_ = -1;
    if (!written && error != nullptr)
        *error = failure;
    return written;
}

void ReplacementFile::Remove() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!path_.empty())
        unlink(path_.c_str());
}

bool CopyFileReplacing(const std::string &source, const std::string &destination, int *error) {
    const int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        *error = errno;
        return false;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(input, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            close(input);
            return false;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<size_t>(n));
    }
    // The copy keeps the destination's permission bits, or takes the source's for a new file; a
    // destination reached through a link keeps its link.
    const std::string file = FileBehindLinks(destination);
    const int existing = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ReplacementFile copy;
    const bool opened = copy.Open(file + ".tmp", existing >= 0 ? existing : input);
    const int open_error = errno;
    if (existing >= 0)
        close(existing);
    close(input);
    if (!opened) {
        *error = open_error;
        return false;
    }
    if (!copy.WriteAndClose(content, error)) {
        copy.Remove();
        return false;
    }
    if (rename(copy.path().c_str(), file.c_str()) != 0) {
        *error = errno;
        copy.Remove();
        return false;
    }
    return true;
}

}  // namespace vesk
