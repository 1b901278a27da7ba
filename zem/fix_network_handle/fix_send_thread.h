// The FIX send thread: applies what the box controller (queue 22) and the user session module
// (queue 21) say about FIX clients, and hands their exchange responses to the FIX response
// delivery. Free of engine headers, so the C++20 modules may include it.
#pragma once

#include <cstdint>

struct fix_nw_handler_send_thread_args;
struct logger_object_struct;
struct message_struct;
struct queue_struct;
class FixNwInfoClass;

// Disconnect types of fix_nw_info_disconnect_client.
constexpr int16_t FIX_DISCONNECT_NAMED_CLIENT = 0;  // the client the message names
constexpr int16_t FIX_DISCONNECT_HELD_SIGNONS = 5;  // every client whose sign-on request is held

// ACCEPT_INCOMING_CLIENTS: releases every held sign-on request to the user session module.
// KI_SUCCESS, KI_INCOMPLETE (other operation) or KI_ERROR.
int fix_nw_info_process_incoming_clients(FixNwInfoClass *object, int operation, logger_object_struct *logger);
// Logs out and frees the named client (takes the message: a USER_LOGOFF_FLUSH goes back to the
// user session module, a DROP_CLIENT is destroyed), or with FIX_DISCONNECT_HELD_SIGNONS every
// client still waiting for admission (the caller keeps the message). KI_SUCCESS, KI_INCOMPLETE
// (no such client) or KI_ERROR.
int fix_nw_info_disconnect_client(FixNwInfoClass *object, message_struct *message, int16_t disconnect_type,
                                  logger_object_struct *logger);
// Stores the message's link index in its client's record; the caller keeps the message.
// KI_SUCCESS, KI_NOT_FOUND (link index out of range), KI_INCOMPLETE (no such client) or KI_ERROR.
int fix_nw_info_update_link_index(FixNwInfoClass *object, message_struct *message, uint16_t number_of_links,
                                  logger_object_struct *logger);
// Returns a BOX_LOGOFF_FLUSH to the user session module (takes the message). KI_SUCCESS or KI_ERROR.
int fix_nw_info_process_boxlogoff_flush(FixNwInfoClass *object, message_struct *message,
                                        logger_object_struct *logger);
// Delivers one exchange response to its FIX client (takes the message). KI_SUCCESS, KI_INCOMPLETE
// (discarded, or passed back to the user session module) or KI_ERROR (the gateway must stop).
int fix_nw_info_send_mesg(FixNwInfoClass *object, message_struct *message, logger_object_struct *logger);

// One pass over what the wait drained: every message of box_batch (queue 22), then every one of
// user_session_batch (queue 21). KI_SUCCESS, or KI_ERROR after logging, with the messages not yet
// handled left in the batches. Without a FIX object only the box logoff flush is passed on.
int fix_send_thread_do_work(fix_nw_handler_send_thread_args *args, queue_struct *box_batch,
                            queue_struct *user_session_batch);
