// Response processing: host packets, plain or LZO1Z-compressed, untrimmed for the user session;
// every size a packet declares checked before it is read; bad packets dropped, the batch goes on.
#include <string>
#include <vector>

#include "business_processing_layer/market_codecs.h"
#include "business_processing_layer/packet_layout.h"
#include "common/message_tags.h"
#include "packet_test_support.h"

namespace {

using namespace packet_test;

// Written as the user id into every built response, and expected back both as user_id and at
// UNTRIMMED_TRADER_ID_OFFSET of the untrimmed bytes.
constexpr int32_t TRADER = 4711;
// Every rejection text ends with this number through sequence_text.
constexpr uint32_t PACKET_SEQUENCE = 77;

// A compact host response of a fixed layout, its user id in place.
bytes fixed_response(const codec_fixed_layout &layout, int transcode) {
    // The buffer is filled to the layout's trimmed length, then the transcode is written
    // big-endian into the first two bytes and the trader big-endian at the layout's user id
    // offset.
    bytes out = pattern(layout.trimmed_length, 3);
    put_be16(out.data(), static_cast<uint16_t>(transcode));
    put_be32(out.data() + layout.user_id_offset, static_cast<uint32_t>(TRADER));
    return out;
}

// A header-converted system information response carrying login count 3 at the market's time stamp.
bytes system_information(size_t login_count_offset) {
    bytes out = trimmed_message(1601, 120, TRADER);
    // Written big-endian; FO callers pass TRIMMED_TIME_STAMP_1_OFFSET + 4 and CM callers pass
    // TRIMMED_TIME_STAMP_3_OFFSET + 4.
    put_be32(out.data() + login_count_offset, 3);
    return out;
}

// login_count is -1 for the compact responses and 3 for the header-converted ones. A trimmed 20073
// is expected to untrim to transcode 2073.
struct unpack_case {
    const char *what;
    uint16_t market;
    bytes trimmed;
    int16_t transcode;  // untrimmed
    int32_t login_count;
};

TEST(ResponseProcessing, PlainAndCompressedPacketsUntrimToTheSameBytes) {
    // clang-format off
    const unpack_case cases[] = {
        {"FO compact response", MARKET_FO, fixed_response(fo_simple_order_others_out_tr_layout, 20073), 2073, -1},
        {"CM compact response", MARKET_CM, fixed_response(cm_simple_order_others_out_tr_layout, 20073), 2073, -1},
        {"FO header-converted response", MARKET_FO, system_information(TRIMMED_TIME_STAMP_1_OFFSET + 4), 1601, 3},
        {"CM header-converted response", MARKET_CM, system_information(TRIMMED_TIME_STAMP_3_OFFSET + 4), 1601, 3},
    };
    // clang-format on
    for (const unpack_case &c : cases) {
        SCOPED_TRACE(c.what);
        PacketRig rig(c.market);
        // The reference untrim is checked first, so that a later mismatch points at the pass
        // rather than at the reference.
        const bytes expected = rig.untrim(c.trimmed);
        EXPECT_EQ(get_be16(expected.data() + UNTRIMMED_TRANSCODE_OFFSET), c.transcode);
        EXPECT_EQ(get_be32(expected.data() + UNTRIMMED_TRADER_ID_OFFSET), static_cast<uint32_t>(TRADER));

        // Bytes after the packet's message are not read.
        bytes plain = c.trimmed;
        // The three trailing 0xFF bytes must not reach the output: the delivered data equals the
        // untrimmed message alone.
        plain.insert(plain.end(), {0xFF, 0xFF, 0xFF});
        rig.put(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, host_packet_of(plain, 501));
        rig.put(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, host_packet_of(compressed_packet(c.trimmed), 502));
        // The flush notification is passed through as the third delivery, after both packets.
        rig.put(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, notification_of(BOX_LOGOFF_FLUSH, 0));
        ASSERT_EQ(response_data_processing_pass(&rig.response_args, rig.response_queues), KI_SUCCESS);

        const auto delivered = rig.take(QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION);
        ASSERT_EQ(delivered.size(), 3u);
        // Both the plain and the compressed packet untrim to the same bytes. sequence_number
        // counts 1 and 2 in order of delivery, and packet_sequence_numbers[0] is the host packet's
        // own number, 501 or 502.
        for (uint32_t i = 0; i < 2; ++i) {
            const message_struct *m = delivered[i];
            EXPECT_EQ(m->tag, NORMAL_MESSAGE);
            EXPECT_EQ(data_of(m), expected);
            EXPECT_EQ(m->transcode, c.transcode);
            EXPECT_EQ(m->user_id, TRADER);
            EXPECT_EQ(m->login_count, c.login_count);
            EXPECT_EQ(m->sequence_number, i + 1);
            EXPECT_EQ(m->packet_sequence_numbers[0], 501 + i);
            // Slots 1 and 2 hold 1 for these packets of a single message.
            EXPECT_EQ(m->packet_sequence_numbers[1], 1u);
            EXPECT_EQ(m->packet_sequence_numbers[2], 1u);
        }
        EXPECT_EQ(delivered[2]->tag, BOX_LOGOFF_FLUSH);
        for (message_struct *m : delivered)
            message_destroy(m);
    }
}

struct rejection_case {
    const char *what;
    uint16_t market;
    bytes packet;
    std::string text;
};

std::string sequence_text() {
    return "Sequence Number [" + std::to_string(PACKET_SEQUENCE) + "]";
}

TEST(ResponseProcessing, SizesThatDoNotFitAreRejectedBeforeTheyAreRead) {
    bytes declared_beyond = {0xFF, 0xF6};  // -10: ten bytes of compressed data should follow
    // Two bytes declare -10, meaning 10 bytes of compressed data, but only 9 follow. 2 + 10 = 12
    // bytes are required against a size of 11, as the case text says.
    declared_beyond.resize(11, 0x11);
    // The same -10 header with exactly ten bytes of 0xFF fits its size of 12, so the packet gets
    // as far as decompression and fails there.
    bytes lzo_garbage = {0xFF, 0xF6};
    lzo_garbage.resize(12, 0xFF);
    // The length field declares 200 and the bytes are cut to 100. Compressed, this gives
    // "decompressed 100 < 200"; plain, it gives "packet 100, needs 200".
    bytes long_header = trimmed_message(1601, 200, TRADER);
    bytes short_of_header = bytes(long_header.begin(), long_header.begin() + 100);
    const bytes fixed = fixed_response(fo_simple_order_others_out_tr_layout, 20073);
    // One byte short of the layout, so the text names the layout's trimmed length as required and
    // that length minus one as the buffer size.
    const bytes short_of_fixed(fixed.begin(), fixed.end() - 1);
    const std::string fixed_length = std::to_string(fo_simple_order_others_out_tr_layout.trimmed_length);
    const std::string short_fixed_length = std::to_string(fixed.size() - 1);
    const std::string decompression_failed =
        "Decompression of the message failed. So can not unpack message [1] onwards. " + sequence_text();

    // clang-format off
    const rejection_case cases[] = {
        {"a packet of one byte", MARKET_FO, {0x07},
         "After unpacking [0] bytes of packed message, additional [2] bytes are required for unpacking next "
         "message. The packed message buffer size is [1]. So can not unpack message [1] onwards. " +
         sequence_text()},
        {"compressed data declared beyond the packet", MARKET_FO, declared_beyond,
         "After unpacking [0] bytes of packed message, additional [12] bytes are required for unpacking next "
         "message. The packed message buffer size is [11]. So can not unpack message [1] onwards. " +
         sequence_text()},
        {"compressed data that is not LZO1Z", MARKET_FO, lzo_garbage, decompression_failed},
        {"compressed data that decompresses beyond 2048 bytes", MARKET_FO, compressed_packet(pattern(2100, 1)),
         decompression_failed},
        {"a decompressed message shorter than its length field", MARKET_FO, compressed_packet(short_of_header),
         "The size of the decompressed buffer [100] is less than size required to unpack the decompressed message "
         "[200] . Transcode [1601]. So can not unpack message [1] onwards. " + sequence_text()},
        {"a decompressed message without a transcode", MARKET_FO, compressed_packet({0x01}),
         "The decompressed message of [1] bytes holds no transcode. So can not unpack message [1] onwards. " +
         sequence_text()},
        {"a plain message longer than the packet", MARKET_FO, short_of_header,
         "After unpacking [0] bytes of packed message, additional [200] bytes are required for unpacking "
         "next message with transcode [1601]. The packed message buffer size is [100]. So can not unpack "
         "message [1] onwards. " + sequence_text()},
        {"a compact response shorter than its layout", MARKET_FO, short_of_fixed,
         "After unpacking [0] bytes of packed message, additional [" + fixed_length + "] bytes are required for "
         "unpacking next message with transcode [20073]. The packed message buffer size is [" +
         short_fixed_length + "]. So can not unpack message [1] onwards. " + sequence_text()},
        {"a transcode the market has no codec for", MARKET_WDM, system_information(TRIMMED_TIME_STAMP_1_OFFSET + 4),
         "Unknown transcode [1601]. So can not unpack message [1] onwards. " + sequence_text()},
    };
    // clang-format on
    for (const rejection_case &c : cases) {
        SCOPED_TRACE(c.what);
        PacketRig rig(c.market);
        response_data_proc_info_container_struct *r = rig.responses();
        message_struct *packet = host_packet_of(c.packet, PACKET_SEQUENCE);
        queue_struct *output = rig.response_queues[RESPONSE_PROCESSING_OUTPUT];
        // Unpack is called directly with the container's decompression buffer and its size. A
        // rejection returns KI_INVALID_MESSAGE with nothing on the output and unpack_counter still
        // 0, which shows that each size is refused before any message is produced.
        EXPECT_EQ(data_proc_info_unpack(r->data_proc_info, packet, output, &r->unpack_counter,
                                        r->decompression_buffer, sizeof r->decompression_buffer, rig.mkt(),
                                        rig.response_logger()),
                  KI_INVALID_MESSAGE);
        message_destroy(packet);
        EXPECT_EQ(queue_getcount(output), 0u);
        EXPECT_EQ(r->unpack_counter, 0u);
        EXPECT_EQ(rig.level_of("response", c.text), "Business Error");
    }
}

// Of a one-byte packet, an undecodable compressed one and a good one, only the good one is
// delivered. The container still returns KI_SUCCESS.
TEST(ResponseProcessing, ADroppedPacketLeavesTheRestOfTheBatch) {
    PacketRig rig;
    const bytes good = system_information(TRIMMED_TIME_STAMP_1_OFFSET + 4);
    queue_struct *input = rig.response_queues[RESPONSE_PROCESSING_INPUT];
    queue_struct *output = rig.response_queues[RESPONSE_PROCESSING_OUTPUT];
    queue_append(input, host_packet_of({0x07}, 1));
    queue_append(input,
                 host_packet_of({0xFF, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2));
    queue_append(input, host_packet_of(good, 3));
    ASSERT_EQ(response_data_proc_info_container_process_messages(rig.responses(), input, output,
                                                                 rig.response_logger()),
              KI_SUCCESS);
    const auto delivered = PacketRig::drain(output);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->packet_sequence_numbers[0], 3u);
    // Numbered 1, so the two dropped packets used no output sequence numbers.
    EXPECT_EQ(delivered[0]->sequence_number, 1u);
    // Continuation lines (blank level) after each packet's own business error.
    EXPECT_EQ(rig.level_of("response", "data_proc_info_unpack() couldn't unpack the message."), "");
    for (message_struct *m : delivered)
        message_destroy(m);
}

TEST(ResponseProcessing, PassStopsOnTheStopFlagAndRenewsItsLogAtADayChange) {
    PacketRig rig;
    // With a timeout of 0, the empty pass does not block.
    rig.response_args.timeout = 0;  // an empty pass only tries its wait
    rig.global->day_change_flag[RESPONSE_DATA_PROCESSING_THREAD_INDEX] = 1;
    EXPECT_EQ(response_data_processing_pass(&rig.response_args, rig.response_queues), KI_SUCCESS);
    EXPECT_EQ(rig.global->day_change_flag[RESPONSE_DATA_PROCESSING_THREAD_INDEX].load(), 0);
    rig.global->reset_flag = 1;
    // Once the stop flag is up, the response pass reports KI_EXITED.
    EXPECT_EQ(response_data_processing_pass(&rig.response_args, rig.response_queues), KI_EXITED);
}

}  // namespace
