// Request processing: a link's request is held until the host network pulls the link or the
// link's next request pushes it out; long requests travel alone with their rate-control weight;
// flushes and malformed requests; all through one pass of the thread at a time.
#include <map>
#include <string>
#include <vector>

#include "business_processing_layer/market_codecs.h"
#include "common/message_tags.h"
#include "common/stop_drain.h"
#include "packet_test_support.h"

namespace {

using namespace packet_test;

constexpr uint16_t SHORT_REQUEST = 100;  // fits the packet buffer
constexpr uint16_t LONG_REQUEST = 300;   // travels in a packet of its own
constexpr int SIGN_ON = 2300;            // served by the header converter on every market

// Each kind is turned into one input by the loop below: requests and long requests go on the
// user-session queue as requests, pulls go on the host-network queue, and flushes and other tags
// go on the user-session queue as notifications.
enum class event_kind { request, long_request, pull, flush, other_tag };

// The id is also passed to untrimmed_message, and id % 2 sets the request's message type, so each
// id's bytes and type can be matched to its packet.
struct event {
    event_kind kind;
    uint16_t link;
    uint32_t id;  // request sequence number; 0 for notifications
};

// What leaves on queue 5: a packet carrying request id, or a notification passed on.
struct expected_out {
    // Rows for a packet give only link and id and keep the NORMAL_MESSAGE default. Rows for a
    // passed-on notification give its tag and id 0, and only NORMAL_MESSAGE rows have their packet
    // fields checked.
    uint16_t link;
    uint32_t id;  // the packed request; 0 for a passed-on message
    uint16_t tag = NORMAL_MESSAGE;
};

// After the step's single pass, pull_flag_0 is the expected pull_flags[0] of link 0, and held_0
// says whether link 0's buffer still has used_length above 0.
struct step {
    const char *what;
    std::vector<event> events;  // inserted in this order, then one pass
    std::vector<expected_out> expected;
    int32_t pull_flag_0;
    bool held_0;
};

// All steps share one rig, so each step starts from the state the previous one left. Step 2
// releases id 1 and holds id 2. Step 4's pull sends id 2 and empties the buffer. Step 5's pull
// finds nothing, so it raises the flag, and step 6's request is sent at once and lowers the flag.
TEST(RequestProcessing, PullAndHoldPerLink) {
    PacketRig rig;
    // clang-format off
    const step steps[] = {
        {"a request is held", {{event_kind::request, 0, 1}}, {}, 0, true},
        {"the link's next request pushes it out and waits", {{event_kind::request, 0, 2}}, {{0, 1}}, 0, true},
        {"a request of another link leaves link 0 alone", {{event_kind::request, 1, 3}}, {}, 0, true},
        {"a pull releases the held packet", {{event_kind::pull, 0, 0}}, {{0, 2}}, 0, false},
        {"a pull of an empty buffer raises the pull flag", {{event_kind::pull, 0, 0}}, {}, 1, false},
        {"the next request goes out at once and clears it", {{event_kind::request, 0, 4}}, {{0, 4}}, 0, false},
        {"a request and a pull of one pass: the pull is handled first",
         {{event_kind::request, 0, 5}, {event_kind::pull, 0, 0}}, {{0, 5}}, 0, false},
        {"a long request sends the held packet first, then its own",
         {{event_kind::request, 0, 6}, {event_kind::long_request, 0, 7}}, {{0, 6}, {0, 7}}, 0, false},
        {"a long request goes whatever the pull flag, which stays raised",
         {{event_kind::pull, 0, 0}, {event_kind::long_request, 0, 8}}, {{0, 8}}, 1, false},
        {"the flag still sends the next short request at once", {{event_kind::request, 0, 9}}, {{0, 9}}, 0, false},
        {"other notifications pass and a held packet stays",
         {{event_kind::request, 0, 10}, {event_kind::other_tag, 0, 0}}, {{0, 0, UPDATE_LINK_INDEX}}, 0, true},
        {"a box logoff flush discards the held request", {{event_kind::flush, 0, 0}},
         {{0, 0, BOX_LOGOFF_FLUSH}}, 0, false},
        {"a flush leaves a raised pull flag as it is",
         {{event_kind::pull, 0, 0}, {event_kind::flush, 0, 0}}, {{0, 0, BOX_LOGOFF_FLUSH}}, 1, false},
        {"link 1 keeps its request until pulled", {{event_kind::pull, 1, 0}}, {{1, 3}}, 1, false},
        {"notifications and requests of an unknown link are discarded",
         {{event_kind::pull, 7, 0}, {event_kind::request, 7, 11}}, {}, 1, false},
    };
    // clang-format on

    std::map<uint32_t, bytes> trimmed;  // expected packet data per request id
    // Carried across all steps, so packet sequence numbers must rise strictly over the whole
    // script and not just within a step; starting at 0 requires the first packet to be numbered at
    // least 1.
    uint32_t last_packet_sequence = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        for (const event &e : s.events) {
            switch (e.kind) {
                case event_kind::request:
                case event_kind::long_request: {
                    // A 100-byte request is packed into the link's buffer and held, while a
                    // 300-byte one is sent in a packet of its own.
                    const uint16_t length = e.kind == event_kind::request ? SHORT_REQUEST : LONG_REQUEST;
                    const bytes untrimmed =
                        untrimmed_message(SIGN_ON, length, 1000 + e.id, static_cast<uint8_t>(e.id));
                    // The rig's own trim gives the reference bytes, recorded per id before the
                    // pass, so that a packet released several steps later can still be checked at
                    // its id.
                    trimmed[e.id] = rig.trim(untrimmed);
                    // Odd ids come from FIX clients.
                    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
                            request_of(untrimmed, e.link, e.id, static_cast<int16_t>(e.id % 2)));
                    break;
                }
                case event_kind::pull:
                    rig.put(QUEUE_HOST_NW_TO_REQUEST_PROCESSING, notification_of(PULL_NOTIFICATION, e.link));
                    break;
                case event_kind::flush:
                    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
                            notification_of(BOX_LOGOFF_FLUSH, e.link));
                    break;
                case event_kind::other_tag:
                    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
                            notification_of(UPDATE_LINK_INDEX, e.link));
                    break;
            }
        }
        // Everything queued in this step is handled by one pass, which is why the order of events
        // within a pass matters, as in the step where the pull is handled before the request
        // queued ahead of it.
        ASSERT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);

        // Everything the host-session queue received in this pass; its count must equal the step's
        // expected rows exactly, so any extra or missing packet fails here.
        const auto sent = rig.take(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION);
        ASSERT_EQ(sent.size(), s.expected.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const message_struct *m = sent[i];
            const expected_out &want = s.expected[i];
            EXPECT_EQ(m->tag, want.tag) << i;
            EXPECT_EQ(m->link_index, want.link) << i;
            if (want.tag == NORMAL_MESSAGE) {
                // In this script each packet carries a single request, so slot 0 of the sequence
                // numbers and message types holds that request, and the weight is 1 because these
                // are sign-on requests.
                EXPECT_EQ(m->packet_sequence_numbers[0], want.id) << i;
                EXPECT_EQ(m->packet_message_types[0], want.id % 2) << i;
                EXPECT_EQ(m->weight, 1) << i;
                EXPECT_EQ(data_of(m), trimmed[want.id]) << i;
                EXPECT_GT(m->sequence_number, last_packet_sequence) << i;
                last_packet_sequence = m->sequence_number;
            }
        }
        for (message_struct *m : sent)
            message_destroy(m);
        // Checks the pull flag and the holding state of link 0 only; link 1's held id 3 shows up
        // only when it is pulled in its own step.
        EXPECT_EQ(rig.requests()->pull_flags[0], s.pull_flag_0);
        EXPECT_EQ(rig.requests()->data_proc_info[0]->used_length > 0, s.held_0);
        // An empty local output queue shows that the pass moved everything it produced onto the
        // shared queue before returning.
        EXPECT_EQ(queue_getcount(rig.request_queues[REQUEST_PROCESSING_OUTPUT]), 0u);
    }
    // The flush's discarded packet is named in the log.
    const auto lines = rig.log("request");
    // The flush step discards held request 10. Its log line is matched by prefix, using rfind at
    // position 0 as a starts-with test, and by suffix, so the exact sequence number it prints is
    // not pinned.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const log_line &l) {
        return l.level == "Business Error" &&
               l.message.rfind("Discarding message with sequence number [", 0) == 0 &&
               l.message.ends_with("] for link index [0]");
    }));
}

