// Client-side validators: the receive validator checks and strips the network header of every
// frame a trader workstation sent (queue 0 -> 1); the send validator puts the header in front of
// every message for a trader workstation and turns CONNECTION_ACCEPT into the first invitation
// (queues 2 and 15 -> 3). Thread routines are declared in zem_main/thread_args.h.
#pragma once

#include <cstdint>

#include "message_validators/message_validator.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct tws_recv_validate_thread_args;
struct tws_send_validate_thread_args;

// Sequence number the send validator writes; the client network side overwrites it at sending.
constexpr uint32_t TWS_SEND_SEQUENCE_PLACEHOLDER = 1;

// Tag tables: queue 0 (receive), queue 2 and queue 15 (send).
validator_action tws_receive_validate_tag_action(uint16_t tag);
validator_action tws_send_validate_session_tag_action(uint16_t tag);
validator_action tws_send_validate_box_tag_action(uint16_t tag);

// Checks one received frame (NORMAL_MESSAGE) and strips its header. Copies the client's sequence
// number; a frame that fails becomes CLIENT_VALIDATION_FAILURE with reason 11024, 11014 or 11025
// and travels on. KI_SUCCESS either way; KI_ERROR only when the header cannot be removed.
int tws_receive_validate_message(message_struct *message, uint16_t user_id_size,
                                 logger_object_struct *logger);

// One pass of the client receive validator over its private input queue: KI_SUCCESS, KI_EXITED
// (stop flag), or KI_ERROR (the stop flag is then raised by the thread).
int tws_receive_validate_pass(tws_recv_validate_thread_args *args, queue_struct *input);

// The first invitation of newly admitted clients, framed and tagged CONNECTION_ACCEPT:
// 64 bytes with 4-byte user ids, 62 with 2-byte ones. Null when no message can be made.
message_struct *tws_send_validate_create_invitation(int16_t flow_control_count, uint16_t user_id_size,
                                                    logger_object_struct *logger);

// One pass of the client send validator: everything from queue 2, then everything from queue 15.
int tws_send_validate_pass(tws_send_validate_thread_args *args, queue_struct *from_session,
                           queue_struct *from_box);
