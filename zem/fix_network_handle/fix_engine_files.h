// Message store and log of the FIX front end that expose their files: the engine's file store
// with the names of its files, and a file log whose message and event files carry the date
// directly before their extension ("<prefix>.messages.YYYYMMDD.log") and whose streams and names
// the day roll-over may replace.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quickfix/FileStore.h>
#include <quickfix/Log.h>
#include <quickfix/MessageStore.h>
#include <quickfix/SessionSettings.h>

namespace FIX {

// The engine's file store, naming its four files.
class ExtFileStore : public FileStore {
public:
    ExtFileStore(const std::string &path, const SessionID &session_id);
    // Body, header, sequence-number and session file, in that order.
    std::unique_ptr<std::vector<std::string>> getStoreFiles() const;

private:
    std::string prefix_;
};

class ExtFileStoreFactory : public MessageStoreFactory {
public:
    // Path per session from FileStorePath.
    explicit ExtFileStoreFactory(const SessionSettings &settings) : settings_(settings), use_settings_(true) {}
    explicit ExtFileStoreFactory(const std::string &path) : path_(path), use_settings_(false) {}
    MessageStore *create(const SessionID &session_id);
    void destroy(MessageStore *store);

private:
    std::string path_;
    SessionSettings settings_;
    bool use_settings_;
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
    // connection threads and the FIX send thread write to the log at any time.
    std::recursive_mutex &mutex() { return mutex_; }

    std::ofstream *getMessageStream() { return &messages_; }
    std::ofstream *getEventStream() { return &events_; }
    std::string *getMessageFile() { return &messages_file_; }
    std::string *getEventFile() { return &events_file_; }

private:
    void open(const std::string &path, const std::string &prefix);
    void write(std::ofstream &stream, const std::string &text);

    std::recursive_mutex mutex_;
    std::ofstream messages_;
    std::ofstream events_;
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
std::ofstream *getMessageStream(Log *log);
std::ofstream *getEventStream(Log *log);
std::string *getMessageFile(Log *log);
std::string *getEventFile(Log *log);
// The lock of a log's streams and names; null when it keeps no files.
std::recursive_mutex *getLogMutex(Log *log);

// Opens (creating it 0640, never through a symbolic link) a log file for appending or, with
// truncate, afresh; the stream is left failed when the file cannot be opened.
void openLogStream(std::ofstream &stream, const std::string &file_name, bool truncate);

}  // namespace FIX