// The container is called directly with the rig's per-thread queues, with no shared queues and no
// wait. Short request 1 is held. Long request 2 first forces that held packet out as number 1 and
// then goes itself as number 2, so packet_counter ends at the count of packets released.
TEST(RequestProcessing, PacketsAreNumberedInOrderOfRelease) {
    PacketRig rig;
    request_data_proc_info_container_struct *c = rig.requests();
    queue_struct *in = rig.request_queues[REQUEST_PROCESSING_REQUESTS];
    queue_struct *out = rig.request_queues[REQUEST_PROCESSING_OUTPUT];
    // Held, pushed out by a long request that follows it in a packet of its own.
    queue_append(in, request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1), 0, 1));
    queue_append(in, request_of(untrimmed_message(SIGN_ON, LONG_REQUEST, 1), 0, 2));
    ASSERT_EQ(request_data_proc_info_container_process_request_messages(c, in, out, rig.request_logger()),
              KI_SUCCESS);
    auto packets = PacketRig::drain(out);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0]->sequence_number, 1u);
    EXPECT_EQ(packets[1]->sequence_number, 2u);
    EXPECT_EQ(packets[1]->buffer_length, LONG_REQUEST);
    EXPECT_EQ(c->packet_counter, 2u);
    for (message_struct *m : packets)
        message_destroy(m);
}

