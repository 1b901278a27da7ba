// Fuzz target of response processing as its thread runs it: a batch of host packets (plain or
// LZO1Z-compressed, outside bytes, some with bytes after their message) and box logoff flushes
// goes through the container in one call. What fuzz_packet_unpack checks of a single packet is
// not repeated here; this target checks the batch: flushes pass unchanged and in their place,
// each unpacked message names its packet, carries the next number of the container's counter,
// the transcode of its trimmed message (compact ones 18000 lower) and login count -1 unless it
// is a system information or journal message; and bytes after a packet's message change
// nothing (a message the packet holds without them comes out the same with them).
#include <lzo/lzo1z.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/packet_layout.h"
#include "business_processing_layer/response_data_processing.h"
#include "byte_order.h"
#include "common/message_tags.h"
#include "fuzz_message.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

namespace {

struct market_form {
    uint16_t market_type;
    uint16_t user_id_size;
};
constexpr market_form MARKETS[] = {{MARKET_CM, 4},   {MARKET_FO, 4},  {MARKET_CD, 2},
                                   {MARKET_SLBM, 4}, {MARKET_RDM, 2}, {MARKET_CD, 4}};
constexpr int16_t TRANSCODES[] = {20073, 2073, 1601, 7011, 7021, 7031, 2301, 2321, 20222, 7777, 20001, 18001};
constexpr uint32_t FIRST_PACKET_NUMBER = 1000;

struct input_reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    bool empty() const { return size == 0; }
};

// One element of the batch: a flush, or a packet with the bytes the input put after its message.
struct element {
    bool flush;
    uint16_t link;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> trailing;
};

// The packet of one compressed trimmed message; empty when it does not fit.
std::vector<uint8_t> compressed_packet(const std::vector<uint8_t> &trimmed) {
    static std::vector<uint8_t> work(LZO1Z_999_MEM_COMPRESS);
    std::vector<uint8_t> packet(PACKET_HEAD_SIZE + trimmed.size() + trimmed.size() / 16 + 64 + 3);
    lzo_uint compressed = 0;
    if (lzo1z_999_compress(trimmed.data(), trimmed.size(), packet.data() + PACKET_HEAD_SIZE, &compressed,
                           work.data()) != LZO_E_OK ||
        compressed == 0 || compressed > 32767) {
        return {};
    }
    put_be16(packet.data(), static_cast<uint16_t>(-static_cast<int>(compressed)));
    packet.resize(PACKET_HEAD_SIZE + compressed);
    return packet;
}

// The trimmed transcode a packet starts with, plain or after decompression; 0 when there is none.
int trimmed_transcode(const std::vector<uint8_t> &head_part, const std::vector<uint8_t> &rest) {
    std::vector<uint8_t> packet = head_part;
    packet.insert(packet.end(), rest.begin(), rest.end());
    if (packet.size() < PACKET_HEAD_SIZE)
        return 0;
    const auto head = static_cast<int16_t>(get_be16(packet.data()));
    if (head >= 0)
        return head;
    const size_t length = static_cast<size_t>(-head);
    if (PACKET_HEAD_SIZE + length > packet.size())
        return 0;
    static uint8_t out[PACKET_DECOMPRESSION_BUFFER_SIZE];
    lzo_uint size = sizeof out;
    if (lzo1z_decompress_safe(packet.data() + PACKET_HEAD_SIZE, length, out, &size, nullptr) != LZO_E_OK ||
        size < 2) {
        return 0;
    }
    return static_cast<int16_t>(get_be16(out));
}

// Runs the batch through a fresh container; the output in order, the flushes handed in.
std::vector<message_struct *> run(const std::vector<element> &batch, bool with_trailing,
                                  const mkt_config_info_struct *mkt, std::vector<message_struct *> *flushes) {
    response_data_proc_info_container_struct *container = response_data_proc_info_container_create(nullptr);
    fuzz_require(container != nullptr);
    container->mkt_config_info = mkt;
    queue_struct *input = queue_create();
    queue_struct *output = queue_create();
    fuzz_require(input != nullptr && output != nullptr);
    uint32_t number = FIRST_PACKET_NUMBER;
    for (const element &e : batch) {
        message_struct *m;
        if (e.flush) {
            m = message_create(0, BOX_LOGOFF_FLUSH);
            fuzz_require(m != nullptr);
            m->link_index = e.link;
            flushes->push_back(m);
        } else {
            std::vector<uint8_t> bytes = e.packet;
            if (with_trailing)
                bytes.insert(bytes.end(), e.trailing.begin(), e.trailing.end());
            m = fuzz_message_from(bytes.data(), bytes.size());
            fuzz_require(m != nullptr);
            m->sequence_number = number++;
        }
        queue_append(input, m);
    }
    fuzz_require(response_data_proc_info_container_process_messages(container, input, output, nullptr) ==
                 KI_SUCCESS);
    fuzz_require(queue_getcount(input) == 0);
    std::vector<message_struct *> out;
    while (auto *m = static_cast<message_struct *>(queue_getnext(output)))
        out.push_back(m);
    queue_destroy(input);
    queue_destroy(output);
    response_data_proc_info_container_destroy(container, nullptr);
    return out;
}

