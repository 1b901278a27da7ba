// The header converters: every message without a codec of its own keeps its
// transcode and body; only the first header fields change places (transcode to the front,
// trader id behind the alpha char).
#include "codec_define.h"

using namespace codec_rows;

namespace {

// clang-format off

constexpr auto long_header_rows = std::to_array<codec_row>({
    both(0, 1, 10, 11, 2),    // transcode
    both(2, 5, 4, 7, 4),      // log time
    both(6, 7, 8, 9, 2),      // alpha char
    both(8, 11, 0, 3, 4),     // trader id
    both(12, 13, 12, 13, 2),  // error code
    both(14, 37, 14, 37, 24), // time stamps 1 to 3
    both(38, 39, 38, 39, 2),  // message length
});

constexpr auto short_header_rows = std::to_array<codec_row>({
    both(0, 1, 8, 9, 2),      // transcode
    both(2, 5, 2, 5, 4),      // log time
    both(6, 7, 6, 7, 2),      // alpha char
    both(8, 9, 0, 1, 2),      // trader id
    both(10, 11, 10, 11, 2),  // error code
    both(12, 35, 12, 35, 24), // time stamps 1 to 3
    both(36, 37, 36, 37, 2),  // message length
});

// clang-format on

}  // namespace

constexpr codec_header_layout long_tws_message_header_layout{
    "long_tws_message_header", TRIMMED_HEADER_SIZE,        TRIMMED_MESSAGE_LENGTH_OFFSET,
    TRIMMED_TRADER_ID_OFFSET,  UNTRIMMED_TRADER_ID_OFFSET, 4,
    long_header_rows};
constexpr codec_header_layout short_tws_message_header_layout{"short_tws_message_header",
                                                              SHORT_TRIMMED_HEADER_SIZE,
                                                              SHORT_TRIMMED_MESSAGE_LENGTH_OFFSET,
                                                              SHORT_TRIMMED_TRADER_ID_OFFSET,
                                                              SHORT_UNTRIMMED_TRADER_ID_OFFSET,
                                                              2,
                                                              short_header_rows};

static_assert(codec_header_layout_check(long_tws_message_header_layout) == nullptr);
static_assert(codec_header_layout_check(short_tws_message_header_layout) == nullptr);

ZEM_HEADER_CODEC(long_tws_message_header);
ZEM_HEADER_CODEC(short_tws_message_header);
