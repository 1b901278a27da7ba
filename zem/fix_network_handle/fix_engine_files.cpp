// File store and file log of the FIX front end, with access to their files.
#include "fix_network_handle/fix_engine_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <quickfix/FieldConvertors.h>
#include <quickfix/Utility.h>

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications

namespace FIX {

namespace {

const mode_t STORE_FILE_MODE = 0600;
const mode_t LOG_FILE_MODE = 0640;
// Longest sequence-number or creation-time file a store writes, with room to spare.
const size_t SMALL_FILE_LIMIT = 64;

// Builds "BeginString-SenderCompID-TargetCompID", adding "-qualifier" only when the session has
// one; for example FIX.4.2, S and T give "FIX.4.2-S-T". The store and the session log both use it
// as the base name of their files.
std::string sessionPrefix(const SessionID &session_id) {
    std::string prefix = session_id.getBeginString().getValue() + "-" + session_id.getSenderCompID().getValue() +
                         "-" + session_id.getTargetCompID().getValue();
    if (!session_id.getSessionQualifier().empty()) prefix += "-" + session_id.getSessionQualifier();
    return prefix;
}

// Local date as YYYYMMDD.
std::string todayText() {
    // Uses local time, not UTC. The log takes the date once, when it opens its files, so the name
    // does not change by itself at midnight.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// An absent key yields an empty path, which the file log treats as the current directory.
std::string settingOrEmpty(const Dictionary &settings, const char *key) {
    return settings.has(key) ? settings.getString(key) : std::string();
}

// Loops because write and pwrite may take fewer bytes than asked. EINTR retries, and any other
// error gives false. With positioned, each piece goes to offset by pwrite. Otherwise write uses
// the descriptor's own position, which is the end of the file for an O_APPEND descriptor.
bool writeAll(int fd, const char *data, size_t size, off_t offset, bool positioned) {
    while (size > 0) {
        ssize_t written = positioned ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// Also gives false when the file ends before size bytes are read (got == 0), so a stored entry
// that points past the end of the body fails instead of returning short text.
bool readAt(int fd, char *data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t got = ::pread(fd, data, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// The whole file, or false when it is larger than limit or cannot be read.
bool readWhole(int fd, size_t limit, std::string &out) {
    struct stat info;
    if (fstat(fd, &info) != 0 || static_cast<unsigned long long>(info.st_size) > limit) return false;
    out.assign(static_cast<size_t>(info.st_size), '\0');
    // An empty file succeeds without a read, because out then has no first byte to pass.
    return out.empty() || readAt(fd, &out[0], out.size(), 0);
}

// Strips only trailing spaces, CR and LF; leading whitespace stays. Text made only of these
// characters becomes empty.
std::string trimmed(const std::string &text) {
    std::string::size_type end = text.find_last_not_of(" \r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Reads a non-negative decimal number that ends at stop; advances at past stop.
bool readNumber(const std::string &text, std::string::size_type &at, char stop, long long &value) {
    // The digit run is capped at 18 digits so that value cannot overflow a long long. For example,
    // "12,34" with stop ',' from 0 gives value 12 and leaves at on 3. On failure at may already
    // have moved.
    std::string::size_type begin = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 18)
        value = value * 10 + (text[at++] - '0');
    // Fails when there is no digit, when the text ends before stop, or when another character
    // follows the digits.
    if (at == begin || at >= text.size() || text[at] != stop) return false;
    ++at;
    return true;
}

// Comparator that lets lower_bound search the index by sequence number.
bool entryBefore(const ExtFileStore::Entry &entry, int num) { return entry.num < num; }

// The entry of num, replacing one already there; in order of num, the usual newest last.
void putEntry(std::vector<ExtFileStore::Entry> &index, int num, off_t offset, size_t size) {
    const ExtFileStore::Entry entry = {num, offset, size};
    // Appending is the fast path. Otherwise a binary search finds the place: with nums 1, 2, 5,
    // putting 3 inserts before 5, and putting 2 again replaces the old entry of 2.
    if (index.empty() || index.back().num < num) {
        index.push_back(entry);
        return;
    }
    std::vector<ExtFileStore::Entry>::iterator at = std::lower_bound(index.begin(), index.end(), num, entryBefore);
    if (at != index.end() && at->num == num)
        *at = entry;
    else
        index.insert(at, entry);
}

// "num,offset,size " entries; reading stops at the first one that is not whole (a write cut
// short), and entries beyond the body are left out.
void parseHeader(const std::string &text, off_t body_size, std::vector<ExtFileStore::Entry> &index) {
    std::string::size_type at = 0;
    long long num = 0;
    long long offset = 0;
    long long size = 0;
    // An entry counts only when all three numbers and its trailing space are present, so a last
    // entry cut short ("7,120,3" with no space) ends the loop.
    while (readNumber(text, at, ',', num) && readNumber(text, at, ',', offset) && readNumber(text, at, ' ', size)) {
        // Keeps only numbers that fit an int and above zero, and only entries whose bytes lie
        // inside the body. An entry written after a body write that never reached the disk is
        // dropped here.
        if (num > 0 && num <= 0x7fffffff && offset + size <= body_size)
            putEntry(index, static_cast<int>(num), static_cast<off_t>(offset), static_cast<size_t>(size));
    }
}

}  // namespace

int openRegularFile(const std::string &file_name, int flags, mode_t mode) {
    // Non-blocking, so that a FIFO planted under the name cannot hold the open.
    int fd = ::open(file_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat info;
    // Anything other than a regular file is closed and reported as EINVAL.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Clears the bits that mode does not allow. For example, an existing store file at 0644 with
    // mode 0600 has 0044 extra and becomes 0600. The result of fchmod is not checked.
    if ((info.st_mode & 07777 & ~mode) != 0) fchmod(fd, info.st_mode & 07777 & mode);
    int status = fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK again, so later reads and writes block as they do on any regular file.
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

void makeDirectories(const std::string &path) {
    // The search starts at index 1, so the leading slash of an absolute path does not produce an
    // empty prefix. "a/b/c" runs mkdir on "a", "a/b" and then "a/b/c". mkdir errors, such as a
    // directory that already exists, are ignored.
    for (std::string::size_type slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty()) ::mkdir(part.c_str(), 0750);
        if (slash == std::string::npos) break;
    }
}

// ---- File store

ExtFileStore::ExtFileStore(const std::string &path, const SessionID &session_id) throw(ConfigError)
    : body_end_(0), seqnums_size_(0), next_sender_(1), next_target_(1) {
    std::string dir = path.empty() ? "." : path;
    makeDirectories(dir);
    std::string prefix = file_appendpath(dir, sessionPrefix(session_id));
    const char *suffixes[FILE_COUNT] = {".body", ".header", ".seqnums", ".session"};
    // Every descriptor is set to -1 before any open, so closeFiles after a failed open closes only
    // the files opened so far.
    for (int i = 0; i < FILE_COUNT; ++i) fds_[i] = -1;
    for (int i = 0; i < FILE_COUNT; ++i) {
        names_[i] = prefix + suffixes[i];
        // Only the header is opened with O_APPEND, because set appends its entries with plain
        // writes. The other files are written at explicit offsets.
        fds_[i] = openRegularFile(names_[i], O_RDWR | O_CREAT | (i == HEADER ? O_APPEND : 0), STORE_FILE_MODE);
        if (fds_[i] < 0) {
            // The error text is taken before closeFiles, which could change errno.
            std::string why = std::strerror(errno);
            closeFiles();
            throw ConfigError("Could not open store file " + names_[i] + ": " + why);
        }
    }
    // A throwing constructor runs no destructor, so the files are closed here. Other std
    // exceptions become ConfigError to stay within the declared exception specification.
    try {
        load();
    } catch (ConfigError &) {
        closeFiles();
        throw;
    } catch (std::exception &error) {
        closeFiles();
        throw ConfigError(error.what());
    }
}

ExtFileStore::~ExtFileStore() { closeFiles(); }

void ExtFileStore::closeFiles() {
    for (int &fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ExtFileStore::load() {
    // Cleared first, so that refresh does not keep entries from an earlier read.
    index_.clear();
    struct stat body;
    if (fstat(fds_[BODY], &body) != 0) throw ConfigError("Could not read store file " + names_[BODY]);
    // New messages are written at the current end of the body.
    body_end_ = body.st_size;

    std::string text;
    if (!readWhole(fds_[SESSION], SMALL_FILE_LIMIT, text))
        throw ConfigError("Invalid creation time in store file " + names_[SESSION]);
    text = trimmed(text);
    // An empty session file means a new store: it gets the current time, which is written at once.
    if (text.empty()) {
        creation_time_ = UtcTimeStamp();
        writeCreationTime();
    } else {
        try {
            creation_time_ = UtcTimeStampConvertor::convert(text);
        } catch (FieldConvertError &) {
            throw ConfigError("Invalid creation time in store file " + names_[SESSION]);
        }
    }

    if (!readWhole(fds_[SEQNUMS], SMALL_FILE_LIMIT, text))
        throw ConfigError("Invalid sequence numbers in store file " + names_[SEQNUMS]);
    // Records the raw length before trimming, so writeSequenceNumbers knows whether old bytes
    // remain past what it writes.
    seqnums_size_ = text.size();
    text = trimmed(text);
    if (text.empty()) {
        next_sender_ = next_target_ = 1;
        writeSequenceNumbers();
    } else {
        int sender = 0;
        int target = 0;
        int used = 0;
        // %n must equal the trimmed length, so trailing text is rejected. "0000000005 :
        // 0000000007" gives 5 and 7 with used 23. Numbers below 1 are rejected too.
        if (std::sscanf(text.c_str(), "%d : %d%n", &sender, &target, &used) != 2 ||
            used != static_cast<int>(text.size()) || sender < 1 || target < 1)
            throw ConfigError("Invalid sequence numbers in store file " + names_[SEQNUMS]);
        next_sender_ = sender;
        next_target_ = target;
    }

    struct stat header;
    if (fstat(fds_[HEADER], &header) != 0) throw ConfigError("Could not read store file " + names_[HEADER]);
    // The header has no size limit; it is read whole at its current size.
    if (!readWhole(fds_[HEADER], static_cast<size_t>(header.st_size), text))
        throw ConfigError("Could not read store file " + names_[HEADER]);
    parseHeader(text, body_end_, index_);
}

void ExtFileStore::fail(int file) const {
    // Always throws, with the text of the errno left by the failed call.
    throw IOException("Unable to write to file " + names_[file] + ": " + std::strerror(errno));
}

// The numbers keep their width, so the file is cut only when what it held was longer.
void ExtFileStore::writeSequenceNumbers() {
    char text[48];
    const size_t length =
        static_cast<size_t>(std::snprintf(text, sizeof text, "%10.10d : %10.10d", next_sender_, next_target_));
    // The text overwrites from offset 0. A 24-byte file holding a trailing newline, for example,
    // is then cut to 23.
    if (!writeAll(fds_[SEQNUMS], text, length, 0, true) ||
        (seqnums_size_ > length && ftruncate(fds_[SEQNUMS], static_cast<off_t>(length)) != 0))
        fail(SEQNUMS);
    seqnums_size_ = length;
}

void ExtFileStore::writeCreationTime() {
    std::string text = UtcTimeStampConvertor::convert(creation_time_);
    // The file is emptied before the write, so a shorter timestamp leaves no old tail.
    if (ftruncate(fds_[SESSION], 0) != 0 || !writeAll(fds_[SESSION], text.data(), text.size(), 0, true))
        fail(SESSION);
}

bool ExtFileStore::set(int num, const std::string &text) throw(IOException) {
    // The body is written before its header entry. If the header write fails, body_end_ does not
    // advance, so the next set overwrites those bytes, and reload never sees a message without an
    // entry. For example, with body_end_ 100 and a 30-byte message numbered 4, the entry is
    // "4,100,30 " and body_end_ becomes 130.
    if (!writeAll(fds_[BODY], text.data(), text.size(), body_end_, true)) fail(BODY);
    char entry[64];
    const int length = std::snprintf(entry, sizeof entry, "%d,%lld,%zu ", num, static_cast<long long>(body_end_),
                                     text.size());
    if (!writeAll(fds_[HEADER], entry, static_cast<size_t>(length), 0, false)) fail(HEADER);
    putEntry(index_, num, body_end_, text.size());
    body_end_ += static_cast<off_t>(text.size());
    return true;
}

void ExtFileStore::get(int begin, int end, std::vector<std::string> &out) const throw(IOException) {
    out.clear();
    // Returns the stored numbers from begin to end in order and skips the gaps. When begin is
    // greater than end, out stays empty.
    for (std::vector<Entry>::const_iterator it = std::lower_bound(index_.begin(), index_.end(), begin, entryBefore);
         it != index_.end() && it->num <= end; ++it) {
        std::string text(it->size, '\0');
        if (!text.empty() && !readAt(fds_[BODY], &text[0], text.size(), it->offset))
            throw IOException("Unable to read from file " + names_[BODY]);
        out.push_back(text);
    }
}

// Each change to a sequence number is written to its file before the call returns.
void ExtFileStore::setNextSenderMsgSeqNum(int num) throw(IOException) {
    next_sender_ = num;
    writeSequenceNumbers();
}

void ExtFileStore::setNextTargetMsgSeqNum(int num) throw(IOException) {
    next_target_ = num;
    writeSequenceNumbers();
}

void ExtFileStore::incrNextSenderMsgSeqNum() throw(IOException) {
    ++next_sender_;
    writeSequenceNumbers();
}

void ExtFileStore::incrNextTargetMsgSeqNum() throw(IOException) {
    ++next_target_;
    writeSequenceNumbers();
}

void ExtFileStore::reset() throw(IOException) {
    // The files are emptied in place, not reopened, so the descriptors and names stay valid.
    if (ftruncate(fds_[BODY], 0) != 0) fail(BODY);
    if (ftruncate(fds_[HEADER], 0) != 0) fail(HEADER);
    index_.clear();
    body_end_ = 0;
    next_sender_ = next_target_ = 1;
    writeSequenceNumbers();
    creation_time_ = UtcTimeStamp();
    writeCreationTime();
}

void ExtFileStore::refresh() throw(IOException) {
    try {
        load();
    } catch (ConfigError &error) {
        // Turns load's ConfigError into the IOException that refresh declares, keeping its detail
        // text.
        throw IOException(error.detail);
    }
}

std::unique_ptr<std::vector<std::string>> ExtFileStore::getStoreFiles() const {
    // A new copy that the caller owns, in the order BODY, HEADER, SEQNUMS, SESSION.
    return std::unique_ptr<std::vector<std::string>>(new std::vector<std::string>(names_, names_ + FILE_COUNT));
}

MessageStore *ExtFileStoreFactory::create(const SessionID &session_id) {
    // Reads FileStorePath with getString directly, with none of the empty fallback that the log
    // factory uses.
    std::string path = use_settings_ ? settings_.get(session_id).getString(FILE_STORE_PATH) : path_;
    return new ExtFileStore(path, session_id);
}

void ExtFileStoreFactory::destroy(MessageStore *store) { delete store; }

// ---- Log streams

class LogFileStream::Buffer : public std::streambuf {
public:
    // The 4096-byte data_ is the put area; overflow runs when it is full.
    Buffer() : fd_(-1) { setp(data_, data_ + sizeof data_); }
    ~Buffer() { close(); }

    bool isOpen() const { return fd_ >= 0; }
    void attach(int fd) {
        // Any descriptor held before is drained and closed first.
        close();
        fd_ = fd;
    }
    // False when nothing is open; otherwise true only when both the drain and the close succeed.
    bool close() {
        if (fd_ < 0) return false;
        bool written = drain();
        bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return written && closed;
    }

protected:
    int overflow(int c) {
        // Returning eof on failure makes the ostream set badbit. On success, c starts the emptied
        // buffer.
        if (fd_ < 0 || !drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() { return fd_ >= 0 && drain() ? 0 : -1; }

private:
    // Writes pbase to pptr at the descriptor's position. The buffer is reset even when the write
    // fails, so those bytes are lost.
    bool drain() {
        size_t size = static_cast<size_t>(pptr() - pbase());
        bool written = writeAll(fd_, pbase(), size, 0, false);
        setp(data_, data_ + sizeof data_);
        return written;
    }

    int fd_;
    char data_[4096];
};

// The ostream starts with no buffer and is given buffer_, which it never owns.
LogFileStream::LogFileStream() : std::ostream(nullptr), buffer_(new Buffer) { rdbuf(buffer_.get()); }

LogFileStream::~LogFileStream() { buffer_->close(); }

bool LogFileStream::is_open() const { return buffer_->isOpen(); }

void LogFileStream::close() {
    if (!buffer_->close()) setstate(std::ios::failbit);
}

void LogFileStream::attach(int fd) {
    buffer_->attach(fd);
    // Clears failbit or badbit from earlier, so a stream opened again can take writes.
    clear();
}

void openLogStream(LogFileStream &stream, const std::string &file_name, bool truncate) {
    if (stream.is_open()) stream.close();
    // Without truncate, O_APPEND keeps what the file already holds; clear passes truncate to start
    // afresh.
    int fd = openRegularFile(file_name, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), LOG_FILE_MODE);
    if (fd < 0) {
        stream.setstate(std::ios::failbit);
        return;
    }
    stream.attach(fd);
}

// ---- File log

ExtFileLog::ExtFileLog(const std::string &path, const SessionID &session_id) { open(path, sessionPrefix(session_id)); }

ExtFileLog::ExtFileLog(const std::string &path) { open(path, "GLOBAL"); }

void ExtFileLog::open(const std::string &path, const std::string &prefix) {
    std::string dir = path.empty() ? "." : path;
    makeDirectories(dir);
    std::string base = file_appendpath(dir, prefix);
    std::string today = todayText();
    messages_file_ = base + ".messages." + today + ".log";
    events_file_ = base + ".event." + today + ".log";
    openLogStream(messages_, messages_file_, false);
    openLogStream(events_, events_file_, false);
    // Throws naming the messages file when it failed, else the events file.
    if (!messages_ || !events_) throw ConfigError("Could not open log file " + (messages_ ? events_file_ : messages_file_));
}

void ExtFileLog::clear() {
    // Holds the mutex while both streams are replaced, so no write reaches a half-replaced stream.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    openLogStream(messages_, messages_file_, true);
    openLogStream(events_, events_file_, true);
}

// Moves the files aside as "<name>.<n>" with the first free n and starts new ones.
void ExtFileLog::backup() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Skips any n for which either numbered name exists (lstat also counts a symbolic link). If
    // every n up to 9999 is taken, nothing is renamed and the same files are opened again for
    // appending.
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
    // After a rename these create new, empty files under the old names.
    openLogStream(messages_, messages_file_, false);
    openLogStream(events_, events_file_, false);
}

// "YYYYMMDD-HH:MM:SS.nnnnnnnnn : text", UTC, flushed per line like the engine's own file log.
void ExtFileLog::write(LogFileStream &stream, const std::string &text) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    size_t length = strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S", &utc);
    // Nanoseconds are padded to nine digits, so 5000 ns gives ".000005000 : ".
    snprintf(stamp + length, sizeof stamp - length, ".%09ld : ", static_cast<long>(now.tv_nsec));
    stream << stamp << text << '\n';
    // The flush drains the buffer to the descriptor after every line. With the mutex held, lines
    // from different threads never interleave.
    stream.flush();
}

Log *ExtFileLogFactory::create() {
    // The global log reads FileLogPath from the default section, through get().
    return new ExtFileLog(use_settings_ ? settingOrEmpty(settings_.get(), FILE_LOG_PATH) : path_);
}

Log *ExtFileLogFactory::create(const SessionID &session_id) {
    std::string path = use_settings_ ? settingOrEmpty(settings_.get(session_id), FILE_LOG_PATH) : path_;
    return new ExtFileLog(path, session_id);
}

void ExtFileLogFactory::destroy(Log *log) { delete log; }

std::unique_ptr<std::vector<std::string>> getStoreFiles(MessageStore *store) {
    // dynamic_cast gives null for any store of another kind, so the caller receives an empty
    // pointer.
    ExtFileStore *file_store = dynamic_cast<ExtFileStore *>(store);
    return file_store ? file_store->getStoreFiles() : std::unique_ptr<std::vector<std::string>>();
}

std::recursive_mutex *getLogMutex(Log *log) {
    // Each accessor here casts the same way and returns null for a log that is not an ExtFileLog.
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? &file_log->mutex() : nullptr;
}

LogFileStream *getMessageStream(Log *log) {
    ExtFileLog *file_log = dynamic_cast<ExtFileLog *>(log);
    return file_log ? file_log->getMessageStream() : nullptr;
}

LogFileStream *getEventStream(Log *log) {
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
