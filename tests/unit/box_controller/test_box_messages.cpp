// The box's own messages on the host link: golden bytes of the router request and the box
// sign-on and the numbers the host session gives them, the blanking of the router's sign-on
// value in the binary logs, and the box keys of the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "binary_log_layout.h"
#include "box_test_support.h"
#include "business_processing_layer/untrimmed_header.h"
#include "message_validators/network_header.h"
#include "session_layer/th_session/host_session.h"

namespace {

using namespace box_test;

// The expected router request body is 48 bytes, zero everywhere except the listed fields, each
// written high byte first; the length field holds the vector's own size, 0x0030.
std::vector<uint8_t> golden_gr_request() {
    std::vector<uint8_t> b(48, 0);
    b[0] = 0x09, b[1] = 0x60;    // 2400
    b[38] = 0x00, b[39] = 0x30;  // length 48
    b[40] = 0x00, b[41] = 0x11;  // box 17
    b[42] = 'A', b[43] = 'B';    // broker id, zero padded
    return b;
}

// The expected sign-on body is 60 bytes; unlike the router request its broker id field is blank
// padded, and the version is four bytes high first: 0x0001123A = 65536 + 4608 + 58 = 70202.
std::vector<uint8_t> golden_sign_on() {
    std::vector<uint8_t> b(60, 0);
    b[0] = 0x59, b[1] = 0xD8;                                         // 23000
    b[40] = 0x00, b[41] = 0x11;                                       // box 17
    b[42] = 'A', b[43] = 'B', b[44] = ' ', b[45] = ' ', b[46] = ' ';  // broker id, blank padded
    b[47] = 'A';
    b[48] = 0x00, b[49] = 0x01, b[50] = 0x12, b[51] = 0x3A;  // box version 70202
    b[52] = 'K', b[53] = 'E', b[54] = 'Y', b[55] = '1';      // sign-on value up to its first zero byte
    return b;
}

class BoxMessages : public BoxBench {};

// Checks that a client's arrival emits a router request, and that the router's answer emits a
// sign-on, each byte for byte. It also checks the host address stored from the answer and the
// sequence numbers and sizes the host session gives both messages.
TEST_F(BoxMessages, RouterRequestAndSignOnLeaveWithTheBoxIdentity) {
    client_connects();
    pass();
    auto to_host_session = taken(Q10);
    ASSERT_EQ(to_host_session.size(), 1u);
    message_ptr request = std::move(to_host_session[0]);
    EXPECT_EQ(request->tag, GATEWAY_REQUEST);
    EXPECT_EQ(request->transcode, GR_REQUEST);
    EXPECT_EQ(request->weight, 0);
    EXPECT_EQ(request->th_nw_handle, BOX_NO_CONNECTION);
    EXPECT_EQ(request->link_index, 0);
    EXPECT_EQ(request->network_sequence_number, 0);
    EXPECT_EQ(body_of(request.get()), golden_gr_request());
    EXPECT_EQ(link0().next_expected_transcode, GR_RESPONSE);

    notify(HOST_CONNECTION_INITIATED, ROUTER_HANDLE);
    host_sends(gr_response(0), ROUTER_HANDLE);
    pass();
    to_host_session = taken(Q10);
    ASSERT_EQ(to_host_session.size(), 1u);
    message_ptr sign_on = std::move(to_host_session[0]);
    EXPECT_EQ(sign_on->tag, BOX_LOGON_REQUEST);
    EXPECT_EQ(sign_on->transcode, BOX_SIGN_ON_REQUEST);
    // The router request has weight 0 and the sign-on weight 1, which is why the rate count must
    // already hold the base rate when the sign-on is created.
    EXPECT_EQ(sign_on->weight, 1);
    EXPECT_EQ(sign_on->th_nw_handle, BOX_NO_CONNECTION);
    EXPECT_EQ(body_of(sign_on.get()), golden_sign_on());
    EXPECT_EQ(link0().next_expected_transcode, BOX_SIGN_ON_RESPONSE);
    EXPECT_EQ(rate_count(), 100);  // the base rate, so that the sign-on may leave

    // The router's answer named the trading host the sign-on goes to.
    link_info_struct record{};
    // The host address and port come from the router's answer, not from the box configuration.
    ASSERT_EQ(user_link_info_get_link_info(links_, 0, &record, logger()), KI_SUCCESS);
    EXPECT_STREQ(record.host_ip_address, "10.1.2.3");
    EXPECT_EQ(record.host_port_number, 9802);

    // Through a fresh host session: the router request stays unnumbered, the sign-on is number 1;
    // behind the network header they are 70 and 82 bytes.
    std::atomic<int16_t> overflow[1] = {};
    // One zeroed overflow and recovering flag per link, matching the link count of 1 passed below.
    std::atomic<int16_t> recovering[1] = {};
    // A host session is built over the box's own link array and rate, so it sees the same link
    // state the box set.
    host_session_info_container_struct *session = host_session_info_container_create(
        config_path_.c_str(), 1, box_->box_comm_info_array, box_comm_info_connection_handle, overflow,
        &base_rate_, recovering, logger());
    ASSERT_NE(session, nullptr);
    queue_struct *in = queue_create();
    queue_struct *out = queue_create();
    // release hands ownership to the queue; keeping it in message_ptr would free messages still
    // queued.
    queue_append(in, request.release());
    queue_append(in, sign_on.release());
    ASSERT_EQ(host_session_info_container_process_box_messages(session, out, in, logger()), KI_SUCCESS);
    ASSERT_EQ(queue_getcount(out), 2u);
    // Reclaimed into message_ptr, so both messages are freed when the test ends.
    message_ptr numbered_request(static_cast<message_struct *>(queue_getnext(out)));
    message_ptr numbered_sign_on(static_cast<message_struct *>(queue_getnext(out)));
    EXPECT_EQ(numbered_request->network_sequence_number, 0);
    EXPECT_EQ(numbered_sign_on->network_sequence_number, 1);
    ASSERT_NE(network_header_open(numbered_request.get()), nullptr);
    ASSERT_NE(network_header_open(numbered_sign_on.get()), nullptr);
    // The network header adds 22 bytes to each body: 48 + 22 = 70 and 60 + 22 = 82.
    EXPECT_EQ(numbered_request->buffer_length, 70);
    EXPECT_EQ(numbered_sign_on->buffer_length, 82);
    // Both queues are empty by now, since each message has been taken out of them.
    queue_destroy(in);
    queue_destroy(out);
    host_session_info_container_destroy(session);
}

// The heart beat body is its transcode, 23004 high byte first, followed by two zero bytes.
TEST_F(BoxMessages, RateControlHeartBeatBytes) {
    message_ptr beat(box_comm_info_container_create_rate_control_heart_beat(box_, 0, logger()));
    ASSERT_NE(beat, nullptr);
    EXPECT_EQ(beat->tag, NORMAL_MESSAGE);
    EXPECT_EQ(beat->weight, 1);
    EXPECT_EQ(beat->th_nw_handle, BOX_NO_CONNECTION);
    EXPECT_EQ(body_of(beat.get()), (std::vector<uint8_t>{0x59, 0xDC, 0x00, 0x00}));  // 23004
}

// ---- Blanking of the sign-on value in the binary logs

struct logged_frame_case {
    const char *name;
    std::vector<uint8_t> body;  // behind the network header
    // Blanking covers BOX_SIGN_ON_VALUE_SIZE bytes from this offset, clipped at the frame's end.
    int blank_from;             // offset in the body, -1: nothing blanked
};

// The repeating a..z filler never contains a space, so any blanked byte differs from the original.
// For example, index 27 holds 'b'. The transcode then overwrites the first two bytes, high byte
// first.
std::vector<uint8_t> host_body(int16_t transcode, uint16_t size) {
    std::vector<uint8_t> body(size);
    for (uint16_t i = 0; i < size; ++i)
        body[i] = static_cast<uint8_t>('a' + i % 26);
    put_be16(body.data(), static_cast<uint16_t>(transcode));
    return body;
}

// Logs four host frames through a binary logger with the box locator installed. It then checks
// that only the sign-on value in the router answer and in the sign-on is blanked, even when the
// frame ends inside it, and that the logged message itself is left untouched.
TEST_F(BoxMessages, BinaryLogsBlankTheSignOnValueOfBothMessages) {
    const logged_frame_case cases[] = {
        {"router answer", host_body(GR_RESPONSE, GR_RESPONSE_MIN_SIZE), GR_RESPONSE_SIGN_ON_VALUE_OFFSET},
        {"box sign-on", host_body(BOX_SIGN_ON_REQUEST, BOX_SIGN_ON_SIZE), BOX_SIGN_ON_VALUE_OFFSET},
        {"sign-on cut inside the value", host_body(BOX_SIGN_ON_REQUEST, BOX_SIGN_ON_VALUE_OFFSET + 3),
         BOX_SIGN_ON_VALUE_OFFSET},
        {"box parameters", host_body(BOX_PARAMETERS_OUT, 40), -1},
    };
    // A dedicated configuration turns binary logging on and sends it to a fresh directory under
    // root_.
    const std::string logs = root_ + "/binary";
    std::filesystem::create_directory(logs);
    std::ofstream(root_ + "/binary.cfg")
        << "LOG_FILE_PATH=" << logs << "\nSYSTEM_BINARY_LOGGING_ENABLED=TRUE\n";
    const char *names[] = {"host"};
    logger_object_container_struct *container =
        logger_object_container_create((root_ + "/binary.cfg").c_str(), names, 1);
    ASSERT_NE(container, nullptr);
    logger_set_sensitive_field_locator(box_messages_sensitive_field_locator);

    std::vector<std::vector<uint8_t>> expected;
    for (const auto &c : cases) {
        std::vector<uint8_t> frame;
        frame.reserve(NETWORK_HEADER_SIZE + c.body.size());
        // The header is filled with 0x11 so that offsets into the body start right after it, as
        // the locator expects.
        frame.assign(NETWORK_HEADER_SIZE, 0x11);
        frame.insert(frame.end(), c.body.begin(), c.body.end());
        message_ptr message(message_create(static_cast<uint16_t>(frame.size()), NORMAL_MESSAGE));
        std::memcpy(message->data, frame.data(), frame.size());
        // Logged as a host response, which is why the file searched for below has "_response." in
        // its name.
        logger_object_log_binary_message(container->loggers[0], message.get(), LOG_SOURCE_HOST,
                                         LOG_KIND_RESPONSE, 0, 1, 0);
        // Blanking applies only to the logged copy; the message buffer keeps its original bytes.
        EXPECT_EQ(body_of(message.get()), frame) << c.name << ": the message itself is untouched";
        if (c.blank_from >= 0) {
            const size_t from = NETWORK_HEADER_SIZE + static_cast<size_t>(c.blank_from);
            // For the cut sign-on the frame ends 3 bytes into the value, so to is the frame end
            // and only those 3 bytes become spaces.
            const size_t to = std::min(frame.size(), from + BOX_SIGN_ON_VALUE_SIZE);
            std::fill(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to), ' ');
        }
        expected.push_back(frame);
    }
    // The container is destroyed before the file is read, so all four records are taken as
    // written.
    logger_object_container_destroy(container);
    logger_set_sensitive_field_locator(nullptr);

