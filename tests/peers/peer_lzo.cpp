// LZO1Z packing of host packets with one preallocated work area.
#include "peer_lzo.h"

#include <lzo/lzo1z.h>

#include <cstdlib>
#include <mutex>

#include "byte_order.h"

struct peer_lzo_struct {
    void *work_memory;
};

peer_lzo_struct *peer_lzo_create() {
    static std::once_flag once;
    static int init_status = LZO_E_ERROR;
    // lzo_init runs once per process, and its result is kept; if it failed, every later create
    // returns null.
    std::call_once(once, [] { init_status = lzo_init(); });
    if (init_status != LZO_E_OK) return nullptr;
    auto *lzo = static_cast<peer_lzo_struct *>(std::malloc(sizeof(peer_lzo_struct)));
    if (!lzo) return nullptr;
    // One compression work area per object, reused by every pack call on it, so a single object
    // must not be used by two threads at once.
    lzo->work_memory = std::malloc(LZO1Z_999_MEM_COMPRESS);
    if (!lzo->work_memory) {
        std::free(lzo);
        return nullptr;
    }
    return lzo;
}

void peer_lzo_destroy(peer_lzo_struct *lzo) {
    if (!lzo) return;
    std::free(lzo->work_memory);
    std::free(lzo);
}

int peer_lzo_pack(peer_lzo_struct *lzo, const uint8_t *message, int length, uint8_t *out, int capacity) {
    // Worst case of LZO1Z output for incompressible input.
    const int bound = length + length / 16 + 64 + 3;
    if (capacity < 2 + bound) return -1;
    lzo_uint packed = 0;
    // Level 1 of the LZO1Z compressor: the same format at a fraction of the default level's cost.
    if (lzo1z_999_compress_level(message, lzo_uint(length), out + 2, &packed, lzo->work_memory, nullptr, 0, nullptr,
                                 1) != LZO_E_OK ||
        packed > 32767) {
        return -1;
    }
    // A packed size of 300 is stored as -300, so a head with the top bit set marks the compressed
    // form.
    put_be16(out, static_cast<uint16_t>(-static_cast<int16_t>(packed)));
    return 2 + static_cast<int>(packed);
}

int peer_lzo_unpack(const uint8_t *packet, int length, uint8_t *out, int capacity) {
    if (length < 2) return -1;
    const int16_t head = static_cast<int16_t>(get_be16(packet));
    // A head of zero or above is not a packed packet. A head of -300 needs at least 302 bytes, or
    // the payload would be truncated.
    if (head >= 0 || 2 - head > length) return -1;
    // The room goes in as capacity and comes back as the number of bytes actually unpacked; the
    // safe decompressor fails rather than writing past it.
    lzo_uint unpacked = lzo_uint(capacity);
    if (lzo1z_decompress_safe(packet + 2, lzo_uint(-head), out, &unpacked, nullptr) != LZO_E_OK) return -1;
    return static_cast<int>(unpacked);
}
