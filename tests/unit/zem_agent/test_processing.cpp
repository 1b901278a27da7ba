// The processing thread's handling of server messages and link notifications, the box status,
// the daily logon schedule, and the agent's queue watchdog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_main/state_controller.h"
#include "zem_agent_processor/box_status.h"
#include "zem_agent_processor/encryption_util.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::bytes_of;
using agent_test::message_of;

// Both keys go into agent.cfg in the fixture; the logon test encrypts its session id with the
// receive key, and MissingKeysAreNamedNotShown checks that the send key's value never reaches the
// log.
constexpr const char *SEND_KEY = "QUELMSENDKEY0123456789ABCDEFGHIJKLMNOP";
constexpr const char *RECEIVE_KEY = "QUELMRECEIVEKEY0123456789ABCDEFGHIJKLM";
// 2023-11-14 18:30:00 UTC.
constexpr int32_t IN_WINDOW_UTC = 1699986600;

// Copies exactly buffer_length bytes, embedded NULs included, so a test can compare a body
// together with its terminating '\0'.
std::string text_of(const message_struct *m) {
    return std::string(m->data, m->data + m->buffer_length);
}

// six_pm lies half an hour before IN_WINDOW_UTC, with QUELM_TIME_OFFSET_SECONDS added as the
// argument expects. The window is 90 minutes wide: 89 * 60 + 59 = 5399 s after the opening is
// still inside, and 5400 s is outside, so the end is exclusive.
TEST(LogonWindow, FromSixPmToHalfPastSevenLocal) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int32_t six_pm = IN_WINDOW_UTC - 1800 + QUELM_TIME_OFFSET_SECONDS;
    EXPECT_FALSE(zem_agent_logon_window_open(six_pm - 1));
    EXPECT_TRUE(zem_agent_logon_window_open(six_pm));
    EXPECT_TRUE(zem_agent_logon_window_open(six_pm + 89 * 60 + 59));
    EXPECT_FALSE(zem_agent_logon_window_open(six_pm + 90 * 60));
    setenv("TZ", "IST-5:30", 1);  // the same instant is 00:00 there
    tzset();
    EXPECT_FALSE(zem_agent_logon_window_open(six_pm));
    // TZ is cleared and tzset called again so the IST zone does not leak into later tests in the
    // same process.
    unsetenv("TZ");
    tzset();
}

