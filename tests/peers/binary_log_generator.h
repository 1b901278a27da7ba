// A deterministic generator of the gateway's binary logs for CM, FO and CD: untrimmed client
// messages in the gateway's layouts, trimmed host messages (requests trimmed by the gateway's own
// codecs, responses and trades laid out as the host sends them), plain and LZO1Z-compressed host
// packets, 7777 batches, and records of both header flavours with their file header. Needs the
// gateway's codec sources and LZO from the program that links it; no runtime of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace binlog_gen {

using bytes = std::vector<uint8_t>;

// Where a market's messages keep the fields the analysis reads (the gateway's layouts).
struct market_layout {
    const char *name;
    int market_index;  // the agent's: 0, 1, 4
    int codec_market;  // the gateway's market type: 1, 2, 5
    uint16_t order_length;
    uint16_t book_type;
    uint16_t order_number;
    uint16_t trader_body;
    uint16_t order_reference;
    uint16_t trade_length;
    // Trimmed host responses (others-out) and trades.
    uint16_t out_length;
    uint16_t out_book_type;
    uint16_t out_order_number;
    uint16_t out_trader_body;
    uint16_t out_order_reference;
    uint16_t trade_tr_length;
    uint16_t trade_tr_order_number;
    uint16_t trade_tr_digit;
};

// CM, FO or CD by the agent's market index; CM for any other.
const market_layout &market(int market_index);

// ---- Messages (every integer big-endian)

// A 40-byte untrimmed header and a zero body of length bytes in all.
bytes untrimmed(uint16_t transcode, uint16_t length, int32_t user, uint32_t log_time, uint16_t error = 0);
// A trimmed header-form message (transcode first, trader id at 8) of length bytes.
bytes trimmed_header_form(uint16_t transcode, uint16_t length, int32_t user, uint32_t log_time, uint16_t error = 0);
// An order (book type 1) in the market's untrimmed layout; reference is stored as raw bytes
// (the workstation's order), machine is the value put in byte 37; length 0 means the market's.
bytes order(const market_layout &m, uint16_t transcode, int32_t user, double order_number, uint32_t reference,
            uint8_t machine, uint32_t log_time, uint16_t length = 0);
// A trade confirmation 2222 in the market's untrimmed layout.
bytes trade(const market_layout &m, int32_t user, double order_number, uint8_t machine, uint32_t log_time);
// A sign-on request 2300 with the user id in the body at 40 as well.
bytes signon(int32_t user, uint32_t log_time);

// A request trimmed by the gateway's codec of the market (empty when it cannot be trimmed).
bytes trim_request(const market_layout &m, const bytes &untrimmed_request);
// A host response in the others-out form (transcode 20012, 20042, 20072 to 20075, 20231).
bytes trimmed_response(const market_layout &m, uint16_t trimmed_transcode, int32_t user, double order_number,
                       uint32_t reference, char machine_digit, uint32_t log_time, uint16_t error = 0);
// A host trade 20222.
bytes trimmed_trade(const market_layout &m, int32_t user, double order_number, char machine_digit, uint32_t log_time);

// A host message untrimmed by the gateway's codec of the market, as zem sends it to a client.
bytes untrim(const market_layout &m, const bytes &trimmed_message);

// A packet of one compressed message: -L then L bytes of LZO1Z data.
bytes compressed(const bytes &trimmed_message);
// An untrimmed 7777 batch of the messages (count, then their LZO1Z data).
bytes batch(const std::vector<bytes> &messages, int32_t user, uint32_t log_time);
// Byte strings joined.
bytes join(const std::vector<bytes> &parts);

// ---- Records and files

struct record_fields {
    uint16_t source;  // 0 client, 1 FIX, 2 bare host packet, 3 host
    uint32_t sequence_number;
    uint32_t packed_sequence_number;
    int32_t stamp_seconds;
    int32_t stamp_nanoseconds;
    uint32_t tws_nw_handle;
    bytes message;  // the client message or host packet; the network header is added for 0 and 3
};

// A record with the 102-byte header (what zem writes).
bytes plain_record(const record_fields &fields);
// A record with the 62-byte header; a client message gets 26 bytes in front, a host packet 22.
bytes nnf_record(const record_fields &fields, int32_t request_seconds = 0, int32_t request_nanoseconds = 0);
// The 8-byte file header and the records.
bytes log_file(int32_t seconds, int32_t nanoseconds, const std::vector<bytes> &records);

// A trading session of the market as the gateway's two network threads log it: sign-on, system
// information (1601), orders, modifications, cancellations and trades, both sides, some host
// answers compressed, and (FO, CD) a 7777 batch. The four files' bytes by name
// ("tws_network_handler_thread_request", ..._response, "th_network_handler_thread_request", ...).
struct session_logs {
    std::vector<std::pair<std::string, bytes>> files;
    int records;  // in all four files
};
session_logs session(const market_layout &m, int orders, uint32_t seed);

// The same trading session as the nnf flavour's gateway logs it, in its two files
// ("th_network_handler_thread_request", "tws_network_handler_thread_response"): 62-byte record
// headers with both stamps of a message, trimmed messages on both sides, host packets with their
// message count first. Each request goes to the
// host 250 us after it arrived, each answer leaves 250 us after the host's came, and an order's
// answer leaves 750 us after the order arrived. The answers to order i carry the log time
// first_log_time + i (0: 1400000000 + seed).
session_logs nnf_session(const market_layout &m, int orders, uint32_t seed, uint32_t first_log_time = 0);

}  // namespace binlog_gen
