// Temporary-file rewrites and the in-process file copy.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config_line.h"
#include "dialog_support.h"
#include "logger_object.h"

namespace vesk {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int LINK_LIMIT = 40;
// Replaced by mkostemp with characters that make the temporary file's name unique.
constexpr const char *TEMPORARY_ENDING = ".XXXXXX";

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

bool FollowLinks(const std::string &path, std::string &file, int *error) {
    file = path;
    for (int hop = 0; hop <= LINK_LIMIT; ++hop) {
        struct stat status {};
        if (lstat(file.c_str(), &status) != 0) {
            // The path itself is left to the caller's open, and a missing file at the end of the
            // links is the file.
            if (hop == 0 || errno == ENOENT)
                return true;
            *error = errno;
            return false;
        }
        if (!S_ISLNK(status.st_mode))
            return true;
        if (hop == LINK_LIMIT)
            break;
        char target[PATH_MAX];
        const ssize_t length = readlink(file.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
            *error = length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        std::string next(target, static_cast<size_t>(length));
        const size_t slash = file.rfind('/');
        if (next.front() != '/' && slash != std::string::npos)
            next = file.substr(0, slash + 1) + next;
        file = std::move(next);
    }
    *error = ELOOP;
    return false;
}

FileRewrite::FileRewrite(const std::string &path, CLoggerObject *logger, const char *function)
    : path_(path), logger_(logger), function_(function) {
    // links_error_ stays 0 when the links lead to a file.
    FollowLinks(path, file_, &links_error_);
}

FileRewrite::~FileRewrite() {
    Discard();
}

bool FileRewrite::LinksFollowed() {
    if (links_error_ == 0)
        return true;
    Fail(rewrite_failure::step::unfollowed_links, links_error_);
    const std::string text =
        Format("[%s] is a symbolic link that cannot be followed to a file (%s): nothing was written.",
               path_.c_str(), std::strerror(links_error_));
    VESK_LOG(logger_, LogSystemError, function_, "%s", text.c_str());
    PrintText("\n" + text + "\n");
    errno = links_error_;
    return false;
}

FileRewrite::opened FileRewrite::Open(const std::string &temporary_base) {
    temporary_path_ = temporary_base + TEMPORARY_ENDING;
    if (!LinksFollowed())
        return opened::links_unfollowed;
    // The links were followed already: the file itself is opened, never a link put in its place.
    original_ = config_line::open_for_reading(file_, false);
    if (original_ == nullptr) {
        Fail(rewrite_failure::step::reading, errno);
        return opened::file_unreadable;
    }
    if (!Create(temporary_base, fileno(original_))) {
        const int error = errno;
        CloseOriginal();
        errno = error;
        return opened::temporary_unwritable;
    }
    return opened::ready;
}

bool FileRewrite::Create(const std::string &temporary_base, int like) {
    temporary_path_ = temporary_base + TEMPORARY_ENDING;
    if (!LinksFollowed())
        return false;
    struct stat status {};
    const bool have_like = like >= 0 && fstat(like, &status) == 0;
    const mode_t mode = have_like ? status.st_mode & 07777 : S_IRUSR | S_IWUSR;
    // A name of this rewrite's own, created exclusively: whatever is already at a name (a file left
    // by an interrupted rewrite, another writer's, a link planted for us to follow) is passed by.
    std::string name = temporary_path_;
    temporary_ = mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (temporary_ < 0) {
        Fail(rewrite_failure::step::writing, errno);
        return false;
    }
    temporary_path_ = std::move(name);
    created_ = true;
    // The creation mask must not narrow the bits of the file being replaced.
    if (fchmod(temporary_, mode) != 0) {
        Fail(rewrite_failure::step::writing, errno);
        RemoveTemporary();
        errno = failure_.error;
        return false;
    }
    if (have_like && fchown(temporary_, status.st_uid, status.st_gid) != 0) {
        // Only root may give a file away; the file stays the writer's own.
    }
    return true;
}

FileRewrite::committed FileRewrite::Commit(std::string_view text, int *error) {
    CloseOriginal();
    if (temporary_ < 0) {
        Fail(rewrite_failure::step::writing, EBADF);
        *error = EBADF;
        return committed::write_failed;
    }
    bool written = write_all(temporary_, text);
    int failure = errno;
    if (close(temporary_) != 0 && written) {
        written = false;
        failure = errno;
    }
    temporary_ = -1;
    if (!written) {
        Fail(rewrite_failure::step::writing, failure);
        *error = failure;
        RemoveTemporary();
        return committed::write_failed;
    }
    if (rename(temporary_path_.c_str(), file_.c_str()) != 0) {
        Fail(rewrite_failure::step::writing, errno);
        *error = failure_.error;
        RemoveTemporary();
        return committed::rename_failed;
    }
    created_ = false;
    return committed::done;
}

void FileRewrite::Discard() {
    CloseOriginal();
    RemoveTemporary();
}

void FileRewrite::LogLinkKept() const {
    if (file_ == path_)
        return;
    VESK_LOG(logger_, LogActivity, function_, "[%s] is a link: [%s] written, the link kept.", path_.c_str(),
             file_.c_str());
}

void FileRewrite::CloseOriginal() {
    if (original_ != nullptr) {
        std::fclose(original_);
        original_ = nullptr;
    }
}

void FileRewrite::Fail(rewrite_failure::step at, int error) {
    failure_ = {at, file_, error};
}

void FileRewrite::RemoveTemporary() {
    if (temporary_ >= 0) {
        close(temporary_);
        temporary_ = -1;
    }
    // Only what this rewrite created.
    if (created_) {
        unlink(temporary_path_.c_str());
        created_ = false;
    }
}

bool CopyFileReplacing(const std::string &source, const std::string &destination, rewrite_failure &failure,
                       CLoggerObject *logger) {
    const auto unreadable = [&](int error) {
        failure = {rewrite_failure::step::reading, source, error};
        return false;
    };
    const int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return unreadable(errno);
    std::string content;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(input, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(input);
            return unreadable(error);
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<size_t>(n));
    }
    // The copy keeps the destination's permission bits, or takes the source's for a new file; a
    // destination reached through a link keeps its link.
    FileRewrite copy(destination, logger, "CopyFileReplacing");
    const int existing = open(copy.file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool created = copy.Create(copy.file() + ".tmp", existing >= 0 ? existing : input);
    if (existing >= 0)
        close(existing);
    close(input);
    int error = 0;
    if (!created || copy.Commit(content, &error) != FileRewrite::committed::done) {
        failure = copy.failure();
        return false;
    }
    copy.LogLinkKept();
    return true;
}

void SayRewriteFailure(const rewrite_failure &failure, CLoggerObject *logger, const char *function) {
    using step = rewrite_failure::step;
    if (failure.at != step::reading && failure.at != step::writing)
        return;
    const std::string text =
        Format("VESK could not %s [%s]: %s.", failure.at == step::reading ? "read" : "write",
               failure.file.c_str(), std::strerror(failure.error));
    VESK_LOG(logger, LogSystemError, function, "%s", text.c_str());
    PrintText("\n" + text + "\n");
}

}  // namespace vesk
