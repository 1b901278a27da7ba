// The 22-byte network header in front of every message on the client port and the host link:
// big-endian total length, big-endian sequence number, MD5 of everything behind the header.
#pragma once

#include <cstdint>

struct message_struct;

constexpr int NETWORK_HEADER_LENGTH_OFFSET = 0;
constexpr int NETWORK_HEADER_SEQUENCE_OFFSET = 2;
constexpr int NETWORK_HEADER_CHECKSUM_OFFSET = 6;
constexpr int NETWORK_HEADER_CHECKSUM_SIZE = 16;
constexpr int NETWORK_HEADER_SIZE = 22;
static_assert(NETWORK_HEADER_CHECKSUM_OFFSET + NETWORK_HEADER_CHECKSUM_SIZE == NETWORK_HEADER_SIZE,
              "network header layout");

// Writes length, sequence number and digest of bytes [22, length) into frame[0, 22).
// KI_SUCCESS, or KI_ERROR when length is outside 22..2048+22 or the digest cannot be made.
int network_header_apply(uint8_t *frame, int length, uint32_t sequence_number);
// Writes only the digest of bytes [22, length); the length and sequence fields stay as they are.
int network_header_apply_checksum(uint8_t *frame, int length);
// True when bytes 6..21 hold the digest of bytes [22, length).
bool network_header_checksum_ok(const uint8_t *frame, int length);
uint16_t network_header_get_length(const uint8_t *frame);
uint32_t network_header_get_sequence(const uint8_t *frame);
void network_header_set_length(uint8_t *frame, uint16_t length);
void network_header_set_sequence(uint8_t *frame, uint32_t sequence_number);

// Opens NETWORK_HEADER_SIZE bytes in front of the message's data, using the room already in
// front of it when there is some. The message, or null (message unchanged) when it does not fit.
message_struct *network_header_open(message_struct *message);
// True when every byte of frame[0, length) is a space, the host's blank frame.
bool network_frame_is_blank(const uint8_t *frame, int length);