// The cases write n big-endian at offset 108 before trimming. The length selects packing (200
// bytes) or a packet of its own (LONG_REQUEST).
struct weight_case {
    const char *what;
    uint16_t market;
    int transcode;
    uint16_t n;       // at offset 108 of the untrimmed request
    uint16_t length;  // above 278 bytes a packet of its own
    int16_t weight;
};

// From the table, FO and CD transcodes 2090 and 2092 weigh 2 × n: n 20 gives 40, and n 41 and n 50
// both give 82, so 82 is the cap. n 0 gives a product of 0 and weighs 1. n 16384 gives 32768,
// which is negative as a 16-bit value, and it also weighs 1. CM, transcode 2091 and a packed
// request weigh 1.
TEST(RequestProcessing, RateControlWeightOfPackets) {
    // clang-format off
    const weight_case cases[] = {
        {"FO 2090, n 0", MARKET_FO, 2090, 0, LONG_REQUEST, 1},
        {"FO 2090, n 20", MARKET_FO, 2090, 20, LONG_REQUEST, 40},
        {"FO 2090, n 41", MARKET_FO, 2090, 41, LONG_REQUEST, 82},
        {"FO 2090, n 50, capped", MARKET_FO, 2090, 50, LONG_REQUEST, 82},
        {"FO 2090, n 16384: the 16-bit product is negative", MARKET_FO, 2090, 16384, LONG_REQUEST, 1},
        {"FO 2092, n 1", MARKET_FO, 2092, 1, LONG_REQUEST, 2},
        {"CD 2092, n 30", MARKET_CD, 2092, 30, LONG_REQUEST, 60},
        {"CM 2090 counts once", MARKET_CM, 2090, 20, LONG_REQUEST, 1},
        {"FO 2091 counts once", MARKET_FO, 2091, 20, LONG_REQUEST, 1},
        {"FO 2090 packed into the buffer counts as one message", MARKET_FO, 2090, 20, 200, 1},
    };
    // clang-format on
    for (const weight_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh rig for its market, so packet numbers, pull flags and logs
        // never carry over between cases.
        PacketRig rig(c.market);
        bytes untrimmed = untrimmed_message(c.transcode, c.length, 42);
        // Written before trim and before request_of, so the request sent and the expected trimmed
        // bytes both carry n.
        put_be16(untrimmed.data() + 108, c.n);
        // A pull first, so that the packed request goes out in the same pass.
        rig.put(QUEUE_HOST_NW_TO_REQUEST_PROCESSING, notification_of(PULL_NOTIFICATION, 0));
        rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, request_of(untrimmed, 0, 5));
        ASSERT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);
        const auto sent = rig.take(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->weight, c.weight);
        // The weight is carried in the packet's weight field only; the packet data equals the
        // plain trim of the request.
        EXPECT_EQ(data_of(sent[0]), rig.trim(untrimmed));
        message_destroy(sent[0]);
    }
}

