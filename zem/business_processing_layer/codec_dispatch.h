// Codec dispatch: per market a table from transcode (and book type) to codec,
// the header converter of the market's user id size for everything else, and the login count
// of sign-on and journal responses. Pure functions of their arguments: the request and response
// processing threads (and the agent) call them at the same time without locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "codec_engine.h"

struct logger_object_struct;

// Market types of the market configuration record.
constexpr int CODEC_MARKET_CM = 1;
constexpr int CODEC_MARKET_FO = 2;
constexpr int CODEC_MARKET_WDM = 3;
constexpr int CODEC_MARKET_IPO = 4;
constexpr int CODEC_MARKET_CD = 5;
constexpr int CODEC_MARKET_SLBM = 6;
constexpr int CODEC_MARKET_MF = 7;
constexpr int CODEC_MARKET_RDM = 8;

// Where the book type decides: not at all, at the order entry's offsets or the other requests'.
enum codec_book_rule : uint8_t { CODEC_BOOK_NONE, CODEC_BOOK_ENTRY, CODEC_BOOK_OTHERS };

constexpr int CODEC_DISPATCH_MAX_TRANSCODES = 9;

struct codec_dispatch_row {
    std::array<uint16_t, CODEC_DISPATCH_MAX_TRANSCODES> transcodes;  // a 0 ends the list
    codec_book_rule book;
    const codec_entry *codec;
};

struct codec_market_table {
    const char *name;
    uint16_t book_untrimmed_offset;       // 2000, 2040, 2060, 2070
    uint16_t book_trimmed_entry_offset;   // 20000
    uint16_t book_trimmed_others_offset;  // 20040, 20060, 20070
    std::span<const uint16_t> book_values;
    std::span<const codec_dispatch_row> rows;
};

// A market's table and the header converter of its user id size; both null when the market
// has no codecs (WDM, IPO, MF, unknown types, CD with a user id size other than 2 or 4).
struct codec_market_selection {
    const codec_market_table *table;
    const codec_entry *header_converter;
};
codec_market_selection codec_dispatch_market(int market_type, int user_id_size);

// The codec that op on this message goes to, or null when the market has no codecs. The book
// type is read from the input of the operation (untrimmed for op 2, trimmed for op 3) and for
// ops 0, 1 and 4 from whichever buffer is present; a buffer too short to hold it fails the
// condition.
const codec_entry *codec_dispatch_select(int transcode, std::span<const uint8_t> untrimmed,
                                         std::span<const uint8_t> trimmed, int op, int market_type,
                                         int user_id_size);

// Selects the codec and runs op on it (see codec_process_fn for buffers and results).
// KI_ERROR when the market has no codecs or the codec does not support op.
int data_proc_info_process_messages(int transcode, std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed,
                                    int op, int64_t *out, int market_type, int user_id_size,
                                    logger_object_struct *logger);

// The login count carried by a trimmed host message of transcode 1601, 7011, 7021 or 7031, or -1
// (other transcodes, market types without codecs, a message too short to hold it).
int32_t data_proc_info_get_login_count(int transcode, std::span<const uint8_t> trimmed, int market_type,
                                       int user_id_size);

// ---- Tables, for the self-checks and the tests
std::span<const codec_market_table *const> codec_market_tables();
std::span<const codec_fixed_layout *const> codec_all_fixed_layouts();
std::span<const codec_header_layout *const> codec_all_header_layouts();
// Null when the market table is sound: no transcode twice, every book-type row's codec a fixed
// layout whose rows carry the untrimmed book type to the trimmed offset of the rule.
const char *codec_market_table_check(const codec_market_table &table);
