// LZO1Z compression of host packets: a packet becomes the big-endian 16-bit value -N followed by
// N bytes of lzo1z_999 output.
#pragma once

#include <cstdint>

struct peer_lzo_struct;

peer_lzo_struct *peer_lzo_create();
void peer_lzo_destroy(peer_lzo_struct *lzo);
// Writes the compressed packet of the message into out (room for capacity bytes); its length,
// or -1 when it does not fit or compression fails.
int peer_lzo_pack(peer_lzo_struct *lzo, const uint8_t *message, int length, uint8_t *out, int capacity);
// Reverses peer_lzo_pack; the message length, or -1.
int peer_lzo_unpack(const uint8_t *packet, int length, uint8_t *out, int capacity);