// transcode overrides the message's transcode field. Each entry of lines is a log line that must
// appear with that exact text and level, and a blank level marks a continuation line.
struct refusal_case {
    const char *what;
    bytes untrimmed;
    int transcode;
    uint16_t market;
    std::vector<std::pair<std::string, std::string>> lines;  // level, message
};

TEST(RequestProcessing, MalformedRequestsAreDiscardedAndTheLinkGoesOn) {
    // The length field says 200 but only 100 bytes remain, so the request takes the packing path
    // and fails there.
    bytes short_data = untrimmed_message(SIGN_ON, 200, 1);
    short_data.resize(100);
    // The length field says 400 with 300 bytes present. A request this long goes the
    // single-message path, hence the text from data_proc_info_pack_single_message.
    bytes short_long_data = untrimmed_message(SIGN_ON, 400, 1);
    short_long_data.resize(300);
    // A request built on a host response layout (transcode 20012 at that layout's untrimmed
    // length), sent on a CM rig; it is refused with "Couldn't process transcode".
    const codec_fixed_layout &response_only = cm_simple_order_others_out_tr_layout;
    bytes response = untrimmed_message(20012, response_only.untrimmed_length, 1);
    // clang-format off
    const refusal_case cases[] = {
        {"a length field below the header", untrimmed_message(SIGN_ON, 30, 1), SIGN_ON, MARKET_FO,
         {{"Business Error",
           "data_proc_info_process() couldn't handle the message. So discarding. sequence number [9]."}}},
        {"fewer bytes than the length field", short_data, SIGN_ON, MARKET_FO,
         {{"Business Error", "The size of the message buffer [100] is less than the length present in the length "
                             "field of the message to be packed[200]. Transcode [2300] Sequence Number [9]"},
          {"", "data_proc_info_pack() couldn't handle the message. So discarding. Sequence Number [9]"}}},
        {"a long request with fewer bytes than its length field", short_long_data, SIGN_ON, MARKET_FO,
         {{"Business Error", "The size of the message buffer [300] is less than the length in the length field of "
                             "the message to be packed [400]. Transcode [2300] Sequence Number [9]"},
          {"", "data_proc_info_pack_single_message() couldn't handle the message. So discarding. "
               "sequence number [9]."}}},
        {"a host response transcode sent as a request", response, 20012, MARKET_CM,
         {{"Business Error", "Couldn't process transcode"}}},
    };
    // clang-format on
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        PacketRig rig(c.market);
        // Bad request 9 is followed on the same link by good request 10 in the same pass, to show
        // that the refusal does not stop the rest of the batch.
        message_struct *bad = request_of(c.untrimmed, 0, 9);
        bad->transcode = static_cast<int16_t>(c.transcode);
        rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, bad);
        rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
                request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1), 0, 10));
        ASSERT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);

        EXPECT_TRUE(rig.take(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION).empty());
        // Request 10 sits in slot 0 of link 0's packed message, so the discarded request 9 took no
        // slot in the buffer.
        EXPECT_EQ(rig.requests()->data_proc_info[0]->packed_message->packet_sequence_numbers[0], 10u);
        const auto lines = rig.log("request");
        for (const auto &[level, message] : c.lines) {
            const auto found = std::find_if(lines.begin(), lines.end(),
                                            [&](const log_line &l) { return l.message == message; });
            ASSERT_NE(found, lines.end()) << message;
            EXPECT_EQ(found->level, level) << message;
        }
        // A malformed request is a business error: the stop flag stays down, unlike the market
        // fault in the next test.
        EXPECT_EQ(rig.global->reset_flag.load(), 0);
    }
}

// Unlike a malformed request, a market without codecs is logged as a System Error, and the pass
// returns KI_ERROR after the first request without touching the second.
TEST(RequestProcessing, AMarketWithoutCodecsIsAFaultThatEndsThePass) {
    PacketRig rig(MARKET_WDM);
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
            request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1), 0, 3));
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING,
            request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1), 0, 4));
    EXPECT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_ERROR);
    EXPECT_EQ(rig.level_of("request",
                           "data_proc_info_process() couldn't handle the message. So discarding. sequence "
                           "number [3]."),
              "System Error");
    // The container's own failure line follows as a continuation line with a blank level.
    EXPECT_EQ(rig.level_of("request",
                           "request_data_proc_info_container_process_request_messages returned KI_ERROR."),
              "");
    // The rest of the batch stays for the thread's clean-up.
    EXPECT_EQ(queue_getcount(rig.request_queues[REQUEST_PROCESSING_REQUESTS]), 1u);
}

