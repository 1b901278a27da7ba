// Fuzz target of the agent's QUELM link receive side: frames arrive through a socket pair in
// chunks and are taken one receive call at a time, with their length, sequence number and
// checksum checks and the link thread's reading of the text header. A model of the stream (with
// its own, bit-wise checksum) tells which frames must come out whole and in order, and where
// the connection must drop: 12004 for a length outside 3..2047, 11014 for a frame shorter than
// its sequence number and checksum, a wrong sequence number or a wrong checksum, 12008 when the
// peer closes. Each delivered header is read again, and taken off as the processing thread
// does, to check what the link stored.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "agent_message.h"
#include "byte_order.h"
#include "fuzz_require.h"
#include "fuzz_stream.h"
#include "ki_status.h"
#include "th_nw_handler/th_nw_handle.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/zem_agent_header.h"

namespace {

constexpr int32_t NW_HANDLE = 5;
constexpr size_t MAX_STREAM = 1 << 16;
constexpr size_t MAX_PAYLOAD = FRAME_MAXIMUM_LENGTH - FRAME_HEADER_SIZE;

// The link's checksum, computed bit by bit without its table.
uint32_t reference_checksum(const uint8_t *bytes, size_t count) {
    uint32_t c = CRC32_SEED;
    for (size_t i = 0; i < count; ++i) {
        uint32_t entry = (c ^ bytes[i]) & CRC32_INDEX_MASK;
        for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) != 0 ? 0xEDB88320u ^ (entry >> 1) : entry >> 1;
        c = (c >> 8) ^ entry;
    }
    return c;
}

uint16_t next_sequence(uint16_t sequence) {
    return sequence >= SEQUENCE_NUMBER_MAXIMUM ? 1 : static_cast<uint16_t>(sequence + 1);
}

// What the stream written so far holds: the payloads of its good frames, and the reason the
// connection must drop at the first bad one (0: none yet).
struct stream_model {
    std::vector<std::vector<uint8_t>> payloads;
    uint16_t reason = 0;
};

stream_model model_of(const std::vector<uint8_t> &stream) {
    const fuzz_stream_frames frames = fuzz_frames_of(stream, get_be16, [](uint16_t length) {
        return length >= FRAME_MINIMUM_LENGTH && length <= FRAME_MAXIMUM_LENGTH;
    });
    stream_model model;
    uint16_t sequence = 0;
    for (const std::vector<uint8_t> &whole : frames.frames) {
        const uint8_t *frame = whole.data() + 2;
        const size_t size = whole.size() - 2;
        sequence = next_sequence(sequence);
        if (size < static_cast<size_t>(FRAME_CHECK_SIZE) || get_be16(frame) != sequence ||
            get_be32(frame + 2) != reference_checksum(frame + FRAME_CHECK_SIZE, size - FRAME_CHECK_SIZE)) {
            model.reason = REASON_VALIDATION_FAILURE;
            return model;
        }
        model.payloads.emplace_back(frame + FRAME_CHECK_SIZE, frame + size);
    }
    if (frames.refused)
        model.reason = REASON_INVALID_LENGTH;
    return model;
}

