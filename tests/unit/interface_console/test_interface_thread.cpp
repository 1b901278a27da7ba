// The interface thread in this process, with its two port servers on free loopback ports and a
// small console client: the version frame on connect, the listings from box and user records,
// requests it ignores, the replay order for a new realtime client, the day change of the event
// log, and restart and terminate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/thread_table.h"
#include "console_test_support.h"
#include "interface_module/interface.h"
#include "interface_module/interface_nw.h"
#include "interface_module/vesk_event.h"
#include "ki_status.h"
#include "logger.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using console_test::bytes;

// 2023-11-14 22:13:20 UTC; moved a day on in the day-change case.
std::atomic<time_t> clock_now{1700000000};
// SetUp installs this as info_->wall_clock, so the thread reads the time only from clock_now;
// SetUp resets clock_now because the day-change test moves it on by 24 * 3600 seconds.
time_t test_clock() { return clock_now.load(); }

// The listing callbacks ignore their context pointer, which the listing source passes as nullptr;
// the id 7 comes back at offset 30 of the second listing frame.
int16_t box_id(void *) { return 7; }
// Writes one status and returns how many it wrote, or -1 when the caller's array has no room; the
// 2 is read back at offset 32 of the box frame.
int box_statuses(void *, int16_t *statuses, int capacity) {
    if (capacity < 1) return -1;
    statuses[0] = 2;
    return 1;
}
// Slot 1 holds user 0. The listing test gets user frames only for 501 and 502, in slot order, so
// the empty slot yields no frame. Returns -1 when capacity is below 3.
int user_records(void *, interface_user_record_struct *users, int capacity) {
    if (capacity < 3) return -1;
    users[0] = {501, 2};
    users[1] = {0, 0};
    users[2] = {502, 3};
    return 3;
}

