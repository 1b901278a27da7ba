// A trader workstation connection: framing, flow control and checks of the gateway's frames.
#include "tws_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "ki_status.h"
#include "peer_messages.h"
#include "peer_net.h"

namespace {

// Both buffers are sized once at connect time and never grow, so tws_session_queue returns
// KI_ERROR once queued frames fill the send side.
constexpr int TWS_RECEIVE_CAPACITY = 256 * 1024;
constexpr int TWS_SEND_CAPACITY = 256 * 1024;

// Clamps at 0 because poll takes a negative time-out as "wait forever", so a deadline already past
// must become a zero, non-blocking poll.
int64_t remaining_ms(int64_t deadline) {
    const int64_t left = deadline - peer_now_ms();
    return left < 0 ? 0 : left;
}

}  // namespace

// Value-initialisation leaves port at 0 and transcript null, so without further settings no
// transcript is written and the port is whatever the caller fills in.
tws_client_config_struct tws_client_default_config() {
    tws_client_config_struct c{};
    std::strcpy(c.address, "127.0.0.1");
    c.market_type = PEER_MARKET_FO;
    c.user_id_size = 4;
    c.timeout_ms = 5000;
    std::strcpy(c.password, "Pass@123");
    std::strcpy(c.broker_id, "BRK01");
    c.version = 1;
    c.branch_id = 1;
    return c;
}

