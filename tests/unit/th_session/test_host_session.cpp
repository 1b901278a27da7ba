// Host session: send numbering and its wrap, the receive check (0 unchecked, one 12007 per
// failed session), routing by transcode, heart beats, the flushes and the session reset, the
// tag tables of its inputs, one pass of the thread and the thread's start and stop.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "message_validators/th_validator.h"
#include "pipeline_test_support.h"
#include "session_layer/th_session/host_session.h"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;

constexpr uint16_t UNKNOWN_TAG = 200;
constexpr int32_t CURRENT_HANDLE = 42;

// Stand-in for the box controller's records: a connection handle per link.
int32_t handle_of(const box_comm_info_struct *records, uint16_t link_index) {
    // Reads the records as a plain array of int32 handles and returns the entry at link_index, so
    // with handles_ = {42} link 0 always yields CURRENT_HANDLE.
    return reinterpret_cast<const int32_t *>(records)[link_index];
}

message_ptr host_message(uint16_t transcode, int32_t sequence, size_t length = 10) {
    std::vector<uint8_t> data(length, 0);
    // Messages shorter than two bytes get no transcode written, which lets the routing cases build
    // one-byte and empty host messages that must be dropped.
    if (length >= 2)
        put_be16(data.data(), transcode);
    message_ptr message = make_message(data);
    message->network_sequence_number = sequence;
    // Stamped with the same handle that handle_of reports for link 0, so the container treats
    // these messages as arriving on the live connection.
    message->th_nw_handle = CURRENT_HANDLE;
    return message;
}

message_ptr tagged(uint16_t tag, uint16_t link_index = 0, int32_t handle = -1) {
    // A two-byte body with the given tag; the default handle of -1 leaves the connection unset for
    // messages whose handle the container fills in itself.
    message_ptr message = make_message({0x4E, 0x20}, tag);
    message->link_index = link_index;
    message->th_nw_handle = handle;
    return message;
}

// The container on a small global object, with its private queues like the thread's.
class HostSession : public ::testing::Test {
  protected:
    HostSession() {
        // One link, whose handle comes from handles_ through handle_of; the overflow counter, rate
        // count and recovery flag are the shared global's, so tests can read the flags the
        // container sets.
        container_ = host_session_info_container_create(
            g_.config_path().c_str(), 1, reinterpret_cast<const box_comm_info_struct *>(handles_), handle_of,
            g_.global()->recovery_queue_overflow, &g_.global()->base_box_rate_control_count,
            g_.global()->session_recovery_flag, logger());
        // One private queue per local slot, mirroring the queues the session thread itself uses;
        // each input helper fills one and each output is drained by out().
        for (auto &queue : q_)
            queue = queue_create();
    }
    ~HostSession() override {
        // Any messages still left on the local queues are destroyed here, before the container
        // goes.
        multiple_message_queues_destroy(q_, TH_SESSION_LOCAL_QUEUE_COUNT);
        host_session_info_container_destroy(container_);
    }

    // Logs go to the session thread's logger, which g_.logged() inspects.
    logger_object_struct *logger() const { return g_.logger(TH_SESSION_MODULE_THREAD_INDEX); }
    // The container holds one link, so index 0 is its only session.
    host_session_info_struct &session() { return container_->host_session_info_array[0]; }