// The link stored what its header reader found, and taking the header off (as the processing
// thread does) agrees with it.
void check_header(const message_struct *message, const std::vector<uint8_t> &payload, uint32_t counter) {
    // Read from an exact copy, so that a read past the payload trips the sanitizer.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
    std::copy(payload.begin(), payload.end(), exact.get());
    zem_agent_header_fields_struct fields{};
    int consumed = -1;
    const bool parsed =
        zem_agent_header_parse(exact.get(), static_cast<uint16_t>(payload.size()), &fields, &consumed);
    message_struct *copy = message_copy(message);
    fuzz_require(copy != nullptr);
    const int removed = zem_agent_extract_message(copy, ZEM_AGENT_HEADER_REMOVE, nullptr);  // frees it on failure
    if (!parsed) {
        fuzz_require(message->header_length == 0 && message->receive_counter == counter);
        fuzz_require(removed == KI_ERROR);
        return;
    }
    fuzz_require(consumed > 0 && consumed <= ZEM_AGENT_HEADER_SCAN_LIMIT &&
                 static_cast<size_t>(consumed) <= payload.size());
    fuzz_require(payload[static_cast<size_t>(consumed) - 1] == '|');
    fuzz_require(message->tag == NORMAL_MESSAGE && message->receive_counter == 0);
    fuzz_require(message->transcode == fields.transcode && message->session_id == fields.session_id);
    fuzz_require(message->header_fe_nw_handle == fields.fe_nw_handle);
    fuzz_require(message->fe_thread_id == static_cast<int32_t>(fields.fe_thread_id));
    fuzz_require(message->error_code == fields.error_code);
    char text[ZEM_AGENT_HEADER_SCAN_LIMIT];
    const int printed = zem_agent_header_print(fields, text, sizeof text);
    fuzz_require(printed > 0 && message->header_length == printed);
    // The printed header reads back as the same fields.
    zem_agent_header_fields_struct again{};
    int again_consumed = 0;
    fuzz_require(zem_agent_header_parse(reinterpret_cast<const uint8_t *>(text), static_cast<uint16_t>(printed),
                                        &again, &again_consumed));
    fuzz_require(again_consumed == printed && again.transcode == fields.transcode &&
                 again.session_id == fields.session_id && again.fe_nw_handle == fields.fe_nw_handle &&
                 again.fe_thread_id == fields.fe_thread_id && again.time == fields.time &&
                 again.error_code == fields.error_code && again.body_length == fields.body_length);

    const size_t body = payload.size() - static_cast<size_t>(consumed);
    const bool trailing = fields.body_length != 0;
    if (trailing && body == 0) {
        fuzz_require(removed == KI_ERROR);
        return;
    }
    fuzz_require(removed == KI_SUCCESS);
    fuzz_require(copy->buffer_length == body - (trailing ? 1 : 0));
    fuzz_require(std::memcmp(copy->data, payload.data() + consumed, copy->buffer_length) == 0);
    fuzz_require(copy->fe_nw_handle == (fields.session_id == -1 ? 0 : fields.fe_nw_handle));
    message_destroy(copy);
}

// Frames built by the target around the input's payloads. Record: control byte, payload
// length (big-endian, taken modulo the largest payload), payload. Control bits 0-1: 0 a sound
// frame, 1 a wrong sequence number, 2 a wrong checksum, 3 a frame of 3 to 6 bytes; bits 2-7:
// where the frame is cut into two writes (in 64ths of its length).
struct framed_writer {
    uint16_t sequence = 0;

    std::vector<uint8_t> next(const uint8_t *&data, size_t &size, size_t *cut) {
        const uint8_t control = data[0];
        size_t length = size >= 3 ? get_be16(data + 1) % (MAX_PAYLOAD + 1) : 0;
        const size_t header = size >= 3 ? 3 : size;
        data += header;
        size -= header;
        if (length > size)
            length = size;
        sequence = next_sequence(sequence);
        std::vector<uint8_t> frame(FRAME_HEADER_SIZE + length);
        put_be16(frame.data() + FRAME_LENGTH_OFFSET, static_cast<uint16_t>(frame.size()));
        put_be16(frame.data() + FRAME_SEQUENCE_OFFSET, sequence);
        std::memcpy(frame.data() + FRAME_HEADER_SIZE, data, length);
        put_be32(frame.data() + FRAME_CHECKSUM_OFFSET, reference_checksum(data, length));
        data += length;
        size -= length;
        switch (control & 3) {
            case 1:
                put_be16(frame.data() + FRAME_SEQUENCE_OFFSET, next_sequence(sequence));
                break;
            case 2:
                frame[FRAME_CHECKSUM_OFFSET + 3] ^= 1;
                break;
            case 3:
                frame.resize(FRAME_MINIMUM_LENGTH + length % 4);
                put_be16(frame.data() + FRAME_LENGTH_OFFSET, static_cast<uint16_t>(frame.size()));
                break;
        }
        *cut = frame.size() * (control >> 2) / 64;
        return frame;
    }
};

}  // namespace

