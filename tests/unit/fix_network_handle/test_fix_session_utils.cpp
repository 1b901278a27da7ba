// FIX session utilities: host seconds and host jiffies (as received) to UTC time stamps, heap
// copies of session ids with their refusals, the day roll-over and removal of a session's
// files, and the acceptor status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quickfix/Acceptor.h>
#include <quickfix/Application.h>
#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_status.h"
#include "logger.h"

namespace {

// The 8-byte jiffies field as it arrives (big-endian), carried in a double like the callers do.
double jiffy_field(int64_t jiffies) {
    uint8_t bytes[8];
    put_be64(bytes, static_cast<uint64_t>(jiffies));
    double field;
    // memcpy moves the eight bytes into the double unchanged, so the double carries the wire bytes
    // rather than the count as a number, the same way the callers pass the field.
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

// The 4-byte seconds field as it arrives (big-endian), loaded in memory order.
long seconds_field(int32_t seconds) {
    uint8_t bytes[4];
    put_be32(bytes, static_cast<uint32_t>(seconds));
    // The bytes are read back in memory order, so on a little-endian host this int32 differs from
    // seconds; the returned long is that int32 widened with its sign.
    int32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

// Expected UTC calendar fields for one conversion case.
struct Utc {
    int year, month, day, hour, minute, second;
};

// Checks the Julian day number as well as year, month and day, then the time of day. The
// millisecond must be zero because every case feeds whole seconds, or jiffies that are cut to
// whole seconds.
void expect_utc(const FIX::UtcTimeStamp &stamp, const Utc &utc) {
    EXPECT_EQ(stamp.getJulianDate(), FIX::DateTime::julianDate(utc.year, utc.month, utc.day));
    EXPECT_EQ(stamp.getYear(), utc.year);
    EXPECT_EQ(stamp.getMonth(), utc.month);
    EXPECT_EQ(stamp.getDay(), utc.day);
    EXPECT_EQ(stamp.getHour(), utc.hour);
    EXPECT_EQ(stamp.getMinute(), utc.minute);
    EXPECT_EQ(stamp.getSecond(), utc.second);
    EXPECT_EQ(stamp.getMillisecond(), 0);
}

// The cases pin the host epoch by arithmetic. 19800 host seconds is 1980-01-01 00:00:00 UTC, so 0
// lies 19800 s (5 h 30 min) earlier, at 1979-12-31 18:30:00. -315513000 reaches 1970-01-01
// 00:00:00, and INT32_MAX is the last second the field holds, 2048-01-18 21:44:07.
TEST(FixHostTime, HostSecondsFieldToUtc) {
    struct Case {
        int32_t seconds;
        Utc utc;
    } cases[] = {
        {0, {1979, 12, 31, 18, 30, 0}},
        {19800, {1980, 1, 1, 0, 0, 0}},
        {1384487000, {2023, 11, 14, 22, 13, 20}},  // Unix 1700000000
        {-315513000, {1970, 1, 1, 0, 0, 0}},
        {INT32_MAX, {2048, 1, 18, 21, 44, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        // SCOPED_TRACE tags any failure with the case's seconds, so the failing row can be found.
        expect_utc(fixNwInfoGetUTCTimeStampFromHostSeconds(seconds_field(c.seconds)), c.utc);
    }
}

// One second is 65536 jiffies here: 65536 * 19800 matches 19800 host seconds. The fraction is
// dropped towards zero, not floored. 65535 extra jiffies stay in the same second, -1 jiffy becomes
// 0 s (18:30:00), and only a full -65536 reaches -1 s (18:29:59). A half second added to the Unix
// 1700000000 case is also dropped.
TEST(FixHostTime, HostJiffiesFieldToUtcTruncatesTowardsZero) {
    struct Case {
        int64_t jiffies;
        Utc utc;
    } cases[] = {
        {65536LL * 19800, {1980, 1, 1, 0, 0, 0}},
        {65536LL * 19800 + 65535, {1980, 1, 1, 0, 0, 0}},
        {65536LL * 19801, {1980, 1, 1, 0, 0, 1}},
        {-1, {1979, 12, 31, 18, 30, 0}},
        {-65536, {1979, 12, 31, 18, 29, 59}},
        {65536LL * 1384487000 + 32768, {2023, 11, 14, 22, 13, 20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jiffies);
        expect_utc(fixNwInfoGetUTCTimeStampFromHostJiffy(jiffy_field(c.jiffies)), c.utc);
    }
}

// Each test gets its own mkdtemp directory holding a logs folder and a config file that points the
// logger there, so log lines can be read back and everything removed afterwards.
class FixSessionIdCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "fix_session_utils_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it is given the string's own writable buffer;
        // root_ is copied only after it succeeds.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        logs_ = root_ + "/logs";
        ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
        // The unnamed ofstream is flushed and closed at the end of this statement, before the
        // container reads the file two lines below.
        std::ofstream(root_ + "/zem.cfg") << "LOG_FILE_PATH=" << logs_ << "\nSYSTEM_LOGGING_LEVEL=DEBUG\n";
        const char *names[] = {"fix_network_handler_recv_thread"};
        // One logger name with a count of 1; logger() reads loggers[0], the only entry.
        container_ = logger_object_container_create((root_ + "/zem.cfg").c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
    }
    void TearDown() override {
        // The container goes first, then the log files, then the folders, because rmdir only
        // removes empty directories. container_ is null here when messages() has already destroyed
        // it.
        logger_object_container_destroy(container_);
        for (const std::string &name : files()) std::remove((logs_ + "/" + name).c_str());
        rmdir(logs_.c_str());
        std::remove((root_ + "/zem.cfg").c_str());
        rmdir(root_.c_str());
    }
    // Valid only while container_ is alive, so not after messages().
    logger_object_struct *logger() const { return container_->loggers[0]; }

    // Returns the names in logs_ that do not start with '.', which skips . and ..; a directory
    // that cannot be opened gives an empty list.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR *dir = opendir(logs_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        return names;
    }
    // Level and message of each text line, after closing the logger.
    std::vector<std::string> messages() {
        // container_ is set to null so TearDown does not receive the destroyed pointer a second
        // time.
        logger_object_container_destroy(container_);
        container_ = nullptr;
        std::vector<std::string> lines;
        for (const std::string &name : files()) {
            std::ifstream in(logs_ + "/" + name);
            std::string line;
            while (std::getline(in, line)) {
                // Only the text before the second '|' is kept, so "Business Error|Source session
                // id is NULL|..." becomes "Business Error|Source session id is NULL". Lines with
                // fewer than two '|' are skipped.
                const std::size_t first = line.find('|');
                const std::size_t second = line.find('|', first + 1);
                if (first != std::string::npos && second != std::string::npos)
                    lines.push_back(line.substr(0, second));
            }
        }
        return lines;
    }

    std::string root_;
    std::string logs_;
    logger_object_container_struct *container_ = nullptr;
};

// The cases cover a TargetCompID with commas, a session qualifier, and the longest accepted parts.
// These are 2047 characters for BeginString, SenderCompID and TargetCompID and 2046 for the
// qualifier, each one below the length the refusal test rejects.
TEST_F(FixSessionIdCopy, CopiesEveryPartIntoAnIndependentObject) {
    const std::string long_text(2047, 'x');
    const FIX::SessionID sources[] = {
        FIX::SessionID("FIX.4.2", "ZEM", "4711,M0001,12"),
        FIX::SessionID("FIX.4.2", "ZEM", "C1", "QUAL"),
        FIX::SessionID(long_text, long_text, long_text, std::string(2046, 'q')),
    };
    for (const FIX::SessionID &source : sources) {
        FIX::SessionID *copy = nullptr;
        ASSERT_EQ(fixNwInfoGetCopyOfSessionId(&source, &copy, logger()), KI_SUCCESS);
        ASSERT_NE(copy, nullptr);
        // The copy must be a different object that still compares equal, keeps the qualifier and
        // prints the same text.
        EXPECT_NE(copy, &source);
        EXPECT_EQ(*copy, source);
        EXPECT_EQ(copy->getSessionQualifier(), source.getSessionQualifier());
        EXPECT_EQ(copy->toString(), source.toString());
        // The copy belongs to the caller and is released with delete.
        delete copy;
    }
}

// Every refused case must return KI_INCOMPLETE, leave the output pointer as it was and log its
// reason. An empty SenderCompID is reported as field 49, an empty BeginString as field 8, a
// 2048-character TargetCompID as field 56, and a 2047-character qualifier as field 0.
TEST_F(FixSessionIdCopy, RefusesWhatCannotBeCopiedAndStoresNothing) {
    const std::string too_long(2048, 'x');
    struct Case {
        FIX::SessionID source;
        const char *line;
    } cases[] = {
        {FIX::SessionID("FIX.4.2", "", "C1"), "Business Error|Found log exception [Invalid Length for field id 49]"},
        {FIX::SessionID("", "ZEM", "C1"), "Business Error|Found log exception [Invalid Length for field id 8]"},
        {FIX::SessionID("FIX.4.2", "ZEM", too_long), "Business Error|Found log exception [Invalid Length for field id 56]"},
        {FIX::SessionID("FIX.4.2", "ZEM", "C1", std::string(2047, 'q')),
         "Business Error|Found log exception [Invalid value for field id 0]"},
    };
    // The output pointer starts at this sentinel's address, so any write by a refused call, even a
    // null, fails the check that follows.
    FIX::SessionID sentinel("FIX.4.2", "ZEM", "SENTINEL");
    for (const Case &c : cases) {
        FIX::SessionID *copy = &sentinel;
        EXPECT_EQ(fixNwInfoGetCopyOfSessionId(&c.source, &copy, logger()), KI_INCOMPLETE) << c.line;
        EXPECT_EQ(copy, &sentinel);
    }
    FIX::SessionID *copy = &sentinel;
    // A null source is refused the same way and logs a line of its own.
    EXPECT_EQ(fixNwInfoGetCopyOfSessionId(nullptr, &copy, logger()), KI_INCOMPLETE);
    EXPECT_EQ(copy, &sentinel);

    // messages() destroys the logger, so it must come after the last call that logs.
    const std::vector<std::string> lines = messages();
    for (const Case &c : cases) EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Business Error|Source session id is NULL"), lines.end());
}

// lstat looks at the link itself, so a symlink counts as present even when its target is gone; any
// failure counts as absent.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory for the engine's store and log files, removed with what is in it.
class FixSessionFiles : public FixSessionIdCopy {
  protected:
    // The base SetUp must run first because files_ lives under root_. today_ must have eight
    // characters, like the dates embedded in the file names the tests build.
    void SetUp() override {
        FixSessionIdCopy::SetUp();
        files_ = root_ + "/fix";
        ASSERT_EQ(mkdir(files_.c_str(), 0700), 0);
        today_ = fixNwInfogetTodaysDate();
        ASSERT_EQ(today_.size(), 8u);
    }
    // files_ is emptied and removed before the base TearDown, whose rmdir of root_ would fail
    // while files_ still exists.
    void TearDown() override {
        if (DIR *dir = opendir(files_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    std::remove((files_ + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(files_.c_str());
        FixSessionIdCopy::TearDown();
    }

    const FIX::SessionID id_{"FIX.4.2", "ZEM", "C1"};
    std::string files_;
    std::string today_;
};

// Each case gives a fresh log a planted message file name and then calls fixNwInfoinitLogs. The
// cases show the date part being compared as text with today_. An older date or 1999abcd moves,
// while today, a later date and ABCDEFGH (letters sort above digits) stay, as do names without a
// dated part.
TEST_F(FixSessionFiles, OlderLogFilesMoveToTodaysTruncatedFilesAndOthersStay) {
    struct Case {
        const char *name;
        std::string file;  // the message file name before the roll-over
        std::string moved_to;  // empty: the file stays
    } cases[] = {
        {"older date", files_ + "/x.messages.20000101.log", files_ + "/x.messages." + today_ + ".log"},
        {"older text", files_ + "/x.messages.1999abcd.log", files_ + "/x.messages." + today_ + ".log"},
        {"today", files_ + "/x.messages." + today_ + ".log", ""},
        {"later date", files_ + "/x.messages.99991231.log", ""},
        {"letters compare higher", files_ + "/x.messages.ABCDEFGH.log", ""},
        {"no dot", files_ + "/nodate", ""},
        {"short name", "a.log", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FIX::ExtFileLog log(files_, id_);
        *FIX::getMessageFile(&log) = c.file;
        // The stream pointer is taken before the call, so the later checks look at the stream
        // object the log held before the roll-over.
        FIX::LogFileStream *stream = FIX::getMessageStream(&log);
        const std::string event_file = *FIX::getEventFile(&log);
        // The target is filled beforehand so the test can show that the roll-over truncates it
        // instead of appending.
        if (!c.moved_to.empty())
            std::ofstream(c.moved_to) << "stale\n";

        fixNwInfoinitLogs(&log);
        EXPECT_EQ(*FIX::getEventFile(&log), event_file);  // carries today's date already
        EXPECT_TRUE(stream->is_open());
        if (c.moved_to.empty()) {
            EXPECT_EQ(*FIX::getMessageFile(&log), c.file);
            continue;
        }
        EXPECT_EQ(*FIX::getMessageFile(&log), c.moved_to);
        // A write after the roll-over must land in the new file, and the stale line must be gone.
        log.onIncoming("after roll-over");
        const std::string written = content(c.moved_to);
        EXPECT_EQ(written.find("stale"), std::string::npos);
        EXPECT_NE(written.find("after roll-over"), std::string::npos);
        // The moved-to file is removed so that a later case using today's name starts without it.
        std::remove(c.moved_to.c_str());
    }
}

// When the new name's directory does not exist, the name still changes to today's date, but the
// message stream is left failed and the event stream is untouched. A log without files and a null
// log only have to be accepted.
TEST_F(FixSessionFiles, FailedReopenLeavesTheStreamFailedAndOtherLogsAreIgnored) {
    FIX::ExtFileLog log(files_, id_);
    *FIX::getMessageFile(&log) = files_ + "/missing/x.20000101.log";
    fixNwInfoinitLogs(&log);
    EXPECT_EQ(*FIX::getMessageFile(&log), files_ + "/missing/x." + today_ + ".log");
    EXPECT_TRUE(FIX::getMessageStream(&log)->fail());
    EXPECT_FALSE(FIX::getEventStream(&log)->fail());

    FIX::NullLog no_files;
    fixNwInfoinitLogs(&no_files);
    fixNwInfoinitLogs(nullptr);
}

// An engine session with the front end's file store and file log in files_.
struct EngineSession {
    // The session is handed references to the other members, so they are declared, and therefore
    // constructed, before it.
    EngineSession(const FIX::SessionID &id, const std::string &path)
        : stores(path), logs(path), session(application, stores, id, dictionaries, always(), 30, &logs) {}
    static FIX::TimeRange always() { return FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)); }

    FIX::NullApplication application;
    FIX::ExtFileStoreFactory stores;
    FIX::ExtFileLogFactory logs;
    FIX::DataDictionaryProvider dictionaries;
    FIX::Session session;
};

// The getters return the session's own log and store, and null for a null session. Deleting for an
// unknown SessionID leaves every file. For id_, both log files go and their streams are closed,
// and the store files go in a separate call.
TEST_F(FixSessionFiles, SessionLogAndStoreFilesAreRemoved) {
    EngineSession engine(id_, files_);
    FIX::Log *log = fixNwInfogetSessionLog(&engine.session);
    FIX::MessageStore *store = fixNwInfogetSessionStore(&engine.session);
    ASSERT_NE(FIX::getMessageFile(log), nullptr);
    ASSERT_NE(FIX::getStoreFiles(store), nullptr);
    EXPECT_EQ(fixNwInfogetSessionLog(nullptr), nullptr);
    EXPECT_EQ(fixNwInfogetSessionStore(nullptr), nullptr);
    const std::string message_file = *FIX::getMessageFile(log);
    const std::string event_file = *FIX::getEventFile(log);
    const std::vector<std::string> store_files = *FIX::getStoreFiles(store);
    ASSERT_TRUE(exists(message_file));
    ASSERT_TRUE(exists(event_file));
    for (const std::string &file : store_files) ASSERT_TRUE(exists(file)) << file;

    // A session the engine does not know: nothing happens.
    fixNwInfoDeleteSessionLogFile(FIX::SessionID("FIX.4.2", "ZEM", "OTHER"));
    fixNwInfoDeleteSessionStoreFile(FIX::SessionID("FIX.4.2", "ZEM", "OTHER"));
    EXPECT_TRUE(exists(message_file));
    EXPECT_TRUE(exists(store_files.front()));

    fixNwInfoDeleteSessionLogFile(id_);
    EXPECT_FALSE(exists(message_file));
    EXPECT_FALSE(exists(event_file));
    EXPECT_FALSE(FIX::getMessageStream(log)->is_open());
    EXPECT_FALSE(FIX::getEventStream(log)->is_open());

    fixNwInfoDeleteSessionStoreFile(id_);
    for (const std::string &file : store_files) EXPECT_FALSE(exists(file)) << file;
}

// The list mixes an entry whose copy is refused (empty SenderCompID), a null slot, a session the
// engine does not have, and id_. The call still returns KI_SUCCESS and rolls id_'s log, so bad
// entries are skipped rather than ending the walk. A count of 0 also succeeds.
TEST_F(FixSessionFiles, DayRollOverMovesEveryListedSessionAndSkipsUncopyableEntries) {
    EngineSession engine(id_, files_);
    FIX::Log *log = fixNwInfogetSessionLog(&engine.session);
    // The real name is saved before an old date is planted, because the expected event name is
    // built from it.
    const std::string current = *FIX::getMessageFile(log);
    *FIX::getMessageFile(log) = files_ + "/roll.messages.20000101.log";

    FIX::SessionID listed(id_);
    FIX::SessionID uncopyable("FIX.4.2", "", "C9");
    FIX::SessionID not_in_engine("FIX.4.2", "ZEM", "C8");
    FIX::SessionID *list[] = {&uncopyable, nullptr, &not_in_engine, &listed};
    EXPECT_EQ(fixNwInfomonitorlogfiles(list, 4, logger()), KI_SUCCESS);
    EXPECT_EQ(*FIX::getMessageFile(log), files_ + "/roll.messages." + today_ + ".log");
    // The expected event name is the saved name up to "messages", followed by "event.", today_ and
    // ".log".
    EXPECT_EQ(*FIX::getEventFile(log), current.substr(0, current.rfind("messages")) + "event." + today_ + ".log");
    EXPECT_EQ(fixNwInfomonitorlogfiles(list, 0, logger()), KI_SUCCESS);
}

// An acceptor that only waits to be stopped.
class IdleAcceptor : public FIX::Acceptor {
  public:
    IdleAcceptor(FIX::Application &application, FIX::MessageStoreFactory &stores,
                 const FIX::SessionSettings &settings)
        : FIX::Acceptor(application, stores, settings) {}

  private:
    // onStart spins until onStop sets stop_, so start() can return while the acceptor keeps
    // running with no sockets of its own; onPoll reports whether it is still running.
    void onStart() {
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool onPoll(double) { return !stop_.load(); }
    void onStop() { stop_.store(true); }

    // Atomic because onStop and the spinning onStart can run on different threads.
    std::atomic<bool> stop_{false};
};

// While onStart spins, the receive thread counts as alive and the status is KI_SUCCESS. After a
// forced stop, and for a null acceptor, the status is KI_ERROR.
TEST(FixAcceptorStatus, ErrorOnceTheAcceptorHasStopped) {
    std::istringstream text(
        "[DEFAULT]\nConnectionType=acceptor\nSocketAcceptPort=0\nStartTime=00:00:00\nEndTime=00:00:00\n"
        "UseDataDictionary=N\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=IDLE\n");
    // UseDataDictionary=N lets these settings load without a dictionary file.
    FIX::SessionSettings settings(text);
    FIX::NullApplication application;
    FIX::MemoryStoreFactory stores;
    IdleAcceptor acceptor(application, stores, settings);
    acceptor.start();
    EXPECT_EQ(fixNwInfoCheckRecvThreadStatus(&acceptor), KI_SUCCESS);
    acceptor.stop(true);
    EXPECT_EQ(fixNwInfoCheckRecvThreadStatus(&acceptor), KI_ERROR);
    EXPECT_EQ(fixNwInfoCheckRecvThreadStatus(nullptr), KI_ERROR);
}

}  // namespace
