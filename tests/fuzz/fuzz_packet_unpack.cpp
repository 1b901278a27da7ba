// Fuzz target of the host packet unpacking (plain and LZO1Z-compressed packets). The first input
// byte picks the market, the user id width and whether the rest is the packet as received or a
// trimmed message to be LZO1Z-compressed into a packet first (so the decompressed path sees
// structured messages). The packet's bytes past its length are poisoned under AddressSanitizer
// and the decompression buffer is a heap block of exactly its size.
#include <lzo/lzo1z.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/packet_layout.h"
#include "fuzz_message.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

namespace {

constexpr uint16_t markets[] = {MARKET_CM, MARKET_FO, MARKET_CD, MARKET_SLBM};

// The packet of one compressed trimmed message; empty when it does not fit a packet.
std::vector<uint8_t> compressed_packet(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> work(LZO1Z_999_MEM_COMPRESS);
    std::vector<uint8_t> packet(PACKET_HEAD_SIZE + size + size / 16 + 64 + 3);
    lzo_uint compressed = 0;
    if (lzo1z_999_compress(data, size, packet.data() + PACKET_HEAD_SIZE, &compressed, work.data()) != LZO_E_OK ||
        compressed == 0 || PACKET_HEAD_SIZE + compressed > MESSAGE_DATA_AREA_SIZE) {
        return {};
    }
    const auto head = static_cast<uint16_t>(-static_cast<int>(compressed));
    packet[0] = static_cast<uint8_t>(head >> 8);
    packet[1] = static_cast<uint8_t>(head);
    packet.resize(PACKET_HEAD_SIZE + compressed);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool lzo_ready = data_proc_info_lzo_init(nullptr) == KI_SUCCESS;
    fuzz_require(lzo_ready);
    if (size < 1) return 0;
    const uint8_t form = data[0];
    ++data;
    --size;
    mkt_config_info_struct mkt{};
    mkt.market_type = markets[form & 3];
    mkt.user_id_size = (form & 4) != 0 ? 2 : 4;
    mkt.max_message_length = MESSAGE_DATA_AREA_SIZE;

    std::vector<uint8_t> packed;
    if ((form & 8) != 0) {
        packed = compressed_packet(data, size);
        if (packed.empty()) return 0;
        data = packed.data();
        size = packed.size();
    }
    if (size > MESSAGE_DATA_AREA_SIZE) size = MESSAGE_DATA_AREA_SIZE;

    data_proc_info_struct *info = data_proc_info_create(PACKET_BUFFER_CAPACITY, nullptr);
    message_struct *packet = fuzz_message_from(data, size);
    queue_struct *output = queue_create();
    auto *decompression = static_cast<uint8_t *>(std::malloc(PACKET_DECOMPRESSION_BUFFER_SIZE));
    fuzz_require(info != nullptr && packet != nullptr && output != nullptr && decompression != nullptr);

    uint32_t counter = 41;
    const int status = data_proc_info_unpack(info, packet, output, &counter, decompression,
                                             PACKET_DECOMPRESSION_BUFFER_SIZE, &mkt, nullptr);
    // Outside input is either unpacked or refused; KI_ERROR would be a fault of the gateway.
    fuzz_require(status == KI_SUCCESS || status == KI_INVALID_MESSAGE);
    if (status == KI_SUCCESS) {
        fuzz_require(queue_getcount(output) == 1);
        fuzz_require(counter == 42);
        fuzz_require(info->used_length > 0 && info->used_length <= static_cast<int32_t>(size));
        auto *message = static_cast<message_struct *>(queue_getnext(output));
        fuzz_require(message->buffer_length > 0 && message->buffer_length <= MESSAGE_DATA_AREA_SIZE);
        message_destroy(message);
    } else {
        fuzz_require(queue_getcount(output) == 0);
    }

    std::free(decompression);
    queue_destroy(output);
    fuzz_message_destroy(packet);
    data_proc_info_destroy(info, nullptr);
    return 0;
}
