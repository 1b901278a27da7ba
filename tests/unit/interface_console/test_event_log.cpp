// Event log file: its bytes, replay order, same-day reopen and new-day restart, and that a write
// cut short or a torn last frame never spoils a later replay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console_test_support.h"
#include "interface_module/event_log.h"
#include "interface_module/interface_nw.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "zem_main_test_support.h"

namespace {

using console_test::bytes;
constexpr uint16_t LONG = 42;

// A long-layout VESK_LOG_MESSAGE with the reason code as its mark.
bytes event(uint16_t reason) {
    bytes frame(LONG, 0);
    console_test::put16(frame, 0, LONG);
    console_test::put16(frame, 20, 10000);
    console_test::put32(frame, 22, 1700000000);
    console_test::put16(frame, 30, 1);
    console_test::put32(frame, 32, 501);
    console_test::put16(frame, 36, reason);
    console_test::put32(frame, 38, -1);
    return frame;
}

bytes day_field(uint16_t day) {
    bytes field(2);
    console_test::put16(field, 0, day);
    return field;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class EventLog : public ::testing::Test {
  protected:
    void TearDown() override { event_log_close(&log_); }
    std::string path() const { return dir_.root() + "/vesk_events.dat"; }
    bytes file() const {
        const std::string text = zem_test::read_file(path());
        return bytes(text.begin(), text.end());
    }
    void open(int today) { ASSERT_EQ(event_log_open(&log_, path().c_str(), LONG, today, nullptr), KI_SUCCESS); }
    void append(uint16_t reason) { ASSERT_EQ(event_log_append(&log_, event(reason).data(), nullptr), KI_SUCCESS); }
    // The reason codes of the replayed frames, checking each frame's bytes and address.
    std::vector<uint16_t> replay() {
        queue_struct *frames = queue_create();
        int count = -1;
        EXPECT_EQ(event_log_replay(&log_, frames, &count, nullptr), KI_SUCCESS);
        std::vector<uint16_t> reasons;
        while (auto *m = static_cast<message_struct *>(queue_getnext(frames))) {
            const bytes frame(m->data, m->data + m->buffer_length);
            EXPECT_EQ(m->tws_nw_handle, INTERFACE_NW_ALL_CLIENTS);
            EXPECT_EQ(frame, event(console_test::u16(frame, 36)));
            reasons.push_back(console_test::u16(frame, 36));
            message_destroy(m);
        }
        queue_destroy(frames);
        EXPECT_EQ(count, static_cast<int>(reasons.size()));
        return reasons;
    }

    zem_test::GatewayDir dir_;
    event_log_struct log_{};
};

TEST_F(EventLog, HoldsTheDayThenEveryFrameWholeAndInOrder) {
    open(17);
    EXPECT_EQ(file(), day_field(17));
    append(12010);
    append(13001);
    append(13002);
    EXPECT_EQ(file(), concat({day_field(17), event(12010), event(13001), event(13002)}));
    EXPECT_EQ(replay(), (std::vector<uint16_t>{12010, 13001, 13002}));

    struct stat status {};
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(EventLog, SameDayReopenAppendsAndAnotherDayStartsAfresh) {
    const struct {
        const char *name;
        int reopen_day;
        std::vector<uint16_t> replayed;
    } cases[] = {
        {"same day", 17, {11018, 11009, 12010}},
        {"next day", 18, {12010}},
        {"same day of another month", 17, {11018, 11009, 12010}},  // only the day of the month counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path().c_str());
        open(17);
        append(11018);
        append(11009);
        event_log_close(&log_);

        open(c.reopen_day);
        append(12010);
        EXPECT_EQ(console_test::u16(file(), 0), c.reopen_day);
        EXPECT_EQ(replay(), c.replayed);
        event_log_close(&log_);
    }

    // Rolling: nothing happens on the same day; the next day starts a new file.
    open(20);
    append(11018);
    EXPECT_EQ(event_log_roll(&log_, 20, nullptr), KI_SUCCESS);
    EXPECT_EQ(file(), concat({day_field(20), event(11018)}));
    EXPECT_EQ(event_log_roll(&log_, 21, nullptr), KI_SUCCESS);
    append(13001);
    EXPECT_EQ(file(), concat({day_field(21), event(13001)}));
}

// Writes half of what it is asked for, then fails as a full disk does.
ssize_t half_then_full(int descriptor, const void *bytes, size_t count, off_t offset) {
    static bool wrote_half = false;
    wrote_half = !wrote_half;
    if (!wrote_half) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(descriptor, bytes, count / 2, offset);
}

TEST_F(EventLog, AWriteCutShortLeavesAFileThatReplaysCleanly) {
    open(5);
    append(11018);
    log_.write_at = half_then_full;
    EXPECT_EQ(event_log_append(&log_, event(11009).data(), nullptr), KI_ERROR);
    EXPECT_EQ(file(), concat({day_field(5), event(11018)}));
    log_.write_at = nullptr;
    append(12010);
    EXPECT_EQ(replay(), (std::vector<uint16_t>{11018, 12010}));
}

ssize_t full(int, const void *, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

// A file that takes no frame any more is said once on standard error; a file started afresh
// for a new day is said again when it fails too.
TEST_F(EventLog, AFileThatTakesNoFrameIsSaidOncePerFile) {
    open(5);
    const std::string notice = "Log file [" + path() + "] cannot be written: " + std::strerror(ENOSPC) +
                               ". The program goes on; further failures of this kind are not reported until the day "
                               "changes.\n";
    for (int day : {5, 6}) {
        SCOPED_TRACE(day);
        ASSERT_EQ(event_log_roll(&log_, day, nullptr), KI_SUCCESS);
        log_.write_at = full;
        ::testing::internal::CaptureStderr();
        for (uint16_t reason : {11009, 11018, 12010})
            EXPECT_EQ(event_log_append(&log_, event(reason).data(), nullptr), KI_ERROR);
        const std::string error = ::testing::internal::GetCapturedStderr();
        const std::size_t at = error.find(notice);
        EXPECT_NE(at, std::string::npos) << error;
        EXPECT_EQ(error.find(notice, at + 1), std::string::npos) << error;
        log_.write_at = nullptr;
    }
    append(13001);
    EXPECT_EQ(replay(), (std::vector<uint16_t>{13001}));
}

TEST_F(EventLog, ReopeningTrimsATornLastFrame) {
    // A file left by a process that died inside a write.
    const bytes cut = event(11009);
    const bytes torn = concat({day_field(9), event(11018), bytes(cut.begin(), cut.begin() + 17)});
    zem_test::write_file(path(), std::string(torn.begin(), torn.end()));
    open(9);
    append(12010);
    EXPECT_EQ(file(), concat({day_field(9), event(11018), event(12010)}));
    EXPECT_EQ(replay(), (std::vector<uint16_t>{11018, 12010}));
}

TEST_F(EventLog, NeverFollowsASymbolicLink) {
    const std::string target = dir_.root() + "/elsewhere";
    zem_test::write_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    EXPECT_EQ(event_log_open(&log_, path().c_str(), LONG, 3, nullptr), KI_ERROR);
    EXPECT_EQ(log_.descriptor, -1);
    EXPECT_EQ(zem_test::read_file(target), "keep");
}

}  // namespace
