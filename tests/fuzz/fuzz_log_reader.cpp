// Fuzz target of the agent's binary log reader and host packet unpacking. The first input byte
// picks the market (CM, FO, CD), the record header flavour (plain or nnf) and the packet mode;
// the rest is read as records, through a file and from memory, and once more as a host packet.
// Whatever the bytes, the reader consumes whole records only, fills no slot beyond the five, and
// the unpacker either unpacks or refuses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_message.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/log_packet_unpack.h"
#include "analysis_module/log_record_reader.h"
#include "ki_status.h"
#include "queue.h"

namespace {

void require(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_log_reader: invariant of line %d broken\n", line);
        std::abort();
    }
}
#define REQUIRE(condition) require((condition), __LINE__)

const analysis_market_struct *const markets[] = {&ANALYSIS_MARKET_CM, &ANALYSIS_MARKET_FO, &ANALYSIS_MARKET_CD};
constexpr int modes[] = {ANALYSIS_PACKET_DECODE, ANALYSIS_PACKET_COUNT, 0};

void check_record(const analysis_record_struct &record) {
    REQUIRE(std::memchr(record.host_time, '\0', sizeof record.host_time) != nullptr);
    REQUIRE(record.packet_messages == 0 || record.last_packet_message == record.packet_messages - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static analysis_user_list_struct *users = analysis_user_list_create();
    REQUIRE(users != nullptr);
    if (size < 1)
        return 0;
    const uint8_t form = data[0];
    ++data;
    --size;
    analysis_user_list_clear(users);
    analysis_reader_struct reader = analysis_reader_make(*markets[form % 3], (form & 4) != 0 ? ANALYSIS_NNF : ANALYSIS_PLAIN,
                                                         nullptr);
    reader.pause = false;
    const int mode = modes[(form >> 3) % 3];

    // From memory: each call consumes one whole record or ends the reading.
    size_t at = 0;
    while (at < size) {
        analysis_record_struct record{};
        size_t consumed = 0;
        const int status = analysis_decode_record(&reader, data + at, size - at, &record, mode, ANALYSIS_RECORD_LOGINS,
                                                  users, 1, &consumed);
        REQUIRE(status == KI_SUCCESS || status == KI_END_OF_FILE || status == KI_ERROR);
        if (status != KI_SUCCESS)
            break;
        REQUIRE(consumed > 0 && consumed <= size - at);
        check_record(record);
        at += consumed;
    }

    // Through a file: the same records, then the end.
    if (size > 0) {
        FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        REQUIRE(file != nullptr);
        analysis_record_struct record{};
        int status;
        int records = 0;
        while ((status = analysis_populate_record(&reader, file, &record, mode, ANALYSIS_RECORD_LOGINS, users, 1)) ==
               KI_SUCCESS) {
            check_record(record);
            REQUIRE(++records <= static_cast<int>(size));
        }
        REQUIRE(status == KI_END_OF_FILE || status == KI_ERROR);
        std::fclose(file);
    }

    // The bytes as one host packet.
    queue_struct *output = queue_create();
    REQUIRE(output != nullptr);
    uint32_t counter = 0;
    const int status = analysis_packet_unpack(*reader.market, data, size, output, &counter, nullptr);
    REQUIRE(status == KI_SUCCESS || status == KI_INVALID_MESSAGE);
    REQUIRE(queue_getcount(output) == counter);
    while (auto *message = static_cast<message_struct *>(queue_getnext(output))) {
        REQUIRE(message->buffer_length <= AGENT_MESSAGE_DATA_AREA_SIZE);
        message_destroy(message);
    }
    queue_destroy(output);
    return 0;
}
