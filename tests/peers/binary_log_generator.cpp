// The binary log generator: messages, packets, batches, records and a whole trading session.
#include "binary_log_generator.h"

#include <lzo/lzo1z.h>

#include <cstring>
#include <span>

#include "binary_log_layout.h"
#include "business_processing_layer/codec_dispatch.h"
#include "byte_order.h"
#include "ki_status.h"

namespace binlog_gen {

namespace {

// clang-format off
//                               name  idx cm  order book num  body ref  trade out book num body ref  ttr  num dig
constexpr market_layout CM_LAYOUT = {"CM", 0,  1,  290,  92,  74,  144, 210, 228,  216, 54,  36, 94,  128, 192, 26, 34};
// FO and CD use the same offsets and lengths and differ only in the agent's market index and the
// codec's market type.
constexpr market_layout FO_LAYOUT = {"FO", 1,  2,  316,  116, 98,  168, 220, 296,  240, 74,  56, 118, 144, 229, 34, 26};
constexpr market_layout CD_LAYOUT = {"CD", 4,  5,  316,  116, 98,  168, 220, 296,  240, 74,  56, 118, 144, 229, 34, 26};
// clang-format on

constexpr size_t NETWORK_HEADER = 22;
// The user id width passed to every codec call in this file, so trimming and untrimming always
// work with 4-byte user ids.
constexpr int USER_ID_SIZE = 4;

// Writes the double's eight bytes in reverse of their in-memory order, which on a little-endian
// host puts them big-endian like the other integers; p needs 8 writable bytes.
void put_double_be(uint8_t *p, double value) {
    uint8_t host[8];
    std::memcpy(host, &value, 8);
    for (int i = 0; i < 8; ++i)
        p[i] = host[7 - i];
}

// Compresses with LZO1Z at its 999 level. The work memory and the lzo_init result are function
// statics, set up on the first call and shared by every later call. Returns an empty vector when
// initialisation or compression fails, so callers take empty as failure.
bytes lzo_compress(const bytes &plain) {
    static std::vector<uint8_t> work(LZO1Z_999_MEM_COMPRESS);
    static const int ready = lzo_init();
    // Leaves room for incompressible input, which can grow by about a sixteenth plus a small
    // constant: 160 plain bytes get a 237-byte buffer.
    bytes out(plain.size() + plain.size() / 16 + 64 + 3);
    lzo_uint size = 0;
    if (ready != LZO_E_OK ||
        lzo1z_999_compress(plain.data(), plain.size(), out.data(), &size, work.data()) != LZO_E_OK) {
        return {};
    }
    // Shrinks the buffer to the compressed size the library reported.
    out.resize(size);
    return out;
}

}  // namespace

// Only 1 and 4 are matched; 0 and any other index, e.g. 2, give the CM layout.
const market_layout &market(int market_index) {
    return market_index == 1 ? FO_LAYOUT : market_index == 4 ? CD_LAYOUT : CM_LAYOUT;
}

// Builds the untrimmed client header: user at 0, log time at 4, transcode at 10, error at 12 and
// the message size at 38. A length under 40 is raised to 40 so the header always fits, and the
// field at 38 holds the size actually built: length 10 gives a 40-byte message with 40 at 38.
// Bytes not named stay zero.
bytes untrimmed(uint16_t transcode, uint16_t length, int32_t user, uint32_t log_time, uint16_t error) {
    bytes m(length < 40 ? 40 : length, 0);
    put_be32(m.data(), static_cast<uint32_t>(user));
    put_be32(m.data() + 4, log_time);
    put_be16(m.data() + 10, transcode);
    put_be16(m.data() + 12, error);
    put_be16(m.data() + 38, static_cast<uint16_t>(m.size()));
    return m;
}

// Keeps the same 40-byte minimum as untrimmed but uses the trimmed order: transcode at 0, log time
// at 2, user at 8, error at 12, built size at 38.
bytes trimmed_header_form(uint16_t transcode, uint16_t length, int32_t user, uint32_t log_time, uint16_t error) {
    bytes m(length < 40 ? 40 : length, 0);
    put_be16(m.data(), transcode);
    put_be32(m.data() + 2, log_time);
    put_be32(m.data() + 8, static_cast<uint32_t>(user));
    put_be16(m.data() + 12, error);
    put_be16(m.data() + 38, static_cast<uint16_t>(m.size()));
    return m;
}

bytes order(const market_layout &m, uint16_t transcode, int32_t user, double order_number, uint32_t reference,
            uint8_t machine, uint32_t log_time, uint16_t length) {
    // A length of 0 takes the market's order length, e.g. 290 bytes for CM and 316 for FO and CD.
    bytes o = untrimmed(transcode, length != 0 ? length : m.order_length, user, log_time);
    // These two letters fill header bytes 8 and 9, which untrimmed leaves zero.
    std::memcpy(o.data() + 8, "AB", 2);
    // The machine value goes in the last header byte, the same place trade puts it.
    o[37] = machine;
    put_be16(o.data() + m.book_type, 1);
    put_double_be(o.data() + m.order_number, order_number);
    put_be32(o.data() + m.trader_body, static_cast<uint32_t>(user));
    // Unlike the other integers, the reference is copied in host byte order, so its bytes read
    // back exactly as the caller's uint32_t holds them.
    std::memcpy(o.data() + m.order_reference, &reference, 4);
    return o;
}

// Transcode 2222 with the market's trade length. The order number at 40 and the user at 54 sit at
// the same offsets for every market, not at the layout's order offsets.
bytes trade(const market_layout &m, int32_t user, double order_number, uint8_t machine, uint32_t log_time) {
    bytes t = untrimmed(2222, m.trade_length, user, log_time);
    t[37] = machine;
    put_double_be(t.data() + 40, order_number);
    put_be32(t.data() + 54, static_cast<uint32_t>(user));
    return t;
}

// A 278-byte sign-on 2300 whose body repeats the user id at 40, just after the header.
bytes signon(int32_t user, uint32_t log_time) {
    bytes s = untrimmed(2300, 278, user, log_time);
    put_be32(s.data() + 40, static_cast<uint32_t>(user));
    return s;
}

// Asks the codec twice: first for the trimmed length of this transcode, then for the trimmed bytes
// in a buffer of exactly that length. The transcode is read at offset 10, the untrimmed header's
// place, so the request must be at least 12 bytes. Returns empty on either codec failure or on a
// length of zero or less.
bytes trim_request(const market_layout &m, const bytes &request) {
    // The codec works on a copy, so nothing it does to its input reaches the caller's request.
    bytes copy = request;
    const int transcode = get_be16(copy.data() + 10);
    int64_t length = 0;
    if (data_proc_info_process_messages(transcode, copy, {}, CODEC_OP_TRIMMED_LENGTH, &length, m.codec_market,
                                        USER_ID_SIZE, nullptr) != KI_SUCCESS ||
        length <= 0) {
        return {};
    }
    // The output starts as spaces, so any byte the codec leaves unwritten stays a space.
    bytes trimmed(static_cast<size_t>(length), ' ');
    if (data_proc_info_process_messages(transcode, copy, trimmed, CODEC_OP_TRIM, nullptr, m.codec_market,
                                        USER_ID_SIZE, nullptr) != KI_SUCCESS) {
        return {};
    }
    return trimmed;
}

// Builds a response in the trimmed layout: transcode at 0, log time at 2, user at 6, error at 10
// and the machine digit as one ASCII byte at 20. Book type 1, the order number, the user and the
// raw reference follow at the market's out offsets. Its size is the market's out length, e.g. 216
// bytes for CM.
bytes trimmed_response(const market_layout &m, uint16_t trimmed_transcode, int32_t user, double order_number,
                       uint32_t reference, char machine_digit, uint32_t log_time, uint16_t error) {
    bytes r(m.out_length, 0);
    put_be16(r.data(), trimmed_transcode);
    put_be32(r.data() + 2, log_time);
    put_be32(r.data() + 6, static_cast<uint32_t>(user));
    put_be16(r.data() + 10, error);
    r[20] = static_cast<uint8_t>(machine_digit);
    put_be16(r.data() + m.out_book_type, 1);
    put_double_be(r.data() + m.out_order_number, order_number);
    put_be32(r.data() + m.out_trader_body, static_cast<uint32_t>(user));
    std::memcpy(r.data() + m.out_order_reference, &reference, 4);
    return r;
}

// Transcode 20222 with the market's trimmed trade length. Only CM (market index 0) also carries
// the user at 40 as well as at 6.
bytes trimmed_trade(const market_layout &m, int32_t user, double order_number, char machine_digit, uint32_t log_time) {
    bytes t(m.trade_tr_length, 0);
    put_be16(t.data(), 20222);
    put_be32(t.data() + 2, log_time);
    put_be32(t.data() + 6, static_cast<uint32_t>(user));
    put_double_be(t.data() + m.trade_tr_order_number, order_number);
    t[m.trade_tr_digit] = static_cast<uint8_t>(machine_digit);
    if (m.market_index == 0)
        put_be32(t.data() + 40, static_cast<uint32_t>(user));
    return t;
}

// Works the reverse of trim_request. It reads the transcode at offset 0, the trimmed header's
// place, asks the codec for the untrimmed length and then has it fill a zero buffer of that size.
// The untrimmed buffer goes second and the trimmed one third, mirroring trim_request. Returns
// empty on failure.
bytes untrim(const market_layout &m, const bytes &trimmed_message) {
    bytes copy = trimmed_message;
    const int transcode = get_be16(copy.data());
    int64_t length = 0;
    if (data_proc_info_process_messages(transcode, {}, copy, CODEC_OP_UNTRIMMED_LENGTH, &length, m.codec_market,
                                        USER_ID_SIZE, nullptr) != KI_SUCCESS ||
        length <= 0) {
        return {};
    }
    bytes out(static_cast<size_t>(length), 0);
    if (data_proc_info_process_messages(transcode, out, copy, CODEC_OP_UNTRIM, nullptr, m.codec_market, USER_ID_SIZE,
                                        nullptr) != KI_SUCCESS) {
        return {};
    }
    return out;
}

// Frames one compressed message as a packet: a big-endian 16-bit field holding minus the data
// size, then the data. For example, 100 compressed bytes give 0xFF9C and a 102-byte packet.
// Returns empty when compression fails or the data exceeds 32767 bytes, the largest size whose
// negative fits a signed 16-bit field.
bytes compressed(const bytes &trimmed_message) {
    const bytes data = lzo_compress(trimmed_message);
    if (data.empty() || data.size() > 32767)
        return {};
    bytes packet(2 + data.size());
    put_be16(packet.data(), static_cast<uint16_t>(-static_cast<int>(data.size())));
    if (!data.empty())
        std::memcpy(packet.data() + 2, data.data(), data.size());
    return packet;
}

// Concatenates the messages and compresses them as one block behind a 16-byte header: user at 0,
// log time at 4, message count at 8, transcode 7777 at 10 and the whole batch size at 12, with
// bytes 14 and 15 left zero. Three messages that compress to 200 bytes give 216 bytes with 216 at
// 12. If compression fails, the batch is the bare 16-byte header.
bytes batch(const std::vector<bytes> &messages, int32_t user, uint32_t log_time) {
    const bytes data = lzo_compress(join(messages));
    bytes b(16 + data.size(), 0);
    put_be32(b.data(), static_cast<uint32_t>(user));
    put_be32(b.data() + 4, log_time);
    put_be16(b.data() + 8, static_cast<uint16_t>(messages.size()));
    put_be16(b.data() + 10, 7777);
    put_be16(b.data() + 12, static_cast<uint16_t>(b.size()));
    if (!data.empty())
        std::memcpy(b.data() + 16, data.data(), data.size());
    return b;
}

// Concatenates the parts in order; an empty list gives an empty vector.
bytes join(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Sources 0 and 3 get a 22-byte network header between the record header and the message. It holds
// its own length plus the message's at 0 and the record's sequence number at 2; the rest is zero.
// A 44-byte client message makes 66 data bytes, and the record header's length field counts the
// whole record, header included. Other sources carry the message bare.
bytes plain_record(const record_fields &fields) {
    const bool framed = fields.source == 0 || fields.source == 3;
    const size_t data = (framed ? NETWORK_HEADER : 0) + fields.message.size();
    bytes r(BINARY_LOG_RECORD_HEADER_SIZE + data, 0);
    binary_log_record_header_struct header{};
    header.length = static_cast<uint16_t>(r.size());
    header.source = fields.source;
    header.sequence_number = fields.sequence_number;
    // Only the first packet sequence slot is set; the others keep the zero from
    // value-initialisation.
    header.packet_sequence_numbers[0] = fields.packed_sequence_number;
    header.log_stamp_seconds = fields.stamp_seconds;
    header.log_stamp_nanoseconds = fields.stamp_nanoseconds;
    header.tws_nw_handle = fields.tws_nw_handle;
    binary_log_record_header_encode(r.data(), header);
    uint8_t *at = r.data() + BINARY_LOG_RECORD_HEADER_SIZE;
    if (framed) {
        put_be16(at, static_cast<uint16_t>(NETWORK_HEADER + fields.message.size()));
        put_be32(at + 2, fields.sequence_number);
        at += NETWORK_HEADER;
    }
    if (!fields.message.empty())
        std::memcpy(at, fields.message.data(), fields.message.size());
    return r;
}

// Lays out the 62-byte header by hand in little-endian: size at 0, source at 2, sequence at 6, log
// stamp at 18 and 22, request stamp at 26 and 30, handle at 44, everything else zero. Source 0
// gets 26 zero bytes before the message and source 3 gets 22, so a 40-byte client message makes a
// 128-byte record.
bytes nnf_record(const record_fields &fields, int32_t request_seconds, int32_t request_nanoseconds) {
    constexpr size_t NNF_HEADER = 62;
    const size_t prefix = fields.source == 0 ? 26 : fields.source == 3 ? NETWORK_HEADER : 0;
    bytes r(NNF_HEADER + prefix + fields.message.size(), 0);
    put_le16(r.data(), static_cast<uint16_t>(r.size()));
    put_le16(r.data() + 2, fields.source);
    put_le32(r.data() + 6, fields.sequence_number);
    put_le32(r.data() + 18, static_cast<uint32_t>(fields.stamp_seconds));
    put_le32(r.data() + 22, static_cast<uint32_t>(fields.stamp_nanoseconds));
    put_le32(r.data() + 26, static_cast<uint32_t>(request_seconds));
    put_le32(r.data() + 30, static_cast<uint32_t>(request_nanoseconds));
    put_le32(r.data() + 44, fields.tws_nw_handle);
    if (!fields.message.empty())
        std::memcpy(r.data() + NNF_HEADER + prefix, fields.message.data(), fields.message.size());
    return r;
}

// The file header holds the two stamps; the records follow back to back in the given order.
bytes log_file(int32_t seconds, int32_t nanoseconds, const std::vector<bytes> &records) {
    bytes file(BINARY_LOG_FILE_HEADER_SIZE);
    binary_log_file_header_encode(file.data(), binary_log_file_header_struct{seconds, nanoseconds});
    for (const bytes &r : records)
        file.insert(file.end(), r.begin(), r.end());
    return file;
}

namespace {

// What a generated session takes from its seed, its sequence numbers and its clock: every stamp
// is 250 us after the one before.
struct session_basis {
    // Every field follows from the seed. Seed 1234 gives a first nanosecond of 234000, log time
    // 1400001234, handle 5 + 1234 % 7 = 7 and user 100 + 34 = 134. A nonzero first_log_time
    // replaces the seed's log time.
    explicit session_basis(uint32_t seed, uint32_t first_log_time = 0)
        : nanosecond(static_cast<int32_t>(seed % 1000) * 1000),
          log_time(first_log_time != 0 ? first_log_time : 1400000000u + seed),
          handle(5 + seed % 7),
          user(static_cast<int32_t>(100 + seed % 50)),
          seed(seed) {}
    // Advances the clock one step and carries whole seconds, e.g. 999900000 ns becomes 150000 ns
    // of the next second. Callers stamp before each record, so no two records of a session share a
    // time.
    void stamp() {
        nanosecond += 250000;
        if (nanosecond >= 1000000000) {
            nanosecond -= 1000000000;
            ++second;
        }
    }
    // Incremented before use, so the first record of a session has sequence 1.
    uint32_t sequence = 0;
    // Every session's clock starts at second 1000.
    int32_t second = 1000;
    int32_t nanosecond;
    const uint32_t log_time;
    const uint32_t handle;
    const int32_t user;
    const uint32_t seed;
};

// One order step of a session: entry, modification or cancellation of order i.
struct order_step {
    int i;
    int step;  // 0 entry (2000), 1 modification (2040), 2 cancellation (2070)
    uint16_t transcode;
    double number;
    uint32_t reference;
    char digit;  // the answer's machine digit
};

// Each order's three steps in turn; every other order trades after its entry.
template <typename Step>
void each_order_step(const session_basis &b, int orders, Step step) {
    // The values depend only on seed and i, so an order's three steps share its number, reference
    // and digit. Seed 7 and order 2 give 1007002.0, reference 0x01020302 and digit '3'; the digit
    // cycles '1' to '9' from order 0.
    constexpr uint16_t in[] = {2000, 2040, 2070};
    for (int i = 0; i < orders; ++i)
        for (int k = 0; k < 3; ++k)
            step(order_step{i, k, in[k], 1000000.0 + b.seed * 1000.0 + i, 0x01020300u + static_cast<uint32_t>(i),
                            static_cast<char>('1' + i % 9)});
}

}  // namespace

// Builds four record streams in step; each exchange takes one sequence number and four stamps 250
// us apart. With orders = 2 on CM there are 2 set-up exchanges and 6 order steps at four records
// each, 2 trade records for order 0 and 1 heart-beat, 35 records in all. FO and CD add 2 batch
// records, for 37.
session_logs session(const market_layout &m, int orders, uint32_t seed) {
    std::vector<bytes> client_requests, client_responses, host_requests, host_responses;
    session_basis b(seed);
    const uint32_t handle = b.handle, log_time = b.log_time;
    const int32_t user = b.user;
    // One exchange of a request and its answer, on both sides.
    const auto exchange = [&](const bytes &request, const bytes &host_request, const bytes &host_response,
                              const bytes &response) {
        // All four records share one sequence number. Only the client request has packed sequence
        // 0, and only the host answer carries handle 0.
        const uint32_t sequence = ++b.sequence;
        b.stamp();
        client_requests.push_back(plain_record({0, sequence, 0, b.second, b.nanosecond, handle, request}));
        b.stamp();
        host_requests.push_back(plain_record({3, sequence, sequence, b.second, b.nanosecond, handle, host_request}));
        b.stamp();
        host_responses.push_back(plain_record({3, sequence, sequence, b.second, b.nanosecond, 0, host_response}));
        b.stamp();
        client_responses.push_back(plain_record({0, sequence, sequence, b.second, b.nanosecond, handle, response}));
    };
    const bytes sign = signon(user, log_time);
    bytes signed_on = untrimmed(2301, 278, user, log_time);
    // On sign-on the host sees the codec's trim of the request and answers in trimmed header form,
    // while the client gets an untrimmed 2301 of the same length.
    exchange(sign, trim_request(m, sign), trimmed_header_form(2301, 278, user, log_time), signed_on);
    // The system information request 1600 is answered by a 120-byte 1601 on both sides.
    const bytes info = untrimmed(1600, 44, user, log_time);
    exchange(info, trim_request(m, info), trimmed_header_form(1601, 120, user, log_time),
             untrimmed(1601, 120, user, log_time));
    each_order_step(b, orders, [&](const order_step &o) {
        // An entry goes out with order number 0; the modification and the cancellation carry the
        // number that the answers give.
        const bytes request = order(m, o.transcode, user, o.step == 0 ? 0.0 : o.number, o.reference, 0, 0);
        // The answer transcode follows the step: 20073 for the entry, 20074 for the modification
        // and 20075 for the cancellation. Its log time grows with the order, log_time + i.
        const bytes answer = trimmed_response(m, static_cast<uint16_t>(20073 + o.step), user, o.number, o.reference,
                                              o.digit, log_time + static_cast<uint32_t>(o.i));
        // Every other answer arrives compressed; the client gets what the gateway untrims.
        const bytes packet = (o.i + o.step) % 2 == 1 ? compressed(answer) : answer;
        // With i + step odd the host packet is compressed, e.g. order 0's modification and order
        // 1's entry. The client record always holds the untrim of the plain answer.
        exchange(request, trim_request(m, request), packet, untrim(m, answer));
        // Each even-numbered order gets a trade right after its entry, under a sequence number of
        // its own and with only two records, host then client.
        if (o.step == 0 && o.i % 2 == 0) {
            const bytes traded = trimmed_trade(m, user, o.number, o.digit, log_time);
            const uint32_t sequence = ++b.sequence;
            b.stamp();
            host_responses.push_back(plain_record({3, sequence, sequence, b.second, b.nanosecond, 0, traded}));
            b.stamp();
            client_responses.push_back(
                plain_record({0, sequence, sequence, b.second, b.nanosecond, handle, untrim(m, traded)}));
        }
    });
    // A heart-beat of the host, which the reader leaves undecoded.
    ++b.sequence;
    // The heart-beat takes a sequence number of its own but gets only a host record, so the client
    // files skip that number.
    b.stamp();
    host_responses.push_back(plain_record(
        {3, b.sequence, b.sequence, b.second, b.nanosecond, 0, trimmed_header_form(23506, 40, 0, log_time)}));
    // Only FO and CD, whose market index is not 0, get the batch.
    if (m.market_index != 0) {
        std::vector<bytes> inside;
        // Three 2073 orders with machine values 1, 2 and 3 and order numbers 9000000 to 9000002.
        for (int i = 0; i < 3; ++i)
            inside.push_back(order(m, 2073, user, 9000000.0 + i, 0x0A0B0C00u + static_cast<uint32_t>(i),
                                   static_cast<uint8_t>(i + 1), log_time));
        const bytes untrimmed_batch = batch(inside, user, log_time);
        // The host record gets the codec's trim of the batch, written into a zero buffer the size
        // of the untrimmed one; the client record gets the untrimmed batch itself.
        bytes host_batch(untrimmed_batch.size());
        bytes copy = untrimmed_batch;
        data_proc_info_process_messages(7777, copy, host_batch, CODEC_OP_TRIM, nullptr, m.codec_market, USER_ID_SIZE,
                                        nullptr);
        ++b.sequence;
        b.stamp();
        host_responses.push_back(plain_record({3, b.sequence, b.sequence, b.second, b.nanosecond, 0, host_batch}));
        b.stamp();
        client_responses.push_back(
            plain_record({0, b.sequence, b.sequence, b.second, b.nanosecond, handle, untrimmed_batch}));
    }
    session_logs logs;
    // Counts records across all four streams, including host-only ones such as the heart-beat.
    logs.records = static_cast<int>(client_requests.size() + client_responses.size() + host_requests.size() +
                                    host_responses.size());
    // The client-side files carry file stamp 999 s 1 ns and the host-side files 999 s 2 ns.
    logs.files = {{"tws_network_handler_thread_request", log_file(999, 1, client_requests)},
                  {"tws_network_handler_thread_response", log_file(999, 1, client_responses)},
                  {"th_network_handler_thread_request", log_file(999, 2, host_requests)},
                  {"th_network_handler_thread_response", log_file(999, 2, host_responses)}};
    return logs;
}

// Builds only the host request and client answer streams, all trimmed, with a sequence number per
// record rather than per exchange. With orders = 2 that makes 8 exchanges of two records each plus
// one trade answer, 17 records.
session_logs nnf_session(const market_layout &m, int orders, uint32_t seed, uint32_t first_log_time) {
    std::vector<bytes> host_requests, client_responses;
    session_basis b(seed, first_log_time);
    const uint32_t handle = b.handle, log_time = b.log_time;
    const int32_t user = b.user;
    // An answer to the client: stamped when the host's came and when it left.
    const auto answer = [&](const bytes &response) {
        const uint32_t sequence = ++b.sequence;
        b.stamp();
        const int32_t came_seconds = b.second, came_nanoseconds = b.nanosecond;
        b.stamp();
        client_responses.push_back(nnf_record({0, sequence, sequence, b.second, b.nanosecond, handle, response},
                                              came_seconds, came_nanoseconds));
    };
    // A host request and its answer take consecutive sequence numbers, e.g. 1 and 2 for sign-on.
    const auto exchange = [&](const bytes &host_request, const bytes &response) {
        const uint32_t sequence = ++b.sequence;
        b.stamp();
        const int32_t arrived_seconds = b.second, arrived_nanoseconds = b.nanosecond;
        b.stamp();
        // The host packet: its message count, then the message.
        host_requests.push_back(nnf_record(
            {3, sequence, sequence, b.second, b.nanosecond, handle, join({{0, 1}, host_request})}, arrived_seconds,
            arrived_nanoseconds));
        answer(response);
    };
    exchange(trim_request(m, signon(user, log_time)), trimmed_header_form(2301, 278, user, log_time));
    exchange(trim_request(m, untrimmed(1600, 44, user, log_time)), trimmed_header_form(1601, 120, user, log_time));
    each_order_step(b, orders, [&](const order_step &o) {
        const bytes request = order(m, o.transcode, user, o.step == 0 ? 0.0 : o.number, o.reference, 0, 0);
        exchange(trim_request(m, request), trimmed_response(m, static_cast<uint16_t>(20073 + o.step), user, o.number,
                                                            o.reference, o.digit, log_time + static_cast<uint32_t>(o.i)));
        // A trade follows the entry's answer as one more answer with its own sequence number. It
        // came 250 us after the entry's answer left and leaves 250 us after that.
        if (o.step == 0 && o.i % 2 == 0)
            answer(trimmed_trade(m, user, o.number, o.digit, log_time));
    });
    session_logs logs;
    // Only two streams are built here, so the count covers both files.
    logs.records = static_cast<int>(host_requests.size() + client_responses.size());
    logs.files = {{"th_network_handler_thread_request", log_file(999, 2, host_requests)},
                  {"tws_network_handler_thread_response", log_file(999, 1, client_responses)}};
    return logs;
}

}  // namespace binlog_gen
