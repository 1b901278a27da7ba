// Fuzz target of the market codecs: the dispatcher for every market type and user id size, and
// every layout directly, measure, trim and untrim outside input held in buffers of exactly its
// size (so a read or write past the bytes present trips the sanitizer). A result that breaks the
// round-trip laws aborts as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/market_codecs.h"
#include "ki_status.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t transcodes[] = {2000,  2040,  2060,  2070,  20000, 20040, 20060, 20070, 20001, 20012,
                                   20041, 20042, 20072, 20073, 20074, 20075, 20231, 20222, 2222,  7777,
                                   7323,  1600,  1601,  2300,  2301,  7011,  7021,  7031,  2090,  15000};

void require(bool condition) {
    if (!condition)
        std::abort();
}

// Runs every operation of the dispatcher on data taken as the untrimmed and as the trimmed form.
void through_dispatcher(int transcode, int market, int user_id_size, const bytes &data) {
    bytes input = data;  // exactly the bytes present
    int64_t value = 0;
    for (int op : {CODEC_OP_TRIMMED_LENGTH, CODEC_OP_UNTRIMMED_LENGTH, CODEC_OP_USER_ID, 5, -1}) {
        data_proc_info_process_messages(transcode, input, {}, op, &value, market, user_id_size, nullptr);
        data_proc_info_process_messages(transcode, {}, input, op, &value, market, user_id_size, nullptr);
        data_proc_info_process_messages(transcode, input, input, op, &value, market, user_id_size, nullptr);
    }
    data_proc_info_get_login_count(transcode, input, market, user_id_size);

    // Trim into a buffer of exactly the trimmed length, then untrim that back.
    int64_t trimmed_length = 0;
    if (data_proc_info_process_messages(transcode, input, {}, CODEC_OP_TRIMMED_LENGTH, &trimmed_length,
                                        market, user_id_size, nullptr) == KI_SUCCESS &&
        trimmed_length > 0 && trimmed_length <= 4096) {
        bytes trimmed(static_cast<std::size_t>(trimmed_length));
        if (data_proc_info_process_messages(transcode, input, trimmed, CODEC_OP_TRIM, nullptr, market,
                                            user_id_size, nullptr) == KI_SUCCESS) {
            const codec_entry *codec =
                codec_dispatch_select(transcode, input, {}, CODEC_OP_TRIM, market, user_id_size);
            require(codec != nullptr);
            int64_t untrimmed_length = 0;
            require(codec->process({}, trimmed, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length, nullptr) ==
                    KI_SUCCESS);
            bytes back(static_cast<std::size_t>(untrimmed_length));
            require(codec->process(back, trimmed, CODEC_OP_UNTRIM, nullptr, nullptr) == KI_SUCCESS);
            // The header converters and 7777 give back every byte of the message.
            if (codec->header != nullptr) {
                require(std::memcmp(back.data(), input.data(), back.size()) == 0);
            }
        }
        bytes too_small(static_cast<std::size_t>(trimmed_length - 1));
        data_proc_info_process_messages(transcode, input, too_small, CODEC_OP_TRIM, nullptr, market,
                                        user_id_size, nullptr);
    }

    // Untrim into a buffer of exactly the untrimmed length.
    int64_t untrimmed_length = 0;
    if (data_proc_info_process_messages(transcode, {}, input, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length,
                                        market, user_id_size, nullptr) == KI_SUCCESS &&
        untrimmed_length > 0 && untrimmed_length <= 4096) {
        require(untrimmed_length <= MAX_UNTRIMMED_MESSAGE_LENGTH);
        bytes untrimmed(static_cast<std::size_t>(untrimmed_length));
        data_proc_info_process_messages(transcode, untrimmed, input, CODEC_OP_UNTRIM, nullptr, market,
                                        user_id_size, nullptr);
        bytes too_small(static_cast<std::size_t>(untrimmed_length - 1));
        data_proc_info_process_messages(transcode, too_small, input, CODEC_OP_UNTRIM, nullptr, market,
                                        user_id_size, nullptr);
    }
}

// Every layout directly, both directions, output buffers of exactly the layout's length.
void through_layouts(const bytes &data) {
    bytes input = data;
    for (const codec_fixed_layout *layout : codec_all_fixed_layouts()) {
        bytes trimmed(layout->trimmed_length);
        bytes untrimmed(layout->untrimmed_length);
        if (codec_fixed_trim(*layout, input, trimmed, nullptr) == KI_SUCCESS) {
            require(codec_fixed_untrim(*layout, untrimmed, trimmed, nullptr) == KI_SUCCESS);
        }
        codec_fixed_untrim(*layout, untrimmed, input, nullptr);
        int64_t value = 0;
        codec_fixed_user_id(*layout, input, &value, nullptr);
    }
    for (const codec_header_layout *layout : codec_all_header_layouts()) {
        bytes out(input.size());
        int64_t value = 0;
        codec_header_length(*layout, input, &value, nullptr);
        codec_header_user_id(*layout, input, {}, &value, nullptr);
        codec_header_user_id(*layout, {}, input, &value, nullptr);
        if (codec_header_trim(*layout, input, out, nullptr) == KI_SUCCESS) {
            bytes back(input.size());
            require(codec_header_untrim(*layout, back, out, nullptr) == KI_SUCCESS);
            require(codec_header_length(*layout, input, &value, nullptr) == KI_SUCCESS);
            require(std::memcmp(back.data(), input.data(), static_cast<std::size_t>(value)) == 0);
        }
        codec_header_untrim(*layout, out, input, nullptr);
    }
    bytes download(SUOQL_UNTRIMMED_LENGTH);
    bytes download_trimmed(SUOQL_TRIMMED_LENGTH);
    suoql_download_request_process(download, input, CODEC_OP_UNTRIM, nullptr, nullptr);
    suoql_download_request_process(input, download_trimmed, CODEC_OP_TRIM, nullptr, nullptr);
}

}  // namespace

// Input: market type, user id size selector, transcode selector (below 0xC0: an index into the
// list above; else the next two bytes are the transcode, signed), then the message bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        through_layouts(bytes(data, data + size));
        return 0;
    }
    const int market = data[0] % 10;
    const int user_id_size = (data[1] & 3) == 0 ? 3 : ((data[1] & 1) != 0 ? 4 : 2);
    int transcode = transcodes[data[2] % std::size(transcodes)];
    std::size_t start = 3;
    if (data[2] >= 0xC0) {
        if (size < 5)
            return 0;
        transcode = static_cast<int16_t>((data[3] << 8) | data[4]);
        start = 5;
    }
    const bytes message(data + start, data + size);
    through_dispatcher(transcode, market, user_id_size, message);
    through_layouts(message);
    return 0;
}