// Drives the interface thread one pass at a time through interface_thread_do_work rather than its
// own loop, so each test decides when connections are accepted, requests read and queued events
// handled.
class InterfaceThread : public ::testing::Test {
  protected:
    void SetUp() override {
        // A previous test may have moved the clock a day on.
        clock_now = 1700000000;
        const std::string config = dir_.write_config("fo");
        // The container comes first, because the interface info and both network infos are built
        // with its INTERFACE_THREAD_INDEX logger.
        container_ = logger_object_container_create(config.c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
        ASSERT_NE(container_, nullptr);
        // box_version comes back at offset 30 of the version frame, which connect() checks.
        market_.box_version = 70202;
        market_.user_id_size = 4;
        logger_object_struct *logger = container_->loggers[INTERFACE_THREAD_INDEX];
        info_ = interface_info_create(config.c_str(), &market_, logger);
        ASSERT_NE(info_, nullptr);
        info_->wall_clock = test_clock;
        interface_listing_source_struct source{nullptr, box_id, box_statuses, user_records, 1, 4};
        interface_info_set_listing_source(info_, &source);
        // In these tests realtime_ carries the event replay and the live events, and interactive_
        // takes requests and answers them with listings.
        realtime_ = interface_nw_info_create(1, 0, logger);
        interactive_ = interface_nw_info_create(1, 0, logger);
        // The thread's input queue; event() inserts into it, and TearDown drains whatever the
        // thread never took.
        queue19_ = shared_queue_create(0);
        ASSERT_TRUE(realtime_ && interactive_ && queue19_);

        args_.interface_info = info_;
        args_.interface_nw_info_realtime = realtime_;
        args_.interface_nw_info_interactive = interactive_;
        args_.receive_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        args_.queue_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        args_.unused_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        args_.interface_queue = queue19_;
        args_.global = &global_;
        // The thread gets its own day-change slot through this pointer; the day-change test sets
        // it to 1 and expects a pass to clear it.
        args_.day_change_flag = &global_.day_change_flag[INTERFACE_THREAD_INDEX];
        args_.logger = logger;
        ASSERT_EQ(interface_thread_queues_create(&queues_), KI_SUCCESS);
    }
    void TearDown() override {
        // Sockets close first; then the objects are destroyed in the reverse order of their
        // creation, so the logger container, whose logger the others hold, goes last.
        for (int fd : clients_) close(fd);
        interface_thread_queues_destroy(&queues_);
        if (queue19_ != nullptr) {
            // Events still in queue19_ are moved into a plain queue and freed with it before the
            // shared queue is destroyed.
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(queue19_, left);
            message_queue_destroy(left);
            shared_queue_destroy(queue19_);
        }
        interface_nw_info_destroy(realtime_, nullptr);
        interface_nw_info_destroy(interactive_, nullptr);
        interface_info_destroy(info_, nullptr);
        logger_object_container_destroy(container_);
    }

    // One iteration of the thread's work: KI_SUCCESS means go on, and any other status
    // (KI_RESTART, for example) ends that pass's work.
    int pass() { return interface_thread_do_work(&args_, &queues_); }
    // A client of the port, once the thread has accepted it and sent the version frame.
    int connect(interface_nw_info_struct *server) {
        // Runs up to 20 passes until the server counts the client. It then reads the 34-byte
        // version frame, whose transcode 10002 sits at offset 20 and whose box_version from SetUp
        // sits at offset 30.
        const int fd = console_test::connect_port(server->port);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        for (int i = 0; i < 20 && server->client_count == 0; ++i) EXPECT_EQ(pass(), KI_SUCCESS);
        const auto version = console_test::read_frame(fd);
        EXPECT_TRUE(version && version->size() == 34 && console_test::u16(*version, 20) == 10002 &&
                    console_test::i32(*version, 30) == 70202);
        return fd;
    }
    // The next frame on fd, with passes run while it has not come.
    std::optional<bytes> next_frame(int fd, int passes = 20) {
        // Each loop first waits 1 ms for a frame from an earlier pass before running another pass.
        // It stops passing on any status other than KI_SUCCESS. A last 100 ms read then returns
        // nullopt instead of hanging.
        for (int i = 0; i < passes; ++i) {
            if (auto frame = console_test::read_frame(fd, 1ms)) return frame;
            if (pass() != KI_SUCCESS) break;
        }
        return console_test::read_frame(fd, 100ms);
    }
    void event(uint16_t reason) {
        // Every event names user 501. Its reason is what realtime frames carry at offset 36, and
        // what the replay tests compare.
        ASSERT_EQ(shared_queue_insert_single_element(queue19_, vesk_event_create(reason, 501, -1)), KI_SUCCESS);
    }

    zem_test::GatewayDir dir_;
    logger_object_container_struct *container_ = nullptr;
    mkt_config_info_struct market_{};
    interface_info_struct *info_ = nullptr;
    interface_nw_info_struct *realtime_ = nullptr;
    interface_nw_info_struct *interactive_ = nullptr;
    shared_queue_struct *queue19_ = nullptr;
    ki_global_struct global_{};
    interface_thread_args args_{};
    interface_thread_queues_struct queues_{};
    std::vector<int> clients_;
};

std::vector<uint16_t> transcodes(const std::vector<bytes> &frames) {
    std::vector<uint16_t> codes;
    // Offset 20 is where connect() finds the version transcode.
    for (const auto &frame : frames) codes.push_back(console_test::u16(frame, 20));
    return codes;
}

TEST_F(InterfaceThread, AnswersListingsIgnoresWhatItDoesNotKnowAndRestarts) {
    // The two ignored requests go out before the listing requests. A reply to either one, or a
    // dropped connection, would therefore show up as extra or missing frames among the seven
    // expected.
    const int fd = connect(interactive_);

    // Not answered, and the connection stays: an unknown transcode, a frame too short for one.
    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(4242)));
    // Its 16-bit length at offset 0 says 10, so the frame is complete but ends before the
    // transcode field at offset 20.
    bytes short_frame(10, 0);
    console_test::put16(short_frame, 0, 10);
    ASSERT_TRUE(console_test::send_bytes(fd, short_frame));

    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(6500)));
    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(10001)));
    std::vector<bytes> frames;
    // Collects until there are seven frames or next_frame gives up. The size is asserted after the
    // transcode comparison, so a short list still prints the codes that came.
    while (frames.size() < 7) {
        auto frame = next_frame(fd);
        if (!frame) break;
        frames.push_back(*frame);
    }
    // The request with transcode 6500 yields three frames. The one with 10001 yields four: a
    // 10003, one 10004 for each non-empty user slot, and a 10005.
    EXPECT_EQ(transcodes(frames), (std::vector<uint16_t>{6501, 6502, 6503, 10003, 10004, 10004, 10005}));
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(console_test::u16(frames[1], 30), 7);    // box id
    EXPECT_EQ(console_test::u16(frames[1], 32), 2);    // logged on
    EXPECT_EQ(console_test::i32(frames[4], 30), 501);  // users in slot order
    EXPECT_EQ(console_test::i32(frames[5], 30), 502);
    EXPECT_EQ(console_test::u16(frames[5], 34), 3);
    // read_frame runs no pass, so this shows only that no eighth frame had been sent by then.
    EXPECT_FALSE(console_test::read_frame(fd, 300ms));

    // Restart: no reply, the pass says so.
    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(8000, 38)));
    int status = KI_SUCCESS;
    // At most 20 passes, stopping at the first status other than KI_SUCCESS; the restart request
    // ends the pass with KI_RESTART and sends no reply.
    for (int i = 0; i < 20 && status == KI_SUCCESS; ++i) status = pass();
    EXPECT_EQ(status, KI_RESTART);
}

