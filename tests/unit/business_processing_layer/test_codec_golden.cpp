// Golden vectors of every codec layout and header converter, derived by hand from the tables of
// a trim golden lists the trimmed message in trimmed order, an
// untrim golden the untrimmed message in untrimmed order, so a wrong offset or count in a table
// shows here even where a round trip would cancel it out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/market_codecs.h"
#include "codec_test_support.h"
#include "ki_status.h"

using namespace codec_test;

namespace {

// One hand-derived vector: the dispatcher arguments, the codec name the selection must yield, the
// message to convert and the exact bytes expected back. The size of `input` doubles as the answer
// one length query must give and the size of `expected` as the other.
struct golden {
    std::string name;
    // One of the CODEC_MARKET_* constants; together with user_id_size it decides which codec
    // family the dispatcher picks for a transcode.
    int market;
    // 4 or 2 in these vectors; with 2 the untrimmed transcode sits at 8-9 instead of 10-11, and
    // the ids shrink from 4 bytes to 2.
    int user_id_size;
    int transcode;      // as the dispatcher is asked
    const char *codec;  // the codec the dispatcher must pick
    bytes input;        // untrimmed for a trim, trimmed for an untrim
    // Exact output, compared after the codec writes into a buffer prefilled with 0xEE, so every
    // byte listed here, blanks and zeros included, must really be written.
    bytes expected;
    const codec_entry *direct = nullptr;  // called without the dispatcher (trades: 2222 has no row)
};

// gtest finds this overload by argument-dependent lookup, since golden and PrintTo share this
// namespace, and prints just the case name on failure instead of dumping the byte vectors.
void PrintTo(const golden &g, std::ostream *os) {
    *os << g.name;
}

// ---- Trim goldens: input untrimmed, expected trimmed (in trimmed order).

std::vector<golden> trim_goldens() {
    // Each block builds an untrimmed message u, stamps the transcode (and book type where a codec
    // needs it) and lists the trimmed result as slices of u in trimmed order.
    std::vector<golden> cases;

    {  // CM order entry, book type 11
        bytes u = pattern(290);
        // With 4-byte ids the untrimmed transcode lives at 10-11; trim writes it back as 20000 at
        // trimmed 0-1.
        put16(u, 10, 2000);
        // CM and SLBM keep the book type at untrimmed 92-93, which falls inside the 82-99 slice
        // below; that slice starts at trimmed 18, so the type lands at trimmed 28, where cm_20000
        // reads it.
        put16(u, 92, 11);
        // U(k, n) is untrimmed bytes k to k+n-1, so each term reads as "copy n bytes from
        // untrimmed k".
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // 2+4+12+18+4+4+4+13+1+14+8+20+32 = 136 trimmed bytes. Untrimmed byte 73 is moved after
        // 140-152, to trimmed 61, and the 32 trailing blanks have no source field.
        cases.push_back({"cm_2000", CODEC_MARKET_CM, 4, 2000, "cm_simple_order_entry_process", u,
                         cat({be16(20000), U(0, 4), U(54, 12), U(82, 18), U(108, 4), U(116, 4), U(124, 4),
                              U(140, 13), U(73, 1), U(178, 14), U(194, 8), U(210, 20), blanks(32)})});
    }
    {  // CM others 2040, book type 12; bytes 124-127 not zero: flag bits 0x18 on byte 140
        bytes u = pattern(290);
        put16(u, 10, 2040);
        put16(u, 92, 12);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // The two ids swap (4-7 first, then 0-3); byte 37 plus 0x30 goes to trimmed 20 and byte
        // 140 with bits 0x18 ORed in to trimmed 90. Bytes 120-127 and 132-135 are skipped. The sum
        // is 180 bytes, the input size of cm_20041.
        cases.push_back(
            {"cm_2040", CODEC_MARKET_CM, 4, 2040, "cm_simple_order_others_tr_process", u,
             cat({be16(20040), U(4, 4),    U(0, 4),   U(12, 2),  U(22, 8),   one(u[37] + 0x30),  U(46, 1),
                  U(48, 2),    U(54, 12),  U(74, 46), U(128, 4), U(136, 4),  one(u[140] | 0x18), U(141, 12),
                  U(73, 1),    U(178, 14), U(192, 2), U(194, 8), U(210, 20), blanks(32)})});
    }
    {  // CM trade
        bytes u = pattern(228);
        put16(u, 10, 2222);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // No book type is set and the trade codec is reached through `direct`. The prefix 4E FE is
        // 20222 (0x4E * 256 + 0xFE = 19968 + 254); untrimmed 68-69 is placed before 58-67. 192
        // bytes in all, the cm_20222 input size.
        cases.push_back({"cm_2222", CODEC_MARKET_CM, 4, 2222, "cm_trade_response_process", u,
                         cat({hex("4E FE"), U(4, 4), U(0, 4), U(14, 16), U(40, 8), one(u[37] + 0x30),
                              U(48, 5), U(54, 4), U(68, 2), U(58, 10), U(70, 22), U(96, 16), blanks(2),
                              U(114, 4), U(131, 12), U(144, 2), U(150, 78)}),
                         &cm_trade_response_codec});
    }
    {  // SLBM order entry, book type 1: 92 bytes, no trailing spaces
        bytes u = pattern(214);
        put16(u, 10, 2000);
        put16(u, 92, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Matches cm_2000 through untrimmed 194-201 (84 trimmed bytes); then 174-177 and 210-213
        // close the message in place of the 20-byte field and the blanks, 84 + 4 + 4 = 92.
        cases.push_back({"slbm_2000", CODEC_MARKET_SLBM, 4, 2000, "slbm_simple_order_entry_process", u,
                         cat({be16(20000), U(0, 4), U(54, 12), U(82, 18), U(108, 4), U(116, 4), U(124, 4),
                              U(140, 13), U(73, 1), U(178, 14), U(194, 8), U(174, 4), U(210, 4)})});
    }
    {  // SLBM others 2070, book type 1: no flag bits
        bytes u = pattern(214);
        put16(u, 10, 2070);
        put16(u, 92, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Prefix 4E 66 is 20070. Unlike cm_2040, 124-131 is carried whole and 136-152 in one
        // slice, with nothing ORed into byte 140. 140 bytes, the slbm_20012 input size.
        cases.push_back({"slbm_2070", CODEC_MARKET_SLBM, 4, 2070, "slbm_simple_order_others_tr_process", u,
                         cat({hex("4E 66"), U(4, 4), U(0, 4), U(12, 2), U(22, 8), one(u[37] + 0x30), U(46, 1),
                              U(48, 2), U(54, 12), U(74, 46), U(124, 8), U(136, 17), U(73, 1), U(178, 14),
                              U(192, 2), U(194, 8), U(174, 4), U(210, 4)})});
    }
    {  // SLBM trade
        bytes u = pattern(154);
        put16(u, 10, 2222);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Differs from the CM trade by two blanks before the byte-37 digit and four blanks before
        // 146-147, with the later fields two bytes further on; 122 bytes, the slbm_20222 input
        // size.
        cases.push_back({"slbm_2222", CODEC_MARKET_SLBM, 4, 2222, "slbm_trade_response_process", u,
                         cat({hex("4E FE"), U(4, 4), U(0, 4), U(14, 16), U(40, 8), blanks(2),
                              one(u[37] + 0x30), U(50, 5), U(56, 4), U(70, 2), U(60, 10), U(72, 22),
                              U(98, 16), blanks(2), U(116, 4), U(133, 12), blanks(4), U(146, 2), U(152, 2)}),
                         &slbm_trade_response_codec});
    }
    {  // FO order entry, book type 1
        bytes u = pattern(316);
        put16(u, 10, 2000);
        // FO keeps the book type at untrimmed 116-117, inside the 106-123 slice that starts at
        // trimmed 38, so the type lands at trimmed 48.
        put16(u, 116, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Byte 218 is followed by one blank and the message ends with 32 blanks: 158 bytes, the
        // fo_20000 input size.
        cases.push_back(
            {"fo_2000", CODEC_MARKET_FO, 4, 2000, "fo_simple_order_entry_process", u,
             cat({be16(20000), U(0, 4), U(48, 2), U(54, 30), U(106, 18), U(132, 4), U(140, 4), U(148, 4),
                  U(164, 13), U(201, 15), U(218, 1), blanks(1), U(220, 12), U(240, 16), blanks(32)})});
    }
    {  // FO others in 2060, book type 1: 186 bytes, transcode 20060
        bytes u = pattern(316);
        put16(u, 10, 2060);
        put16(u, 116, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // 4E 5C is 20060. Only the first id (0-3) is carried, then byte 46 and a blank; the 98-143
        // slice starts at trimmed 38, so the book type at 116 lands at trimmed 56. 186 bytes.
        cases.push_back(
            {"fo_2060", CODEC_MARKET_FO, 4, 2060, "fo_simple_order_others_in_tr_process", u,
             cat({hex("4E 5C"), U(0, 4), U(46, 1), blanks(1), U(54, 30), U(98, 46), U(148, 8), U(160, 17),
                  U(201, 15), U(218, 1), blanks(1), U(220, 12), U(240, 16), blanks(32)})});
    }
    {  // FO trade
        bytes u = pattern(296);
        put16(u, 10, 2222);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Takes one copy of each field the FO trade repeats, as fo_20222 shows: 164 not 165,
        // 182-193 not 194-205, 206 not 207. 229 bytes, the fo_20222 input size.
        cases.push_back({"fo_2222", CODEC_MARKET_FO, 4, 2222, "fo_trade_response_process", u,
                         cat({hex("4E FE"), U(4, 4), U(0, 4), U(14, 24), U(40, 14), U(58, 60), U(132, 30),
                              U(164, 1), U(166, 1), U(182, 12), U(206, 1), U(210, 10), U(230, 66)}),
                         &fo_trade_response_codec});
    }
    {  // RDM order entry, book type 1 at 114
        bytes u = pattern(236);
        put16(u, 8, 2000);
        put16(u, 114, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // With 2-byte ids only bytes 0-1 are carried and the transcode sits at 8-9; the 104-121
        // slice starts at trimmed 36, so the book type at 114 lands at trimmed 46. 106 bytes, with
        // no trailing blanks.
        cases.push_back({"rdm_2000", CODEC_MARKET_RDM, 2, 2000, "rdm_simple_order_entry_process", u,
                         cat({be16(20000), U(0, 2), U(46, 2), U(52, 30), U(104, 18), U(130, 4), U(138, 4),
                              U(146, 4), U(162, 11), U(197, 15), U(214, 1), blanks(1), U(216, 12)})});
    }
    {  // RDM others in 2070
        bytes u = pattern(236);
        put16(u, 8, 2070);
        put16(u, 114, 1);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // 4E 66 is 20070; the 96-141 slice starts at trimmed 36, putting the book type at trimmed
        // 54, where rdm_20060 reads it. 134 bytes.
        cases.push_back({"rdm_2070", CODEC_MARKET_RDM, 2, 2070, "rdm_simple_order_others_in_tr_process", u,
                         cat({hex("4E 66"), U(0, 2), U(44, 1), blanks(1), U(52, 30), U(96, 46), U(146, 8),
                              U(158, 15), U(197, 15), U(214, 1), blanks(1), U(216, 12)})});
    }
    {  // RDM trade
        bytes u = pattern(205);
        put16(u, 8, 2222);
        auto U = [&](int k, int n) { return slice(u, k, n); };
        // Ids 2-5 then 0-1, transcode 2222 at 8-9; 151 bytes, the rdm_20222 input size.
        cases.push_back({"rdm_2222", CODEC_MARKET_RDM, 2, 2222, "rdm_trade_response_process", u,
                         cat({hex("4E FE"), U(2, 4), U(0, 2), U(12, 24), U(38, 14), U(54, 60), U(128, 30),
                              U(160, 1), U(162, 1), U(178, 12), U(202, 1)}),
                         &rdm_trade_response_codec});
    }
    {  // Long header converter: 1600 with a 4-byte body, every byte by hand
        // Long header: a 4-byte field at 0-3, 4 bytes, 2 bytes, transcode 0x0640 = 1600 at 10-11,
        // 2 bytes, 24 bytes, then the length 0x002C = 44 at 38-39, which is 40 header bytes plus
        // the 4-byte body.
        bytes u =
            hex("0001E240 11223344 4142 0640 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718 002C"
                "DEADBEEF");
        // Trim moves the transcode to 0-1, shifts 4-9 down to 2-7 and puts the 0-3 field at 8-11;
        // everything from 12 on, the length and the body included, stays where it is.
        cases.push_back(
            {"long_header_1600", CODEC_MARKET_FO, 4, 1600, "long_tws_message_header_process", u,
             hex("0640 11223344 4142 0001E240 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718"
                 " 002C DEADBEEF")});
    }
    {  // Short header converter: 2400 on RDM
        // Short header with 2-byte ids: 0-1 and the transcode 0x0960 = 2400 at 8-9 trade places.
        // The length 0x002A = 42 at 36-37 is 38 header bytes plus the 4-byte body.
        bytes u =
            hex("FFFE 11223344 4142 0960 0005 0102030405060708 090A0B0C0D0E0F10 1112131415161718 002A"
                "CAFEBABE");
        cases.push_back({"short_header_2400", CODEC_MARKET_RDM, 2, 2400, "short_tws_message_header_process",
                         u,
                         hex("0960 11223344 4142 FFFE 0005 0102030405060708 090A0B0C0D0E0F10 1112131415161718"
                             " 002A CAFEBABE")});
    }
    {  // 7777 long set: 16-byte header, 4 batch bytes
        // Transcode 0x1E61 = 7777 at 10-11 and length 0x0014 = 20 at 12-13; trim swaps 0-3 with
        // 10-11, as the long header converter does.
        bytes u = hex("00003039 5E5F6061 0003 1E61 0014 ABCD 01020304");
        cases.push_back({"fo_7777", CODEC_MARKET_FO, 4, 7777, "fo_interative_compression_response_process", u,
                         hex("1E61 5E5F6061 0003 00003039 0014 ABCD 01020304")});
    }
    {  // 7777 short set: bytes 0-1 and 8-9 change places
        // The length 0x0010 = 16 at 10-11 counts the whole message; the transcode is at 8-9.
        bytes u = hex("1234 5E5F6061 0003 1E61 0010 ABCD0102");
        cases.push_back({"rdm_7777", CODEC_MARKET_RDM, 2, 7777, "rdm_interative_compression_response_process",
                         u, hex("1E61 5E5F6061 0003 1234 0010 ABCD0102")});
    }
    {  // SLBM download request 7323: header as the long converter, length 64, body 40-63
        // 484 bytes untrimmed: the first 14 follow the long header layout with transcode 0x1C9B =
        // 7323 at 10-11. Trim keeps 14 + 24 + 2 + 24 = 64 bytes and writes 0x0040 = 64 into the
        // length field at 38-39.
        bytes u = pattern(484);
        bytes header = hex("00000007 00000001 2020 1C9B 0000");
        std::copy(header.begin(), header.end(), u.begin());
        put16(u, 38, 484);
        cases.push_back({"slbm_7323", CODEC_MARKET_SLBM, 4, 7323, "suoql_download_request_process", u,
                         cat({hex("1C9B 00000001 2020 00000007 0000"), slice(u, 14, 24), hex("0040"),
                              slice(u, 40, 24)})});
    }
    return cases;
}

// ---- Untrim goldens: input trimmed, expected untrimmed (in untrimmed order).

std::vector<golden> untrim_goldens() {
    // Each block builds a trimmed message t. T(k, n) is trimmed bytes k to k+n-1, and each
    // zeros(n) marks untrimmed bytes that no trimmed byte feeds.
    std::vector<golden> cases;

    {  // CM order entry from the host (book type 1 at trimmed 28)
        bytes t = pattern(136, 99);
        put16(t, 0, 20000);
        put16(t, 28, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // 20000 becomes 2000 at untrimmed 10-11 and the full length 290 goes to 38-39. Trimmed 61
        // returns to 73, the reverse of cm_2000. Trimmed 104-135, the trailing blanks, is not
        // read, so untrimmed 230-289 is zero.
        cases.push_back({"cm_20000", CODEC_MARKET_CM, 4, 20000, "cm_simple_order_entry_process", t,
                         cat({T(2, 4),  zeros(6), be16(2000), zeros(26), be16(290), zeros(14), T(6, 12),
                              zeros(7), T(61, 1), zeros(8),   T(18, 18), zeros(8),  T(36, 4),  zeros(4),
                              T(40, 4), zeros(4), T(44, 4),   zeros(12), T(48, 13), zeros(25), T(62, 14),
                              zeros(2), T(76, 8), zeros(8),   T(84, 20), zeros(60)})});
    }
    {  // CM 20041 goes to the others codec: 192-193 = 00 07, alpha char from 24-25, stamp 1 zero
        bytes t = pattern(180, 99);
        put16(t, 0, 20041);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The ids at trimmed 2-5 and 6-9 return to 4-7 and 0-3, trimmed 20 minus 0x30 to 37, and
        // trimmed 90 to 140 unchanged, so untrim leaves the flag bits as they are. Trimmed 24-35
        // is read twice: its first two bytes at 8-9 and the whole field at 54-65.
        cases.push_back(
            {"cm_20041", CODEC_MARKET_CM, 4, 20041, "cm_simple_order_others_tr_process", t,
             cat({T(6, 4),   T(2, 4),           T(24, 2),   be16(2041), T(10, 2),  zeros(8),   T(12, 8),
                  zeros(7),  one(t[20] - 0x30), be16(290),  zeros(6),   T(21, 1),  zeros(1),   T(22, 2),
                  zeros(4),  T(24, 12),         zeros(7),   T(103, 1),  T(36, 46), zeros(8),   T(82, 4),
                  zeros(4),  T(86, 4),          T(90, 1),   T(91, 12),  zeros(25), T(104, 14), hex("0007"),
                  T(120, 8), zeros(8),          T(128, 20), zeros(60)})});
    }
    {  // CM 20073 goes to the others-out codec: time stamp 1 from trimmed 132-139
        bytes t = pattern(216, 99);
        put16(t, 0, 20073);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The same mapping as cm_20041, plus trimmed 132-139 into 14-21 and trimmed 140-215 into
        // 214-289, so 216 trimmed bytes still give 290 untrimmed ones.
        cases.push_back(
            {"cm_20073", CODEC_MARKET_CM, 4, 20073, "cm_simple_order_others_out_tr_process", t,
             cat({T(6, 4),    T(2, 4),     T(24, 2),          be16(2073), T(10, 2),  T(132, 8),
                  T(12, 8),   zeros(7),    one(t[20] - 0x30), be16(290),  zeros(6),  T(21, 1),
                  zeros(1),   T(22, 2),    zeros(4),          T(24, 12),  zeros(7),  T(103, 1),
                  T(36, 46),  zeros(8),    T(82, 4),          zeros(4),   T(86, 17), zeros(25),
                  T(104, 14), hex("0007"), T(120, 8),         zeros(8),   T(128, 4), T(140, 76)})});
    }
    {  // CM trade: error code 0, alpha char from trimmed 100-101
        bytes t = pattern(192, 99);
        put16(t, 0, 20222);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Trimmed 100-101 is read twice: as the alpha char at 8-9 and as the head of the 12-byte
        // field at 131-142. 192 trimmed bytes give 228, the length written at 38-39.
        cases.push_back(
            {"cm_20222", CODEC_MARKET_CM, 4, 20222, "cm_trade_response_process", t,
             cat({T(6, 4),           T(2, 4),   T(100, 2), be16(2222), zeros(2),  T(10, 16), zeros(7),
                  one(t[34] - 0x30), be16(228), T(26, 8),  T(35, 5),   zeros(1),  T(40, 4),  T(46, 10),
                  T(44, 2),          T(56, 22), zeros(4),  T(78, 16),  T(94, 2),  T(96, 4),  zeros(13),
                  T(100, 12),        zeros(1),  T(112, 2), zeros(4),   T(114, 78)})});
    }
    {  // SLBM order entry
        bytes t = pattern(92, 99);
        put16(t, 0, 20000);
        put16(t, 28, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Follows the CM order mapping up to 140-152, then 21 zeros instead of 25. Trimmed 84-87
        // returns to 174-177 and the last four trimmed bytes to 210-213, giving 214 bytes with no
        // zero tail.
        cases.push_back({"slbm_20000", CODEC_MARKET_SLBM, 4, 20000, "slbm_simple_order_entry_process", t,
                         cat({T(2, 4),   zeros(6), be16(2000), zeros(26), be16(214), zeros(14), T(6, 12),
                              zeros(7),  T(61, 1), zeros(8),   T(18, 18), zeros(8),  T(36, 4),  zeros(4),
                              T(40, 4),  zeros(4), T(44, 4),   zeros(12), T(48, 13), zeros(21), T(84, 4),
                              T(62, 14), zeros(2), T(76, 8),   zeros(8),  T(88, 4)})});
    }
    {  // SLBM 20012 goes to the others codec
        bytes t = pattern(140, 99);
        put16(t, 0, 20012);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The alpha char comes from trimmed 24-25 and byte 73 from trimmed 107. Trimmed 132-135
        // goes to 174-177 and trimmed 136-139 ends the message.
        cases.push_back({"slbm_20012", CODEC_MARKET_SLBM, 4, 20012, "slbm_simple_order_others_tr_process", t,
                         cat({T(6, 4),   T(2, 4),    T(24, 2),          be16(2012), T(10, 2),  zeros(8),
                              T(12, 8),  zeros(7),   one(t[20] - 0x30), be16(214),  zeros(6),  T(21, 1),
                              zeros(1),  T(22, 2),   zeros(4),          T(24, 12),  zeros(7),  T(107, 1),
                              T(36, 46), zeros(4),   T(82, 8),          zeros(4),   T(90, 17), zeros(21),
                              T(132, 4), T(108, 14), hex("0007"),       T(124, 8),  zeros(8),  T(136, 4)})});
    }
    {  // SLBM trade
        bytes t = pattern(122, 99);
        put16(t, 0, 20222);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The digit goes from trimmed 36 to 37 and the alpha char from 102-103 to 8-9. The length
        // 154 goes to 38-39, so 122 trimmed bytes give 154.
        cases.push_back(
            {"slbm_20222", CODEC_MARKET_SLBM, 4, 20222, "slbm_trade_response_process", t,
             cat({T(6, 4),           T(2, 4),    T(102, 2), be16(2222), zeros(2),  T(10, 16), zeros(7),
                  one(t[36] - 0x30), be16(154),  T(26, 8),  T(34, 2),   T(37, 5),  zeros(1),  T(42, 4),
                  T(48, 10),         T(46, 2),   T(58, 22), T(114, 4),  T(80, 16), T(96, 2),  T(98, 4),
                  zeros(13),         T(102, 12), zeros(1),  T(118, 2),  zeros(4),  T(120, 2)})});
    }
    {  // FO order entry (book type 1 at trimmed 48)
        bytes t = pattern(158, 99);
        put16(t, 0, 20000);
        put16(t, 48, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Trimmed 38-55 returns to 106-123, carrying the type at trimmed 48 to 116. The blank at
        // trimmed 97 and the 32 bytes at 126-157 are not read.
        cases.push_back({"fo_20000", CODEC_MARKET_FO, 4, 20000, "fo_simple_order_entry_process", t,
                         cat({T(2, 4),  zeros(6), be16(2000), zeros(26), be16(316), zeros(8),   T(6, 2),
                              zeros(4), T(8, 30), zeros(22),  T(38, 18), zeros(8),  T(56, 4),   zeros(4),
                              T(60, 4), zeros(4), T(64, 4),   zeros(12), T(68, 13), zeros(24),  T(81, 15),
                              zeros(2), T(96, 1), zeros(1),   T(98, 12), zeros(8),  T(110, 16), zeros(60)})});
    }
    {  // FO others in 20040 (book type 1 at trimmed 56)
        bytes t = pattern(186, 99);
        put16(t, 0, 20040);
        put16(t, 56, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Trimmed 18-19, inside the 8-37 field, is also written to 8-9. The constants 0A 00 come
        // before trimmed 124 and 50 after it.
        cases.push_back(
            {"fo_20040", CODEC_MARKET_FO, 4, 20040, "fo_simple_order_others_in_tr_process", t,
             cat({T(2, 4),    zeros(4),  T(18, 2),   be16(2040), zeros(26),   be16(316), zeros(6),
                  T(6, 1),    zeros(7),  T(8, 30),   zeros(14),  T(38, 46),   zeros(4),  T(84, 8),
                  zeros(4),   T(92, 17), zeros(24),  T(109, 15), hex("0A00"), T(124, 1), hex("50"),
                  T(126, 12), zeros(8),  T(138, 16), zeros(60)})});
    }
    {  // FO 20041 goes to the others-out codec: 316 bytes, 0A 00, "P", alpha 34-35, stamp 1 156-163
        bytes t = pattern(240, 99);
        put16(t, 0, 20041);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Trimmed 156-163 is read out of order, between the 12-13 and 14-21 slots, and trimmed
        // 164-239 fills the last 76 untrimmed bytes.
        cases.push_back(
            {"fo_20041", CODEC_MARKET_FO, 4, 20041, "fo_simple_order_others_out_tr_process", t,
             cat({T(6, 4),   T(2, 4),           T(34, 2),   be16(2041), T(10, 2),   T(156, 8),   T(12, 8),
                  zeros(7),  one(t[20] - 0x30), be16(316),  zeros(6),   T(21, 1),   zeros(1),    T(22, 2),
                  zeros(4),  T(24, 30),         zeros(10),  T(54, 1),   zeros(3),   T(56, 46),   zeros(4),
                  T(102, 8), zeros(4),          T(110, 17), zeros(24),  T(127, 15), hex("0A00"), T(142, 1),
                  hex("50"), T(144, 12),        zeros(8),   T(164, 76)})});
    }
    {  // FO trade: trader id again at 54-57, trimmed 138 at 164 and 165
        bytes t = pattern(229, 99);
        put16(t, 0, 20222);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // Trimmed 48-57, 140-151 and 152 are also each written twice, so untrim fills 296 bytes
        // from 229.
        cases.push_back(
            {"fo_20222", CODEC_MARKET_FO, 4, 20222, "fo_trade_response_process", t,
             cat({T(6, 4),   T(2, 4),   T(118, 2), be16(2222), zeros(2),   T(10, 24),  be16(296),
                  T(34, 14), T(6, 4),   T(48, 60), T(34, 13),  zeros(1),   T(108, 30), zeros(2),
                  T(138, 1), T(138, 1), T(139, 1), zeros(5),   T(48, 10),  T(140, 12), T(140, 12),
                  T(152, 1), T(152, 1), T(47, 1),  zeros(1),   T(153, 10), zeros(10),  T(163, 66)})});
    }
    {  // RDM order entry (book type 1 at trimmed 46)
        bytes t = pattern(106, 99);
        put16(t, 0, 20000);
        put16(t, 46, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // With 2-byte ids, trimmed 2-3 goes to 0-1, the transcode 2000 to 8-9 and the length 236
        // to 36-37.
        cases.push_back({"rdm_20000", CODEC_MARKET_RDM, 2, 20000, "rdm_simple_order_entry_process", t,
                         cat({T(2, 2),  zeros(6), be16(2000), zeros(26), be16(236), zeros(8),  T(4, 2),
                              zeros(4), T(6, 30), zeros(22),  T(36, 18), zeros(8),  T(54, 4),  zeros(4),
                              T(58, 4), zeros(4), T(62, 4),   zeros(12), T(66, 11), zeros(24), T(77, 15),
                              zeros(2), T(92, 1), zeros(1),   T(94, 12), zeros(8)})});
    }
    {  // RDM others in 20060 (book type 1 at trimmed 54)
        bytes t = pattern(134, 99);
        put16(t, 0, 20060);
        put16(t, 54, 1);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The alpha char comes from trimmed 16-17 and the length 236 goes to 36-37. The 0A 00 and
        // 50 constants sit around trimmed 120, as in fo_20040.
        cases.push_back(
            {"rdm_20060", CODEC_MARKET_RDM, 2, 20060, "rdm_simple_order_others_in_tr_process", t,
             cat({T(2, 2),   zeros(4),   T(16, 2),    be16(2060), zeros(26), be16(236),  zeros(6), T(4, 1),
                  zeros(7),  T(6, 30),   zeros(14),   T(36, 46),  zeros(4),  T(82, 8),   zeros(4), T(90, 15),
                  zeros(24), T(105, 15), hex("0A00"), T(120, 1),  hex("50"), T(122, 12), zeros(8)})});
    }
    {  // RDM 20073: time stamp 1 stays zero
        bytes t = pattern(152, 99);
        put16(t, 0, 20073);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The digit goes from trimmed 18 to 35 and the length 236 to 36-37; untrimmed 12-19 gets
        // zeros(8).
        cases.push_back(
            {"rdm_20073", CODEC_MARKET_RDM, 2, 20073, "rdm_simple_order_others_out_tr_process", t,
             cat({T(6, 2),   T(2, 4),           T(32, 2),   be16(2073), T(8, 2),    zeros(8),    T(10, 8),
                  zeros(7),  one(t[18] - 0x30), be16(236),  zeros(6),   T(19, 1),   zeros(1),    T(20, 2),
                  zeros(4),  T(22, 30),         zeros(10),  T(52, 1),   zeros(3),   T(54, 46),   zeros(4),
                  T(100, 8), zeros(4),          T(108, 15), zeros(24),  T(123, 15), hex("0A00"), T(138, 1),
                  hex("50"), T(140, 12),        zeros(8)})});
    }
    {  // RDM trade
        bytes t = pattern(151, 99);
        put16(t, 0, 20222);
        auto T = [&](int k, int n) { return slice(t, k, n); };
        // The same shape as fo_20222, shifted for 2-byte ids: trimmed 6-7 reappears at 52-53, and
        // trimmed 136, 138-149 and 150 are each written twice.
        cases.push_back(
            {"rdm_20222", CODEC_MARKET_RDM, 2, 20222, "rdm_trade_response_process", t,
             cat({T(6, 2),   T(2, 4),   T(116, 2), be16(2222), zeros(2),   T(8, 24),  be16(205), T(32, 14),
                  T(6, 2),   T(46, 60), T(32, 13), zeros(1),   T(106, 30), zeros(2),  T(136, 1), T(136, 1),
                  T(137, 1), zeros(5),  T(46, 10), T(138, 12), T(138, 12), T(150, 1), T(150, 1), T(45, 1)})});
    }
    {  // Long header converter back: 2301 on CM
        bytes t =
            hex("08FD 11223344 4142 0001E240 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718 002A"
                "BEEF");
        // Trimmed 0-1 (0x08FD = 2301) returns to 10-11 and trimmed 8-11 to 0-3. The length 0x002A
        // = 42 is 40 header bytes plus the 2-byte body.
        cases.push_back(
            {"long_header_2301", CODEC_MARKET_CM, 4, 2301, "long_tws_message_header_process", t,
             hex("0001E240 11223344 4142 08FD 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718"
                 " 002A BEEF")});
    }
    {  // Short header converter, length 38: no body (CD with 2-byte ids)
        bytes t = hex("0641 11223344 4142 00C8 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718 0026");
        // The length 0x0026 = 38 equals the short header length, so the message is the header
        // alone.
        cases.push_back({"short_header_1601", CODEC_MARKET_CD, 2, 1601, "short_tws_message_header_process", t,
                         hex("00C8 11223344 4142 0641 0000 0102030405060708 090A0B0C0D0E0F10 1112131415161718"
                             " 0026")});
    }
    {  // 7777 long set, length 16: no batch bytes (CD with 4-byte ids)
        bytes t = hex("1E61 5E5F6061 0002 00003039 0010 ABCD");
        // The length 16 covers the header alone. On CD with 4-byte ids the dispatcher must pick
        // the FO codec.
        cases.push_back({"cd_7777", CODEC_MARKET_CD, 4, 7777, "fo_interative_compression_response_process", t,
                         hex("00003039 5E5F6061 0002 1E61 0010 ABCD")});
    }
    {  // 7777 short set
        bytes t = hex("1E61 5E5F6061 0003 1234 000F ABCD01");
        // The length 0x000F = 15 matches the 15 bytes given.
        cases.push_back({"rdm_7777_back", CODEC_MARKET_RDM, 2, 7777,
                         "rdm_interative_compression_response_process", t,
                         hex("1234 5E5F6061 0003 1E61 000F ABCD01")});
    }
    {  // 7323 from the host, length field 64: header back, length 484, body 40-63, the rest zero
        bytes t = pattern(64, 99);
        bytes header = hex("1C9B 00000001 2020 00000007 0000");
        std::copy(header.begin(), header.end(), t.begin());
        put16(t, 38, 64);
        cases.push_back({"slbm_7323_back", CODEC_MARKET_SLBM, 4, 7323, "suoql_download_request_process", t,
                         cat({hex("00000007 00000001 2020 1C9B 0000"), slice(t, 14, 24), be16(484),
                              slice(t, 40, 24), zeros(420)})});
    }
    return cases;
}

class TrimGolden : public ::testing::TestWithParam<golden> {};
class UntrimGolden : public ::testing::TestWithParam<golden> {};

// Checks the selection, both length queries and the converted bytes. The selection is asked with
// the untrimmed input and an empty trimmed span.
TEST_P(TrimGolden, TrimsToTheHandDerivedBytes) {
    golden g = GetParam();
    const codec_entry *codec =
        g.direct != nullptr
            ? g.direct
            : codec_dispatch_select(g.transcode, g.input, {}, CODEC_OP_TRIM, g.market, g.user_id_size);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, g.codec);

    // Seeded with -1, so a codec that returns success without writing the value still fails the
    // comparison.
    int64_t trimmed_length = -1;
    int64_t untrimmed_length = -1;
    // The length queries call the selected codec with no output span and hand back their answer
    // through the value pointer.
    ASSERT_EQ(codec->process(span_of(g.input), {}, CODEC_OP_TRIMMED_LENGTH, &trimmed_length, nullptr),
              KI_SUCCESS);
    ASSERT_EQ(codec->process(span_of(g.input), {}, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(trimmed_length, static_cast<int64_t>(g.expected.size()));
    EXPECT_EQ(untrimmed_length, static_cast<int64_t>(g.input.size()));

    // Prefilled with 0xEE, so any byte the codec leaves unwritten differs from the expected
    // blanks, zeros or data.
    bytes trimmed(g.expected.size(), 0xEE);
    if (g.direct != nullptr) {
        ASSERT_EQ(codec->process(span_of(g.input), span_of(trimmed), CODEC_OP_TRIM, nullptr, nullptr),
                  KI_SUCCESS);
    } else {
        // Arguments are the transcode, the untrimmed span, the trimmed span, the operation, the
        // value slot, the market and the id size; for a trim the trimmed span is the output.
        ASSERT_EQ(data_proc_info_process_messages(g.transcode, span_of(g.input), span_of(trimmed),
                                                  CODEC_OP_TRIM, nullptr, g.market, g.user_id_size, nullptr),
                  KI_SUCCESS);
    }
    EXPECT_EQ(trimmed, g.expected);
}

// Mirrors the trim test with the spans swapped. Every untrim case, the trades included, goes
// through the dispatcher, because no untrim golden sets `direct`.
TEST_P(UntrimGolden, UntrimsToTheHandDerivedBytes) {
    golden g = GetParam();
    const codec_entry *codec =
        codec_dispatch_select(g.transcode, {}, g.input, CODEC_OP_UNTRIM, g.market, g.user_id_size);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, g.codec);

    int64_t trimmed_length = -1;
    int64_t untrimmed_length = -1;
    // The lengths here come from the dispatcher with only the trimmed input: the trimmed length
    // must be the input size and the untrimmed length the expected size.
    ASSERT_EQ(data_proc_info_process_messages(g.transcode, {}, span_of(g.input), CODEC_OP_TRIMMED_LENGTH,
                                              &trimmed_length, g.market, g.user_id_size, nullptr),
              KI_SUCCESS);
    ASSERT_EQ(data_proc_info_process_messages(g.transcode, {}, span_of(g.input), CODEC_OP_UNTRIMMED_LENGTH,
                                              &untrimmed_length, g.market, g.user_id_size, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(trimmed_length, static_cast<int64_t>(g.input.size()));
    EXPECT_EQ(untrimmed_length, static_cast<int64_t>(g.expected.size()));

    // The 0xEE fill exposes any untrimmed byte left unwritten, which matters most for the zeros()
    // runs.
    bytes untrimmed(g.expected.size(), 0xEE);
    ASSERT_EQ(data_proc_info_process_messages(g.transcode, span_of(untrimmed), span_of(g.input),
                                              CODEC_OP_UNTRIM, nullptr, g.market, g.user_id_size, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(untrimmed, g.expected);
}

// gtest appends this to each instance name, so names must be unique within a suite and use only
// letters, digits and underscores, as every golden name does.
std::string case_name(const ::testing::TestParamInfo<golden> &info) {
    return info.param.name;
}

// trim_goldens() and untrim_goldens() run once, during static initialisation, when the suites are
// registered.
INSTANTIATE_TEST_SUITE_P(Codecs, TrimGolden, ::testing::ValuesIn(trim_goldens()), case_name);
INSTANTIATE_TEST_SUITE_P(Codecs, UntrimGolden, ::testing::ValuesIn(untrim_goldens()), case_name);

}  // namespace
