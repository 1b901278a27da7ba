// The console log: file names, start-up moves of old current files, date change, line formats.
#include "logger_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config_access.h"
#include "vesk_registry.h"

namespace vesk {

namespace {

// Limit handed to the section reader: a ROOT section whose text, counting a line feed per line and
// a terminating NUL, would pass 5000 bytes is not read, and the log stays in ".".
constexpr size_t ROOT_SECTION_CAPACITY = 5000;
// A VESK_LOG_FILES_PATH value of 5000 characters or more counts as absent, which again leaves the
// log in ".".
constexpr size_t LOG_PATH_CAPACITY = 5000;
// Owner read and write, group read; the process umask can narrow this further when open creates
// the file.
constexpr mode_t LOG_FILE_MODE = 0640;

// Indexed by tm_wday, which counts from Sunday as 0.
constexpr const char *WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from January as 0.
constexpr const char *MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// Local time of now in a strftime format; when the text would not fit in 64 bytes, strftime
// returns 0 and the result is empty.
std::string format_local(const timespec &now, const char *format) {
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

// The part of path after its last '/', or all of it, so that log lines name the source file
// without the directories that __FILE__ may carry.
std::string base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Entry names of a directory, "." and ".." left out; false when it cannot be opened.
bool list_directory(const std::string &directory, std::vector<std::string> &names) {
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Names are appended, never cleared, so each caller passes in a fresh vector.
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

}  // namespace

// Only the first five characters of the broker id pick the registry file, and so the log
// directory.
CLoggerObject::CLoggerObject(const std::string &broker_id, Clock clock)
    : file_prefix_("vesk"),
      log_directory_("."),
      broker_id_(broker_id.substr(0, 5)),
      clock_(std::move(clock)) {
    // Must run before the directory scan: file_date_ feeds the pattern that FindTodaysCurrentFile
    // matches.
    InitializeTimeStampWithCurrentTime();
    std::string directory;
    if (get_section_contents_into_string(RegistryFilePath(broker_id_), "ROOT", root_section_,
                                         ROOT_SECTION_CAPACITY) == CONFIG_FOUND &&
        get_config_string_parameter_from_string(root_section_, "VESK_LOG_FILES_PATH", directory,
                                                LOG_PATH_CAPACITY) == CONFIG_FOUND) {
        log_directory_ = directory;
    }
    std::string today_file;
    std::vector<std::string> names;
    // Only tests that the directory opens; when it does not, nothing is moved and no start-up line
    // is written.
    if (!list_directory(log_directory_, names))
        return;
    // When nothing matches, today_file stays empty and every "*.current.txt" in the directory
    // counts as old.
    FindTodaysCurrentFile(today_file);
    MoveOldCurrentFiles(today_file);
}

CLoggerObject::~CLoggerObject() {
    // Closes only a file that is open; -1 means none was opened or the last one was let go.
    if (current_file_ >= 0)
        close(current_file_);
}

// Every "*.current.txt" but today's console file goes to its repository name, then the start-up
// line is written; a failed move ends the scan. The entries are listed first, so the file that
// the first line about a move creates is not met in the scan.
void CLoggerObject::MoveOldCurrentFiles(const std::string &today_file) {
    std::vector<std::string> names;
    if (!list_directory(log_directory_, names))
        return;
    for (const std::string &name : names) {
        if (fnmatch("*.current.txt", name.c_str(), 0) != 0 ||
            strcasecmp(name.c_str(), today_file.c_str()) == 0) {
            continue;
        }
        const std::string from = log_directory_ + "/" + name;
        // errno is saved at once, because the time and formatting calls that follow can change it.
        if (rename(from.c_str(), RepositoryName(log_directory_, name).c_str()) != 0) {
            const int error = errno;
            get_current_time();
            line_buffer_ =
                Format("\nRenaming current file %s to repository file failed. Error Code : [%d]|%s",
                       name.c_str(), error, time_stamp_text_.c_str());
            LogMessage();
            // Current files later in the listing keep their names until a later start moves them.
            return;
        }
        get_current_time();
        line_buffer_ = Format("\nCurrent log file %s renamed to repository file.|%s", name.c_str(),
                              time_stamp_text_.c_str());
        LogMessage();
    }
    get_current_time();
    // Reached only when no move failed; when no file of today matched, this line creates today's
    // current file.
    line_buffer_ = Format("\nLogger object initialized.|%s\n", time_stamp_text_.c_str());
    LogMessage();
}

bool CLoggerObject::FindTodaysCurrentFile(std::string &name) const {
    std::vector<std::string> names;
    if (!list_directory(log_directory_, names))
        return false;
    // Matches "vesk.<eight-digit date>.<any time>.current.txt"; the first match in readdir order
    // wins, and readdir does not sort.
    const std::string pattern = file_prefix_ + "." + file_date_ + ".*.current.txt";
    for (const std::string &entry : names) {
        if (fnmatch(pattern.c_str(), entry.c_str(), 0) == 0) {
            name = entry;
            return true;
        }
    }
    return false;
}

// Splits at the first three dots: "vesk.D.T.current.txt" gives vesk, D and T, so
// "<dir>/vesk.D.T.repository.txt". Missing parts are empty: "a.b" gives
// "<dir>/a.b..repository.txt".
std::string CLoggerObject::RepositoryName(const std::string &directory, const std::string &name) {
    std::string parts[3];
    size_t at = 0;
    for (std::string &part : parts) {
        const size_t dot = name.find('.', at);
        part = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        at = dot == std::string::npos ? name.size() : dot + 1;
    }
    return directory + "/" + parts[0] + "." + parts[1] + "." + parts[2] + ".repository.txt";
}

timespec CLoggerObject::Now() const {
    // When set, the injected clock replaces the real one for every stamp and date check.
    if (clock_)
        return clock_();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// These two stamps name a newly created current file; they change only here, at construction and
// on a date change.
void CLoggerObject::InitializeTimeStampWithCurrentTime() {
    const timespec now = Now();
    file_date_ = format_local(now, "%Y%m%d");
    file_time_ = format_local(now, "%H%M%S");
}

void CLoggerObject::get_current_time() {
    const timespec now = Now();
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // Fields are not zero-padded: 9 h, 5 min, 7 s and 5000000 ns give "9:5:7.5000". The % 7 and %
    // 12 keep both indexes inside the name tables.
    time_stamp_text_ = Format("%s, %s %d, %d, %d:%d:%d.%d", WEEKDAYS[local.tm_wday % 7],
                              MONTHS[local.tm_mon % 12], local.tm_mday, local.tm_year + 1900, local.tm_hour,
                              local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000));
}

void CLoggerObject::DetectDateChangeAndProcess() {
    // Today's local date is compared with file_date_ as text; the same date leaves the file and
    // stamps alone.
    if (strcasecmp(format_local(Now(), "%Y%m%d").c_str(), file_date_.c_str()) == 0)
        return;
    InitializeTimeStampWithCurrentTime();
    if (current_file_ >= 0) {
        close(current_file_);
        current_file_ = -1;
    }
    // The closed file is moved by its last path; the rename result is not checked, so a file that
    // cannot be moved keeps its current name until a later start moves it as an earlier day's
    // file.
    const size_t slash = current_file_path_.rfind('/');
    const std::string name =
        slash == std::string::npos ? current_file_path_ : current_file_path_.substr(slash + 1);
    rename(current_file_path_.c_str(), RepositoryName(log_directory_, name).c_str());
}

void CLoggerObject::ReportUnwritable(const std::string &path, int error) {
    // The flag is never cleared, so after the first report any later loss, even after the log
    // worked again, prints nothing.
    if (unwritable_reported_)
        return;
    unwritable_reported_ = true;
    // On lines of its own, after what the screen holds already, so that no menu is cut.
    std::fflush(stdout);
    std::fprintf(stderr, "\nVESK cannot write its log [%s]: %s. VESK works on without it.\n", path.c_str(),
                 std::strerror(error));
    std::fflush(stderr);
}

void CLoggerObject::LogMessage() {
    // The date check needs a file path; before the first open there is nothing to move.
    if (!current_file_path_.empty())
        DetectDateChangeAndProcess();
    // A current file removed under the console (with its directory, say) is let go: the line goes
    // to a new file, or is reported lost.
    struct stat status {};
    // An st_nlink of 0 means the open file no longer has a name in the file system.
    if (current_file_ >= 0 && fstat(current_file_, &status) == 0 && status.st_nlink == 0) {
        close(current_file_);
        current_file_ = -1;
    }
    if (current_file_ < 0) {
        std::vector<std::string> names;
        // errno still holds opendir's error, as list_directory returns right after it fails.
        if (!list_directory(log_directory_, names)) {
            ReportUnwritable(log_directory_, errno);
            return;
        }
        std::string today_file;
        // Appends to today's file when one exists, so several starts on one day share a file.
        if (FindTodaysCurrentFile(today_file)) {
            current_file_path_ = log_directory_ + "/" + today_file;
        } else {
            // A new name from the stamps of the last construction or date change; an empty
            // directory gives a name relative to the working directory.
            current_file_path_ = log_directory_ + (log_directory_.empty() ? "" : "/") + file_prefix_ + "." +
                                 file_date_ + "." + file_time_ + ".current.txt";
        }
        // O_APPEND puts each write at the end of the file; O_NOFOLLOW refuses a symbolic link as
        // the last path component.
        current_file_ = open(current_file_path_.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOG_FILE_MODE);
        // The line is dropped; current_file_ stays -1, so the next line tries to open again.
        if (current_file_ < 0) {
            ReportUnwritable(current_file_path_, errno);
            return;
        }
    }
    const char *bytes = line_buffer_.data();
    size_t left = line_buffer_.size();
    // write may take fewer bytes than asked; the loop goes on from where it stopped and retries
    // calls interrupted by a signal.
    while (left > 0) {
        const ssize_t written = write(current_file_, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so EIO is reported for it.
            ReportUnwritable(current_file_path_, written == 0 ? EIO : errno);
            return;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

void CLoggerObject::FormatLine(const std::string &level, const std::string &message, const char *function,
                               const char *file, int line) {
    // Fields joined by '|': level, message, source file name, function, line number, time stamp.
    line_buffer_ = Format("%s|%s|%s|%s|%d|%s\n", level.c_str(), message.c_str(), base_name(file).c_str(),
                          function, line, time_stamp_text_.c_str());
}

void CLoggerObject::LogLeveled(const char *level, const std::string &message, const char *function,
                               const char *file, int line) {
    get_current_time();
    FormatLine(level, message, function, file, line);
    // Kept for LogPrev: after an "ERROR" line it is 5, so the continuation shows five blanks.
    last_level_length_ = static_cast<int>(std::strlen(level));
    LogMessage();
}

void CLoggerObject::LogSystemError(const std::string &message, const char *function, const char *file,
                                   int line) {
    LogLeveled("SYSTEM_ERROR", message, function, file, line);
}
void CLoggerObject::LogError(const std::string &message, const char *function, const char *file, int line) {
    LogLeveled("ERROR", message, function, file, line);
}
void CLoggerObject::LogBusinessError(const std::string &message, const char *function, const char *file,
                                     int line) {
    LogLeveled("BUSINESS_ERROR", message, function, file, line);
}
void CLoggerObject::LogEvent(const std::string &message, const char *function, const char *file, int line) {
    LogLeveled("EVENT", message, function, file, line);
}
void CLoggerObject::LogActivity(const std::string &message, const char *function, const char *file,
                                int line) {
    LogLeveled("ACTIVITY", message, function, file, line);
}
void CLoggerObject::LogPrev(const std::string &message, const char *function, const char *file, int line) {
    get_current_time();
    // Before any leveled line the length is 0, and the level field is empty.
    FormatLine(std::string(static_cast<size_t>(last_level_length_), ' '), message, function, file, line);
    LogMessage();
}

}  // namespace vesk
