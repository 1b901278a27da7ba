// The FIX front end's store and log files: the engine's on-disk store layout both ways, modes
// that do not depend on the umask, no symbolic link followed, unreadable store files refused as
// configuration errors (also when the front end starts), and a reset that keeps the files.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quickfix/FileStore.h>

#include "fix_network_handle/fix_engine_files.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_nw_info_test_support.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications

namespace {

const FIX::SessionID kId("FIX.4.2", "ZEM", "C1");

struct Dir {
    Dir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/fix_engine_files_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Dir() {
        // FTW_DEPTH visits a directory's entries before the directory itself, so std::remove finds
        // it empty when it gets there. FTW_PHYS removes planted symbolic links themselves, never
        // their targets. 16 caps how many descriptors nftw keeps open.
        nftw(path.c_str(), [](const char *name, const struct stat *, int, struct FTW *) { return std::remove(name); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    // Path of one of the session's store or log files in this directory. The prefix comes from
    // kId, and the suffix is given, e.g. ".body".
    std::string file(const char *suffix) const { return path + "/FIX.4.2-ZEM-C1" + suffix; }
    std::string path;
};

// Reads the whole file in binary, so SOH bytes and embedded newlines come back unchanged for
// byte-for-byte comparisons.
std::string content(const std::string &name) {
    std::ifstream in(name.c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or overwrites the file with exactly this text and no trailing newline. The temporary
// stream is flushed and closed at the end of the statement.
void write(const std::string &name, const std::string &text) { std::ofstream(name.c_str(), std::ios::binary) << text; }

// Permission bits of the path itself (lstat, so a link is not followed), masked with 07777; 0 when
// the path does not exist.
mode_t modeOf(const std::string &name) {
    struct stat info;
    return lstat(name.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The same operations on any store.
void fill(FIX::MessageStore &store) {
    // \001 is the SOH separator, so this message is 10+4+5+7 = 26 bytes, giving the header entry
    // "1,0,26" checked below.
    store.set(1, "8=FIX.4.2\0019=5\00135=0\00110=000\001");
    // The embedded newline shows that bodies are kept by offset and length, not by line. At 9
    // bytes it starts at offset 26, giving "2,26,9".
    store.set(2, "two\nlines");
    // Number 5 leaves a gap at 3 and 4. Its body starts at 26 + 9 = 35, giving "5,35,4".
    store.set(5, "five");
    // Both numbers start at 1, so two sender increments and one target increment leave 3 and 2.
    store.incrNextSenderMsgSeqNum();
    store.incrNextSenderMsgSeqNum();
    store.incrNextTargetMsgSeqNum();
}

void expectFilled(FIX::MessageStore &store) {
    std::vector<std::string> messages;
    // The range 1..10 is inclusive, and the missing numbers are skipped, so only 1, 2 and 5 come
    // back.
    store.get(1, 10, messages);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "two\nlines");
    EXPECT_EQ(messages[2], "five");
    messages.clear();
    // Only number 2 lies in 2..4, so "five" is not returned.
    store.get(2, 4, messages);
    EXPECT_EQ(messages, std::vector<std::string>{"two\nlines"});
    EXPECT_EQ(store.getNextSenderMsgSeqNum(), 3);
    EXPECT_EQ(store.getNextTargetMsgSeqNum(), 2);
}

// Each store fills its own directory and the files must match byte for byte. Then each store opens
// the other's directory and must see the same messages, numbers and creation time.
TEST(FixStoreFiles, TheEngineAndOurStoreReadEachOthersFiles) {
    Dir ours;
    Dir engines;
    FIX::UtcTimeStamp created;
    {
        FIX::ExtFileStore store(ours.path, kId);
        fill(store);
        created = store.getCreationTime();
    }
    {
        FIX::FileStore store(engines.path, kId);
        fill(store);
    }
    for (const char *suffix : {".body", ".header", ".seqnums"})
        EXPECT_EQ(content(ours.file(suffix)), content(engines.file(suffix))) << suffix;
    // Both numbers are written as ten zero-padded digits joined by " : ", with no trailing
    // newline.
    EXPECT_EQ(content(ours.file(".seqnums")), "0000000003 : 0000000002");
    // There is one "number,offset,length" entry per stored message, each followed by a blank, in
    // the order stored.
    EXPECT_EQ(content(ours.file(".header")), "1,0,26 2,26,9 5,35,4 ");

    FIX::FileStore engine_reads_ours(ours.path, kId);
    expectFilled(engine_reads_ours);
    // Creation times are compared in their text form, so the engine must read back the time our
    // store wrote.
    EXPECT_EQ(FIX::UtcTimeStampConvertor::convert(engine_reads_ours.getCreationTime()),
              FIX::UtcTimeStampConvertor::convert(created));
    FIX::ExtFileStore ours_reads_engines(engines.path, kId);
    expectFilled(ours_reads_engines);
    // Our store's creation time, as text, must equal the engine's session file content exactly.
    EXPECT_EQ(FIX::UtcTimeStampConvertor::convert(ours_reads_engines.getCreationTime()),
              content(engines.file(".session")));
}

TEST(FixStoreFiles, ResetEmptiesTheFilesInPlaceAndACutHeaderKeepsItsWholeEntries) {
    Dir dir;
    FIX::ExtFileStore store(dir.path, kId);
    fill(store);
    struct stat before;
    ASSERT_EQ(stat(dir.file(".body").c_str(), &before), 0);
    store.reset();
    struct stat after;
    ASSERT_EQ(stat(dir.file(".body").c_str(), &after), 0);
    // An unchanged inode shows the body was truncated in place, not removed and recreated.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(content(dir.file(".header")), "");
    EXPECT_EQ(content(dir.file(".seqnums")), "0000000001 : 0000000001");
    EXPECT_EQ(store.getNextSenderMsgSeqNum(), 1);
    std::vector<std::string> messages;
    store.get(1, 10, messages);
    EXPECT_TRUE(messages.empty());

    // A write cut short leaves a partial entry, and an entry may point past the body.
    store.set(1, "one");
    store.set(2, "two");
    // The first two entries are good. "3,6,9" runs past the 6-byte body, and "4,3" lacks its
    // length. After refresh only "one" and "two" must remain.
    write(dir.file(".header"), "1,0,3 2,3,3 3,6,9 4,3");
    // refresh rereads the files from disk, dropping what the store held in memory.
    store.refresh();
    store.get(1, 10, messages);
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "two"}));
}

// The numbers file is cut to the numbers when it held more; a number stored again replaces its
// message, for both stores.
TEST(FixStoreFiles, NumbersFileHoldsOnlyTheNumbersAndANumberStoredAgainIsReplaced) {
    Dir dir;
    // The file starts with extra blank lines; the first increment must rewrite it as the two
    // numbers alone.
    write(dir.file(".seqnums"), "0000000004 : 0000000002\n\n");
    FIX::ExtFileStore store(dir.path, kId);
    store.incrNextSenderMsgSeqNum();
    EXPECT_EQ(content(dir.file(".seqnums")), "0000000005 : 0000000002");
    store.incrNextTargetMsgSeqNum();
    EXPECT_EQ(content(dir.file(".seqnums")), "0000000005 : 0000000003");

    store.set(3, "three");
    store.set(4, "four");
    // Storing 3 again must leave a single message for 3, the newer one, both in memory and when
    // the files are reread by either store.
    store.set(3, "THREE");
    const std::vector<std::string> wanted = {"THREE", "four"};
    std::vector<std::string> messages;
    store.get(1, 10, messages);
    EXPECT_EQ(messages, wanted);
    FIX::ExtFileStore reread(dir.path, kId);
    reread.get(1, 10, messages);
    EXPECT_EQ(messages, wanted);
    FIX::FileStore engines(dir.path, kId);
    engines.get(1, 10, messages);
    EXPECT_EQ(messages, wanted);
}

// Each case writes one bad file into a fresh directory. Constructing the store must throw
// ConfigError whose text is the reason followed directly by the file's full path. The bad inputs
// are an impossible date and hour, an over-long stamp, a target number of 0, and trailing text.
TEST(FixStoreFiles, UnreadableStoreFilesAreConfigurationErrors) {
    struct Case {
        const char *suffix;
        std::string text;
        std::string error;
    } const cases[] = {
        {".session", "garbage", "Invalid creation time in store file "},
        {".session", "20260231-25:00:00", "Invalid creation time in store file "},
        {".session", std::string(100, '2'), "Invalid creation time in store file "},
        {".seqnums", "x : y", "Invalid sequence numbers in store file "},
        {".seqnums", "0000000001 : 0000000000", "Invalid sequence numbers in store file "},
        {".seqnums", "0000000001 : 0000000001 junk", "Invalid sequence numbers in store file "},
    };
    for (const Case &c : cases) {
        Dir dir;
        write(dir.file(c.suffix), c.text);
        SCOPED_TRACE(c.text);
        try {
            FIX::ExtFileStore store(dir.path, kId);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.suffix << " was read";
        } catch (FIX::ConfigError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error + dir.file(c.suffix)), std::string::npos)
                << error.what();
        }
    }
}

TEST(FixStoreFiles, FilesGetTheirModesWhateverTheUmaskAndExistingOnesAreTightened) {
    Dir dir;
    write(dir.file(".header"), "");
    // A pre-existing world-writable header: opening the store must narrow it to 0600, not just
    // leave it as found.
    chmod(dir.file(".header").c_str(), 0666);
    const mode_t saved = umask(0);
    {
        FIX::ExtFileStore store(dir.path, kId);
        FIX::ExtFileLog log(dir.path, kId);
        // Restored right after the constructors, so only file creation ran under umask 0.
        umask(saved);
        const std::unique_ptr<std::vector<std::string>> files = store.getStoreFiles();
        // Every store file the store reports must be 0600; the two log files below must be 0640.
        for (const std::string &name : *files) EXPECT_EQ(modeOf(name), 0600u) << name;
        EXPECT_EQ(modeOf(*log.getMessageFile()), 0640u);
        EXPECT_EQ(modeOf(*log.getEventFile()), 0640u);
    }
    umask(saved);
}

TEST(FixStoreFiles, SymbolicLinksAreNeverFollowed) {
    Dir dir;
    const std::string target = dir.path + "/target";
    write(target, "keep");

    ASSERT_EQ(symlink(target.c_str(), dir.file(".body").c_str()), 0);
    // The temporary is built and destroyed inside EXPECT_THROW; only its constructor is exercised.
    EXPECT_THROW(FIX::ExtFileStore(dir.path, kId), FIX::ConfigError);
    // The store's link is removed so the log check below meets only its own link.
    std::remove(dir.file(".body").c_str());

    // The log's message file name carries today's date, so the planted link must use the same date
    // to be hit.
    const std::string messages = dir.path + "/FIX.4.2-ZEM-C1.messages." + fixNwInfogetTodaysDate() + ".log";
    ASSERT_EQ(symlink(target.c_str(), messages.c_str()), 0);
    EXPECT_THROW(FIX::ExtFileLog(dir.path, kId), FIX::ConfigError);

    // The day roll-over's reopen refuses a link as well.
    FIX::LogFileStream stream;
    FIX::openLogStream(stream, messages, true);
    // The refusal shows as the stream's fail state, not as an exception.
    EXPECT_TRUE(stream.fail());
    EXPECT_FALSE(stream.is_open());
    // The target still reads "keep", so nothing was truncated or written through the link.
    EXPECT_EQ(content(target), "keep");

    // A FIFO planted under a name is refused without waiting for a reader.
    const std::string fifo = dir.path + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FIX::openLogStream(stream, fifo, false);
    EXPECT_TRUE(stream.fail());
}

TEST(FixStoreFiles, LogStreamWritesThroughItsDescriptorAndReopens) {
    Dir dir;
    const std::string first = dir.path + "/first.log";
    const std::string second = dir.path + "/second.log";
    FIX::LogFileStream stream;
    FIX::openLogStream(stream, first, false);
    ASSERT_TRUE(stream.is_open());
    stream << "line one\n";
    // flush pushes the buffered line to the file so content() sees it while the stream is still
    // open.
    stream.flush();
    EXPECT_EQ(content(first), "line one\n");
    stream.close();
    EXPECT_FALSE(stream.fail());
    stream.close();
    // Closing a stream that is not open sets the fail state.
    EXPECT_TRUE(stream.fail());  // nothing was open
    FIX::openLogStream(stream, second, true);
    stream << "line two\n" << std::flush;
    EXPECT_EQ(content(second), "line two\n");
    EXPECT_EQ(content(first), "line one\n");
}

// The front end with a settings file whose session's store is unreadable.
class FixStartWithBadStore : public fix_nw_info_test::FixNwInfoFixture {
protected:
    // Makes a store directory holding an unparsable session file. It then writes a settings file
    // whose store and log paths both point there, and returns the settings file's path. Both names
    // include the process id, so separate test processes do not share them.
    std::string settings_path() override {
        const std::string path = ::testing::TempDir() + "fix_bad_store_" + std::to_string(getpid()) + ".cfg";
        store_ = ::testing::TempDir() + "fix_bad_store_" + std::to_string(getpid());
        mkdir(store_.c_str(), 0700);
        write(store_ + "/FIX.4.2-ZEM-C1.session", "not a time stamp");
        std::ofstream(path.c_str()) << "[DEFAULT]\nConnectionType=acceptor\nHeartBtInt=30\nStartTime=00:00:00\n"
                                       "EndTime=00:00:00\nUseDataDictionary=N\nSocketAcceptPort=0\n"
                                       "NicIpAddress=127.0.0.1\nFileStorePath="
                                    << store_ << "\nFileLogPath=" << store_ << "\n"
                                    << "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=C1\n";
        settings_file_ = path;
        return path;
    }
    void TearDown() override {
        // The base teardown runs first, before the settings file and store directory are deleted.
        FixNwInfoFixture::TearDown();
        std::remove(settings_file_.c_str());
        removeTree(store_);
    }
    std::string store_;
    std::string settings_file_;
};

// A bad store must make the start return KI_ERROR and leave no acceptor behind. It must also log
// one line naming the settings file and the store's ConfigError text with the session file's path.
TEST_F(FixStartWithBadStore, FrontEndDoesNotStartAndSaysWhy) {
    EXPECT_EQ(fix_nw_info_start_acceptor(fix, logger()), KI_ERROR);
    EXPECT_EQ(fix->acceptor, nullptr);
    EXPECT_EQ(fix_nw_info_check_fix_recv_thread_status(fix), KI_SUCCESS);  // nothing was started
    const std::string line = "FIX acceptor not started from settings file [" + settings_file_ +
                             "]: [Configuration failed: Invalid creation time in store file " + store_ + "/FIX.4.2-ZEM-C1.session]";
    const std::vector<std::string> lines = messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << ::testing::PrintToString(lines);
}

}  // namespace
