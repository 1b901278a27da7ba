// The stop of the threads on the two ways: on each way a thread is done once the threads that
// feed it there are done, its inputs there are empty and it keeps nothing on it, or once the
// way's time is up, said in its log with what is left; a thread done on a way wakes those it
// feeds; the user session closes the FIX front end's intake first and turns back only once the
// FIX send thread can hand it nothing more. Every other thread ends at the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/stop_drain.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

namespace {

constexpr int TO_HOST = ZEM_DRAIN_TO_HOST;
constexpr int BACK = ZEM_DRAIN_TO_CLIENTS;

// What a thread's holds reports, per way: kept, and counted kinds.
struct Holding {
    bool kept[ZEM_DRAIN_WAYS] = {false, false};
    zem_drain_held_struct held[ZEM_DRAIN_WAYS] = {};
};

bool holds_as_told(const void *context, int way, zem_drain_held_struct *held) {
    const auto *holding = static_cast<const Holding *>(context);
    *held = holding->held[way];
    return holding->kept[way];
}

// One text log in a directory of its own, read back once closed.
class TextLog {
  public:
    TextLog() {
        std::string pattern = ::testing::TempDir() + "stop_drain_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/logs");
        std::ofstream(root_ + "/zem.cfg") << "LOG_FILE_PATH=" << root_ << "/logs\nSYSTEM_LOGGING_LEVEL=DEBUG\n";
        const char *names[] = {"drain"};
        container_ = logger_object_container_create((root_ + "/zem.cfg").c_str(), names, 1);
        EXPECT_NE(container_, nullptr);
    }
    ~TextLog() {
        close();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    logger_object_struct *get() const { return container_ != nullptr ? container_->loggers[0] : nullptr; }
    std::string text() {
        close();
        std::string all;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/logs")) {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

  private:
    void close() {
        logger_object_container_destroy(container_);
        container_ = nullptr;
    }
    std::string root_;
    logger_object_container_struct *container_ = nullptr;
};

struct DrainFixture {
    DrainFixture() {
        for (auto &queue : queues) queue = shared_queue_create(0);
        for (auto &semaphore : semaphores) semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        zem_stop_drain_init(&drain, queues, semaphores, [](void *count) { ++*static_cast<int *>(count); },
                            &intake_closed);
        for (int i = 0; i < ZEM_PIPE_COUNT; ++i) {
            pipes[i] = ki_sync_info_create_pipe(3);
            drain.wake_pipes[i] = pipes[i]->write_descriptor;
        }
    }
    ~DrainFixture() {
        queue_struct *left = queue_create();
        for (auto *queue : queues) {
            shared_queue_retrieve_elements(queue, left);
            shared_queue_destroy(queue);
        }
        while (auto *message = static_cast<message_struct *>(queue_getnext(left))) message_destroy(message);
        queue_destroy(left);
        for (auto *semaphore : semaphores) ki_sync_info_destroy(semaphore);
        for (auto *pipe : pipes) ki_sync_info_destroy_pipe(pipe);
    }
    void put(int queue) { shared_queue_insert_single_element(queues[queue], message_create(0, NORMAL_MESSAGE)); }
    int begin(int thread, logger_object_struct *logger = nullptr) {
        return zem_drain_pass_begin({&drain, thread}, &reset, &day_change, logger, holds_as_told, &holding);
    }
    bool done(int way, int thread) const { return drain.done[way][thread].load() == 1; }
    // Moves the thread's sight of the stop back by ms.
    void age(int thread, uint32_t ms) { drain.stop_seen_tick[thread] -= ms; }

    shared_queue_struct *queues[ZEM_SHARED_QUEUE_COUNT] = {};
    ki_sync_info_struct *semaphores[ZEM_SHARED_SEMAPHORE_COUNT] = {};
    ki_pipe_struct *pipes[ZEM_PIPE_COUNT] = {};
    zem_stop_drain_struct drain{};
    Holding holding;
    int intake_closed = 0;
    std::atomic<int16_t> reset{0};
    std::atomic<int16_t> day_change{0};
};

constexpr int NO = -1;

TEST(StopDrain, AThreadIsDoneOnAWayOnceWhatFeedsItThereIsDoneAndNothingIsLeftForIt) {
    struct Case {
        const char *name;
        int thread;
        int feeders_done[3][2];  // {way, thread} done before the pass; {-1, -1} none
        int queued;              // a message in this queue; -1 none
        int kept_way;            // the thread keeps something on this way; -1 none
        int expected;
        bool done_to_host, done_back;
    } const cases[] = {
        // To the host.
        {"feeder still running", TH_SEND_VALIDATOR_THREAD_INDEX, {{NO, NO}}, NO, NO, KI_SUCCESS, false, false},
        {"feeder done, input empty", TH_SEND_VALIDATOR_THREAD_INDEX, {{TO_HOST, TH_SESSION_MODULE_THREAD_INDEX}}, NO,
         NO, KI_EXITED, true, false},
        {"feeder done only on the way back", TH_SEND_VALIDATOR_THREAD_INDEX, {{BACK, TH_SESSION_MODULE_THREAD_INDEX}},
         NO, NO, KI_SUCCESS, false, false},
        {"feeder done, input waiting", TH_SEND_VALIDATOR_THREAD_INDEX, {{TO_HOST, TH_SESSION_MODULE_THREAD_INDEX}},
         QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR, NO, KI_SUCCESS, false, false},
        {"keeps a request of its own", REQUEST_DATA_PROCESSING_THREAD_INDEX, {{TO_HOST, USER_SESSION_THREAD_INDEX}},
         NO, TO_HOST, KI_SUCCESS, false, false},
        {"client receive validator", TWS_RECEIVE_VALIDATOR_THREAD_INDEX, {{TO_HOST, TWS_NW_HANDLER_THREAD_INDEX}},
         QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NO, KI_SUCCESS, false, false},
        {"off both ways", BOX_COMM_THREAD_INDEX, {{NO, NO}}, QUEUE_HOST_SESSION_TO_BOX_CONTROLLER, TO_HOST, KI_EXITED,
         false, false},
        // The client network thread has read its last at the stop; it writes on.
        {"client network, answers coming", TWS_NW_HANDLER_THREAD_INDEX, {{NO, NO}}, NO, NO, KI_SUCCESS, true, false},
        {"client network, answers unsent", TWS_NW_HANDLER_THREAD_INDEX, {{BACK, TWS_SEND_VALIDATOR_THREAD_INDEX}}, NO,
         BACK, KI_SUCCESS, true, false},
        {"client network, all sent", TWS_NW_HANDLER_THREAD_INDEX, {{BACK, TWS_SEND_VALIDATOR_THREAD_INDEX}},
         QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NO, KI_EXITED, true, true},
        // Back to the clients.
        {"response processing, host session running", RESPONSE_DATA_PROCESSING_THREAD_INDEX, {{NO, NO}},
         NO, NO, KI_SUCCESS, false, false},
        {"response processing, answers waiting", RESPONSE_DATA_PROCESSING_THREAD_INDEX,
         {{BACK, TH_SESSION_MODULE_THREAD_INDEX}}, QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, NO, KI_SUCCESS, false,
         false},
        {"response processing, all passed", RESPONSE_DATA_PROCESSING_THREAD_INDEX,
         {{BACK, TH_SESSION_MODULE_THREAD_INDEX}}, NO, NO, KI_EXITED, false, true},
        {"host receive validator, frames waiting", TH_RECEIVE_VALIDATOR_THREAD_INDEX,
         {{BACK, TH_NW_HANDLER_THREAD_INDEX}}, QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, NO, KI_SUCCESS, false, false},
        {"client send validator, a refusal from the box controller", TWS_SEND_VALIDATOR_THREAD_INDEX,
         {{BACK, USER_SESSION_THREAD_INDEX}}, QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR, NO, KI_SUCCESS, false,
         false},
        {"FIX send, answers waiting", FIX_NW_HANDLER_SEND_THREAD_INDEX, {{BACK, USER_SESSION_THREAD_INDEX}},
         QUEUE_USER_SESSION_TO_FIX_SEND, NO, KI_SUCCESS, false, false},
        {"FIX send, all delivered", FIX_NW_HANDLER_SEND_THREAD_INDEX, {{BACK, USER_SESSION_THREAD_INDEX}}, NO, NO,
         KI_EXITED, false, true},
        // On both ways: back only once done towards the host.
        {"host session, requests still coming", TH_SESSION_MODULE_THREAD_INDEX,
         {{BACK, TH_RECEIVE_VALIDATOR_THREAD_INDEX}, {BACK, TH_NW_HANDLER_THREAD_INDEX}}, NO, NO, KI_SUCCESS, false,
         false},
        {"host session, answers still coming", TH_SESSION_MODULE_THREAD_INDEX,
         {{TO_HOST, REQUEST_DATA_PROCESSING_THREAD_INDEX}, {BACK, TH_NW_HANDLER_THREAD_INDEX}}, NO, NO, KI_SUCCESS,
         true, false},
        {"host session, heart beat back waiting", TH_SESSION_MODULE_THREAD_INDEX,
         {{TO_HOST, REQUEST_DATA_PROCESSING_THREAD_INDEX}, {BACK, TH_RECEIVE_VALIDATOR_THREAD_INDEX},
          {BACK, TH_NW_HANDLER_THREAD_INDEX}},
         QUEUE_HOST_NW_TO_HOST_SESSION, NO, KI_SUCCESS, true, false},
        {"host session, both ways done", TH_SESSION_MODULE_THREAD_INDEX,
         {{TO_HOST, REQUEST_DATA_PROCESSING_THREAD_INDEX}, {BACK, TH_RECEIVE_VALIDATOR_THREAD_INDEX},
          {BACK, TH_NW_HANDLER_THREAD_INDEX}},
         NO, NO, KI_EXITED, true, true},
        {"user session, FIX requests waiting", USER_SESSION_THREAD_INDEX,
         {{TO_HOST, TWS_RECEIVE_VALIDATOR_THREAD_INDEX}, {BACK, RESPONSE_DATA_PROCESSING_THREAD_INDEX}},
         QUEUE_FIX_TO_USER_SESSION, NO, KI_SUCCESS, false, false},
        {"user session, answers waiting", USER_SESSION_THREAD_INDEX,
         {{TO_HOST, TWS_RECEIVE_VALIDATOR_THREAD_INDEX}, {BACK, RESPONSE_DATA_PROCESSING_THREAD_INDEX}},
         QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION, NO, KI_SUCCESS, true, false},
        {"user session, all passed", USER_SESSION_THREAD_INDEX,
         {{TO_HOST, TWS_RECEIVE_VALIDATOR_THREAD_INDEX}, {BACK, RESPONSE_DATA_PROCESSING_THREAD_INDEX}}, NO, NO,
         KI_EXITED, true, true},
        {"host network, frames unsent", TH_NW_HANDLER_THREAD_INDEX, {{TO_HOST, TH_SEND_VALIDATOR_THREAD_INDEX}}, NO,
         TO_HOST, KI_SUCCESS, false, false},
        {"host network, the host may still answer", TH_NW_HANDLER_THREAD_INDEX,
         {{TO_HOST, TH_SEND_VALIDATOR_THREAD_INDEX}}, NO, BACK, KI_SUCCESS, true, false},
        {"host network, all taken, host quiet", TH_NW_HANDLER_THREAD_INDEX, {{TO_HOST, TH_SEND_VALIDATOR_THREAD_INDEX}},
         NO, NO, KI_EXITED, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DrainFixture f;
        if (c.kept_way >= 0) f.holding.kept[c.kept_way] = true;
        EXPECT_EQ(f.begin(c.thread), KI_SUCCESS);  // before the stop every thread runs on
        f.reset = 1;
        for (const auto &feeder : c.feeders_done) {
            if (feeder[1] >= 0) f.drain.done[feeder[0]][feeder[1]] = 1;
        }
        if (c.queued >= 0) f.put(c.queued);
        EXPECT_EQ(f.begin(c.thread), c.expected);
        EXPECT_EQ(f.done(TO_HOST, c.thread), c.done_to_host);
        EXPECT_EQ(f.done(BACK, c.thread), c.done_back);
        // Only the user session closes the FIX intake, once, and counts it as a feeder that ended.
        const bool closes = c.thread == USER_SESSION_THREAD_INDEX;
        EXPECT_EQ(f.intake_closed, closes ? 1 : 0);
        EXPECT_EQ(f.drain.ended[FIX_NW_HANDLER_RECV_INDEX].load(), closes ? 1 : 0);
        f.begin(c.thread);
        EXPECT_EQ(f.intake_closed, closes ? 1 : 0);
    }
}

// A feeder that ended without finishing its ways (after an error) feeds nothing more on either.
TEST(StopDrain, AFeederThatEndedIsDoneOnEveryWay) {
    DrainFixture f;
    f.reset = 1;
    zem_stop_drain_thread_ended(&f.drain, TH_NW_HANDLER_THREAD_INDEX);
    EXPECT_EQ(f.begin(TH_RECEIVE_VALIDATOR_THREAD_INDEX), KI_EXITED);
    zem_stop_drain_thread_ended(&f.drain, TH_SESSION_MODULE_THREAD_INDEX);
    EXPECT_EQ(f.begin(TH_SEND_VALIDATOR_THREAD_INDEX), KI_EXITED);
    EXPECT_EQ(f.begin(RESPONSE_DATA_PROCESSING_THREAD_INDEX), KI_EXITED);
}

// The FIX send thread hands the user session back what it cannot deliver: the user session turns
// back only once it has handled all it was given, and what it handed back is taken.
TEST(StopDrain, TheUserSessionWaitsForWhatTheFixSendThreadMayHandBack) {
    DrainFixture f;
    f.reset = 1;
    f.drain.done[TO_HOST][TWS_RECEIVE_VALIDATOR_THREAD_INDEX] = 1;
    f.drain.done[BACK][RESPONSE_DATA_PROCESSING_THREAD_INDEX] = 1;
    const zem_drain_stage_struct user_session{&f.drain, USER_SESSION_THREAD_INDEX};
    const zem_drain_stage_struct fix_send{&f.drain, FIX_NW_HANDLER_SEND_THREAD_INDEX};
    zem_drain_fix_send_given(user_session, 3);
    zem_drain_fix_send_handled(fix_send, 2);
    EXPECT_EQ(f.begin(USER_SESSION_THREAD_INDEX), KI_SUCCESS);
    EXPECT_TRUE(f.done(TO_HOST, USER_SESSION_THREAD_INDEX));
    EXPECT_FALSE(f.done(BACK, USER_SESSION_THREAD_INDEX));
    f.put(QUEUE_FIX_TO_USER_SESSION);  // a flush handed back with the last one
    zem_drain_fix_send_handled(fix_send, 1);
    EXPECT_EQ(f.begin(USER_SESSION_THREAD_INDEX), KI_SUCCESS);
    queue_struct *taken = queue_create();
    shared_queue_retrieve_elements(f.queues[QUEUE_FIX_TO_USER_SESSION], taken);
    message_destroy(static_cast<message_struct *>(queue_getnext(taken)));
    queue_destroy(taken);
    EXPECT_EQ(f.begin(USER_SESSION_THREAD_INDEX), KI_EXITED);

    // A FIX send thread that ended (after an error), or that gave the way back up at its time with
    // some of what it was given left, hands nothing more back.
    const struct {
        const char *how;
        void (*stops)(zem_stop_drain_struct *);
    } stops[] = {
        {"ended",
         [](zem_stop_drain_struct *d) { zem_stop_drain_thread_ended(d, FIX_NW_HANDLER_SEND_THREAD_INDEX); }},
        {"gave up", [](zem_stop_drain_struct *d) { d->done[BACK][FIX_NW_HANDLER_SEND_THREAD_INDEX] = 1; }},
    };
    for (const auto &stop : stops) {
        SCOPED_TRACE(stop.how);
        DrainFixture g;
        g.reset = 1;
        g.drain.done[TO_HOST][TWS_RECEIVE_VALIDATOR_THREAD_INDEX] = 1;
        g.drain.done[BACK][RESPONSE_DATA_PROCESSING_THREAD_INDEX] = 1;
        zem_drain_fix_send_given({&g.drain, USER_SESSION_THREAD_INDEX}, 2);
        EXPECT_EQ(g.begin(USER_SESSION_THREAD_INDEX), KI_SUCCESS);
        stop.stops(&g.drain);
        EXPECT_EQ(g.begin(USER_SESSION_THREAD_INDEX), KI_EXITED);
    }
}

// A way given up at its time says what is left on it, each kind counted, as an error; a host
// still sending, as an error with its last frame's age; a way with nothing of its own left says
// so as an event. The way back has a second more; the host network thread, the host's quiet time
// more.
TEST(StopDrain, AWayGivenUpAtItsTimeSaysWhatIsLeftOnIt) {
    TextLog log;
    DrainFixture f;
    f.reset = 1;
    f.holding.kept[TO_HOST] = true;
    f.holding.held[TO_HOST] = {{7, 2}, {"frames not yet written", "written and not taken by the host"}};
    f.holding.kept[BACK] = true;  // the host keeps sending
    f.holding.held[BACK].host_sending_ms = 120;
    f.drain.done[TO_HOST][TH_SEND_VALIDATOR_THREAD_INDEX] = 1;
    f.put(QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW);
    EXPECT_EQ(f.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_SUCCESS);
    f.age(TH_NW_HANDLER_THREAD_INDEX, ZEM_STOP_DRAIN_LIMIT_MS - 1000);
    EXPECT_EQ(f.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_SUCCESS);
    f.age(TH_NW_HANDLER_THREAD_INDEX, 1000);
    EXPECT_EQ(f.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_SUCCESS);
    EXPECT_TRUE(f.done(TO_HOST, TH_NW_HANDLER_THREAD_INDEX));
    f.age(TH_NW_HANDLER_THREAD_INDEX, ZEM_STOP_HOST_QUIET_MS);
    EXPECT_EQ(f.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_EXITED);

    // A host that went quiet, given something last within its quiet time.
    DrainFixture quiet;
    quiet.reset = 1;
    quiet.holding.kept[BACK] = true;
    quiet.drain.done[TO_HOST][TH_NW_HANDLER_THREAD_INDEX] = 1;
    EXPECT_EQ(quiet.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_SUCCESS);
    quiet.age(TH_NW_HANDLER_THREAD_INDEX, ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_HOST_QUIET_MS);
    EXPECT_EQ(quiet.begin(TH_NW_HANDLER_THREAD_INDEX, log.get()), KI_EXITED);

    // The client send validator's feeder never finished: a second later than the host link, and
    // the grace for its feeder after that.
    f.holding = Holding{};
    f.put(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR);
    f.put(QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR);
    EXPECT_EQ(f.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_SUCCESS);
    f.age(TWS_SEND_VALIDATOR_THREAD_INDEX, ZEM_STOP_DRAIN_LIMIT_MS);
    EXPECT_EQ(f.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_SUCCESS);
    f.age(TWS_SEND_VALIDATOR_THREAD_INDEX, ZEM_STOP_ANSWER_MARGIN_MS);
    EXPECT_EQ(f.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_SUCCESS);
    EXPECT_FALSE(f.done(BACK, TWS_SEND_VALIDATOR_THREAD_INDEX));
    f.age(TWS_SEND_VALIDATOR_THREAD_INDEX, ZEM_STOP_FEEDER_GRACE_MS);
    EXPECT_EQ(f.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_EXITED);
    EXPECT_TRUE(f.done(BACK, TWS_SEND_VALIDATOR_THREAD_INDEX));
    // Its time up with its feeder done, it gives up at once, what waits for it counted.
    DrainFixture fed;
    fed.reset = 1;
    fed.put(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR);
    fed.drain.done[BACK][USER_SESSION_THREAD_INDEX] = 1;
    EXPECT_EQ(fed.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_SUCCESS);
    fed.age(TWS_SEND_VALIDATOR_THREAD_INDEX, ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_ANSWER_MARGIN_MS);
    EXPECT_EQ(fed.begin(TWS_SEND_VALIDATOR_THREAD_INDEX, log.get()), KI_EXITED);

    const std::string text = log.text();
    const auto line = [&](const std::string &pattern) {
        return std::regex_search(text, std::regex(pattern));
    };
    EXPECT_TRUE(line(R"(Ending \[50\d\d\] ms after the stop with messages not yet passed on to the host link: \[1\] in )"
                     R"(its input queues, \[7\] frames not yet written, \[2\] written and not taken by the host\|)"))
        << text;
    EXPECT_TRUE(line(R"(System Error\|Ending \[55\d\d\] ms after the stop with the host still sending: its last frame )"
                     R"(\[120\] ms ago; what it sends from now on is not passed on to the clients\|)"))
        << text;
    EXPECT_TRUE(line(R"(Event\|Ending \[55\d\d\] ms after the stop with nothing of its own left to pass on to the clients\|)"))
        << text;
    EXPECT_TRUE(line(R"(Ending \[65\d\d\] ms after the stop with messages not yet passed on to the clients: \[2\] in )"
                     R"(its input queues, its feeders still running\|)"))
        << text;
    EXPECT_TRUE(line(R"(Ending \[60\d\d\] ms after the stop with messages not yet passed on to the clients: \[1\] in )"
                     R"(its input queues\|)"))
        << text;
}

// A thread in a long pass looks at its time between slices of its batch: never before the stop,
// and after it (its first look is its sight of the stop) only once its time on every way it is
// still on is up. It then gives them up, what remains of its batch counted with its input queues
// on its last way, and its next pass ends it.
TEST(StopDrain, AThreadInALongPassStopsAtItsTimeWithWhatItLeavesCounted) {
    const std::string to_host = R"(System Error\|Ending \[65\d\d\] ms after the stop with messages not yet passed on to )"
                                R"(the host link: \[0\] in its input queues, its feeders still running\|)";
    struct Case {
        const char *name;
        int thread;
        int input;  // one more message waits here
        bool both_ways;
    } const cases[] = {
        {"FIX send thread", FIX_NW_HANDLER_SEND_THREAD_INDEX, QUEUE_USER_SESSION_TO_FIX_SEND, false},
        {"host session, its time towards the host up first", TH_SESSION_MODULE_THREAD_INDEX,
         QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, true},
        {"user session, closing the FIX intake at its first look", USER_SESSION_THREAD_INDEX,
         QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION, true},
    };
    constexpr uint32_t TAKEN = 1000;
    constexpr uint32_t BACK_LIMIT = ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_ANSWER_MARGIN_MS;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextLog log;
        DrainFixture f;
        f.put(c.input);
        const zem_drain_stage_struct stage{&f.drain, c.thread};
        queue_struct *batch = queue_create();
        queue_struct *slice = queue_create();
        for (uint32_t i = 0; i < TAKEN; ++i) queue_append(batch, message_create(0, NORMAL_MESSAGE));
        uint32_t handed = 0;
        for (int slices = 1; zem_drain_next_slice(batch, slice); ++slices) {
            while (auto *message = static_cast<message_struct *>(queue_getnext(slice))) {
                message_destroy(message);
                ++handed;
            }
            if (slices == 2) f.reset = 1;  // the stop comes during the pass
            if (slices == 3) f.age(c.thread, BACK_LIMIT - 1000);
            if (slices == 4) f.age(c.thread, 1000);  // its feeders still run: they have the grace
            if (slices == 5) f.age(c.thread, ZEM_STOP_FEEDER_GRACE_MS);
            if (zem_drain_out_of_time(stage, &f.reset)) break;
            EXPECT_EQ(f.intake_closed, slices >= 2 && c.thread == USER_SESSION_THREAD_INDEX ? 1 : 0);
        }
        EXPECT_EQ(handed, 5 * ZEM_DRAIN_CHECK_INTERVAL);
        zem_drain_give_up(stage, queue_getcount(batch), log.get());
        EXPECT_TRUE(f.done(BACK, c.thread));
        EXPECT_EQ(f.done(TO_HOST, c.thread), c.both_ways);
        EXPECT_EQ(f.begin(c.thread), KI_EXITED);
        queue_destroy_with_elements(batch, [](void *message) { message_destroy(static_cast<message_struct *>(message)); });
        queue_destroy(slice);

        const std::string text = log.text();
        const std::string left = std::to_string(TAKEN - handed + 1);
        EXPECT_TRUE(std::regex_search(
            text, std::regex(R"(System Error\|Ending \[65\d\d\] ms after the stop with messages not yet passed on to )"
                             R"(the clients: \[)" + left + R"(\] in its input queues, its feeders still running\|)")))
            << text;
        EXPECT_EQ(std::regex_search(text, std::regex(to_host)), c.both_ways) << text;
    }
}

// Each thread done on a way wakes the threads it feeds there, on their own wake-up; so does a
// thread that ends.
TEST(StopDrain, AThreadDoneOnAWayWakesTheThreadsItFeedsThere) {
    struct Case {
        const char *name;
        int thread;    // passes its begin with nothing left; -1: ends
        int ended;     // ...or ends
        int semaphore; // the woken thread's wake-up: a semaphore, its queue, or its pipe
        int queue;
        int pipe;
    } const cases[] = {
        {"to the client receive validator", TWS_NW_HANDLER_THREAD_INDEX, NO, NO,
         QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, NO},
        {"to the user session", TWS_RECEIVE_VALIDATOR_THREAD_INDEX, NO, SEMAPHORE_USER_SESSION, NO, NO},
        {"to request processing", NO, USER_SESSION_THREAD_INDEX, SEMAPHORE_REQUEST_PROCESSING, NO, NO},
        {"to the FIX send thread", NO, USER_SESSION_THREAD_INDEX, SEMAPHORE_FIX_SEND, NO, NO},
        {"to the client send validator", NO, USER_SESSION_THREAD_INDEX, SEMAPHORE_CLIENT_SEND_VALIDATOR, NO, NO},
        {"to the host network", TH_SEND_VALIDATOR_THREAD_INDEX, NO, NO, NO, PIPE_HOST_NW_SEND},
        {"to the host receive validator", NO, TH_NW_HANDLER_THREAD_INDEX, NO, QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR, NO},
        {"to response processing", NO, TH_SESSION_MODULE_THREAD_INDEX, NO, QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING,
         NO},
        {"to the client network", NO, TWS_SEND_VALIDATOR_THREAD_INDEX, NO, NO, PIPE_CLIENT_NW_SEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DrainFixture f;
        f.reset = 1;
        for (auto &way : f.drain.done)
            for (auto &done : way) done = 1;
        if (c.thread >= 0) {
            for (auto &way : f.drain.done) way[c.thread] = 0;
            f.begin(c.thread);
        } else {
            zem_stop_drain_thread_ended(&f.drain, c.ended);
        }
        if (c.semaphore >= 0) {
            EXPECT_EQ(ki_sync_info_wait_for_semaphore(f.semaphores[c.semaphore], 0), KI_SUCCESS);
        }
        if (c.queue >= 0) {
            EXPECT_EQ(ki_sync_info_wait_for_semaphore(shared_queue_get_sync_object(f.queues[c.queue]), 0), KI_SUCCESS);
        }
        if (c.pipe >= 0) {
            char byte = 0;
            EXPECT_EQ(read(f.pipes[c.pipe]->read_descriptor, &byte, 1), 1);
        }
    }
}

// The network threads' wake-up pipes block their other writers when full; a full one is a wake-up
// pending already, and the thread that wakes goes on without waiting for room.
TEST(StopDrain, AFullWakeUpPipeDoesNotHoldUpTheThreadThatWakes) {
    DrainFixture f;
    ki_pipe_struct *blocking = ki_sync_info_create_pipe(0);
    const int end = blocking->write_descriptor;
    f.drain.wake_pipes[PIPE_HOST_NW_SEND] = end;
    const int flags = fcntl(end, F_GETFL);
    ASSERT_EQ(fcntl(end, F_SETFL, flags | O_NONBLOCK), 0);
    const char page[4096] = {};
    while (write(end, page, sizeof page) > 0 || write(end, page, 1) > 0) {
    }
    ASSERT_EQ(fcntl(end, F_SETFL, flags), 0);

    std::atomic<bool> went_on{false};
    std::thread ending([&] {
        zem_stop_drain_thread_ended(&f.drain, TH_SEND_VALIDATOR_THREAD_INDEX);
        went_on = true;
    });
    for (int i = 0; i < 500 && !went_on; ++i) usleep(10000);
    EXPECT_TRUE(went_on);
    char sink[4096];
    while (read(blocking->read_descriptor, sink, sizeof sink) > 0) {  // lets a blocked write finish
    }
    ending.join();
    ki_sync_info_destroy_pipe(blocking);
}

TEST(StopDrain, WithoutADrainEveryThreadEndsAtTheStop) {
    std::atomic<int16_t> reset{1};
    std::atomic<int16_t> day_change{0};
    EXPECT_EQ(zem_drain_pass_begin({nullptr, USER_SESSION_THREAD_INDEX}, &reset, &day_change, nullptr), KI_EXITED);
}

}  // namespace
