// One scripted trader workstation connection to the client port: the 22-byte network header with
// the workstation's own sequence numbers 1, 2, 3 ..., admission and invitation flow control (never
// more frames than the last invitation allows), and checks of every frame the gateway sends
// (length, digest, sequence numbers 1, 2, 3 ... without gaps, message length field).
#pragma once

#include <cstdint>
#include <cstdio>

#include "peer_frame.h"
#include "peer_market.h"

struct tws_client_config_struct {
    char address[16];
    uint16_t port;
    int market_type;
    int user_id_size;
    int timeout_ms;     // longest wait for one answer
    char password[9];
    char broker_id[6];
    int32_t version;
    int16_t branch_id;
    FILE *transcript;   // every message in readable form, or null
};

tws_client_config_struct tws_client_default_config();

struct tws_session_struct {
    int fd;
    const peer_market_struct *market;
    int32_t user_id;
    uint32_t last_sent_sequence;
    uint32_t expected_sequence;
    int credit;             // frames that may still be sent before the next invitation
    int flow_control_count; // from the last invitation
    bool admitted;
    bool closed;
    uint64_t invitations;
    uint64_t frames_in;
    uint64_t frames_out;
    uint64_t errors;
    char first_error[200];
    FILE *transcript;
    peer_frame_reader_struct in;
    peer_send_buffer_struct out;
};

// Connects (blocking, within the configured time-out); null when the market is not served or the
// connection cannot be made.
tws_session_struct *tws_session_connect(const tws_client_config_struct *config, int32_t user_id);
void tws_session_close(tws_session_struct *session);

// Frames one untrimmed message behind the send buffer; KI_INCOMPLETE when no invitation allows it
// (force sends anyway, to test the gateway's refusal), KI_ERROR when the buffer is full.
int tws_session_queue(tws_session_struct *session, const uint8_t *message, int length, bool force);
// Writes what is queued: KI_SUCCESS, KI_INCOMPLETE (socket full) or KI_DISCONNECT.
int tws_session_flush(tws_session_struct *session);
// Queues and writes, waiting for the socket up to the time-out.
int tws_session_send(tws_session_struct *session, const uint8_t *message, int length, bool force, int timeout_ms);

// Reads what the socket holds, waiting up to timeout_ms for the first byte: KI_SUCCESS,
// KI_WAIT_TIME_OUT or KI_DISCONNECT (the gateway closed the connection).
int tws_session_receive(tws_session_struct *session, int timeout_ms);
// Next received message, checked; invitations update the credit and are handed out too.
// KI_SUCCESS with *message pointing into the receive buffer (valid until the next call), or
// KI_INCOMPLETE when no whole frame is buffered.
int tws_session_next(tws_session_struct *session, const uint8_t **message, int *length);
// Waits for the next message (receiving as needed): KI_SUCCESS, KI_WAIT_TIME_OUT or KI_DISCONNECT.
int tws_session_wait(tws_session_struct *session, const uint8_t **message, int *length, int timeout_ms);

void tws_session_error(tws_session_struct *session, const char *format, ...) __attribute__((format(printf, 2, 3)));
// One transcript line: direction, sequence number and the readable message.
void tws_session_trace(tws_session_struct *session, const char *direction, uint32_t sequence,
                       const uint8_t *message, int length);