// Builds the processing info from a written config, then hands it a seven-slot market container,
// three stop flags, plain input and output queues, a shared link queue and a pipe, all owned by
// the fixture.
class Processing : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        // The logon window is judged in local time, so the zone is fixed to UTC for every
        // Processing test and restored in TearDown.
        setenv("TZ", "UTC", 1);
        tzset();
        agent_test::write_file(path("agent.cfg"), std::string("QUELM_SEND_KEY=") + SEND_KEY +
                                                      "\nQUELM_RECEIVE_KEY=" + RECEIVE_KEY + "\n");
        // Creation reads both keys from the config; when either is missing it returns null, which
        // the ASSERT turns into a failed setup.
        proc_ = zem_agent_data_proc_info_create(path("agent.cfg").c_str(), &allow_,
                                                path("session.dat").c_str(), logger());
        ASSERT_NE(proc_, nullptr);
        // Slots with market_index -1 are empty; only slots 0 and 4 are filled, and the box status
        // bodies later list exactly those two, with 12 and 15 from their second field.
        for (int i = 0; i < 7; ++i)
            records_[i].market_index = -1;
        records_[0] = zem_info_struct{0, 12, "10.1.1.1", "12345", "/cm.cfg", "7.5", "/logs/cm", 1};
        records_[4] = zem_info_struct{4, 15, "10.1.1.2", "12345", "/cd.cfg", "8.0", "/logs/cd", 1};
        // The container is a fixture member, so it outlives proc_ for the whole test.
        proc_->zem_info_container = &markets_;
        // The three stop flags are the fixture's atomics, so a test can read which analyses a
        // server message or link event told to stop.
        for (int i = 0; i < 3; ++i)
            proc_->zem_agent_session_info->stop_statistics_flag[i] = &stop_[i];
        input_ = queue_create();
        output_ = queue_create();
        link_queue_ = shared_queue_create(0);
        pipe_ = ki_sync_info_create_pipe();
    }
    void TearDown() override {
        zem_agent_data_proc_info_destroy(proc_, logger());
        message_queue_destroy(input_);
        message_queue_destroy(output_);
        // Messages the schedule left on the shared queue are moved into a plain queue and
        // destroyed with it before the shared queue itself is destroyed.
        queue_struct *rest = queue_create();
        shared_queue_retrieve_elements(link_queue_, rest);
        message_queue_destroy(rest);
        shared_queue_destroy(link_queue_);
        ki_sync_info_destroy_pipe(pipe_);
        unsetenv("TZ");
        tzset();
        AgentDir::TearDown();
    }

    // A server message as the link delivers it: text header in front, header fields parsed.
    void from_server(const std::string &header, const std::vector<uint8_t> &body = {}) {
        std::vector<uint8_t> bytes = bytes_of(header);
        bytes.insert(bytes.end(), body.begin(), body.end());
        message_struct *m = message_of(bytes);
        // Parses the text header into the message's fields and strips it, leaving only the body,
        // as the link would before queueing.
        zem_agent_nw_handle_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger());
        queue_append(input_, m);
    }
    // An empty message whose tag names the link event and whose handle names the connection it
    // concerns.
    void notification(uint16_t tag, int32_t nw_handle) {
        message_struct *m = message_create(0, tag);
        m->agent_nw_handle = nw_handle;
        queue_append(input_, m);
    }
    // Drains every queued input message and returns 0, unless a restart request stops the drain
    // early with KI_RESTART.
    int handle() {
        return zem_agent_data_proc_info_input_request_messages(proc_, input_, output_, nullptr, logger());
    }
    message_struct *next_output() { return static_cast<message_struct *>(queue_getnext(output_)); }
    zem_agent_session_info_struct *session() { return proc_->zem_agent_session_info; }
    // When a logon is sent, it is appended to the link queue and the character 'c' is written to
    // the pipe's write end.
    int schedule() {
        return zem_agent_data_proc_info_logon_schedule(proc_, link_queue_, pipe_->write_descriptor, logger());
    }

    std::atomic<int16_t> allow_{0};
    std::atomic<int16_t> stop_[3] = {0, 0, 0};
    zem_info_struct records_[7] = {};
    zem_info_container_struct markets_{7, records_, 2};
    zem_agent_data_proc_info_struct *proc_ = nullptr;
    queue_struct *input_ = nullptr;
    queue_struct *output_ = nullptr;
    shared_queue_struct *link_queue_ = nullptr;
    ki_pipe_struct *pipe_ = nullptr;
};

// The connection comes up on handle 4, and the logon answer carries session id 4711 in its header
// and, encrypted, in its body. The agent replies with 5000 on that handle. The 5001 answer then
// completes the logon, and a 3040 box status follows.
TEST_F(Processing, LogonAnswersThenBoxStatus) {
    notification(HOST_CONNECTION_INITIATED, 4);
    session()->session_state = SESSION_LOGON_SENT;
    std::vector<uint8_t> body(2048);
    int length = 0;
    // The encrypted length comes back through length; the buffer is cut to it and a NUL is
    // appended to end the body.
    encrypt_write_to_string(body.data(), 2048, bytes_of("4711").data(), 4, RECEIVE_KEY, &length);
    body.resize(static_cast<size_t>(length));
    body.push_back(0);
    from_server("3001|4711|0|0|1700000000|0|17|", body);
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(session()->agent_nw_handle, 4);
    message_struct *list = next_output();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->transcode, 5000);
    EXPECT_EQ(list->agent_nw_handle, 4);
    message_destroy(list);

    from_server("5001|4711|0|0|1700000000|0|0|");
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(session()->session_state, SESSION_LOGGED_ON);
    message_struct *status = next_output();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->transcode, 3040);
    EXPECT_EQ(status->agent_nw_handle, 4);
    const std::string text = text_of(status);
    // The box status header carries the current session id, followed by -1 in the next two fields.
    const std::string header_head = "3040|4711|-1|-1|";
    EXPECT_EQ(text.substr(0, header_head.size()), header_head);
    const std::string expected_body =
        std::string("2|0|12|0|0|0|0|0|0|Running|0|4|15|0|0|0|0|0|0|Running|0|") + '\0';
    EXPECT_EQ(text.substr(text.size() - expected_body.size()), expected_body);
    // The header ends with the error code 0 and the body length, and that length counts the body's
    // terminating NUL.
    EXPECT_NE(text.find("|0|" + std::to_string(expected_body.size()) + "|"), std::string::npos);
    message_destroy(status);
    EXPECT_EQ(next_output(), nullptr);
}

