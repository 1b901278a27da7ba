// Console port server: one per console port, listening on 127.0.0.1 with room for one client.
// Splits the byte stream into frames by their self-counting length, turns each frame into a
// message_struct, and sends without blocking, keeping what the kernel did not take in a
// per-client pending queue; a client that takes no frame for the send time-out is dropped.
// Used only by the interface thread; no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "interface_module/console_frame.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;

// tws nw handle that addresses every client of a server.
constexpr int INTERFACE_NW_ALL_CLIENTS = -200;
constexpr uint32_t INTERFACE_NW_SEND_TIMEOUT_SECONDS = 100;
constexpr int INTERFACE_NW_LISTEN_BACKLOG = 5;
constexpr int INTERFACE_NW_ADDRESS_SIZE = 16;
constexpr int INTERFACE_NW_MAX_CLIENTS = 64;  // a console port serves one

struct interface_nw_handle_struct {
    int handle;  // -1 for a free entry
    int socket;  // -1 when closed
    uint16_t frame_length;  // of the frame being received; 0 while its length field is read
    uint8_t receive_buffer[CONSOLE_FRAME_BUFFER_SIZE];
    uint16_t receive_position;
    uint16_t bytes_to_read;
    uint16_t send_frame_length;
    uint8_t send_buffer[CONSOLE_FRAME_BUFFER_SIZE];
    uint16_t send_position;
    uint16_t bytes_to_send;
    int pending_count;  // frames in the pending queue, plus 1 while a frame is in the send buffer
    int frames_received;
    queue_struct *pending;
    uint32_t send_start_tick;  // monotonic ms when the frame in the send buffer was taken up; 0: none
    bool readable;             // result of the last readiness wait
};

struct interface_nw_info_struct {
    char address[INTERFACE_NW_ADDRESS_SIZE];  // "127.0.0.1"
    uint16_t port;                            // the bound port (the given one, or the kernel's for 0)
    int listening_socket;
    queue_struct *waiting_sockets;  // accepted connections not yet made clients
    interface_nw_handle_struct *clients;  // sorted by handle, free entries last
    int client_count;
    int client_capacity;
    int next_handle;
    int wrapped;
    int pending_total;
    int scan_position;
    uint32_t received_counter;
    uint32_t send_timeout;  // seconds
    uid_t allowed_uid;      // besides root, the only user whose connections are served
    const char *listener;   // what a port that cannot be bound is called ("console interactive")
};

// Server for the port (0: any free port) with room for capacity clients, listening. Null after logging.
interface_nw_info_struct *interface_nw_info_create(int capacity, uint16_t port, logger_object_struct *logger,
                                                   const char *listener = "console");
int interface_nw_info_start(interface_nw_info_struct *server, logger_object_struct *logger);
void interface_nw_info_destroy(interface_nw_info_struct *server, logger_object_struct *logger);

// Accepts one connection (waiting up to timeout ms) into the waiting sockets: KI_SUCCESS with
// their count, KI_INCOMPLETE when none was accepted (nothing there, refused, rejected), KI_ERROR.
int interface_nw_info_get_client(interface_nw_info_struct *server, int *waiting, int timeout,
                                 logger_object_struct *logger);
// ACCEPT_INCOMING_CLIENTS makes every waiting socket a client and sends it a copy of welcome;
// CLOSE_INCOMING_CLIENTS closes them. KI_SUCCESS, KI_INCOMPLETE (a socket could not be made a
// client: it is closed and the operation ends) or KI_ERROR.
int interface_nw_info_process_incoming_clients(interface_nw_info_struct *server, int operation,
                                               const message_struct *welcome, logger_object_struct *logger);
// Receives at most max_frames complete frames into received (waiting up to timeout ms for a
// readable client); handles of clients closed meanwhile go to closed_handles.
// KI_SUCCESS when a frame arrived, KI_INCOMPLETE when none, KI_ERROR.
int interface_nw_info_recv_mesg(interface_nw_info_struct *server, queue_struct *received, int max_frames,
                                int timeout, queue_struct *closed_handles, logger_object_struct *logger);
// Sends (takes) the message to the client of its tws nw handle, or to all for INTERFACE_NW_ALL_CLIENTS.
// KI_SUCCESS, KI_INCOMPLETE (pending or discarded), KI_NOT_FOUND, KI_ERROR.
int interface_nw_info_send_mesg(interface_nw_info_struct *server, message_struct *message,
                                logger_object_struct *logger);
// Continues pending sends and drops clients past the send time-out (their handles to closed_handles).
// KI_SUCCESS when nothing is pending, KI_INCOMPLETE, KI_ERROR.
int interface_nw_info_send_pending(interface_nw_info_struct *server, queue_struct *closed_handles,
                                   logger_object_struct *logger);
// Closes one client, or all for INTERFACE_NW_ALL_CLIENTS. KI_SUCCESS, KI_NOT_FOUND, KI_ERROR.
int interface_nw_info_disconnect_client(interface_nw_info_struct *server, int handle, logger_object_struct *logger);

int interface_nw_info_get_total_client_count(const interface_nw_info_struct *server);
// Index of the client with the handle (binary search), or -1.
int interface_nw_info_get_interface_nw_handle_index(const interface_nw_info_struct *server, int handle);

// Handles in the closed-handles queue.
int interface_nw_closed_handle_append(queue_struct *closed_handles, int handle);
int interface_nw_closed_handle_next(queue_struct *closed_handles, int *handle);