    // Runs messages through one of the container's inputs; the status of the call.
    int requests(std::vector<message_ptr> in) {
        // Each input helper queues its messages on the matching local input first, then runs the
        // container's processing for that input once and returns its status.
        fill(TH_SESSION_FROM_REQUEST, std::move(in));
        return host_session_info_container_process_request_messages(
            container_, q_[TH_SESSION_TO_SEND_VALIDATOR], q_[TH_SESSION_FROM_REQUEST], logger());
    }
    int box(std::vector<message_ptr> in) {
        fill(TH_SESSION_FROM_BOX, std::move(in));
        return host_session_info_container_process_box_messages(container_, q_[TH_SESSION_TO_SEND_VALIDATOR],
                                                                q_[TH_SESSION_FROM_BOX], logger());
    }
    int host(std::vector<message_ptr> in) {
        fill(TH_SESSION_FROM_HOST, std::move(in));
        return host_session_info_container_process_response_messages(
            container_, q_[TH_SESSION_TO_RESPONSE], q_[TH_SESSION_TO_NOTIFICATION],
            q_[TH_SESSION_TO_SEND_VALIDATOR], q_[TH_SESSION_FROM_HOST], q_[TH_SESSION_TO_BOX], logger());
    }
    int heart_beat_requests(std::vector<message_ptr> in) {
        fill(TH_SESSION_FROM_HOST_NW, std::move(in));
        return host_session_info_container_process_heart_beat_requests(
            container_, q_[TH_SESSION_TO_SEND_VALIDATOR], q_[TH_SESSION_FROM_HOST_NW], logger());
    }
    // What the container handed to one of its outputs so far.
    std::vector<message_ptr> out(int local_queue) {
        std::vector<message_ptr> messages;
        // Draining hands each message's ownership to a message_ptr and empties the queue, so every
        // later call sees only what arrived since.
        while (auto *m = static_cast<message_struct *>(queue_getnext(q_[local_queue])))
            messages.emplace_back(m);
        return messages;
    }
    std::vector<int32_t> sent_sequence_numbers() {
        std::vector<int32_t> numbers;
        for (auto &m : out(TH_SESSION_TO_SEND_VALIDATOR))
            numbers.push_back(m->network_sequence_number);
        return numbers;
    }
    // Host messages numbered as given: how many reached response processing and which
    // notifications were raised.
    std::pair<size_t, std::vector<uint16_t>> receive(std::initializer_list<int32_t> numbers) {
        // Every message carries transcode 2000 and one of the given numbers, so only the receive
        // check decides what reaches response processing.
        std::vector<message_ptr> in;
        for (int32_t n : numbers)
            in.push_back(host_message(2000, n));
        EXPECT_EQ(host(std::move(in)), KI_SUCCESS);
        std::vector<uint16_t> reasons;
        for (auto &m : out(TH_SESSION_TO_NOTIFICATION)) {
            // The receive check raises nothing but validation failures here; the reason codes are
            // collected in order so a test can compare them with, for example, {12007}.
            EXPECT_EQ(m->tag, HOST_VALIDATION_FAILURE);
            reasons.push_back(m->reason_code);
        }
        return {out(TH_SESSION_TO_RESPONSE).size(), reasons};
    }

    void fill(int local_queue, std::vector<message_ptr> in) {
        // release() passes ownership to the queue; the message comes back under a message_ptr only
        // through out().
        for (auto &m : in)
            queue_append(q_[local_queue], m.release());
    }

    TestGlobal g_;
    // Initialised before the constructor body runs, so the container already sees handle 42 for
    // link 0.
    int32_t handles_[1] = {CURRENT_HANDLE};
    host_session_info_container_struct *container_ = nullptr;
    // Zero-filled, so the destructor is still given null entries if queue creation never ran.
    queue_struct *q_[TH_SESSION_LOCAL_QUEUE_COUNT] = {};
};

