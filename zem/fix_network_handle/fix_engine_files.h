// Message store and log of the FIX front end that expose their files: a file store in the
// engine's on-disk layout (body, header, sequence numbers, session creation time) naming its
// files, and a file log whose message and event files carry the date directly before their
// extension ("<prefix>.messages.YYYYMMDD.log") and whose streams and names the day roll-over may
// replace. Every file is opened once, without following a symbolic link, and created 0600
// (store) or 0640 (log); what is written goes to that descriptor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <quickfix/Log.h>
#include <quickfix/MessageStore.h>
#include <quickfix/SessionSettings.h>

namespace FIX {

// Opens file_name with flags (O_CREAT creates it with mode), never through a symbolic link and
// only when it is a regular file; a file with more permission bits than mode loses them. The
// descriptor (close-on-exec), or -1 with errno set.
int openRegularFile(const std::string &file_name, int flags, mode_t mode);
// Creates the directories of path that are missing (mode 0750).
void makeDirectories(const std::string &path);

class ExtFileStore : public MessageStore {
public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
    // Opens the session's files under path (empty: the current directory), creating what is
    // missing. Throws ConfigError when a file cannot be opened or holds what no store writes
    // (a creation time or sequence numbers that cannot be read).
    ExtFileStore(const std::string &path, const SessionID &session_id) throw(ConfigError);
    ~ExtFileStore();

    bool set(int num, const std::string &text) throw(IOException);
    void get(int begin, int end, std::vector<std::string> &out) const throw(IOException);
    int getNextSenderMsgSeqNum() const throw(IOException) { return next_sender_; }
    int getNextTargetMsgSeqNum() const throw(IOException) { return next_target_; }
    void setNextSenderMsgSeqNum(int num) throw(IOException);
    void setNextTargetMsgSeqNum(int num) throw(IOException);
    void incrNextSenderMsgSeqNum() throw(IOException);
    void incrNextTargetMsgSeqNum() throw(IOException);
    UtcTimeStamp getCreationTime() const throw(IOException) { return creation_time_; }
    // Empties the files in place: no messages, sequence numbers 1, a new creation time.
    void reset() throw(IOException);
    // Reads the files again.
    void refresh() throw(IOException);
#pragma GCC diagnostic pop

    // Body, header, sequence-number and session file, in that order.
    std::unique_ptr<std::vector<std::string>> getStoreFiles() const;

    // Where a stored message lies in the body file.
    struct Entry {
        int num;
        off_t offset;
        size_t size;
    };

private:
    enum { BODY, HEADER, SEQNUMS, SESSION, FILE_COUNT };

    void load();
    void closeFiles();
    void writeSequenceNumbers();
    void writeCreationTime();
    void fail(int file) const;

    std::string names_[FILE_COUNT];
    int fds_[FILE_COUNT];
    std::vector<Entry> index_;  // in order of sequence number
    off_t body_end_;
    size_t seqnums_size_;       // bytes in the sequence-number file
    int next_sender_;
    int next_target_;
    UtcTimeStamp creation_time_;
};

class ExtFileStoreFactory : public MessageStoreFactory {
public:
    // Path per session from FileStorePath.
    explicit ExtFileStoreFactory(const SessionSettings &settings) : settings_(settings), use_settings_(true) {}
    explicit ExtFileStoreFactory(const std::string &path) : path_(path), use_settings_(false) {}
    // Throws ConfigError as the store does.
    MessageStore *create(const SessionID &session_id);
    void destroy(MessageStore *store);

private:
    std::string path_;
    SessionSettings settings_;
    bool use_settings_;
};

// An output stream on a file descriptor, closed and opened again by the day roll-over.
class LogFileStream : public std::ostream {
public:
    LogFileStream();
    ~LogFileStream();
    LogFileStream(const LogFileStream &) = delete;
    LogFileStream &operator=(const LogFileStream &) = delete;

    bool is_open() const;
    // Writes what is buffered and closes; failbit when nothing was open or the write failed.
    void close();
    // Takes an open descriptor, which closes with the stream.
    void attach(int fd);

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
};

class ExtFileLog : public Log {
public:
    // A session's log; path empty means the current directory.
    ExtFileLog(const std::string &path, const SessionID &session_id);
    // The global log ("GLOBAL" prefix).
    explicit ExtFileLog(const std::string &path);

    void clear();
    void backup();
    void onIncoming(const std::string &text) { write(messages_, text); }
    void onOutgoing(const std::string &text) { write(messages_, text); }
    void onEvent(const std::string &text) { write(events_, text); }

    // Held by every write; whoever replaces a stream or a name holds it too, since the engine's
    // connection thread and the FIX send thread write to the log at any time.
    std::recursive_mutex &mutex() { return mutex_; }

    LogFileStream *getMessageStream() { return &messages_; }
    LogFileStream *getEventStream() { return &events_; }
    std::string *getMessageFile() { return &messages_file_; }
    std::string *getEventFile() { return &events_file_; }

private:
    void open(const std::string &path, const std::string &prefix);
    void write(LogFileStream &stream, const std::string &text);

    std::recursive_mutex mutex_;
    LogFileStream messages_;
    LogFileStream events_;
    std::string messages_file_;
    std::string events_file_;
};

class ExtFileLogFactory : public LogFactory {
public:
    // Path per session from FileLogPath (the default section's for the global log).
    explicit ExtFileLogFactory(const SessionSettings &settings) : settings_(settings), use_settings_(true) {}
    explicit ExtFileLogFactory(const std::string &path) : path_(path), use_settings_(false) {}
    Log *create();
    Log *create(const SessionID &session_id);
    void destroy(Log *log);

private:
    std::string path_;
    SessionSettings settings_;
    bool use_settings_;
};

// File access on any store or log; null when it keeps no files. The list is the caller's.
std::unique_ptr<std::vector<std::string>> getStoreFiles(MessageStore *store);
LogFileStream *getMessageStream(Log *log);
LogFileStream *getEventStream(Log *log);
std::string *getMessageFile(Log *log);
std::string *getEventFile(Log *log);
// The lock of a log's streams and names; null when it keeps no files.
std::recursive_mutex *getLogMutex(Log *log);

// Opens (creating it 0640, never through a symbolic link) a log file for appending or, with
// truncate, afresh; the stream is left failed when the file cannot be opened.
void openLogStream(LogFileStream &stream, const std::string &file_name, bool truncate);

}  // namespace FIX
