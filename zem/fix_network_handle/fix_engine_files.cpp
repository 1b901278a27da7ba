// File store and file log of the FIX front end, with access to their files.
#include "fix_network_handle/fix_engine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <quickfix/Utility.h>

namespace FIX {

namespace {

std::string sessionPrefix(const SessionID &session_id) {
    std::string prefix = session_id.getBeginString().getValue() + "-" + session_id.getSenderCompID().getValue() +
                         "-" + session_id.getTargetCompID().getValue();
    if (!session_id.getSessionQualifier().empty()) prefix += "-" + session_id.getSessionQualifier();
    return prefix;
}

// Local date as YYYYMMDD.
std::string todayText() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::string settingOrEmpty(const Dictionary &settings, const char *key) {
    return settings.has(key) ? settings.getString(key) : std::string();
}

}  // namespace

ExtFileStore::ExtFileStore(const std::string &path, const SessionID &session_id)
    : FileStore(path, session_id), prefix_(file_appendpath(path.empty() ? "." : path, sessionPrefix(session_id))) {}

std::unique_ptr<std::vector<std::string>> ExtFileStore::getStoreFiles() const {
    std::unique_ptr<std::vector<std::string>> files(new std::vector<std::string>);
    for (const char *suffix : {".body", ".header", ".seqnums", ".session"}) files->push_back(prefix_ + suffix);
    return files;
}

MessageStore *ExtFileStoreFactory::create(const SessionID &session_id) {
    std::string path = use_settings_ ? settings_.get(session_id).getString(FILE_STORE_PATH) : path_;
    return new ExtFileStore(path, session_id);
}

void ExtFileStoreFactory::destroy(MessageStore *store) { delete store; }

void openLogStream(std::ofstream &stream, const std::string &file_name, bool truncate) {
    if (stream.is_open()) stream.close();
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(file_name.c_str(), flags, 0640);
    if (fd < 0) {
        stream.setstate(std::ios::failbit);
        return;
    }
    ::close(fd);
    stream.clear();
    stream.open(file_name.c_str(), std::ios::out | (truncate ? std::ios::trunc : std::ios::app));
}

ExtFileLog::ExtFileLog(const std::string &path, const SessionID &session_id) { open(path, sessionPrefix(session_id)); }

ExtFileLog::ExtFileLog(const std::string &path) { open(path, "GLOBAL"); }

void ExtFileLog::open(const std::string &path, const std::string &prefix) {
    std::string dir = path.empty() ? "." : path;
    file_mkdir(dir.c_str());
    std::string base = file_appendpath(dir, prefix);
    std::string today = todayText();
    messages_file_ = base + ".messages." + today + ".log";
    events_file_ = base + ".event." + today + ".log";
    openLogStream(messages_, messages_file_, false);
    openLogStream(events_, events_file_, false);
    if (!messages_ || !events_) throw ConfigError("Could not open log file " + (messages_ ? events_file_ : messages_file_));
}

void ExtFileLog::clear() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    openLogStream(messages_, messages_file_, true);
    openLogStream(events_, events_file_, true);
}

// Moves the files aside as "<name>.<n>" with the first free n and starts new ones.
void ExtFileLog::backup() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (int n = 1; n < 10000; ++n) {
        std::string suffix = "." + std::to_string(n);
        struct stat info;
        if (lstat((messages_file_ + suffix).c_str(), &info) == 0 || lstat((events_file_ + suffix).c_str(), &info) == 0)
            continue;
        messages_.close();
        events_.close();
        std::rename(messages_file_.c_str(), (messages_file_ + suffix).c_str());
        std::rename(events_file_.c_str(), (events_file_ + suffix).c_str());
        break;
    }
    openLogStream(messages_, messages_file_, false);
    openLogStream(events_, events_file_, false);
}

// "YYYYMMDD-HH:MM:SS.nnnnnnnnn : text", UTC, flushed per line like the engine's own file log.
void ExtFileLog::write(std::ofstream &stream, const std::string &text) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    size_t length = strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S", &utc);
    snprintf(stamp + length, sizeof stamp - length, ".%09ld : ", static_cast<long>(now.tv_nsec));
    stream << stamp << text << '\n';
    stream.flush();
}

Log *ExtFileLogFactory::create() {
    return new ExtFileLog(use_settings_ ? settingOrEmpty(settings_.get(), FILE_LOG_PATH) : path_);
}

Log *ExtFileLogFactory::create(const SessionID &session_id) {
    std::string path = use_settings_ ? settingOrEmpty(settings_.get(session_id), FILE_LOG_PATH) : path_;
    return new ExtFileLog(path, session_id);
}

void ExtFileLogFactory::destroy(Log *log) { delete log; }

std::unique_ptr<std::vector<std::string>> getStoreFiles(MessageStore *store) {
    ExtFileStore *file_store = dynamic_cast<ExtFileStore *>(store);
    return file_store ? file_store->getStoreFiles() : std::unique_ptr<std::vector<std::string>>();
}

std::recursive_mutex *getLogMutex(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? &file_log->mutex() : nullptr;
}

std::ofstream *getMessageStream(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? file_log->getMessageStream() : nullptr;
}

std::ofstream *getEventStream(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? file_log->getEventStream() : nullptr;
}

std::string *getMessageFile(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? file_log->getMessageFile() : nullptr;
}

std::string *getEventFile(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? file_log->getEventFile() : nullptr;
}

}  // namespace FIX