TEST_F(HostSession, NumbersBoxAndClientTrafficButNotTheRouterRequestNorHeartBeats) {
    ASSERT_NE(container_, nullptr);
    // The router request is preset to 0 and stays 0, while the sign-on and the box message take 1
    // and 2 from the same counter.
    message_ptr router = tagged(GATEWAY_REQUEST);
    router->network_sequence_number = 0;
    ASSERT_EQ(box([&] {
                  std::vector<message_ptr> v;
                  v.push_back(std::move(router));
                  v.push_back(tagged(BOX_LOGON_REQUEST));
                  v.push_back(tagged(NORMAL_MESSAGE));
                  return v;
              }()),
              KI_SUCCESS);
    auto sent = out(TH_SESSION_TO_SEND_VALIDATOR);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->network_sequence_number, 0);
    EXPECT_EQ(sent[1]->network_sequence_number, 1);
    EXPECT_EQ(sent[1]->th_nw_handle, -1);  // the host network side gives the sign-on its connection
    EXPECT_EQ(sent[2]->network_sequence_number, 2);
    EXPECT_EQ(sent[2]->th_nw_handle, CURRENT_HANDLE);

    // The client requests continue that counter with 3 and 4, showing that box and request inputs
    // share one send numbering per session.
    std::vector<message_ptr> in;
    in.push_back(tagged(NORMAL_MESSAGE, 0, 7));
    in.push_back(tagged(NORMAL_MESSAGE, 0, 7));
    ASSERT_EQ(requests(std::move(in)), KI_SUCCESS);
    in.clear();
    // The heart-beat request carries handle 9, which the generated heart beat must keep instead of
    // the link's current handle.
    in.push_back(tagged(GENERATE_HEART_BEAT_MESSAGE, 0, 9));
    ASSERT_EQ(heart_beat_requests(std::move(in)), KI_SUCCESS);
    sent = out(TH_SESSION_TO_SEND_VALIDATOR);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->network_sequence_number, 3);
    EXPECT_EQ(sent[0]->th_nw_handle, CURRENT_HANDLE);
    EXPECT_EQ(sent[1]->network_sequence_number, 4);

    // The heart beat: transcode 23506, unnumbered, for the notification's link and connection.
    EXPECT_EQ(sent[2]->tag, HEART_BEAT_MESSAGE);
    EXPECT_EQ(sent[2]->network_sequence_number, 0);
    EXPECT_EQ(sent[2]->th_nw_handle, 9);
    // The header is added by the send validator so the full wire bytes of the heart beat can be
    // compared.
    ASSERT_EQ(th_send_validator_add_header(sent[2].get(), logger()), KI_SUCCESS);
    EXPECT_EQ(bytes_of(sent[2].get()), hex("0018 00000000 99f7d71a44c5aed80caeb2e4053543fc 5BD2"));
}

TEST_F(HostSession, SequenceNumbersWrapAfterTheLimitInBothDirections) {
    // The next message takes the limit value itself, 2147400000, and the one after it wraps to 1
    // with the wrap flag set.
    session().send_sequence_no = HOST_SESSION_SEQUENCE_LIMIT;
    std::vector<message_ptr> in;
    in.push_back(tagged(NORMAL_MESSAGE));
    in.push_back(tagged(NORMAL_MESSAGE));
    ASSERT_EQ(requests(std::move(in)), KI_SUCCESS);
    EXPECT_EQ(sent_sequence_numbers(), (std::vector<int32_t>{2147400000, 1}));
    EXPECT_EQ(session().send_wrap_around_flag, 1);

    // Receiving wraps the same way: 2147400000 is accepted at the limit, then 1 and 2 follow in
    // order, so all three are delivered.
    session().recv_sequence_no = HOST_SESSION_SEQUENCE_LIMIT;
    const auto [delivered, reasons] = receive({2147400000, 1, 2});
    EXPECT_EQ(delivered, 3u);
    EXPECT_TRUE(reasons.empty());
}

