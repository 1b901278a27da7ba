// The agent's report files: created or reopened for writing never wider than 0640, files made by
// other means narrowed, nothing opened through a symbolic link, and each archive started afresh,
// empty and 0640, in place of whatever stood at its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent_test_support.h"
#include "zem_agent_processor/log_file_transfer.h"
#include "zem_agent_processor/report_file.h"

namespace {

class ReportFile : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        old_mask_ = umask(022);
    }
    void TearDown() override {
        umask(old_mask_);
        AgentDir::TearDown();
    }
    static mode_t mode(const std::string &file) {
        struct stat status {};
        EXPECT_EQ(lstat(file.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    mode_t old_mask_ = 0;
};

TEST_F(ReportFile, WrittenFilesAreNeverWiderThan0640) {
    const struct {
        const char *name;
        std::optional<mode_t> existing;  // the mode of a file "old" already there
        const char *open_mode;
        const char *contents;  // after "new" is written
        mode_t mode;
    } cases[] = {
        {"created", std::nullopt, "wb", "new", 0640},
        {"created for appending", std::nullopt, "a+b", "new", 0640},
        {"emptied and narrowed", 0666, "wb", "new", 0640},
        {"appended to and narrowed", 0644, "a+b", "oldnew", 0640},
        {"a narrower file kept so", 0600, "a+b", "oldnew", 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("FO_Request.20240101.repository.dat");
        unlink(file.c_str());
        if (c.existing) {
            agent_test::write_file(file, "old");
            chmod(file.c_str(), *c.existing);
        }
        FILE *report = report_file_open(file.c_str(), c.open_mode);
        ASSERT_NE(report, nullptr);
        std::fputs("new", report);
        std::fclose(report);
        EXPECT_EQ(agent_test::read_file(file), c.contents);
        EXPECT_EQ(mode(file), c.mode);
    }
    // Reading opens nothing new.
    EXPECT_EQ(report_file_open(path("missing").c_str(), "rb"), nullptr);
    EXPECT_NE(access(path("missing").c_str(), F_OK), 0);
}

TEST_F(ReportFile, NothingIsOpenedOrNarrowedThroughALink) {
    const std::string archive = path("FO_dl_rpt.20240101.repository.zip");
    agent_test::write_file(archive, "PK");
    chmod(archive.c_str(), 0644);
    report_file_narrow(archive.c_str());
    EXPECT_EQ(mode(archive), 0640u);

    const std::string target = path("elsewhere");
    agent_test::write_file(target, "x");
    chmod(target.c_str(), 0644);
    const std::string link = path("FO_rtt_summary.20240101.repository.dat");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    report_file_narrow(link.c_str());
    for (const char *open_mode : {"wb", "a+b", "rb", "rb+"}) {
        SCOPED_TRACE(open_mode);
        errno = 0;
        EXPECT_EQ(report_file_open(link.c_str(), open_mode), nullptr);
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_EQ(mode(target), 0644u);
    EXPECT_EQ(agent_test::read_file(target), "x");
}

// The step before every zip: under any umask, the name holds a 22-byte empty archive 0640 of its
// own, whatever stood there (a link is replaced and its target left alone); a directory there
// is left and the step fails.
TEST_F(ReportFile, AnArchiveStartsEmptyAnd0640InPlaceOfWhatStandsAtItsName) {
    const std::string empty_archive = std::string("PK\5\6", 4) + std::string(18, '\0');
    const std::string target = path("elsewhere.zip");
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
        bool made;
    } cases[] = {
        {"nothing", [](const std::string &) {}, true},
        {"a truncated archive 0666",
         [](const std::string &at) {
             agent_test::write_file(at, std::string("PK\3\4\24\0", 6));
             chmod(at.c_str(), 0666);
         },
         true},
        {"a link to an archive", [&](const std::string &at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); },
         true},
        {"a link to nothing",
         [&](const std::string &at) { ASSERT_EQ(symlink(path("nowhere").c_str(), at.c_str()), 0); }, true},
        {"a directory", [](const std::string &at) { std::filesystem::create_directory(at); }, false},
    };
    umask(0);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        agent_test::write_file(target, "an archive of its own");
        chmod(target.c_str(), 0644);
        const std::string archive = path("FO_rtt_summary." + std::to_string(++n) + ".dat.zip");
        c.plant(archive);
        EXPECT_EQ(report_file_create_empty_archive(archive.c_str()), c.made);
        struct stat status {};
        ASSERT_EQ(lstat(archive.c_str(), &status), 0);
        if (c.made) {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0640u);
            EXPECT_EQ(agent_test::read_file(archive), empty_archive);
        } else {
            EXPECT_TRUE(S_ISDIR(status.st_mode));
        }
        EXPECT_EQ(agent_test::read_file(target), "an archive of its own");
        EXPECT_EQ(mode(target), 0644u);
        EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
    }
}

// zip adds to the empty archive made for it and keeps its mode: the archive is 0640 from its
// creation. Each run starts afresh: an archive already there is replaced, not updated, and a zip
// that fails leaves no archive at all, with the reason in words.
TEST_F(ReportFile, ArchivesAreMade0640AndAFailedZipLeavesNone) {
    const std::string report = path("FO_rtt_all.20240101.repository.dat");
    agent_test::write_file(report, "round trips");
    const char *files[] = {report.c_str()};
    const std::string archive = path("FO_dl_rpt.20240101.repository.zip");
    ASSERT_EQ(log_file_transfer_run_zip(archive.c_str(), files, 1), 0);
    EXPECT_EQ(mode(archive), 0640u);
    EXPECT_GT(agent_test::read_file(archive).size(), 22u + report.size());

    const std::string missing = path("FO_rtt_missing.dat");
    const char *absent[] = {missing.c_str()};
    const std::string failed = path("FO_failed.zip");
    char reason[LOG_FILE_TRANSFER_REASON_SIZE] = "";
    EXPECT_EQ(log_file_transfer_run_zip(failed.c_str(), absent, 1, reason, sizeof reason), 12);
    EXPECT_STREQ(reason, "zip ended with status 12 (nothing to do)");
    EXPECT_NE(access(failed.c_str(), F_OK), 0);

    // Made again, not added to: only the new entry, 0640 again.
    const std::string other = path("FO_Request.20240101.repository.dat");
    agent_test::write_file(other, "requests");
    const char *others[] = {other.c_str()};
    chmod(archive.c_str(), 0600);
    ASSERT_EQ(log_file_transfer_run_zip(archive.c_str(), others, 1), 0);
    EXPECT_EQ(mode(archive), 0640u);
    const std::string second = agent_test::read_file(archive);
    EXPECT_NE(second.find("FO_Request.20240101"), std::string::npos);
    EXPECT_EQ(second.find("FO_rtt_all.20240101"), std::string::npos);
    EXPECT_NE(log_file_transfer_run_zip(archive.c_str(), absent, 1), 0);
    EXPECT_NE(access(archive.c_str(), F_OK), 0);

    // zip not on the PATH.
    const char *saved = std::getenv("PATH");
    const std::string path_before = saved != nullptr ? saved : "";
    setenv("PATH", root_.c_str(), 1);
    errno = 0;
    const int status = log_file_transfer_run_zip(archive.c_str(), files, 1, reason, sizeof reason);
    const int error = errno;
    setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_STREQ(reason, "zip not found on the PATH");
    EXPECT_NE(access(archive.c_str(), F_OK), 0);
}

}  // namespace