// The first status shows the set text and code 7, and the requested market's text replaces
// "Running". The second status shows an empty text and code 0, so the set status is reported once
// and then cleared.
TEST_F(Processing, BoxStatusTextIsSentOnce) {
    box_status_set(proc_->box_status, 7, "Statistics Analysis is in progress");
    proc_->market_request_state[0] = STATISTICS_REQUESTED;
    const std::vector<std::string> bodies = {
        "2|0|12|0|0|0|0|0|0|Statistics Analysis is in progress|7|4|15|0|0|0|0|0|0|Running|7|",
        "2|0|12|0|0|0|0|0|0||0|4|15|0|0|0|0|0|0|Running|0|",
    };
    for (const std::string &body : bodies) {
        message_struct *m = nullptr;
        ASSERT_EQ(zem_agent_data_proc_info_get_box_status(proc_, &m, logger()), KI_SUCCESS);
        const std::string text = text_of(m);
        // The tail is taken one byte longer than the expected body, so that the trailing NUL is
        // compared too.
        EXPECT_EQ(text.substr(text.size() - body.size() - 1), body + '\0');
        message_destroy(m);
    }
}

TEST_F(Processing, LinkNotificationsAndServerCommands) {
    session()->session_state = SESSION_LOGGED_ON;
    session()->session_id = 4711;
    session()->expected_transcode = -1;
    proc_->file_upload_confirmation_flag = 0;
    // Transcode 3055 sets the file upload confirmation flag and sends nothing back.
    from_server("3055|4711|0|0|0|0|0|");
    from_server("9999|4711|0|0|0|0|0|");  // unknown: dropped without an answer
    from_server("8004|99|0|0|0|0|0|");    // another session's: dropped
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(proc_->file_upload_confirmation_flag, 1);
    EXPECT_EQ(stop_[0].load(), 0);
    EXPECT_EQ(next_output(), nullptr);
    EXPECT_TRUE(
        logged("Received message with session id [99], transcode [8004] which is different from current"));

    // Transcode 8004 with the current session id sets all three stop flags and sends no answer.
    from_server("8004|4711|0|0|0|0|0|");
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(stop_[0].load() + stop_[1].load() + stop_[2].load(), 3);
    EXPECT_EQ(next_output(), nullptr);

    // The server's logoff: the link is to be closed and the agent stays off for the day.
    for (auto &flag : stop_)
        flag = 0;
    // The logoff orders a flush, returns the session to idle awaiting 3001, marks the day as
    // logged off, and sets the third stop flag.
    from_server("8001|4711|0|0|0|0|0|");
    ASSERT_EQ(handle(), 0);
    message_struct *flush = next_output();
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->tag, AGENT_LOGOFF_FLUSH);
    EXPECT_EQ(session()->session_state, SESSION_IDLE);
    EXPECT_EQ(session()->expected_transcode, 3001);
    EXPECT_EQ(session()->logged_off_today, 1);
    EXPECT_EQ(stop_[2].load(), 1);
    message_destroy(flush);

    // The flush comes back from the link: dropped. A lost link: flush ordered, analyses stopped.
    notification(AGENT_LOGOFF_FLUSH, 4);
    notification(HOST_CONNECTION_LOST, 4);
    // The flags are cleared after both notifications are queued but before handling, so only what
    // these two set is seen.
    for (auto &flag : stop_)
        flag = 0;
    ASSERT_EQ(handle(), 0);
    flush = next_output();
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->tag, AGENT_LOGOFF_FLUSH);
    EXPECT_EQ(flush->agent_nw_handle, 4);
    EXPECT_EQ(stop_[1].load(), 1);
    message_destroy(flush);
    EXPECT_EQ(next_output(), nullptr);
    EXPECT_TRUE(logged("Received a HOST_CONNECTION_FAILED notification for host network handle [4]."));

    // The restart request ends the handling at once; what follows stays queued.
    from_server("8002|4711|0|0|0|0|0|");
    from_server("8004|4711|0|0|0|0|0|");
    EXPECT_EQ(handle(), KI_RESTART);
    EXPECT_EQ(queue_getcount(input_), 1u);
}