TEST_F(HostSession, ReceiveCheckReportsTheFirstGapOnceAndDropsEverythingAfter) {
    struct check_case {
        const char *name;
        std::initializer_list<int32_t> numbers;
        size_t delivered;
        std::vector<uint16_t> reasons;
    };
    // Traced: {0,1,0,2,3} passes the zeros and 1,2,3 in order, giving 5; {2,1,0} fails at the
    // first message because a fresh session expects 1, so nothing is delivered; {1,2,4,3,5,0}
    // delivers 1 and 2, fails at 4, and drops 3, 5 and even the unnumbered 0 afterwards.
    const check_case cases[] = {
        {"unnumbered messages are not checked", {0, 1, 0, 2, 3}, 5, {}},
        {"a fresh session must start at 1", {2, 1, 0}, 0, {12007}},
        {"a gap fails the session", {1, 2, 4, 3, 5, 0}, 2, {12007}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh session on the current handle, so a failure from one case
        // cannot carry into the next.
        host_session_info_container_reset_session(container_, 0, CURRENT_HANDLE, logger());
        const auto [delivered, reasons] = receive(c.numbers);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(reasons, c.reasons);
    }

    // The box controller's DROP_HOST_SESSION resets the failed session: the host starts at 1 again.
    std::vector<message_ptr> in;
    in.push_back(tagged(DROP_HOST_SESSION, 0, CURRENT_HANDLE));
    ASSERT_EQ(box(std::move(in)), KI_SUCCESS);
    // Dropping the session also sends exactly one message down toward the host link.
    EXPECT_EQ(out(TH_SESSION_TO_SEND_VALIDATOR).size(), 1u);
    const auto [delivered, reasons] = receive({1, 2});
    EXPECT_EQ(delivered, 2u);
    EXPECT_TRUE(reasons.empty());
}

TEST_F(HostSession, RoutesAcceptedHostMessagesByTranscode) {
    enum route { RESPONSE, BOX, DROPPED };
    struct route_case {
        uint16_t transcode;
        size_t length;
        route where;
    };
    // Each case names a transcode, a message length and the single output it must reach; 2401 goes
    // to the box controller while 2402 goes to response processing.
    const route_case cases[] = {
        {23006, 2, DROPPED},    {25003, 10, DROPPED},     {2401, 80, BOX},        {20322, 50, BOX},
        {23001, 50, BOX},       {23007, 10, BOX},         {23503, 10, BOX},       {23504, 4, BOX},
        {20073, 100, RESPONSE}, {2401 + 1, 10, RESPONSE}, {0xFFF0, 30, RESPONSE},  // compressed packet
        {0x5B00, 1, DROPPED},                                                      // one byte: no transcode
        {0, 0, DROPPED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transcode);
        std::vector<message_ptr> in;
        in.push_back(host_message(c.transcode, 0, c.length));
        ASSERT_EQ(host(std::move(in)), KI_SUCCESS);
        auto responses = out(TH_SESSION_TO_RESPONSE);
        auto boxes = out(TH_SESSION_TO_BOX);
        EXPECT_EQ(responses.size(), c.where == RESPONSE ? 1u : 0u);
        ASSERT_EQ(boxes.size(), c.where == BOX ? 1u : 0u);
        if (c.where == BOX) {
            // The transcode field is signed 16-bit, so the expected value is cast to match it.
            EXPECT_EQ(boxes[0]->transcode, static_cast<int16_t>(c.transcode));
        }
        // Routing never raises a validation failure here because every message is unnumbered.
        EXPECT_TRUE(out(TH_SESSION_TO_NOTIFICATION).empty());
    }
    // The one-byte case is dropped with a log line giving its size, 1, against the two bytes a
    // transcode needs.
    EXPECT_TRUE(g_.logged(
        TH_SESSION_MODULE_THREAD_INDEX,
        "Discarding the message as the messagesize [1] is less than expected [2]. Sequence Number [0]"));
}

TEST_F(HostSession, FlushesStopTrafficUntilTheLogoffFlushComesBackDown) {
    // Each request carries the live handle, so the messages are judged only by the session's flush
    // state.
    auto requests_of = [](std::initializer_list<uint16_t> tags) {
        std::vector<message_ptr> v;
        for (uint16_t tag : tags)
            v.push_back(tagged(tag, 0, CURRENT_HANDLE));
        return v;
    };
    ASSERT_EQ(requests(requests_of({NORMAL_MESSAGE})), KI_SUCCESS);
    // A new container starts sending at 1.
    EXPECT_EQ(sent_sequence_numbers(), (std::vector<int32_t>{1}));

    // Session-recovery flush up: invitations stop, host-bound traffic is numbered but dropped.
    ASSERT_EQ(host(requests_of({SESSION_RECOVERY_FLUSH})), KI_SUCCESS);
    auto flush = out(TH_SESSION_TO_SEND_VALIDATOR);
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(flush[0]->tag, SESSION_RECOVERY_FLUSH);
    EXPECT_EQ(g_.global()->recovery_queue_overflow[0].load(), 1);
    EXPECT_EQ(g_.global()->session_recovery_flag[0].load(), 1);
    ASSERT_EQ(requests(requests_of({NORMAL_MESSAGE})), KI_SUCCESS);
    ASSERT_EQ(box(requests_of({NORMAL_MESSAGE})), KI_SUCCESS);
    EXPECT_TRUE(out(TH_SESSION_TO_SEND_VALIDATOR).empty());

    // Box logoff flush up: on to response processing; client and box traffic discarded from now.
    ASSERT_EQ(host(requests_of({BOX_LOGOFF_FLUSH})), KI_SUCCESS);
    // This flush moves up to response processing rather than back down, and afterwards the session
    // discards what arrives from the client and box sides, as the log line confirms.
    auto up = out(TH_SESSION_TO_RESPONSE);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]->tag, BOX_LOGOFF_FLUSH);
    ASSERT_EQ(requests(requests_of({NORMAL_MESSAGE})), KI_SUCCESS);
    ASSERT_EQ(box(requests_of({NORMAL_MESSAGE})), KI_SUCCESS);
    EXPECT_TRUE(out(TH_SESSION_TO_SEND_VALIDATOR).empty());
    EXPECT_TRUE(
        g_.logged(TH_SESSION_MODULE_THREAD_INDEX,
                  "Message discarded for link index [0], host nw handle [42], as discard flag is set. "
                  "Sequence Number [0]."));

    // Box logoff flush down: the session is reset and the flush goes on to the host link.
    ASSERT_EQ(requests(requests_of({BOX_LOGOFF_FLUSH})), KI_SUCCESS);
    auto down = out(TH_SESSION_TO_SEND_VALIDATOR);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0]->tag, BOX_LOGOFF_FLUSH);
    EXPECT_EQ(g_.global()->recovery_queue_overflow[0].load(), 0);
    EXPECT_EQ(g_.global()->session_recovery_flag[0].load(), 0);

    // The next box sign-on starts the fresh session at 1.
    ASSERT_EQ(box(requests_of({GATEWAY_REQUEST, BOX_LOGON_REQUEST})), KI_SUCCESS);
    EXPECT_EQ(sent_sequence_numbers(), (std::vector<int32_t>{0, 1}));
}

