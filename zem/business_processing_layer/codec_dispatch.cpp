// Codec dispatch: the per-market tables and the login count.
#include "codec_dispatch.h"

#include "byte_order.h"
#include "ki_status.h"
#include "market_codecs.h"

namespace {

// clang-format off

constexpr std::array<uint16_t, 3> cm_book_values{1, 11, 12};
// Markets other than CM accept book type 1 only; CM also accepts 11 and 12.
constexpr std::array<uint16_t, 1> book_value_1{1};

// Seven slots are set and any others are zero-filled. find_row and codec_market_table_check stop
// at the first zero.
constexpr std::array<uint16_t, CODEC_DISPATCH_MAX_TRANSCODES> host_order_responses{20012, 20042, 20072, 20073,
                                                                                   20074, 20075, 20231};
// Adds 20001 and 20041 to the CM host responses. SLBM, FO and RDM each send this whole list
// through one codec.
constexpr std::array<uint16_t, CODEC_DISPATCH_MAX_TRANSCODES> all_host_order_responses{
    20001, 20041, 20012, 20042, 20072, 20073, 20074, 20075, 20231};

// 2060 / 20060 with their book type and 7777 go to the header converter on CM: no row.
constexpr codec_dispatch_row cm_rows[] = {
    {{2000, 20000}, CODEC_BOOK_ENTRY, &cm_simple_order_entry_codec},
    {{2040, 2070, 20040, 20070}, CODEC_BOOK_OTHERS, &cm_simple_order_others_tr_codec},
    {{20001, 20041}, CODEC_BOOK_NONE, &cm_simple_order_others_tr_codec},
    {host_order_responses, CODEC_BOOK_NONE, &cm_simple_order_others_out_tr_codec},
    {{20222}, CODEC_BOOK_NONE, &cm_trade_response_codec},
};

// Unlike CM, SLBM sends every host order response, 20001 and 20041 included, to its others codec.
// SLBM is also the only market that routes 7323.
constexpr codec_dispatch_row slbm_rows[] = {
    {{2000, 20000}, CODEC_BOOK_ENTRY, &slbm_simple_order_entry_codec},
    {{2040, 2070, 20040, 20070}, CODEC_BOOK_OTHERS, &slbm_simple_order_others_tr_codec},
    {all_host_order_responses, CODEC_BOOK_NONE, &slbm_simple_order_others_tr_codec},
    {{20222}, CODEC_BOOK_NONE, &slbm_trade_response_codec},
    {{7323}, CODEC_BOOK_NONE, &suoql_download_request_codec},
};

// FO and CD with 4-byte ids (the cd_ codecs are the fo_ ones).
constexpr codec_dispatch_row fo_rows[] = {
    {{2000, 20000}, CODEC_BOOK_ENTRY, &fo_simple_order_entry_codec},
    {{2040, 2060, 2070, 20040, 20060, 20070}, CODEC_BOOK_OTHERS, &fo_simple_order_others_in_tr_codec},
    {all_host_order_responses, CODEC_BOOK_NONE, &fo_simple_order_others_out_tr_codec},
    {{20222}, CODEC_BOOK_NONE, &fo_trade_response_codec},
    {{7777}, CODEC_BOOK_NONE, &fo_interative_compression_response_codec},
};

// RDM and CD with 2-byte ids (the short_cd_ codecs are the rdm_ ones).
constexpr codec_dispatch_row rdm_rows[] = {
    {{2000, 20000}, CODEC_BOOK_ENTRY, &rdm_simple_order_entry_codec},
    {{2040, 2060, 2070, 20040, 20060, 20070}, CODEC_BOOK_OTHERS, &rdm_simple_order_others_in_tr_codec},
    {all_host_order_responses, CODEC_BOOK_NONE, &rdm_simple_order_others_out_tr_codec},
    {{20222}, CODEC_BOOK_NONE, &rdm_trade_response_codec},
    {{7777}, CODEC_BOOK_NONE, &rdm_interative_compression_response_codec},
};

// name, untrimmed book type offset, trimmed offset in the order entry and in the other requests.
constexpr codec_market_table cm_table{"CM", 92, 28, 54, cm_book_values, cm_rows};
constexpr codec_market_table slbm_table{"SLBM", 92, 28, 54, book_value_1, slbm_rows};
// Example: an FO order entry is recognised by a book type at byte 116 of the untrimmed message or
// byte 48 of the trimmed one. Its other requests use trimmed byte 56.
constexpr codec_market_table fo_table{"FO", 116, 48, 56, book_value_1, fo_rows};
constexpr codec_market_table rdm_table{"RDM", 114, 46, 54, book_value_1, rdm_rows};

constexpr const codec_market_table *all_tables[] = {&cm_table, &slbm_table, &fo_table, &rdm_table};

constexpr const codec_fixed_layout *all_fixed_layouts[] = {
    &cm_simple_order_entry_layout,         &cm_simple_order_others_tr_layout,
    &cm_simple_order_others_out_tr_layout, &cm_trade_response_layout,
    &slbm_simple_order_entry_layout,       &slbm_simple_order_others_tr_layout,
    &slbm_trade_response_layout,           &fo_simple_order_entry_layout,
    &fo_simple_order_others_in_tr_layout,  &fo_simple_order_others_out_tr_layout,
    &fo_trade_response_layout,             &rdm_simple_order_entry_layout,
    &rdm_simple_order_others_in_tr_layout, &rdm_simple_order_others_out_tr_layout,
    &rdm_trade_response_layout,
};

// The header converters and the two 7777 codecs, which dispatch reaches without any book check.
constexpr const codec_header_layout *all_header_layouts[] = {
    &long_tws_message_header_layout,
    &short_tws_message_header_layout,
    &fo_interative_compression_response_layout,
    &rdm_interative_compression_response_layout,
};

// clang-format on

bool book_type_in(const codec_market_table &table, std::span<const uint8_t> message, uint16_t offset) {
    // Needs offset + 2 bytes, so a book type at 92 needs a message of at least 94 bytes. A null or
    // shorter message never matches.
    if (message.data() == nullptr || message.size() < static_cast<std::size_t>(offset) + 2)
        return false;
    const uint16_t book_type = get_be16(message.data() + offset);
    for (uint16_t value : table.book_values) {
        if (book_type == value)
            return true;
    }
    return false;
}

// Which buffer is consulted depends on op. CODEC_OP_TRIM checks only the untrimmed message,
// CODEC_OP_UNTRIM only the trimmed one, and any other op both. A match in either suffices.
bool book_condition(const codec_market_table &table, codec_book_rule rule, std::span<const uint8_t> untrimmed,
                    std::span<const uint8_t> trimmed, int op) {
    // Entry rows read the trimmed message at the entry offset and other book rows at the others
    // offset: 28 or 54 on CM.
    const uint16_t trimmed_offset =
        rule == CODEC_BOOK_ENTRY ? table.book_trimmed_entry_offset : table.book_trimmed_others_offset;
    const bool by_untrimmed =
        op != CODEC_OP_UNTRIM && book_type_in(table, untrimmed, table.book_untrimmed_offset);
    const bool by_trimmed = op != CODEC_OP_TRIM && book_type_in(table, trimmed, trimmed_offset);
    return by_untrimmed || by_trimmed;
}

// Rows are searched in table order and the first listing wins. A zero ends a row's list, so
// transcode 0 is never found.
const codec_dispatch_row *find_row(const codec_market_table &table, int transcode) {
    for (const codec_dispatch_row &row : table.rows) {
        for (uint16_t listed : row.transcodes) {
            if (listed == 0)
                break;
            if (listed == transcode)
                return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Picks the table and the header converter. A user id size of 2 gives the short converter and any
// other size the long one. CD is the exception: it takes the FO table for 4, the RDM table for 2,
// and nothing otherwise.
codec_market_selection codec_dispatch_market(int market_type, int user_id_size) {
    const codec_entry *converter =
        user_id_size == 2 ? &short_tws_message_header_codec : &long_tws_message_header_codec;
    switch (market_type) {
        case CODEC_MARKET_CM:
            return {&cm_table, converter};
        case CODEC_MARKET_SLBM:
            return {&slbm_table, converter};
        case CODEC_MARKET_FO:
            return {&fo_table, converter};
        case CODEC_MARKET_RDM:
            return {&rdm_table, converter};
        case CODEC_MARKET_CD:
            if (user_id_size == 4)
                return {&fo_table, &long_tws_message_header_codec};
            if (user_id_size == 2)
                return {&rdm_table, &short_tws_message_header_codec};
            return {nullptr, nullptr};
        default:
            return {nullptr, nullptr};
    }
}

// Returns null only when the market yields no table. A transcode without a row, or a book-type row
// whose check fails, falls back to the header converter. Example: CM 2060 has no row and goes to
// the header converter, and so does FO 2000 with book type 5.
const codec_entry *codec_dispatch_select(int transcode, std::span<const uint8_t> untrimmed,
                                         std::span<const uint8_t> trimmed, int op, int market_type,
                                         int user_id_size) {
    const codec_market_selection market = codec_dispatch_market(market_type, user_id_size);
    if (market.table == nullptr)
        return nullptr;
    const codec_dispatch_row *row = find_row(*market.table, transcode);
    if (row == nullptr)
        return market.header_converter;
    if (row->book != CODEC_BOOK_NONE && !book_condition(*market.table, row->book, untrimmed, trimmed, op)) {
        return market.header_converter;
    }
    return row->codec;
}

// Returns KI_ERROR when no codec is selected, otherwise the selected codec's own process result.
int data_proc_info_process_messages(int transcode, std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed,
                                    int op, int64_t *out, int market_type, int user_id_size,
                                    logger_object_struct *logger) {
    const codec_entry *codec =
        codec_dispatch_select(transcode, untrimmed, trimmed, op, market_type, user_id_size);
    if (codec == nullptr)
        return KI_ERROR;
    return codec->process(untrimmed, trimmed, op, out, logger);
}

// Returns the count for the system information and journal transcodes. Returns -1 for any other
// transcode, an unknown market, or a trimmed message too short.
int32_t data_proc_info_get_login_count(int transcode, std::span<const uint8_t> trimmed, int market_type,
                                       int user_id_size) {
    constexpr int SYSTEM_INFORMATION_OUT = 1601;
    constexpr int JOURNAL_HEADER = 7011;
    constexpr int JOURNAL_RECORD = 7021;
    constexpr int JOURNAL_TRAILER = 7031;
    if (transcode != SYSTEM_INFORMATION_OUT && transcode != JOURNAL_HEADER && transcode != JOURNAL_RECORD &&
        transcode != JOURNAL_TRAILER) {
        return -1;
    }
    // The low 32 bits of the big-endian 64-bit time stamp 3 (CM, SLBM) or time stamp 1 (others).
    std::size_t offset;
    switch (market_type) {
        case CODEC_MARKET_CM:
        case CODEC_MARKET_SLBM:
            // The +4 skips the high half of the 8-byte stamp.
            offset = TRIMMED_TIME_STAMP_3_OFFSET + 4;
            break;
        case CODEC_MARKET_FO:
        case CODEC_MARKET_CD:
        case CODEC_MARKET_RDM:
            offset =
                (user_id_size == 2 ? SHORT_TRIMMED_TIME_STAMP_1_OFFSET : TRIMMED_TIME_STAMP_1_OFFSET) + 4;
            break;
        default:
            return -1;
    }
    // The four bytes from offset through offset + 3 must lie inside the message.
    if (trimmed.data() == nullptr || trimmed.size() < offset + 4)
        return -1;
    return static_cast<int32_t>(get_be32(trimmed.data() + offset));
}

std::span<const codec_market_table *const> codec_market_tables() {
    return all_tables;
}
std::span<const codec_fixed_layout *const> codec_all_fixed_layouts() {
    return all_fixed_layouts;
}
std::span<const codec_header_layout *const> codec_all_header_layouts() {
    return all_header_layouts;
}

// Returns a description of the first problem found, or null when every row passes. Each row needs
// a codec with a process function, and each transcode must resolve to its own row. Each book-type
// row also needs a fixed layout that carries the book type.
const char *codec_market_table_check(const codec_market_table &table) {
    for (const codec_dispatch_row &row : table.rows) {
        if (row.codec == nullptr || row.codec->process == nullptr)
            return "row without a codec";
        for (uint16_t transcode : row.transcodes) {
            if (transcode == 0)
                break;
            // A transcode already listed in an earlier row makes find_row return that row, so the
            // later listing is reported.
            if (find_row(table, transcode) != &row)
                return "transcode listed twice";
        }
        if (row.book == CODEC_BOOK_NONE)
            continue;
        const codec_fixed_layout *layout = row.codec->fixed;
        if (layout == nullptr)
            return "book-type row whose codec has no fixed layout";
        const unsigned wanted =
            row.book == CODEC_BOOK_ENTRY ? table.book_trimmed_entry_offset : table.book_trimmed_others_offset;
        bool carried = false;
        // Example: a both-way row at untrimmed 80, size 20, trimmed 16 covers bytes 92 and 93. It
        // moves them to 16 + 92 - 80 = 28, which is CM's entry offset.
        for (const codec_row &r : layout->rows) {
            if (r.kind == CODEC_ROW_BOTH && r.untrimmed <= table.book_untrimmed_offset &&
                table.book_untrimmed_offset + 2u <= static_cast<unsigned>(r.untrimmed + r.size)) {
                carried |=
                    static_cast<unsigned>(r.trimmed + table.book_untrimmed_offset - r.untrimmed) == wanted;
            }
        }
        if (!carried)
            return "the layout does not carry the book type to the dispatch's trimmed offset";
    }
    return nullptr;
}
