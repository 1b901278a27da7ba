// The agent's report files: created or reopened for writing never wider than 0640, and files made
// by other means narrowed, never through a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(ReportFile, NarrowingNeverFollowsALink) {
    const std::string archive = path("FO_dl_rpt.20240101.repository.zip");
    agent_test::write_file(archive, "PK");
    chmod(archive.c_str(), 0644);
    report_file_narrow(archive.c_str());
    EXPECT_EQ(mode(archive), 0640u);

    const std::string target = path("elsewhere");
    agent_test::write_file(target, "x");
    chmod(target.c_str(), 0644);
    const std::string link = path("FO_rtt_summary.20240101.repository.dat.zip");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    report_file_narrow(link.c_str());
    EXPECT_EQ(mode(target), 0644u);
}

// zip keeps the mode of the empty archive made for it: the archive is 0640 from its creation. A
// zip that fails leaves no archive; one already there keeps its own mode and entries.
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
    EXPECT_NE(log_file_transfer_run_zip(failed.c_str(), absent, 1), 0);
    EXPECT_NE(access(failed.c_str(), F_OK), 0);

    chmod(archive.c_str(), 0600);
    EXPECT_NE(log_file_transfer_run_zip(archive.c_str(), absent, 1), 0);
    EXPECT_EQ(mode(archive), 0600u);
    ASSERT_EQ(log_file_transfer_run_zip(archive.c_str(), files, 1), 0);
    EXPECT_EQ(mode(archive), 0600u);
}

}  // namespace