TEST_F(HostSession, TagTablesOfItsInputs) {
    // Only these tags are accepted on each input; any other tag makes the request and box inputs
    // return KI_ERROR with nothing sent.
    const std::set<uint16_t> request_tags = {NORMAL_MESSAGE, BOX_LOGOFF_FLUSH};
    const std::set<uint16_t> box_tags = {NORMAL_MESSAGE,      GATEWAY_REQUEST,      BOX_LOGON_REQUEST,
                                         BOX_RELOGON_REQUEST, DROP_HOST_CONNECTION, DROP_HOST_SESSION};
    const std::set<uint16_t> host_tags = {NORMAL_MESSAGE, BOX_LOGOFF_FLUSH, SESSION_RECOVERY_FLUSH};
    // The loop runs one step past the last known tag and uses that step to send UNKNOWN_TAG (200),
    // so an undefined tag is covered too.
    for (uint16_t tag = 0; tag <= MESSAGE_TAG_COUNT; ++tag) {
        const uint16_t sent = tag == MESSAGE_TAG_COUNT ? UNKNOWN_TAG : tag;
        SCOPED_TRACE(message_tag_name(sent));
        // Resetting before each input keeps state left by an earlier tag, such as a flush that
        // starts discarding, from changing the result for this one.
        host_session_info_container_reset_session(container_, 0, 0, logger());
        auto one = [&] {
            std::vector<message_ptr> v;
            v.push_back(tagged(sent));
            return v;
        };

        EXPECT_EQ(requests(one()), request_tags.count(sent) ? KI_SUCCESS : KI_ERROR);
        EXPECT_EQ(out(TH_SESSION_TO_SEND_VALIDATOR).size(), request_tags.count(sent));

        host_session_info_container_reset_session(container_, 0, 0, logger());
        EXPECT_EQ(box(one()), box_tags.count(sent) ? KI_SUCCESS : KI_ERROR);
        EXPECT_EQ(out(TH_SESSION_TO_SEND_VALIDATOR).size(), box_tags.count(sent));

        // Unexpected tags from the host side are dropped, never fatal.
        EXPECT_EQ(host(one()), KI_SUCCESS);
        // Summing all four outputs counts the message wherever the container routed it: exactly
        // one for accepted host tags, none for the rest.
        const size_t passed = out(TH_SESSION_TO_SEND_VALIDATOR).size() + out(TH_SESSION_TO_RESPONSE).size() +
                              out(TH_SESSION_TO_BOX).size() + out(TH_SESSION_TO_NOTIFICATION).size();
        EXPECT_EQ(passed, host_tags.count(sent));

        // The heart-beat input accepts only GENERATE_HEART_BEAT_MESSAGE and then emits one heart
        // beat.
        EXPECT_EQ(heart_beat_requests(one()), sent == GENERATE_HEART_BEAT_MESSAGE ? KI_SUCCESS : KI_ERROR);
        EXPECT_EQ(out(TH_SESSION_TO_SEND_VALIDATOR).size(), sent == GENERATE_HEART_BEAT_MESSAGE ? 1u : 0u);
    }
}