// Called directly, both packers take a request they cannot measure for the request's fault:
// logged as a business error and discarded, nothing packed and no packet number used.
TEST(RequestProcessing, PackersDiscardARequestTheyCannotMeasure) {
    // On the IPO rig, sign-on transcode 2300 cannot be processed. Each packer refuses it with
    // KI_INVALID_MESSAGE and logs one identical line, so exactly two lines are expected.
    PacketRig rig(MARKET_IPO);
    message_struct *request = request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1), 0, 3);
    data_proc_info_struct *info = rig.requests()->data_proc_info[0];
    EXPECT_EQ(data_proc_info_pack(info, request, rig.mkt(), rig.request_logger()), KI_INVALID_MESSAGE);
    // A refused pack leaves the link's message count and used length at zero.
    EXPECT_EQ(info->message_count, 0);
    EXPECT_EQ(info->used_length, 0);

    message_struct *packet = nullptr;
    uint32_t counter = 0;
    EXPECT_EQ(data_proc_info_pack_single_message(request, &packet, &counter, rig.mkt(), rig.request_logger()),
              KI_INVALID_MESSAGE);
    // No packet is created and the counter is not advanced, so no packet number is spent.
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(counter, 0u);
    // The test still owns the request after both refusals and frees it itself.
    message_destroy(request);

    const auto lines = rig.log("request");
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const log_line &l) {
        return l.level == "Business Error" &&
               l.message == "The transcode [2300] can't be processed. Sequence Number [3]";
    });
    EXPECT_EQ(refusals, 2);
}

TEST(RequestProcessing, PassStopsOnTheStopFlagAndRenewsItsLogAtADayChange) {
    PacketRig rig;
    // With a timeout of 0, the pass does not block on its empty queues, so the test returns at
    // once.
    rig.request_args.timeout = 0;  // an empty pass only tries its wait
    rig.global->day_change_flag[REQUEST_DATA_PROCESSING_THREAD_INDEX] = 1;
    // The day-change flag is handled even on a pass with no traffic: the pass succeeds and clears
    // the flag for its thread index.
    EXPECT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);
    EXPECT_EQ(rig.global->day_change_flag[REQUEST_DATA_PROCESSING_THREAD_INDEX].load(), 0);
    rig.global->reset_flag = 1;
    // Once the stop flag is up and nothing is held, the pass reports KI_EXITED instead of
    // KI_SUCCESS.
    EXPECT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_EXITED);
}

// At the stop a request held for its link's pull is still on its way to the host: the pass
// goes on until the pull has released it, then the thread may end.
TEST(RequestProcessing, AtTheStopAHeldRequestKeepsTheThreadUntilItsPull) {
    PacketRig rig;
    zem_stop_drain_struct drain{};
    // The drain is built over the rig's shared queues and given null for the other three
    // arguments. The user-session thread is then marked ended, and drain_stage binds this pass to
    // the drain at the request thread's index.
    zem_stop_drain_init(&drain, rig.global->array_of_shared_queues, nullptr, nullptr, nullptr);
    drain.ended[USER_SESSION_THREAD_INDEX] = 1;
    rig.request_args.drain_stage = {&drain, REQUEST_DATA_PROCESSING_THREAD_INDEX};
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, request_of(untrimmed_message(SIGN_ON, SHORT_REQUEST, 1001, 1), 0, 1, 0));
    // The first pass only holds request 1 for link 0; nothing reaches the host-session queue.
    ASSERT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);
    ASSERT_TRUE(rig.take(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION).empty());

    rig.global->reset_flag = 1;
    rig.put(QUEUE_HOST_NW_TO_REQUEST_PROCESSING, notification_of(PULL_NOTIFICATION, 0));
    // With the stop flag raised and a request still held, the pass returns KI_SUCCESS rather than
    // KI_EXITED, and the pull in the same pass sends the packet.
    EXPECT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_SUCCESS);
    const auto sent = rig.take(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION);
    EXPECT_EQ(sent.size(), 1u);
    for (message_struct *m : sent)
        message_destroy(m);
    // Nothing is held any more, so the next pass ends the thread.
    EXPECT_EQ(request_data_processing_pass(&rig.request_args, rig.request_queues), KI_EXITED);
}

}  // namespace