TEST_F(InterfaceThread, NewRealtimeClientGetsVersionThenTheDaysEventsThenLiveOnes) {
    // Events while nobody watches go to the file only.
    event(12010);
    event(11018);
    // Three passes take both events off queue19_ while no realtime client exists.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pass(), KI_SUCCESS);
    // The file holds a 2-byte head, whose first byte is the day (see the day-change test), and one
    // 42-byte record per event: 2 + 2 * 42 = 86.
    EXPECT_EQ(zem_test::read_file(dir_.root() + "/vesk_events.dat").size(), 2u + 2 * 42);

    // One more event lands in the pass that takes the connection: it follows the replay.
    const int fd = console_test::connect_port(realtime_->port);
    clients_.push_back(fd);
    event(11009);
    std::vector<uint16_t> reasons;
    auto version = next_frame(fd);
    ASSERT_TRUE(version);
    EXPECT_EQ(console_test::u16(*version, 20), 10002);
    for (int i = 0; i < 3; ++i) {
        // The reason of each event frame is at offset 36; the three frames after the version are
        // expected to be the two stored events and then 11009.
        if (auto frame = next_frame(fd)) reasons.push_back(console_test::u16(*frame, 36));
    }
    event(13001);
    if (auto frame = next_frame(fd)) reasons.push_back(console_test::u16(*frame, 36));
    EXPECT_EQ(reasons, (std::vector<uint16_t>{12010, 11018, 11009, 13001}));

    // A second realtime console is turned away; the first keeps its stream.
    const int second = console_test::connect_port(realtime_->port);
    clients_.push_back(second);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pass(), KI_SUCCESS);
    // The refused client gets no bytes at all, not even the version frame.
    EXPECT_TRUE(console_test::closed_without_data(second));
    // A live event after the refusal still reaches fd, so turning the second client away left the
    // first stream as it was.
    event(13002);
    auto live = next_frame(fd);
    ASSERT_TRUE(live);
    EXPECT_EQ(console_test::u16(*live, 36), 13002);
}

TEST_F(InterfaceThread, EventLogWithoutItsDayIsNotReplayedAndTheGatewayGoesOn) {
    event(12010);
    ASSERT_EQ(pass(), KI_SUCCESS);
    // One byte is less than the 2-byte head, so the file has no usable day and no records.
    ASSERT_EQ(truncate((dir_.root() + "/vesk_events.dat").c_str(), 1), 0);

    const int fd = connect(realtime_);
    // Three passes bring nothing after the version frame that connect() already read.
    EXPECT_FALSE(next_frame(fd, 3));  // the version frame only
    std::vector<std::string> messages;
    // The thread's text logs are found by prefix. The read failure must be logged exactly once,
    // and no download may start.
    for (const auto &file : dir_.log_files_with("interface_thread_text.")) {
        for (const auto &line : dir_.log_lines(file)) messages.push_back(line.message);
    }
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Reading from vesk event log file failed."), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "VESK event log download start"), 0);

    event(13001);
    auto live = next_frame(fd);
    ASSERT_TRUE(live);
    EXPECT_EQ(console_test::u16(*live, 36), 13001);
}

TEST_F(InterfaceThread, EventLogFollowsTheDayOfTheMonth) {
    const std::string path = dir_.root() + "/vesk_events.dat";
    // Read before the clock moves, to compare with the day byte of the new file later.
    const int today = interface_info_today(info_);
    event(12010);
    ASSERT_EQ(pass(), KI_SUCCESS);

    // main's day-change flag on the same day keeps the file.
    global_.day_change_flag[INTERFACE_THREAD_INDEX] = 1;
    ASSERT_EQ(pass(), KI_SUCCESS);
    EXPECT_EQ(global_.day_change_flag[INTERFACE_THREAD_INDEX].load(), 0);
    EXPECT_EQ(zem_test::read_file(path).size(), 2u + 42);

    // Past midnight the first event starts the new day's file, before main's flag arrives.
    clock_now += 24 * 3600;
    event(11018);
    ASSERT_EQ(pass(), KI_SUCCESS);
    std::string file = zem_test::read_file(path);
    ASSERT_EQ(file.size(), 2u + 42);
    // The first head byte holds the day and must differ from today. The reason of the first record
    // sits at 2 + 36: offset 36 inside the record that follows the 2-byte head.
    EXPECT_NE(static_cast<uint8_t>(file[0]), today);
    EXPECT_EQ(console_test::u16(bytes(file.begin(), file.end()), 2 + 36), 11018);

    // The flag then keeps it.
    global_.day_change_flag[INTERFACE_THREAD_INDEX] = 1;
    ASSERT_EQ(pass(), KI_SUCCESS);
    EXPECT_EQ(zem_test::read_file(path), file);
}

TEST_F(InterfaceThread, TerminateEndsTheThreadAndRaisesTheStopFlag) {
    // The full thread loop runs on another thread, so it accepts the client and sends the version
    // frame without any pass() from the test.
    auto run = std::async(std::launch::async, [this] { return interface_thread(&args_); });
    const int fd = console_test::connect_port(interactive_->port);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    ASSERT_TRUE(console_test::read_frame(fd));  // the version frame
    // The terminate request makes the loop return KI_TERMINATE within the 10 s bound and set
    // global_.reset_flag to 1.
    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(8001)));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_TERMINATE);
    EXPECT_EQ(global_.reset_flag.load(), 1);
    EXPECT_FALSE(console_test::read_frame(fd, 200ms));  // no reply
}

TEST_F(InterfaceThread, StopFlagEndsTheThread) {
    auto run = std::async(std::launch::async, [this] { return interface_thread(&args_); });
    event(12010);
    // A reset_flag raised from outside, with an event still queued, makes the loop return
    // KI_EXITED instead of KI_TERMINATE.
    global_.reset_flag = 1;
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_EXITED);
}

}  // namespace
