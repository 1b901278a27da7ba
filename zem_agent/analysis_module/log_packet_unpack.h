// Unpacking of the host packets found in the gateway's binary logs: a packet holds trimmed
// messages back to back (zem writes exactly one), each plain (its first two bytes, a signed
// 16-bit value, are its transcode) or LZO1Z-compressed (they are -L, L bytes of compressed data
// follow). Every message is untrimmed by the gateway's own codecs of the market into a new agent
// message; the messages go, in packet order, into a private queue.
#pragma once

#include <cstddef>
#include <cstdint>

struct analysis_market_struct;
struct logger_object_struct;
struct queue_struct;

// The untrimmed form of a compressed message is at most this long after decompression.
constexpr size_t LOG_PACKET_DECOMPRESSION_SIZE = 2048;

// Unpacks packet[0, length) into output (agent messages, tag NORMAL_MESSAGE, transcode the
// untrimmed one, user_id in extra_info). *counter grows by one per message made.
// KI_SUCCESS: every message of the packet is in output.
// KI_INVALID_MESSAGE: the packet is shorter than 2 bytes or damaged from some message on; the
// ones before the damage are queued.
// KI_ERROR: a message or the queue could not grow. Lines go to the logger when one is given: the
// debug and activity lines of every market, the line of a damaged packet only in CM's copy. The
// sequence number is the packet message's, shown in the lines.
int analysis_packet_unpack(const analysis_market_struct &market, const uint8_t *packet, size_t length,
                           queue_struct *output, uint32_t *counter, logger_object_struct *logger,
                           unsigned long sequence_number = 0);

// The number of messages the packet holds, counted without untrimming them; stops at damage.
int analysis_packet_message_count(const analysis_market_struct &market, const uint8_t *packet, size_t length);

// Initialises LZO once; KI_SUCCESS or KI_ERROR.
int analysis_lzo_init();