// A refused logon answer or a logoff request whose body fills the frame still closes the link: the
// flush gets its header (without the body, which the link does not read).
TEST_F(Processing, ServerMessagesThatFillTheFrameStillCloseTheLink) {
    const struct {
        const char *name;
        int32_t state;
        std::string header;
        int16_t transcode;
        int16_t error_code;
    } cases[] = {
        {"refused logon", SESSION_LOGON_SENT, "3001|-1|0|0|0|8|0|", 3001, 8},
        {"logoff request", SESSION_LOGGED_ON, "8001|4711|0|0|0|0|0|", 8001, 0},
    };
    // The longest payload a frame carries.
    constexpr size_t payload = 2045;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session()->session_state = c.state;
        session()->session_id = 4711;
        session()->expected_transcode = c.state == SESSION_LOGON_SENT ? 3001 : -1;
        // Header plus body fill the frame exactly. For the logoff, the 20-byte header leaves a
        // 2025-byte body; for the refused logon, the 18-byte header leaves 2027 bytes. The body's
        // last byte is its terminating NUL.
        std::vector<uint8_t> body(payload - c.header.size(), 0x5b);
        body.back() = 0;
        from_server(c.header, body);
        ASSERT_EQ(handle(), 0);
        message_struct *flush = next_output();
        ASSERT_NE(flush, nullptr);
        EXPECT_EQ(flush->tag, AGENT_LOGOFF_FLUSH);
        zem_agent_header_fields_struct fields{};
        int consumed = 0;
        // The flush's declared body length must equal the bytes that follow its header, so the
        // link never reads beyond what is there.
        ASSERT_TRUE(zem_agent_header_parse(flush->data, flush->buffer_length, &fields, &consumed));
        EXPECT_EQ(fields.transcode, c.transcode);
        EXPECT_EQ(fields.error_code, c.error_code);
        EXPECT_EQ(fields.body_length, flush->buffer_length - consumed);
        message_destroy(flush);
        EXPECT_EQ(next_output(), nullptr);
        EXPECT_EQ(session()->session_state, SESSION_IDLE);
        EXPECT_EQ(session()->expected_transcode, 3001);
    }
    // The flush was allocated even though the incoming frame was full.
    EXPECT_FALSE(logged("message_lalloc failed."));
}

TEST_F(Processing, LogonScheduleByTheQuelmClock) {
    // Outside the window nothing is sent and the day's logoff is forgotten.
    logger_object_set_quelm_seconds(logger(), IN_WINDOW_UTC + 3 * 3600 + QUELM_TIME_OFFSET_SECONDS);
    // A logoff recorded for the day is cleared while the clock is outside the window.
    session()->logged_off_today = 1;
    ASSERT_EQ(schedule(), 0);
    EXPECT_EQ(session()->logged_off_today, 0);
    EXPECT_EQ(shared_queue_getcount(link_queue_), 0u);

    // Inside it, a pending server time is adopted first; the logon follows in the next pass.
    logger_object_set_quelm_seconds(logger(), IN_WINDOW_UTC + QUELM_TIME_OFFSET_SECONDS);
    // A pending server time 600 s ahead is adopted and cleared, and this pass sends nothing.
    session()->server_time = IN_WINDOW_UTC + 600;
    ASSERT_EQ(schedule(), 0);
    EXPECT_EQ(shared_queue_getcount(link_queue_), 0u);
    EXPECT_EQ(session()->server_time, 0);
    // Compared with GE because the adopted clock keeps running after the schedule pass.
    EXPECT_GE(logger_object_get_quelm_time(logger()), IN_WINDOW_UTC + 600);
    EXPECT_TRUE(logged("QUELM server Time is [Tue Nov 14 2023 18:40:00]"));

    // The adopted time is the QUELM clock itself, so it is now 13:10 there: outside.
    ASSERT_EQ(schedule(), 0);
    EXPECT_EQ(shared_queue_getcount(link_queue_), 0u);
    // The clock is set back inside the window. With the session idle and no logoff for the day,
    // one logon is queued, the state becomes LOGON_SENT, and 'c' wakes the pipe's reader.
    logger_object_set_quelm_seconds(logger(), IN_WINDOW_UTC + QUELM_TIME_OFFSET_SECONDS);
    ASSERT_EQ(schedule(), 0);
    ASSERT_EQ(shared_queue_getcount(link_queue_), 1u);
    EXPECT_EQ(session()->session_state, SESSION_LOGON_SENT);
    char byte = 0;
    EXPECT_EQ(read(pipe_->read_descriptor, &byte, 1), 1);
    EXPECT_EQ(byte, 'c');

    // Waiting for the answer, or logged off for the day: no second logon.
    ASSERT_EQ(schedule(), 0);
    session()->session_state = SESSION_IDLE;
    session()->logged_off_today = 1;
    // Idle and inside the window, but the day's logoff still keeps the queue at its single logon.
    ASSERT_EQ(schedule(), 0);
    EXPECT_EQ(shared_queue_getcount(link_queue_), 1u);
}

