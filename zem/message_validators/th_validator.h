// Host-side validators: the receive validator checks and strips the network header of every
// frame from the trading host or gateway router (queue 12 -> 13, failures -> 14); the send
// validator puts the header in front of every host-bound message (queue 8 -> 11). Thread
// routines are declared in zem_main/thread_args.h.
#pragma once

#include <cstdint>

#include "message_validators/message_validator.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct th_receive_validator_thread_args;
struct th_send_validator_thread_args;

// Tag tables: queue 12 (receive) and queue 8 (send).
validator_action th_receive_validator_tag_action(uint16_t tag);
validator_action th_send_validator_tag_action(uint16_t tag);

// Outcome of checking one host frame.
enum th_receive_result : int {
    TH_RECEIVE_ACCEPTED = 0,  // header stripped, network sequence number copied: to the host session
    TH_RECEIVE_FAILED,        // HOST_VALIDATION_FAILURE with reason 12013 or 12006: to the box controller
    TH_RECEIVE_BLANK,         // a frame of spaces: to be discarded without a word to anyone
};

// Checks one host frame (NORMAL_MESSAGE); the message is changed in place as the result says.
int th_receive_validator_check(message_struct *message, logger_object_struct *logger);

// Puts the network header in front of a host-bound message: the message's network sequence
// number, 0 for GATEWAY_REQUEST. KI_SUCCESS, or KI_ERROR when it does not fit.
int th_send_validator_add_header(message_struct *message, logger_object_struct *logger);

// One pass of each thread over its private input queue: KI_SUCCESS, KI_EXITED (stop flag) or
// KI_ERROR (the stop flag is then raised by the thread).
int th_receive_validator_pass(th_receive_validator_thread_args *args, queue_struct *input);
int th_send_validator_pass(th_send_validator_thread_args *args, queue_struct *input);