bool carries_login_count(int transcode) {
    return transcode == 1601 || transcode == 7011 || transcode == 7021 || transcode == 7031;
}

// The output of one run: flushes unchanged and in their order; each unpacked message numbered
// by the counter in turn, in the order of its packet, with its packet's transcode.
void check_run(const std::vector<message_struct *> &out, const std::vector<message_struct *> &flushes,
               const std::vector<element> &batch) {
    size_t next_flush = 0;
    uint32_t expected_number = 0;
    uint32_t last_packet = 0;
    for (const message_struct *m : out) {
        if (m->tag != NORMAL_MESSAGE) {
            fuzz_require(next_flush < flushes.size() && m == flushes[next_flush]);
            fuzz_require(m->tag == BOX_LOGOFF_FLUSH);
            ++next_flush;
            continue;
        }
        fuzz_require(m->sequence_number == ++expected_number);
        const uint32_t packet = m->packet_sequence_numbers[0];
        fuzz_require(packet >= FIRST_PACKET_NUMBER && packet > last_packet);
        last_packet = packet;
        fuzz_require(m->packet_sequence_numbers[1] == 1 && m->packet_sequence_numbers[2] == 1);
        fuzz_require(m->buffer_length >= 1 && m->buffer_length <= MESSAGE_DATA_AREA_SIZE);

        // The packet numbers count the packets of the batch, not its flushes.
        size_t ordinal = packet - FIRST_PACKET_NUMBER;
        const element *source = nullptr;
        for (const element &e : batch) {
            if (e.flush)
                continue;
            if (ordinal-- == 0) {
                source = &e;
                break;
            }
        }
        fuzz_require(source != nullptr);
        const int trimmed = trimmed_transcode(source->packet, source->trailing);
        const int transcode = trimmed >= 18001 && trimmed <= 22999 ? trimmed - 18000 : trimmed;
        fuzz_require(m->transcode == transcode);
        if (!carries_login_count(transcode) && !carries_login_count(trimmed))
            fuzz_require(m->login_count == -1);
    }
    fuzz_require(next_flush == flushes.size());
}

}  // namespace

// Input: market byte, then elements: a kind byte k (k & 7 == 7: a flush for link k >> 3; else a
// packet: a length byte n, n or 8n bytes (bit 3), compressed first (bit 4), a transcode from the
// list written over its first two bytes (bit 6), then (bit 5) a count and that many bytes put
// after the message).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool lzo_ready = data_proc_info_lzo_init(nullptr) == KI_SUCCESS;
    fuzz_require(lzo_ready);
    if (size < 1)
        return 0;
    const market_form form = MARKETS[data[0] % 6];
    mkt_config_info_struct mkt{};
    mkt.market_type = form.market_type;
    mkt.user_id_size = form.user_id_size;
    mkt.max_message_length = MESSAGE_DATA_AREA_SIZE;

    input_reader r{data + 1, size - 1};
    std::vector<element> batch;
    while (!r.empty() && batch.size() < 32) {
        const uint8_t kind = r.byte();
        element e{};
        if ((kind & 7) == 7) {
            e.flush = true;
            e.link = kind >> 3;
            batch.push_back(e);
            continue;
        }
        const uint8_t n = r.byte();
        std::vector<uint8_t> content((kind & 8) != 0 ? n * 8u : n);
        for (auto &byte : content)
            byte = r.byte();
        if ((kind & 64) != 0 && content.size() >= 2) {
            put_be16(content.data(),
                     static_cast<uint16_t>(TRANSCODES[n % (sizeof TRANSCODES / sizeof TRANSCODES[0])]));
        }
        e.packet = (kind & 16) != 0 && !content.empty() ? compressed_packet(content) : content;
        if ((kind & 32) != 0) {
            e.trailing.resize(r.byte() + 1u);
            for (auto &byte : e.trailing)
                byte = r.byte();
        }
        if (e.packet.size() + e.trailing.size() > MESSAGE_DATA_AREA_SIZE)
            continue;
        batch.push_back(e);
    }

    std::vector<message_struct *> flushes, plain_flushes;
    const std::vector<message_struct *> out = run(batch, true, &mkt, &flushes);
    const std::vector<message_struct *> plain = run(batch, false, &mkt, &plain_flushes);
    check_run(out, flushes, batch);
    check_run(plain, plain_flushes, batch);

    // A message that the packet holds without the bytes after it comes out the same with them.
    for (const message_struct *m : plain) {
        if (m->tag != NORMAL_MESSAGE)
            continue;
        const message_struct *twin = nullptr;
        for (const message_struct *candidate : out) {
            if (candidate->tag == NORMAL_MESSAGE &&
                candidate->packet_sequence_numbers[0] == m->packet_sequence_numbers[0]) {
                twin = candidate;
            }
        }
        fuzz_require(twin != nullptr);
        fuzz_require(m->buffer_length == twin->buffer_length && m->transcode == twin->transcode &&
                     m->user_id == twin->user_id && m->login_count == twin->login_count);
        fuzz_require(std::memcmp(m->data, twin->data, m->buffer_length) == 0);
    }
    for (message_struct *m : out)
        message_destroy(m);
    for (message_struct *m : plain)
        message_destroy(m);
    return 0;
}
