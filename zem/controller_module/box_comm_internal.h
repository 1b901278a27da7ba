// Helpers shared by the box controller's source files; not for other modules.
#pragma once

#include <cstdint>

#include "controller_module/box_comm.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;

// Now on the controller's millisecond clock.
uint32_t box_comm_now(const box_comm_info_container_struct *container);

// True when the link exists and the link table knows it.
bool box_comm_link_valid(const box_comm_info_container_struct *container, uint16_t link);

// Appends to an output queue; on failure logs, destroys the message and returns KI_ERROR.
int box_comm_append(queue_struct *queue, message_struct *message, logger_object_struct *logger);

// Turns message into the console event of link with reason (user id -1, no extra info) and
// appends it to interface_queue.
int box_comm_send_vesk_event(message_struct *message, uint16_t link, uint16_t reason,
                             queue_struct *interface_queue, logger_object_struct *logger);

// The link's rate count = rate_control_per x base rate count / 100, kept within 16 bits; logged.
void box_comm_update_rate_count(box_comm_info_container_struct *container, uint16_t link,
                                logger_object_struct *logger);
