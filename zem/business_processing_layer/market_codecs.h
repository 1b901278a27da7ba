// The per-market codecs under their exchange names,
// with their tables. Each process function is the codec interface (ops 0 to 4, see
// codec_engine.h); the trim and untrim functions do ops 2 and 3 of the fixed layouts.
// The cd_ codecs are the fo_ ones and the short_cd_ codecs the rdm_ ones under a second name.
#pragma once

#include <cstdint>
#include <span>

#include "codec_engine.h"

// Both spans are writable so that one signature serves trim and untrim. op picks the action, out
// receives the number for the length and user id ops, and the int result is a KI_ status such as
// KI_SUCCESS, KI_ERROR or KI_INVALID_MESSAGE.
#define ZEM_CODEC_PROCESS(name)                                                                        \
    int name##_process(std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed, int op, int64_t *out, \
                       logger_object_struct *logger)
// Trim-only form: the untrimmed source is read-only and the trimmed buffer is written.
#define ZEM_CODEC_TRIM(name)                                                        \
    int name##_trim(std::span<const uint8_t> untrimmed, std::span<uint8_t> trimmed, \
                    logger_object_struct *logger)
// The reverse: trimmed is read-only and untrimmed is written.
#define ZEM_CODEC_UNTRIM(name)                                                        \
    int name##_untrim(std::span<uint8_t> untrimmed, std::span<const uint8_t> trimmed, \
                      logger_object_struct *logger)

// ---- Header converters: every transcode without a codec of its own.
ZEM_CODEC_PROCESS(long_tws_message_header);
// Messages without a codec of their own go through one of these two, the long one for the sets
// with 4-byte trader ids and the short one for 2-byte ids.
ZEM_CODEC_PROCESS(short_tws_message_header);
// The header layouts are exported so that other codecs can reuse them; the 7323 codec moves its
// header with the long one.
extern const codec_header_layout long_tws_message_header_layout;
extern const codec_header_layout short_tws_message_header_layout;
extern const codec_entry long_tws_message_header_codec;
extern const codec_entry short_tws_message_header_codec;

// ---- CM and SLBM
ZEM_CODEC_PROCESS(cm_simple_order_entry);
ZEM_CODEC_TRIM(cm_simple_order_entry);
ZEM_CODEC_UNTRIM(cm_simple_order_entry);
ZEM_CODEC_PROCESS(cm_simple_order_others_tr);
ZEM_CODEC_TRIM(cm_simple_order_others_tr);
ZEM_CODEC_UNTRIM(cm_simple_order_others_tr);
// Out layouts declare process and untrim only; with trims false, no trim function is defined for
// them.
ZEM_CODEC_PROCESS(cm_simple_order_others_out_tr);
ZEM_CODEC_UNTRIM(cm_simple_order_others_out_tr);
ZEM_CODEC_PROCESS(cm_trade_response);
ZEM_CODEC_TRIM(cm_trade_response);
ZEM_CODEC_UNTRIM(cm_trade_response);
ZEM_CODEC_PROCESS(slbm_simple_order_entry);
ZEM_CODEC_TRIM(slbm_simple_order_entry);
ZEM_CODEC_UNTRIM(slbm_simple_order_entry);
ZEM_CODEC_PROCESS(slbm_simple_order_others_tr);
ZEM_CODEC_TRIM(slbm_simple_order_others_tr);
ZEM_CODEC_UNTRIM(slbm_simple_order_others_tr);
ZEM_CODEC_PROCESS(slbm_trade_response);
ZEM_CODEC_TRIM(slbm_trade_response);
ZEM_CODEC_UNTRIM(slbm_trade_response);
// SLBM download request 7323: a 64-byte trimmed form, a 484-byte untrimmed one.
ZEM_CODEC_PROCESS(suoql_download_request);