// The missing receive key makes creation fail. The log names the key and the file but must not
// contain the send key's value.
TEST_F(Processing, MissingKeysAreNamedNotShown) {
    agent_test::write_file(path("nokey.cfg"), std::string("QUELM_SEND_KEY=") + SEND_KEY + "\n");
    EXPECT_EQ(
        zem_agent_data_proc_info_create(path("nokey.cfg").c_str(), &allow_, path("s.dat").c_str(), logger()),
        nullptr);
    EXPECT_TRUE(logged("Parameter [QUELM_RECEIVE_KEY] not found in config file [" + path("nokey.cfg") + "]"));
    EXPECT_FALSE(logged(SEND_KEY));
}

// A state controller watching STATE_CONTROLLER_QUEUE_COUNT shared queues and raising or lowering
// abnormal_ from their insertion times.
class Watchdog : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        for (auto &queue : queues_)
            queue = shared_queue_create(0);
        info_ = state_controller_info_create(&abnormal_, queues_, logger());
    }
    void TearDown() override {
        queue_struct *rest = queue_create();
        for (auto *queue : queues_) {
            shared_queue_retrieve_elements(queue, rest);
            shared_queue_destroy(queue);
        }
        message_queue_destroy(rest);
        state_controller_info_destroy(info_);
        AgentDir::TearDown();
    }
    // The search restarts one character after each hit, so overlapping occurrences are counted
    // too.
    size_t count(const std::string &part) const {
        size_t n = 0;
        const std::string text = log();
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    shared_queue_struct *queues_[STATE_CONTROLLER_QUEUE_COUNT] = {};
    std::atomic<int16_t> abnormal_{0};
    state_controller_info_struct *info_ = nullptr;
};

TEST_F(Watchdog, StalledQueueIsReportedOnceAndItsRecoveryOnce) {
    // Ages are measured from the queue's own insertion time. At exactly 10000 units the queue
    // counts as healthy; one unit later it is stalled. The scan at +20000 must not log the stall a
    // second time.
    shared_queue_insert_single_element(queues_[17], message_create(1, NORMAL_MESSAGE));
    const uint32_t inserted = shared_queue_get_insertion_time(queues_[17]);
    state_controller_info_monitor_squeue(info_, inserted + 10000, logger());
    EXPECT_EQ(abnormal_.load(), 0);
    state_controller_info_monitor_squeue(info_, inserted + 10001, logger());
    state_controller_info_monitor_squeue(info_, inserted + 20000, logger());
    EXPECT_EQ(abnormal_.load(), 1);
    EXPECT_EQ(count("ZEM Agent application is in Abnormal State"), 1u);
    EXPECT_EQ(count("Shared Queue [17] is not functioning properly"), 1u);

    queue_struct *taken = queue_create();
    shared_queue_retrieve_elements(queues_[17], taken);
    message_queue_destroy(taken);
    // Once the queue is emptied, the first scan restores the normal state and the second shows the
    // recovery is logged only once.
    state_controller_info_monitor_squeue(info_, inserted + 20001, logger());
    state_controller_info_monitor_squeue(info_, inserted + 20002, logger());
    EXPECT_EQ(abnormal_.load(), 0);
    EXPECT_EQ(count("ZEM Agent application is now in Normal State"), 1u);
}

// A queue filled by another thread after the scan's clock reading is young, not 49 days old.
TEST_F(Watchdog, QueueFilledAfterTheClockReadingIsYoung) {
    shared_queue_insert_single_element(queues_[0], message_create(1, NORMAL_MESSAGE));
    const uint32_t inserted = shared_queue_get_insertion_time(queues_[0]);
    // The scan's clock reads one unit before the insertion, and the test requires that this
    // negative age is not treated as a huge one.
    state_controller_info_monitor_squeue(info_, inserted - 1, logger());
    EXPECT_EQ(abnormal_.load(), 0);
    EXPECT_EQ(count("Abnormal State"), 0u);
}

}  // namespace