tws_session_struct *tws_session_connect(const tws_client_config_struct *config, int32_t user_id) {
    // The market lookup comes first, so an unserved market type or user id size fails before any
    // socket is opened.
    const peer_market_struct *market = peer_market_get(config->market_type, config->user_id_size);
    if (!market) return nullptr;
    const int fd = peer_connect(config->address, config->port, config->timeout_ms);
    if (fd < 0) return nullptr;
    auto *s = new (std::nothrow) tws_session_struct{};
    if (!s || peer_frame_reader_init(&s->in, TWS_RECEIVE_CAPACITY) != KI_SUCCESS ||
        peer_send_buffer_init(&s->out, TWS_SEND_CAPACITY) != KI_SUCCESS) {
        if (s) {
            peer_frame_reader_free(&s->in);
            delete s;
        }
        peer_close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->market = market;
    s->user_id = user_id;
    // The gateway's frames are expected to be numbered from 1; last_sent_sequence stays 0 so the
    // first queued frame gets 1 from the pre-increment in tws_session_queue, and credit stays 0 so
    // nothing goes out without force until an invitation arrives.
    s->expected_sequence = 1;
    s->transcript = config->transcript;
    return s;
}

void tws_session_close(tws_session_struct *session) {
    if (!session) return;
    peer_close(session->fd);
    peer_frame_reader_free(&session->in);
    peer_send_buffer_free(&session->out);
    delete session;
}

void tws_session_error(tws_session_struct *session, const char *format, ...) {
    // Every fault is counted, but only the first one's text is kept: the post-increment leaves
    // errors nonzero, so three faults give errors 3 and first_error holding the first message.
    if (session->errors++ != 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(session->first_error, sizeof session->first_error, format, args);
    va_end(args);
}

void tws_session_trace(tws_session_struct *session, const char *direction, uint32_t sequence,
                       const uint8_t *message, int length) {
    if (!session->transcript) return;
    char text[256];
    peer_describe(session->market, message, length, text, sizeof text);
    std::fprintf(session->transcript, "user %d %s seq %u %s\n", session->user_id, direction, sequence, text);
    // Flushed after each line so the file shows every message as soon as it passes.
    std::fflush(session->transcript);
}

int tws_session_queue(tws_session_struct *session, const uint8_t *message, int length, bool force) {
    // The credit check comes before anything else, so a refused frame changes no state. With
    // force, credit still drops and may go negative until the next invitation resets it; for
    // example, an invitation with count 2 lets two frames through and the third returns
    // KI_INCOMPLETE.
    if (!force && session->credit <= 0) return KI_INCOMPLETE;
    if (length > PEER_MAX_BODY) return KI_ERROR;
    uint8_t *frame = peer_send_buffer_reserve(&session->out, PEER_HEADER_SIZE + length);
    if (!frame) return KI_ERROR;
    std::memcpy(frame + PEER_HEADER_SIZE, message, length);
    // The sequence number advances only after the reserve succeeded, so a full buffer does not
    // skip a number; peer_frame_seal fills the header in front of the copied body.
    peer_frame_seal(frame, length, ++session->last_sent_sequence);
    --session->credit;
    ++session->frames_out;
    tws_session_trace(session, "->", session->last_sent_sequence, message, length);
    return KI_SUCCESS;
}

int tws_session_flush(tws_session_struct *session) {
    // Once receive or next has marked the connection closed, nothing more is written.
    if (session->closed) return KI_DISCONNECT;
    return peer_send_buffer_flush(&session->out, session->fd);
}

int tws_session_send(tws_session_struct *session, const uint8_t *message, int length, bool force, int timeout_ms) {
    const int rc = tws_session_queue(session, message, length, force);
    // A refused queue (no credit, body too long or buffer full) returns before the socket is
    // touched.
    if (rc != KI_SUCCESS) return rc;
    const int64_t deadline = peer_now_ms() + timeout_ms;
    for (;;) {
        const int flushed = tws_session_flush(session);
        if (flushed != KI_INCOMPLETE) return flushed;
        pollfd p{session->fd, POLLOUT, 0};
        // Between flush attempts it waits for the socket to accept more; only a poll result of 0
        // ends the loop as a time-out, and the frame then stays queued.
        if (poll(&p, 1, static_cast<int>(remaining_ms(deadline))) == 0) return KI_WAIT_TIME_OUT;
    }
}

int tws_session_receive(tws_session_struct *session, int timeout_ms) {
    if (session->closed) return KI_DISCONNECT;
    pollfd p{session->fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready == 0) return KI_WAIT_TIME_OUT;
    // A signal during poll is reported as a time-out, so callers such as tws_session_wait simply
    // check their deadline and try again.
    if (ready < 0) return errno == EINTR ? KI_WAIT_TIME_OUT : KI_DISCONNECT;
    for (;;) {
        int room = 0;
        uint8_t *space = peer_frame_reader_space(&session->in, &room);
        // With no free space it returns at once, so the caller parses the buffered frames before
        // more is read.
        if (room == 0) return KI_SUCCESS;
        const ssize_t n = recv(session->fd, space, room, 0);
        if (n > 0) {
            peer_frame_reader_commit(&session->in, static_cast<int>(n));
            // A read shorter than the free space means the socket held no more for now; a read
            // that filled the space loops, because more may be waiting.
            if (n < room) return KI_SUCCESS;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return KI_SUCCESS;
        } else {
            session->closed = true;
            // An orderly close (recv 0) or a read error marks the session closed, but whole frames
            // already buffered still count as success so they are handed out before the disconnect
            // is reported.
            return peer_frame_reader_has_frame(&session->in) ? KI_SUCCESS : KI_DISCONNECT;
        }
    }
}

// Checks run in order: the frame reader's length, then length and digest, then the gateway's
// sequence number, then the message's own length field. Frames failing the length, digest or
// length-field check are counted, recorded and skipped. A sequence gap is recorded, but the
// message is still delivered.
int tws_session_next(tws_session_struct *session, const uint8_t **message, int *length) {
    const peer_market_struct *m = session->market;
    for (;;) {
        const uint8_t *frame = nullptr;
        int frame_length = 0;
        const peer_next_result r = peer_frame_reader_next(&session->in, &frame, &frame_length);
        if (r == PEER_NEXT_NEED_MORE) return KI_INCOMPLETE;
        if (r == PEER_NEXT_BAD_LENGTH) {
            tws_session_error(session, "length field out of range: the stream is lost");
            session->closed = true;
            // With a bad length field the frame boundaries cannot be found again, so everything
            // buffered is dropped and the session is marked closed; tws_session_wait then reports
            // KI_DISCONNECT.
            session->in.begin = session->in.end;
            return KI_INCOMPLETE;
        }
        ++session->frames_in;
        const peer_frame_check check = peer_frame_verify(frame, frame_length);
        if (check != PEER_FRAME_OK) {
            tws_session_error(session, "%s in a frame of %d bytes",
                              check == PEER_FRAME_BAD_LENGTH ? "bad length" : "bad digest", frame_length);
            continue;
        }
        const uint32_t sequence = get_be32(frame + PEER_SEQUENCE_OFFSET);
        if (sequence != session->expected_sequence) {
            tws_session_error(session, "gateway sequence %u where %u was due", sequence, session->expected_sequence);
        }
        // The expected number resynchronises to the received one, so a single gap gives one error
        // rather than one for every later frame: with 5 due and 7 received, 8 is due next.
        session->expected_sequence = sequence + 1;
        const uint8_t *body = frame + PEER_HEADER_SIZE;
        const int body_length = frame_length - PEER_HEADER_SIZE;
        if (body_length < m->header_size || get_be16(body + m->length_offset) != body_length) {
            tws_session_error(session, "message of %d bytes with a wrong message length field", body_length);
            continue;
        }
        tws_session_trace(session, "<-", sequence, body, body_length);
        if (get_be16(body + m->transcode_offset) == TC_INVITATION) {
            if (body_length < m->header_size + 2) {
                tws_session_error(session, "invitation without a count");
                continue;
            }
            // The count closes the invitation's body.
            session->flow_control_count = int16_t(get_be16(body + body_length - 2));
            // The credit is set to the count, not added to it, so credit unused from the earlier
            // invitation is lost. The invitation is still returned to the caller like any other
            // message.
            session->credit = session->flow_control_count;
            session->admitted = true;
            ++session->invitations;
        }
        *message = body;
        *length = body_length;
        return KI_SUCCESS;
    }
}

int tws_session_wait(tws_session_struct *session, const uint8_t **message, int *length, int timeout_ms) {
    const int64_t deadline = peer_now_ms() + timeout_ms;
    for (;;) {
        // Buffered frames are parsed before any read, so messages already received come out
        // without waiting; closed is checked only after that, so frames buffered before the
        // gateway closed still come out.
        if (tws_session_next(session, message, length) == KI_SUCCESS) return KI_SUCCESS;
        if (session->closed) return KI_DISCONNECT;
        const int64_t left = remaining_ms(deadline);
        // A timeout_ms of 0 tries the buffer once and then returns KI_WAIT_TIME_OUT; receive
        // time-outs only loop back to check the deadline again.
        if (left == 0) return KI_WAIT_TIME_OUT;
        const int rc = tws_session_receive(session, static_cast<int>(left));
        if (rc == KI_DISCONNECT) return KI_DISCONNECT;
    }
}