// Defined constexpr in codec_layouts_cm.cpp and checked there at compile time.
extern const codec_fixed_layout cm_simple_order_entry_layout;
extern const codec_fixed_layout cm_simple_order_others_tr_layout;
extern const codec_fixed_layout cm_simple_order_others_out_tr_layout;
extern const codec_fixed_layout cm_trade_response_layout;
extern const codec_fixed_layout slbm_simple_order_entry_layout;
extern const codec_fixed_layout slbm_simple_order_others_tr_layout;
extern const codec_fixed_layout slbm_trade_response_layout;

// One entry per codec; the 7323 entry carries only its process function.
extern const codec_entry cm_simple_order_entry_codec;
extern const codec_entry cm_simple_order_others_tr_codec;
extern const codec_entry cm_simple_order_others_out_tr_codec;
extern const codec_entry cm_trade_response_codec;
extern const codec_entry slbm_simple_order_entry_codec;
extern const codec_entry slbm_simple_order_others_tr_codec;
extern const codec_entry slbm_trade_response_codec;
extern const codec_entry suoql_download_request_codec;

// Transcode of the SLBM download request handled by suoql_download_request.
constexpr uint16_t SUOQL_DOWNLOAD_REQUEST = 7323;
// 40 header bytes plus a 24-byte body. Untrim also uses it as the cap on the trimmed length field,
// so no more than 24 body bytes are ever copied.
constexpr uint16_t SUOQL_TRIMMED_LENGTH = 64;
// 40 header bytes plus a 444-byte body. Untrim always writes this length and zero-fills the body
// bytes that the trimmed form lacks.
constexpr uint16_t SUOQL_UNTRIMMED_LENGTH = 484;

// ---- FO (and CD with 4-byte ids), RDM (and CD with 2-byte ids)
ZEM_CODEC_PROCESS(fo_simple_order_entry);
ZEM_CODEC_TRIM(fo_simple_order_entry);
ZEM_CODEC_UNTRIM(fo_simple_order_entry);
ZEM_CODEC_PROCESS(fo_simple_order_others_in_tr);
ZEM_CODEC_TRIM(fo_simple_order_others_in_tr);
ZEM_CODEC_UNTRIM(fo_simple_order_others_in_tr);
ZEM_CODEC_PROCESS(fo_simple_order_others_out_tr);
ZEM_CODEC_UNTRIM(fo_simple_order_others_out_tr);
ZEM_CODEC_PROCESS(fo_trade_response);
ZEM_CODEC_TRIM(fo_trade_response);
ZEM_CODEC_UNTRIM(fo_trade_response);
ZEM_CODEC_PROCESS(fo_interative_compression_response);
ZEM_CODEC_PROCESS(rdm_simple_order_entry);
ZEM_CODEC_TRIM(rdm_simple_order_entry);
ZEM_CODEC_UNTRIM(rdm_simple_order_entry);
ZEM_CODEC_PROCESS(rdm_simple_order_others_in_tr);
ZEM_CODEC_TRIM(rdm_simple_order_others_in_tr);
ZEM_CODEC_UNTRIM(rdm_simple_order_others_in_tr);
ZEM_CODEC_PROCESS(rdm_simple_order_others_out_tr);
ZEM_CODEC_UNTRIM(rdm_simple_order_others_out_tr);
ZEM_CODEC_PROCESS(rdm_trade_response);
ZEM_CODEC_TRIM(rdm_trade_response);
ZEM_CODEC_UNTRIM(rdm_trade_response);
ZEM_CODEC_PROCESS(rdm_interative_compression_response);

// Defined constexpr in codec_layouts_fo.cpp; the fixed ones and the two header ones are checked
// there at compile time.
extern const codec_fixed_layout fo_simple_order_entry_layout;
extern const codec_fixed_layout fo_simple_order_others_in_tr_layout;
extern const codec_fixed_layout fo_simple_order_others_out_tr_layout;
extern const codec_fixed_layout fo_trade_response_layout;
extern const codec_header_layout fo_interative_compression_response_layout;
extern const codec_fixed_layout rdm_simple_order_entry_layout;
extern const codec_fixed_layout rdm_simple_order_others_in_tr_layout;
extern const codec_fixed_layout rdm_simple_order_others_out_tr_layout;
extern const codec_fixed_layout rdm_trade_response_layout;
extern const codec_header_layout rdm_interative_compression_response_layout;

