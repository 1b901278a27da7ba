// The reader of the gateway's binary request and response logs: one record per call, the logged
// message decoded into an analysis_record. One reader for CM, FO and CD: the market record
// (analysis_market.h) carries every difference. Two flavours of record header: the plain one
// (102 bytes, what zem writes) and the nnf one (62 bytes). The caller opens the file and reads
// its 8-byte file header itself, then calls the reader until KI_END_OF_FILE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "analysis_module/analysis_record.h"

struct analysis_market_struct;
struct logger_object_struct;

enum analysis_flavour : int { ANALYSIS_PLAIN = 0, ANALYSIS_NNF = 1 };

// Packet modes: decode a host packet, note its message count, or leave it undecoded (any other).
constexpr int ANALYSIS_PACKET_DECODE = 5;
constexpr int ANALYSIS_PACKET_COUNT = 6;
constexpr int ANALYSIS_RECORD_LOGINS = 1;

// Every 75th batch message (counted across batches and requests, by the market's counter) is
// preceded by a pause of 14 ms.
constexpr int ANALYSIS_BATCH_PAUSE_EVERY = 75;
constexpr unsigned long ANALYSIS_BATCH_PAUSE_US = 14000;

// An nnf host packet whose first two bytes (big-endian) are below this holds its message count
// there; one at or above it starts with its message's transcode.
constexpr uint16_t NNF_PACKET_COUNT_LIMIT = 1000;

// The market's reader: its tables, flavour and logger (may be null: then nothing is logged).
// Used by the market's thread alone.
struct analysis_reader_struct {
    const analysis_market_struct *market;
    int flavour;
    bool pause;  // false leaves out the pauses (tests and the fuzz target)
    logger_object_struct *logger;
    // The host time text of the last second converted: records come many to a second.
    mutable int32_t host_time_second = -1;
    mutable char host_time_text[ANALYSIS_HOST_TIME_SIZE] = {};
};

analysis_reader_struct analysis_reader_make(const analysis_market_struct &market, int flavour,
                                            logger_object_struct *logger);

// Reads the next record of file into record (cleared first). KI_SUCCESS (also for a record that
// is not decoded); KI_END_OF_FILE when no whole record is left or the record is damaged (a length
// below the header or data above 2048 bytes: logged); KI_ERROR when a host packet could not be
// unpacked for want of memory. Logins of 1601 messages go to users when login_flag is 1.
int analysis_populate_record(analysis_reader_struct *reader, FILE *file, analysis_record_struct *record,
                             int packet_mode, int login_flag, analysis_user_list_struct *users,
                             int32_t session_number);

// The same over a record already in memory (header and data, length bytes): the file reader's
// step after reading, for callers that hold the bytes. *consumed: the record's length.
int analysis_decode_record(analysis_reader_struct *reader, const uint8_t *bytes, size_t length,
                           analysis_record_struct *record, int packet_mode, int login_flag,
                           analysis_user_list_struct *users, int32_t session_number, size_t *consumed);

// ---- The decoders of one message (exposed for the tests)

// A client message in the untrimmed form (plain flavour), batches of 7777 included.
void analysis_decode_untrimmed(analysis_reader_struct *reader, const uint8_t *message, size_t length,
                               analysis_record_struct *record);
// A client message of the nnf flavour (trimmed header order, or a trimmed order or trade).
void analysis_decode_nnf(analysis_reader_struct *reader, const uint8_t *message, size_t length,
                         analysis_record_struct *record);
// A host packet (plain flavour, packet mode 5 or 6). KI_SUCCESS or KI_ERROR.
int analysis_decode_packet(analysis_reader_struct *reader, const uint8_t *packet, size_t length,
                           analysis_record_struct *record, int packet_mode);

// ---- Header conversion

// The 40-byte header of the message (bytes beyond length read as zero), untrimmed or trimmed order.
analysis_message_header_struct analysis_untrimmed_header(const uint8_t *message, size_t length);
analysis_message_header_struct analysis_trimmed_header(const uint8_t *message, size_t length);

// The 16-byte header of a 7777 batch.
struct analysis_batch_header_struct {
    int32_t user_id;
    uint32_t log_time;
    int16_t message_count;
    uint16_t transcode;
    uint16_t batch_length;
    uint16_t reserved;
};
constexpr size_t ANALYSIS_BATCH_HEADER_SIZE = 16;
analysis_batch_header_struct analysis_batch_header(const uint8_t *message, size_t length);

// Hour, minute and second of an exchange time (host seconds, exchange_clock.h) on the
// exchange's clock, whatever the machine's zone ("HH:MM:SS"). A time that is negative as a
// signed 32-bit count counts as 0.
void analysis_host_time(uint32_t log_time, char (&text)[ANALYSIS_HOST_TIME_SIZE]);