    std::string file;
    for (const auto &entry : std::filesystem::directory_iterator(logs)) {
        if (entry.path().filename().string().find("_response.") != std::string::npos) {
            std::ifstream in(entry.path(), std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // Records follow the file header in the order they were logged, each as a record header
    // followed by the frame bytes.
    size_t at = BINARY_LOG_FILE_HEADER_SIZE;
    for (size_t i = 0; i < expected.size(); ++i) {
        at += BINARY_LOG_RECORD_HEADER_SIZE;
        // Stops before slicing past the end if the file is shorter than expected.
        ASSERT_LE(at + expected[i].size(), file.size()) << cases[i].name;
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                       file.begin() + static_cast<long>(at + expected[i].size())),
                  expected[i])
            << cases[i].name;
        at += expected[i].size();
    }
}

// Checks that the box locator hands client frames to the default locator with identical ranges.
// With no room for ranges, or a host frame too short for a transcode, it must name nothing.
TEST_F(BoxMessages, SensitiveFieldLocatorKeepsTheDefaultRanges) {
    // A client sign-on request (2300) behind the network header: the default locator's passwords.
    std::vector<uint8_t> frame(NETWORK_HEADER_SIZE + 278, 0);
    put_be16(frame.data() + NETWORK_HEADER_SIZE + UNTRIMMED_TRANSCODE_OFFSET, 2300);
    // Room for 8 ranges in each array, which is also the capacity passed to both locators.
    log_byte_range_struct by_default[8];
    log_byte_range_struct composed[8];
    const auto length = static_cast<uint16_t>(frame.size());
    const int expected =
        logger_default_sensitive_field_locator(LOG_SOURCE_CLIENT, frame.data(), length, by_default, 8);
    // Requiring at least one default range keeps the comparison below from passing vacuously.
    ASSERT_GT(expected, 0);
    ASSERT_EQ(box_messages_sensitive_field_locator(LOG_SOURCE_CLIENT, frame.data(), length, composed, 8),
              expected);
    for (int i = 0; i < expected; ++i) {
        EXPECT_EQ(composed[i].offset, by_default[i].offset);
        EXPECT_EQ(composed[i].length, by_default[i].length);
    }
    // No room left, or a frame too short for a transcode: nothing named, nothing overrun.
    const auto sign_on = host_body(BOX_SIGN_ON_REQUEST, BOX_SIGN_ON_SIZE);
    std::vector<uint8_t> host_frame(NETWORK_HEADER_SIZE, 0);
    host_frame.insert(host_frame.end(), sign_on.begin(), sign_on.end());
    // A capacity of 0 must yield 0 ranges even for a full sign-on frame.
    EXPECT_EQ(box_messages_sensitive_field_locator(LOG_SOURCE_HOST, host_frame.data(),
                                                   static_cast<uint16_t>(host_frame.size()), composed, 0),
              0);
    // One byte past the header cannot hold a two-byte transcode, so nothing is located.
    EXPECT_EQ(box_messages_sensitive_field_locator(LOG_SOURCE_HOST, host_frame.data(),
                                                   NETWORK_HEADER_SIZE + 1, composed, 8),
              0);
}

// ---- Configuration

struct config_case {
    const char *name;
    std::vector<std::string> lines;
    // Whether box_comm_info_container_create returns a container for these lines.
    bool created;
    // Checked only when created; 30000 is the value taken when the key is missing or 0.
    int32_t heart_beat_interval;
    const char *message;  // expected in the log; "%p" stands for the configuration path
};

// Runs each configuration through container creation. A missing or zero heart beat interval falls
// back to 30000; a broker id of six characters, or a box id of 0 or 40000, prevents creation. Each
// case checks the log line it leaves.
TEST_F(BoxMessages, BoxKeysOfTheConfiguration) {
    const config_case cases[] = {
        {"complete",
         {"BROKER_ID=12345", "BOX_ID=3", "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL=5000"},
         true,
         5000,
         "Valid [RATE_CONTROL_HEART_BEAT_TIME_INTERVAL] Parameter found in config file [%p]"},
        {"heart beat missing", {"BROKER_ID=12345", "BOX_ID=3"}, true, 30000, nullptr},
        {"heart beat zero",
         {"BROKER_ID=12345", "BOX_ID=3", "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL=0"},
         true,
         30000,
         "Value of parameter [RATE_CONTROL_HEART_BEAT_TIME_INTERVAL] is [0]. Hence taking default value."},
        {"broker id missing", {"BOX_ID=3"}, false, 0, "[BROKER_ID] Parameter not found in config file [%p]"},
        {"broker id too long",
         {"BROKER_ID=123456", "BOX_ID=3"},
         false,
         0,
         "[BROKER_ID] Parameter not found in config file [%p]"},
        {"box id zero",
         {"BROKER_ID=12345", "BOX_ID=0"},
         false,
         0,
         "Valid [BOX_ID] Parameter not found in config file [%p]"},
        {"box id beyond 16 bits",
         {"BROKER_ID=12345", "BOX_ID=40000"},
         false,
         0,
         "Valid [BOX_ID] Parameter not found in config file [%p]"},
    };
    // SCOPED_TRACE tags every failure in this pass with the case name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.lines);
        std::atomic<int16_t> counts[2] = {{7}, {7}};
        box_comm_info_container_struct *box = box_comm_info_container_create(
            config_path_.c_str(), 2, counts, links_, &base_rate_, MAX_CLIENTS, BOX_VERSION, logger());
        EXPECT_EQ(box != nullptr, c.created);
        if (box != nullptr) {
            EXPECT_EQ(box->rate_control_heart_beat_interval, c.heart_beat_interval);
            // The 10000 reply time-out is the same in every case, with no key setting it; it is
            // the 10 s limit used by the logon tests.
            EXPECT_EQ(box->reply_timeout, 10000);
            EXPECT_STREQ(box->broker_id, "12345");
            EXPECT_EQ(box->box_id, 3);
            // Only link 0 is in the link table; every link starts logged off with no budget.
            EXPECT_EQ(box->box_comm_info_array[0].link_valid, 1);
            EXPECT_EQ(box->box_comm_info_array[1].link_valid, 0);
            for (int link = 0; link < 2; ++link) {
                EXPECT_EQ(box->box_comm_info_array[link].box_status.load(), BOX_STATUS_LOGGED_OFF);
                EXPECT_EQ(box->box_comm_info_array[link].th_nw_handle.load(), BOX_NO_CONNECTION);
                EXPECT_EQ(box->box_comm_info_array[link].rate_control_per, 100);
                EXPECT_EQ(counts[link].load(), 0);
            }
        }
        if (c.message != nullptr) {
            std::string text = c.message;
            // Only the first "%p" is replaced with the configuration path written for this case.
            const size_t p = text.find("%p");
            if (p != std::string::npos)
                text.replace(p, 2, config_path_);
            EXPECT_TRUE(logged("", text)) << text;
        }
        box_comm_info_container_destroy(box, logger());
    }
}

}  // namespace
