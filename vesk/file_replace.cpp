// Temporary-file rewrites and the in-process file copy.
#include "file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
constexpr size_t UNIQUE_LENGTH = 6;

// The directory part of a path ("." without '/', "/" for a file at the root).
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

int (*rewrite_sync)(int descriptor) = fsync;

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
    if (!MayReplace()) {
        CloseOriginal();
        errno = failure_.error;
        return opened::file_unwritable;
    }
    if (!CreateTemporary(temporary_base, fileno(original_))) {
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
    if (!MayReplace()) {
        errno = failure_.error;
        return false;
    }
    return CreateTemporary(temporary_base, like);
}

bool FileRewrite::MayReplace() {
    // The rename needs only the directory: without this a file of another owner, or one kept
    // read-only, would be replaced by one of the console's user. The kernel's check on the
    // effective ids (ACLs and capabilities included), with no open that watchers would see as a write.
    if (faccessat(AT_FDCWD, file_.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT)
        return true;
    Fail(rewrite_failure::step::writing, errno);
    return false;
}

bool FileRewrite::CreateTemporary(const std::string &temporary_base, int like) {
    temporary_path_ = temporary_base + TEMPORARY_ENDING;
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
    // On the disk before it takes the file's name: after a crash the name holds the old file or
    // the new one, never an empty one.
    if (written && rewrite_sync(temporary_) != 0) {
        written = false;
        failure = errno;
    }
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
    SyncDirectory();
    return committed::done;
}

void FileRewrite::SyncDirectory() const {
    const std::string directory = directory_of(file_);
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0 && rewrite_sync(descriptor) == 0) {
        close(descriptor);
        return;
    }
    const int error = errno;
    if (descriptor >= 0)
        close(descriptor);
    // The file holds its new content; only the rename may not outlive a crash.
    VESK_LOG(logger_, LogSystemError, function_,
             "[%s] written, but its directory [%s] could not be flushed to the disk. Error Code : [%d]",
             file_.c_str(), directory.c_str(), error);
}

void FileRewrite::Discard() {
    CloseOriginal();
    RemoveTemporary();
}

void FileRewrite::ReadFailed(int error) {
    Fail(rewrite_failure::step::reading, error);
    Discard();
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

std::string RewriteTemporaryBase(const std::string &path) {
    std::string file;
    int error = 0;
    return FollowLinks(path, file, &error) ? file + ".tmp" : "";
}

std::vector<std::string> LeftoverTemporaryFiles(const std::string &temporary_base) {
    std::vector<std::string> found;
    if (temporary_base.empty())
        return found;
    const size_t slash = temporary_base.rfind('/');
    const std::string prefix =
        (slash == std::string::npos ? temporary_base : temporary_base.substr(slash + 1)) + ".";
    const std::string leading = slash == std::string::npos ? "" : temporary_base.substr(0, slash + 1);
    DIR *directory = opendir(directory_of(temporary_base).c_str());
    if (directory == nullptr)
        return found;
    while (const dirent *entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + UNIQUE_LENGTH || name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view unique = name.substr(prefix.size());
        if (std::all_of(unique.begin(), unique.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            found.push_back(leading + std::string(name));
    }
    closedir(directory);
    std::sort(found.begin(), found.end());
    return found;
}

void LogLeftoverTemporaryFiles(const std::string &temporary_base, CLoggerObject *logger,
                               const char *function) {
    for (const std::string &path : LeftoverTemporaryFiles(temporary_base)) {
        struct stat status {};
        const long long size = lstat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
        VESK_LOG(logger, LogEvent, function,
                 "[%s] (%lld bytes) was left by an interrupted save and may be removed.", path.c_str(), size);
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
