// Golden bytes of every frame the gateway sends on the console ports, in both layouts: the
// version frame, the box and user listings built from box and user records, and event frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/message_tags.h"
#include "interface_module/interface.h"
#include "interface_module/vesk_event.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"
#include "zem_main_test_support.h"

namespace {

// The clock handed to the gateway in SetUp, so every frame that carries a time carries this one.
constexpr time_t FIXED_TIME = 1700000000;  // 0x6553F100
time_t fixed_clock() { return FIXED_TIME; }

// Bytes 2 to 19 of every frame, all zero: 18 bytes written as 36 hex digits, between the length
// field and the transcode at 20.
const std::string ZERO18(36, '0');
// FIXED_TIME as its four bytes appear at offset 22, lowest first.
const std::string TIME = "00f15365";

// Each byte of the message becomes two lowercase hex digits, high nibble first, in buffer order,
// so a little-endian field reads byte-reversed: a length of 34 (0x22) gives "2200".
std::string hex(const message_struct *m) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < m->buffer_length; ++i) {
        text += digits[m->data[i] >> 4];
        text += digits[m->data[i] & 15];
    }
    return text;
}

// The frames of a queue as hex, each checked to be addressed to the handle; the queue emptied.
std::vector<std::string> drain(queue_struct *queue, int handle) {
    std::vector<std::string> frames;
    // Takes frames until queue_getnext returns null; each is destroyed once copied, so the queue
    // is empty for the next check.
    while (auto *m = static_cast<message_struct *>(queue_getnext(queue))) {
        EXPECT_EQ(m->tws_nw_handle, handle);
        frames.push_back(hex(m));
        message_destroy(m);
    }
    return frames;
}

// Parameterised by the user id size: 4 gives the long layout and 2 the short one, and frames that
// carry such a field differ in its width and so in their length.
class ConsoleFrames : public ::testing::TestWithParam<uint16_t> {
  protected:
    void SetUp() override {
        const std::string config = dir_.write_config("fo");
        market_.box_version = 70202;
        // The width of user ids in the frames follows from this value alone.
        market_.user_id_size = GetParam();
        info_ = interface_info_create(config.c_str(), &market_, nullptr);
        ASSERT_NE(info_, nullptr);
        // Frames built after this line carry FIXED_TIME, which appears as TIME in the expected
        // hex.
        info_->wall_clock = fixed_clock;
        request_ = message_create(40, VESK_MESSAGE);
        // Replies are addressed to the request's handle, which drain checks against 3.
        request_->tws_nw_handle = 3;
        replies_ = queue_create();
    }
    void TearDown() override {
        message_queue_destroy(replies_);
        message_destroy(request_);
        interface_info_destroy(info_, nullptr);
    }
    bool long_layout() const { return GetParam() == 4; }

    zem_test::GatewayDir dir_;
    mkt_config_info_struct market_{};
    interface_info_struct *info_ = nullptr;
    message_struct *request_ = nullptr;
    queue_struct *replies_ = nullptr;
};

TEST_P(ConsoleFrames, VersionFrame) {
    // 34 bytes, transcode 10002, no time, box version 70202 (0x0001123A) at 30.
    EXPECT_EQ(hex(info_->welcome), "2200" + ZERO18 + "1227" + "00000000" + "0000" + "0000" + "3a120100");
}

TEST_P(ConsoleFrames, BoxListingHasAHeaderDataAndResponsePerLink) {
    const int16_t statuses[] = {2, 3};
    // Two links, with statuses 2 and 3, for box 7; per link the gateway sends a header (transcode
    // 0x1965), a data frame with the link's status and a response (0x1967), six frames in all.
    ASSERT_EQ(interface_info_get_box_info(info_, request_, 7, statuses, 2, replies_, nullptr), KI_SUCCESS);
    std::vector<std::string> expected;
    for (int link = 0; link < 2; ++link) {
        const std::string index = link == 0 ? "0000" : "0100";
        const std::string status = link == 0 ? "0200" : "0300";
        if (long_layout()) {
            // The long header is 40 bytes (0x28) and the short one 38 (0x26): one field after the
            // count of 1 is four bytes wide instead of two; the link index follows box 7.
            expected.push_back("2800" + ZERO18 + "6519" + TIME + "0000" + "0100" + "00000000" + "0700" + index + "0000");
        } else {
            expected.push_back("2600" + ZERO18 + "6519" + TIME + "0000" + "0100" + "0000" + "0700" + index + "0000");
        }
        expected.push_back("2200" + ZERO18 + "6619" + TIME + "0000" + "0000" + "0700" + status);
        if (long_layout()) {
            expected.push_back("2800" + ZERO18 + "6719" + TIME + "0000" + "0000" + "00000000" + "0700" + "00000000");
        } else {
            expected.push_back("2600" + ZERO18 + "6719" + TIME + "0000" + "0000" + "0000" + "0700" + "00000000");
        }
    }
    EXPECT_EQ(drain(replies_, 3), expected);
}