extern const codec_entry fo_simple_order_entry_codec;
extern const codec_entry fo_simple_order_others_in_tr_codec;
extern const codec_entry fo_simple_order_others_out_tr_codec;
extern const codec_entry fo_trade_response_codec;
extern const codec_entry fo_interative_compression_response_codec;
extern const codec_entry rdm_simple_order_entry_codec;
extern const codec_entry rdm_simple_order_others_in_tr_codec;
extern const codec_entry rdm_simple_order_others_out_tr_codec;
extern const codec_entry rdm_trade_response_codec;
extern const codec_entry rdm_interative_compression_response_codec;

// Transcode answered by both compression codecs, the long one and the short one.
constexpr uint16_t INTERACTIVE_COMPRESSION_RESPONSE = 7777;

// CD twins: one codec under two names.
inline constexpr auto &cd_simple_order_entry_process = fo_simple_order_entry_process;
// These are references to the fo_ functions, not copies: calling a cd_ name runs the fo_ code and
// tables, so any change to an fo_ row table changes CD too. Only functions are aliased; cd has no
// layout or codec_entry of its own here.
inline constexpr auto &cd_simple_order_entry_trim = fo_simple_order_entry_trim;
inline constexpr auto &cd_simple_order_entry_untrim = fo_simple_order_entry_untrim;
inline constexpr auto &cd_simple_order_others_in_tr_process = fo_simple_order_others_in_tr_process;
inline constexpr auto &cd_simple_order_others_in_tr_trim = fo_simple_order_others_in_tr_trim;
inline constexpr auto &cd_simple_order_others_in_tr_untrim = fo_simple_order_others_in_tr_untrim;
// As with fo_, the out codec has process and untrim but no trim.
inline constexpr auto &cd_simple_order_others_out_tr_process = fo_simple_order_others_out_tr_process;
inline constexpr auto &cd_simple_order_others_out_tr_untrim = fo_simple_order_others_out_tr_untrim;
inline constexpr auto &cd_trade_response_process = fo_trade_response_process;
inline constexpr auto &cd_trade_response_trim = fo_trade_response_trim;
inline constexpr auto &cd_trade_response_untrim = fo_trade_response_untrim;
inline constexpr auto &cd_interative_compression_response_process =
    fo_interative_compression_response_process;
// The short_cd_ names alias the rdm_ functions in the same way, so CD with 2-byte ids shares the
// rdm_ tables and their lengths.
inline constexpr auto &short_cd_simple_order_entry_process = rdm_simple_order_entry_process;
inline constexpr auto &short_cd_simple_order_entry_trim = rdm_simple_order_entry_trim;
inline constexpr auto &short_cd_simple_order_entry_untrim = rdm_simple_order_entry_untrim;
inline constexpr auto &short_cd_simple_order_others_in_tr_process = rdm_simple_order_others_in_tr_process;
inline constexpr auto &short_cd_simple_order_others_in_tr_trim = rdm_simple_order_others_in_tr_trim;
inline constexpr auto &short_cd_simple_order_others_in_tr_untrim = rdm_simple_order_others_in_tr_untrim;
inline constexpr auto &short_cd_simple_order_others_out_tr_process = rdm_simple_order_others_out_tr_process;
inline constexpr auto &short_cd_simple_order_others_out_tr_untrim = rdm_simple_order_others_out_tr_untrim;
inline constexpr auto &short_cd_trade_response_process = rdm_trade_response_process;
inline constexpr auto &short_cd_trade_response_trim = rdm_trade_response_trim;
inline constexpr auto &short_cd_trade_response_untrim = rdm_trade_response_untrim;
inline constexpr auto &short_cd_interative_compression_response_process =
    rdm_interative_compression_response_process;