TEST_F(HostSession, MessagesForALinkThatDoesNotExistAreDropped) {
    auto on_link_1 = [](uint16_t tag) {
        std::vector<message_ptr> v;
        // Link 1 does not exist in this one-link container.
        v.push_back(tagged(tag, 1));
        return v;
    };
    // Every input still returns KI_SUCCESS for the unknown link: the message is logged and dropped
    // rather than failing the call.
    EXPECT_EQ(requests(on_link_1(NORMAL_MESSAGE)), KI_SUCCESS);
    EXPECT_EQ(box(on_link_1(DROP_HOST_SESSION)), KI_SUCCESS);
    EXPECT_EQ(host(on_link_1(NORMAL_MESSAGE)), KI_SUCCESS);
    EXPECT_EQ(heart_beat_requests(on_link_1(GENERATE_HEART_BEAT_MESSAGE)), KI_SUCCESS);
    // Every local queue from the send-validator index on must stay empty.
    for (int i = TH_SESSION_TO_SEND_VALIDATOR; i < TH_SESSION_LOCAL_QUEUE_COUNT; ++i)
        EXPECT_TRUE(out(i).empty());
    EXPECT_TRUE(
        g_.logged(TH_SESSION_MODULE_THREAD_INDEX, "The link index [1] exceeds number of elements in array."));
}

