// Host packets as the packet processing threads make and read them: the packet buffer of a
// link, the plain and the compressed form of a packet from the trading host, and the
// rate-control weight of a request packet. Integers on the wire are big-endian.
#pragma once

#include <cstdint>

#include "message.h"

// A link's packet buffer holds one trimmed request of up to this many bytes; a longer one
// travels in a packet of its own. A buffer is filled with spaces whenever it is made.
constexpr uint16_t PACKET_BUFFER_CAPACITY = 278;
constexpr uint8_t PACKET_BUFFER_FILL = ' ';
// Messages a packet carries: one, in both directions.
constexpr int16_t PACKET_MAX_MESSAGES = 1;
static_assert(PACKET_MAX_MESSAGES <= MESSAGE_PACKET_SLOTS, "a packet's messages fit the packet slots");
static_assert(PACKET_BUFFER_CAPACITY <= MESSAGE_DATA_AREA_SIZE, "a packet buffer is one message");

// Packet from the trading host. Its first two bytes, a signed 16-bit value s, are either the
// transcode of the plain trimmed message that starts there (s >= 0) or -N (s < 0): N bytes of
// LZO1Z data follow at offset 2 and decompress into one trimmed message.
constexpr uint16_t PACKET_HEAD_OFFSET = 0;
constexpr uint16_t PACKET_HEAD_SIZE = 2;
constexpr uint16_t PACKET_COMPRESSED_DATA_OFFSET = PACKET_HEAD_OFFSET + PACKET_HEAD_SIZE;
static_assert(PACKET_COMPRESSED_DATA_OFFSET == 2, "compressed data follows the 2-byte head");

// A trimmed message starts with its 2-byte transcode.
constexpr uint16_t TRIMMED_MESSAGE_TRANSCODE_OFFSET = 0;
constexpr uint16_t TRIMMED_MESSAGE_TRANSCODE_SIZE = 2;

// One decompression buffer per response thread, as large as a message's data area.
constexpr uint16_t PACKET_DECOMPRESSION_BUFFER_SIZE = MESSAGE_DATA_AREA_SIZE;

// Host transcodes in this range belong to compact layouts; untrimmed they are 18000 lower.
constexpr int PACKET_TRIMMED_TRANSCODE_FIRST = 18001;
constexpr int PACKET_TRIMMED_TRANSCODE_LAST = 22999;
constexpr int PACKET_TRIMMED_TRANSCODE_DISTANCE = 18000;

// Slots 1 and 2 of an unpacked message's packet sequence numbers: message 1 of 1.
constexpr uint32_t PACKET_UNPACKED_MESSAGE_NUMBER = 1;
constexpr uint32_t PACKET_UNPACKED_MESSAGE_TOTAL = 1;

// Rate-control weight of a request packet: 1 per message, except a single-message packet of
// transcode 2090 or 2092 on FO and CD, which counts twice the big-endian 16-bit value at
// offset 108 of the untrimmed request, taken as a signed 16-bit value, within 1 to 82.
constexpr int16_t PACKET_DEFAULT_WEIGHT = 1;
constexpr int PACKET_WEIGHTED_TRANSCODE_1 = 2090;
constexpr int PACKET_WEIGHTED_TRANSCODE_2 = 2092;
constexpr uint16_t PACKET_WEIGHT_COUNT_OFFSET = 108;
constexpr uint16_t PACKET_WEIGHT_COUNT_SIZE = 2;
constexpr int16_t PACKET_WEIGHT_FACTOR = 2;
constexpr int16_t PACKET_MAX_WEIGHT = 82;
