// The console's own text log. Lines go to "vesk.<date>.<time>.current.txt" in the directory that
// the registry's ROOT section names (VESK_LOG_FILES_PATH, else "."); a current file is moved to
// its ".repository.txt" name when the date changes and, for files of earlier days, at start.
// Every line is written and flushed at once; there is no level threshold. A log that cannot be
// written is said once on standard error, and the console works on.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace vesk {

class CLoggerObject {
  public:
    // Wall clock of the log (tests put their own here).
    using Clock = std::function<timespec()>;

    // Finds the log directory, moves old current files and writes the start-up lines.
    explicit CLoggerObject(const std::string &broker_id, Clock clock = {});
    virtual ~CLoggerObject();
    CLoggerObject(const CLoggerObject &) = delete;
    CLoggerObject &operator=(const CLoggerObject &) = delete;

    void LogSystemError(const std::string &message, const char *function, const char *file, int line);
    void LogError(const std::string &message, const char *function, const char *file, int line);
    void LogBusinessError(const std::string &message, const char *function, const char *file, int line);
    void LogEvent(const std::string &message, const char *function, const char *file, int line);
    void LogActivity(const std::string &message, const char *function, const char *file, int line);
    // A continuation: the level field is as many blanks as the last level text had characters.
    void LogPrev(const std::string &message, const char *function, const char *file, int line);

    // Writes line_buffer to the current file, opening or creating it first.
    void LogMessage();
    // On a new date: a new time stamp, and the current file moved to its repository name.
    void DetectDateChangeAndProcess();
    void InitializeTimeStampWithCurrentTime();
    // Fills time_stamp_text from the clock.
    void get_current_time();

    const std::string &log_directory() const { return log_directory_; }
    const std::string &current_file_path() const { return current_file_path_; }

    // "<directory>/<first three dot-separated parts of name>.repository.txt".
    static std::string RepositoryName(const std::string &directory, const std::string &name);

  private:
    void LogLeveled(const char *level, const std::string &message, const char *function, const char *file,
                    int line);
    void FormatLine(const std::string &level, const std::string &message, const char *function,
                    const char *file, int line);
    void MoveOldCurrentFiles(const std::string &today_file);
    // The first entry of the log directory named like today's current file, or empty.
    bool FindTodaysCurrentFile(std::string &name) const;
    timespec Now() const;
    // Tells the operator, the first time only, that lines are being lost.
    void ReportUnwritable(const std::string &path, int error);

    std::string time_stamp_text_;
    std::string line_buffer_;
    std::string current_file_path_;
    std::string file_date_;
    std::string file_time_;
    std::string file_prefix_;
    std::string log_directory_;
    std::string root_section_;
    int current_file_ = -1;
    int last_level_length_ = 0;
    bool unwritable_reported_ = false;
    std::string broker_id_;
    Clock clock_;
};

// Logging with printf-style formatting; logger may be null (the line is then dropped).
#define VESK_LOG(logger, Level, function, ...)                                                    \
    do {                                                                                          \
        ::vesk::CLoggerObject *vesk_log_target_ = (logger);                                       \
        if (vesk_log_target_ != nullptr)                                                          \
            vesk_log_target_->Level(::vesk::Format(__VA_ARGS__), (function), __FILE__, __LINE__); \
    } while (0)

}  // namespace vesk

#include "vesk_format.h"
