// Byte streams for the fuzz targets of stream readers: a socket pair whose one end the reader
// under test owns while the target writes the other, and chunk sizes taken from the input.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_require.h"

struct fuzz_socket_pair {
    int reader;  // the reader under test's end
    int writer;
};

inline fuzz_socket_pair fuzz_socket_pair_open(bool nonblocking_reader) {
    int sockets[2];
    fuzz_require(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) == 0);
    if (nonblocking_reader)
        fuzz_require(fcntl(sockets[0], F_SETFL, fcntl(sockets[0], F_GETFL) | O_NONBLOCK) == 0);
    return {sockets[0], sockets[1]};
}

inline void fuzz_write_all(int socket, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(socket, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        fuzz_require(n > 0);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A chunk's size from its selector byte: below 0x80, 1 to 128 bytes; else 16 to 2048 in steps of 16.
inline size_t fuzz_chunk_size(uint8_t selector) {
    return (selector & 0x80) != 0 ? ((selector & 0x7fu) + 1) * 16 : (selector & 0x7fu) + 1;
}

// What a stream written so far holds, for a reader of frames that begin with a 2-byte length
// counting the whole frame: its complete frames, and whether a complete length field is refused.
struct fuzz_stream_frames {
    std::vector<std::vector<uint8_t>> frames;
    bool refused = false;
};

// length_of reads a length field; accept tells whether the reader takes that length.
template <typename LengthOf, typename Accept>
fuzz_stream_frames fuzz_frames_of(const std::vector<uint8_t> &stream, LengthOf length_of, Accept accept) {
    fuzz_stream_frames model;
    size_t offset = 0;
    while (stream.size() - offset >= 2) {
        const uint16_t length = length_of(stream.data() + offset);
        if (!accept(length)) {
            model.refused = true;
            break;
        }
        if (stream.size() - offset < length)
            break;
        model.frames.emplace_back(stream.begin() + static_cast<long>(offset),
                                  stream.begin() + static_cast<long>(offset + length));
        offset += length;
    }
    return model;
}