TEST_P(ConsoleFrames, UserListingSkipsFreeSlots) {
    // Slots with user id 0 are free and skipped; 1234 (0x04D2) becomes "d2040000" in four bytes
    // and 70000 (0x00011170) "70110100", or its low half "7011" in two.
    const interface_user_record_struct users[] = {{0, 0}, {1234, 2}, {0, 0}, {70000, 3}};
    ASSERT_EQ(interface_info_get_active_user_list(info_, request_, users, 4, replies_, nullptr), KI_SUCCESS);
    const std::string size = long_layout() ? "2800" : "2600";
    const std::string pad = long_layout() ? std::string(20, '0') : std::string(16, '0');
    // Header frame (transcode 0x2713); user frames follow (0x2714) and a response (0x2715) ends
    // the list, padded with zeros to the header's length.
    std::vector<std::string> expected = {size + ZERO18 + "1327" + TIME + "0000" + "0000" + pad};
    if (long_layout()) {
        expected.push_back("2400" + ZERO18 + "1427" + TIME + "0000" + "0000" + "d2040000" + "0200");
        expected.push_back("2400" + ZERO18 + "1427" + TIME + "0000" + "0000" + "70110100" + "0300");
    } else {
        // Two-byte user ids: the low 16 bits.
        expected.push_back("2200" + ZERO18 + "1427" + TIME + "0000" + "0000" + "d204" + "0200");
        expected.push_back("2200" + ZERO18 + "1427" + TIME + "0000" + "0000" + "7011" + "0300");
    }
    expected.push_back(size + ZERO18 + "1527" + TIME + "0000" + "0000" + pad);
    EXPECT_EQ(drain(replies_, 3), expected);

    // Nobody logged on: the header and the response only.
    ASSERT_EQ(interface_info_get_active_user_list(info_, request_, users, 1, replies_, nullptr), KI_SUCCESS);
    // A count of 1 passes only the first record, which is free, so no user frame is sent.
    EXPECT_EQ(drain(replies_, 3).size(), 2u);
}

// Listing source callback: every event frame names box 7.
int16_t box_seven(void *) { return 7; }

TEST_P(ConsoleFrames, EventFrameGoesToTheFileAndToEveryRealtimeClient) {
    interface_listing_source_struct source{};
    source.box_id = box_seven;
    interface_info_set_listing_source(info_, &source);
    queue_struct *events = queue_create();
    queue_struct *empty = queue_create();
    // Reason 13001 (0x32C9) for user 70000 with -1 as the last field; these show up as "c932",
    // "70110100" or "7011", and "ffffffff" in the expected frame.
    queue_append(events, vesk_event_create(13001, 70000, -1));
    queue_append(events, message_create(0, NORMAL_MESSAGE));  // not an event: dropped
    // The event queue goes in with two empty input queues; replies_ takes both output roles, so
    // whatever the gateway sends lands in the one queue drained below.
    ASSERT_EQ(interface_info_process_message(info_, events, empty, empty, replies_, replies_, nullptr), KI_SUCCESS);

    const std::string expected =
        long_layout() ? "2a00" + ZERO18 + "1027" + TIME + "0000" + "0000" + "0700" + "70110100" + "c932" + "ffffffff"
                      : "2800" + ZERO18 + "1027" + TIME + "0000" + "0000" + "0700" + "7011" + "c932" + "ffffffff";
    // The single frame is addressed to handle -200 rather than to the request's handle 3.
    EXPECT_EQ(drain(replies_, -200), std::vector<std::string>{expected});
    const std::string file = zem_test::read_file(dir_.root() + "/vesk_events.dat");
    // The file holds a two-byte field before the frame, so its size is two plus half the hex
    // length.
    ASSERT_EQ(file.size(), 2 + expected.size() / 2);
    message_struct copy{};
    // Wraps the file bytes after that field in a message so hex can print them; copy owns nothing
    // and is not destroyed.
    copy.data = reinterpret_cast<uint8_t *>(const_cast<char *>(file.data())) + 2;
    copy.buffer_length = static_cast<uint16_t>(file.size() - 2);
    EXPECT_EQ(hex(&copy), expected);
    queue_destroy(events);
    queue_destroy(empty);
}

// Names the instances Long and Short after the user id size, so a failure shows which layout
// broke.
INSTANTIATE_TEST_SUITE_P(Layouts, ConsoleFrames, ::testing::Values<uint16_t>(4, 2),
                         [](const ::testing::TestParamInfo<uint16_t> &info) {
                             return info.param == 4 ? std::string("Long") : std::string("Short");
                         });

}  // namespace