TEST(HostSessionContainer, HostResponseTimeout) {
    struct timeout_case {
        const char *config;
        int32_t expected;
    };
    // No key gives the default 190000, a positive value is taken as written, and -1 falls back to
    // the default as well.
    const timeout_case cases[] = {
        {"", 190000},
        {"HOST_RESPONSE_TIMEOUT=5000\n", 5000},
        {"HOST_RESPONSE_TIMEOUT=-1\n", 190000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        TestGlobal g(4, 1, 1, c.config);
        // Creation succeeds here without records or a handle callback.
        auto *container = host_session_info_container_create(
            g.config_path().c_str(), 1, nullptr, nullptr, g.global()->recovery_queue_overflow,
            &g.global()->base_box_rate_control_count, g.global()->session_recovery_flag,
            g.logger(TH_SESSION_MODULE_THREAD_INDEX));
        ASSERT_NE(container, nullptr);
        EXPECT_EQ(container->host_response_timeout, c.expected);
        // Both directions of a new session start at 1, with validation failure still set to
        // forward.
        EXPECT_EQ(container->host_session_info_array[0].send_sequence_no, 1);
        EXPECT_EQ(container->host_session_info_array[0].recv_sequence_no, 1);
        EXPECT_EQ(container->host_session_info_array[0].validation_failure_flag, KI_FORWARD_MESSAGE);
        host_session_info_container_destroy(container);
    }
}

// The thread's records as main builds them, with a container of one link.
class ThSessionThread : public ::testing::Test {
  protected:
    ThSessionThread() {
        // Built with the main logger and attached to the thread's argument record, the way the
        // thread would receive it; the fixture keeps ownership and destroys it.
        container_ = host_session_info_container_create(
            g_.config_path().c_str(), 1, reinterpret_cast<const box_comm_info_struct *>(handles_), handle_of,
            g_.global()->recovery_queue_overflow, &g_.global()->base_box_rate_control_count,
            g_.global()->session_recovery_flag, g_.logger(MAIN_LOGGER_INDEX));
        g_.records().th_session_module->container = container_;
    }
    ~ThSessionThread() override { host_session_info_container_destroy(container_); }
    th_session_module_thread_args *args() { return g_.records().th_session_module; }

    TestGlobal g_;
    int32_t handles_[1] = {CURRENT_HANDLE};
    host_session_info_container_struct *container_ = nullptr;
};

TEST_F(ThSessionThread, OnePassTakesEveryInputAndFeedsEveryOutput) {
    // Each message goes onto a shared input queue together with a post on the session semaphore.
    g_.put(QUEUE_BOX_CONTROLLER_TO_HOST_SESSION, tagged(BOX_LOGON_REQUEST), SEMAPHORE_HOST_SESSION);
    g_.put(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION, tagged(NORMAL_MESSAGE), SEMAPHORE_HOST_SESSION);
    g_.put(QUEUE_HOST_NW_TO_HOST_SESSION, tagged(GENERATE_HEART_BEAT_MESSAGE, 0, CURRENT_HANDLE),
           SEMAPHORE_HOST_SESSION);
    g_.put(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, host_message(23001, 1), SEMAPHORE_HOST_SESSION);
    g_.put(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, host_message(20073, 2), SEMAPHORE_HOST_SESSION);
    g_.put(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, host_message(20073, 9), SEMAPHORE_HOST_SESSION);

    // A pass borrows the caller's local queues; the caller creates them and destroys them
    // afterwards.
    queue_struct *local[TH_SESSION_LOCAL_QUEUE_COUNT];
    for (auto &queue : local)
        queue = queue_create();
    ASSERT_EQ(th_session_module_pass(args(), local), KI_SUCCESS);
    multiple_message_queues_destroy(local, TH_SESSION_LOCAL_QUEUE_COUNT);

    // Heart beat, then the request, then the box's sign-on, each in turn on queue 8.
    auto sent = g_.take(QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->tag, HEART_BEAT_MESSAGE);
    EXPECT_EQ(sent[1]->tag, NORMAL_MESSAGE);
    EXPECT_EQ(sent[1]->network_sequence_number, 1);
    EXPECT_EQ(sent[2]->tag, BOX_LOGON_REQUEST);
    EXPECT_EQ(sent[2]->network_sequence_number, 2);

    // Of the host messages, 23001 goes to the box controller, sequence 2 reaches response
    // processing, and 9 skips ahead of the expected 3, raising one 12007 on the shared
    // notification queue with the box controller's semaphore posted.
    auto box = g_.take(QUEUE_HOST_SESSION_TO_BOX_CONTROLLER);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0]->transcode, 23001);
    EXPECT_EQ(g_.take(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING).size(), 1u);
    auto notifications = g_.take(QUEUE_BOX_CONTROLLER_NOTIFICATIONS);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]->reason_code, 12007);
    EXPECT_TRUE(g_.posted(SEMAPHORE_BOX_CONTROLLER));
}

TEST_F(ThSessionThread, RunsUntilTheStopFlagAndStopsTheGatewayOnAFault) {
    auto &reset = g_.global()->reset_flag;
    // Without an argument record the thread returns an error at once.
    EXPECT_EQ(th_session_module_thread(nullptr), KI_ERROR);

    auto run = std::async(std::launch::async, [&] { return th_session_module_thread(args()); });
    g_.put(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION, tagged(NORMAL_MESSAGE), SEMAPHORE_HOST_SESSION);
    // The running thread must pick up the request by itself and pass it to the send validator
    // before the stop flag is raised.
    EXPECT_TRUE(wait_until(
        [&] { return shared_queue_getcount(g_.queue(QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR)) == 1; }));
    // Raising the reset flag ends the loop, and the thread reports KI_EXITED.
    reset = 1;
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_EXITED);

    // Cleared before the restart, so the flag found set at the end can only have been raised by
    // the thread itself.
    reset = 0;
    run = std::async(std::launch::async, [&] { return th_session_module_thread(args()); });
    // An unknown tag on the box input is a processing error; the thread returns KI_ERROR and
    // raises the reset flag, stopping the whole gateway.
    g_.put(QUEUE_BOX_CONTROLLER_TO_HOST_SESSION, tagged(UNKNOWN_TAG), SEMAPHORE_HOST_SESSION);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_ERROR);
    EXPECT_EQ(reset.load(), 1);
}

}  // namespace