// Input: form byte (bit 0 frames built by the target, else the raw stream; bit 1 the peer
// closes at the end), then raw chunks (a size byte, below 0x80 1 to 128 bytes, else 16 to 2048
// in steps of 16, and that many stream bytes) or framed records (framed_writer).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static uint32_t *table = [] {
        auto *built = new uint32_t[CRC32_TABLE_SIZE];
        build_CRC32_table(built);
        return built;
    }();
    if (size < 1)
        return 0;
    const uint8_t form = data[0];
    ++data;
    --size;

    const fuzz_socket_pair sockets = fuzz_socket_pair_open(true);
    int peer = sockets.writer;
    th_nw_handle_struct *handle = th_nw_handle_create(1, nullptr);
    fuzz_require(handle != nullptr);
    handle->connection_sockfd = sockets.reader;
    handle->nw_handle = NW_HANDLE;
    handle->connection_state = 1;

    std::vector<uint8_t> stream;
    size_t delivered = 0;
    uint32_t counter = 40;
    bool dropped = false;

    // Reads until the record has nothing more; false once the connection is dropped.
    auto drain = [&](bool peer_closed) {
        const stream_model model = model_of(stream);
        for (;;) {
            message_struct *message = nullptr;
            uint16_t reason = 0;
            const uint32_t before = counter;
            const int status = th_nw_handle_recv(handle, &message, &counter, &reason, table, nullptr);
            fuzz_require(handle->recv_position >= handle->recv_mesgbuf &&
                         handle->recv_position + handle->recv_nleft <= handle->recv_mesgbuf + RECV_BUFFER_SIZE);
            if (status == KI_SUCCESS) {
                fuzz_require(message != nullptr && delivered < model.payloads.size());
                const std::vector<uint8_t> &payload = model.payloads[delivered++];
                fuzz_require(counter == before + 1 && message->agent_nw_handle == NW_HANDLE);
                fuzz_require(message->buffer_length == payload.size());
                fuzz_require(payload.empty() || std::memcmp(message->data, payload.data(), payload.size()) == 0);
                check_header(message, payload, counter);
                message_destroy(message);
                continue;
            }
            fuzz_require(message == nullptr);
            if (status == KI_DISCONNECT) {
                // Every good frame before the fault came out first.
                fuzz_require(delivered == model.payloads.size());
                fuzz_require(model.reason != 0 ? reason == model.reason
                                               : peer_closed && reason == REASON_CONNECTION_RESET);
                return false;
            }
            fuzz_require(status == KI_INCOMPLETE);
            fuzz_require(delivered == model.payloads.size() && model.reason == 0);
            return true;
        }
    };
    auto write_stream = [&](const uint8_t *bytes, size_t count) {
        if (count == 0 || dropped || stream.size() + count > MAX_STREAM)
            return;
        fuzz_write_all(peer, bytes, count);
        stream.insert(stream.end(), bytes, bytes + count);
        dropped = !drain(false);
    };

    framed_writer writer;
    while (size > 0 && !dropped && stream.size() < MAX_STREAM) {
        if ((form & 1) != 0) {
            size_t cut = 0;
            const std::vector<uint8_t> frame = writer.next(data, size, &cut);
            write_stream(frame.data(), cut);
            write_stream(frame.data() + cut, frame.size() - cut);
        } else {
            const size_t chunk = std::min(fuzz_chunk_size(data[0]), size - 1);
            write_stream(data + 1, chunk);
            data += 1 + chunk;
            size -= 1 + chunk;
        }
    }
    if (!dropped && (form & 2) != 0) {
        close(peer);
        peer = -1;
        fuzz_require(!drain(true));
    }
    if (peer >= 0)
        close(peer);
    close(sockets.reader);
    th_nw_handle_destroy(handle, 1);
    return 0;
}
