// The client network thread's network work of one pass: the wait over the listening socket, the
// wake-up pipes and every client; the accept check; the receive pass with invitation counting;
// the flush pass with the pending limit.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "tws_network_handle/tcp_nw_info.h"

namespace {

// Empties a non-blocking wake-up pipe.
void pipe_drain(int descriptor) {
    // Reads until read reports no data or an error; a pipe left unread would stay readable and
    // make every later wait return at once.
    char bytes[64];
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
}

// Errors of accept that concern only the connection being accepted; the port stays usable.
bool accept_error_is_transient(int error) {
    // These errors only make the caller log an event and return KI_INCOMPLETE; any other error
    // makes tcp_nw_info_get_client return KI_ERROR.
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

// CLIENT_DISCONNECTED for the user session; the caller closes the socket.
int notify_disconnect(tcp_nw_info_struct *info, tcp_nw_handle_struct *r, uint16_t reason, queue_struct *notifications,
                      const char *log_text, logger_object_struct *logger) {
    // The tws index is the record's position in tcp_nw_handle_list, found by pointer difference.
    const uint16_t tws_index = static_cast<uint16_t>(r - info->tcp_nw_handle_list);
    message_struct *m = message_create(0, CLIENT_DISCONNECTED);
    if (m == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        return KI_ERROR;
    }
    m->tws_nw_handle = r->handle;
    m->tws_index = tws_index;
    m->reason_code = reason;
    // On failure the notification is destroyed here and KI_ERROR returned, so disconnect leaves
    // the socket open and the record unchanged.
    if (queue_append(notifications, m) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed for handle [%d] index [%u]", r->handle, tws_index);
        message_destroy(m);
        return KI_ERROR;
    }
    // log_text must take the handle, the tws index and the reason, in that order.
    KI_LOG(logger, EVENT, log_text, r->handle, tws_index, reason);
    return KI_SUCCESS;
}

// Notifies before closing: if the notification cannot be queued the socket is not closed. The
// record stays in valid_client_list with its socket out of service until it is deleted, so the
// receive and flush passes skip it.
int disconnect(tcp_nw_info_struct *info, tcp_nw_handle_struct *r, uint16_t reason, queue_struct *notifications,
               const char *log_text, logger_object_struct *logger) {
    if (notify_disconnect(info, r, reason, notifications, log_text, logger) != KI_SUCCESS) return KI_ERROR;
    tcp_nw_info_close_client_socket(info, r);
    return KI_SUCCESS;
}

// The two texts differ only in the spacing before "reason code"; the second is used for the
// invitation-count refusal.
constexpr const char *SENT_DISCONNECT = "Sent CLIENT_DISCONNECTED notification for tws nw handle [%d] and tws index [%u].reason code [%d]";
constexpr const char *SENT_DISCONNECT_INVITATION =
    "Sent CLIENT_DISCONNECTED notification for tws nw handle [%d] and tws index [%u]. reason code [%d]";

// A complete frame: counted against the client's invitation, then passed on or refused.
int frame_received(tcp_nw_info_struct *info, tcp_nw_handle_struct *r, message_struct *m, queue_struct *message_queue,
                   queue_struct *notifications, logger_object_struct *logger, bool *taken) {
    // Set before either branch so the refusal log and the passed-on frame both carry the index.
    m->tws_index = static_cast<uint16_t>(r - info->tcp_nw_handle_list);
    *taken = false;
    // The count is compared as it stands when the frame is handled. With the default
    // FLOW_CONTROL_COUNT of 1: a count of 1 passes the frame and marks an invitation owed, and a
    // count of 2 destroys the frame and disconnects the client.
    if (r->messages_since_invitation > info->FLOW_CONTROL_COUNT) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Disconnecting client with tws nw handle [%d] and tws index [%u], as it exceeded the invitation count. "
               "So discarding sequence number [%lu]",
               r->handle, m->tws_index, static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
        return disconnect(info, r, REASON_INVITATION_COUNT_EXCEEDED, notifications, SENT_DISCONNECT_INVITATION, logger);
    }
    // Reaching the limit exactly is what makes tcp_nw_info_send_pending_invitations look for
    // clients owed an invitation.
    if (r->messages_since_invitation == info->FLOW_CONTROL_COUNT) info->invitation_pending = 1;
    // On failure the frame is destroyed and *taken stays false.
    if (queue_append(message_queue, m) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed for handle [%d] index [%u]", r->handle, m->tws_index);
        message_destroy(m);
        return KI_ERROR;
    }
    *taken = true;
    return KI_SUCCESS;
}

}  // namespace

int tcp_nw_info_init_recv_list(tcp_nw_info_struct *info, int timeout, const int *pipe_descriptors, int *ready,
                               logger_object_struct *logger) {
    *ready = 0;
    pollfd *wait = info->wait_list;
    // Once it no longer reads, only the wake-up pipes are waited on (a negative descriptor is ignored).
    wait[TCP_NW_WAIT_LISTENER] = {info->reading ? info->listening_socket : -1, POLLIN, 0};
    for (int i = 0; i < TCP_NW_WAKE_UP_PIPES; ++i) wait[TCP_NW_WAIT_FIRST_PIPE + i] = {pipe_descriptors[i], POLLIN, 0};
    // Only clients with a valid socket get an entry, so client entries are packed after the pipes;
    // the loop after the wait walks valid_client_list in the same order with the same skip to map
    // entries back.
    nfds_t entries = TCP_NW_WAIT_FIRST_CLIENT;
    for (uint16_t i = 0; i < info->count; ++i) {
        tcp_nw_handle_struct *r = info->valid_client_list[i];
        // Cleared for every record so readiness from an earlier wait never carries over, even when
        // this wait times out or fails.
        r->ready = 0;
        if (r->client_sockfd >= 0 && info->reading) wait[entries++] = {r->client_sockfd, POLLIN, 0};
    }
    // Cleared before the wait so an interrupted, failed or empty wait leaves nothing for
    // tcp_nw_info_get_client to accept.
    info->listener_ready = 0;
    // A negative timeout becomes 0, so the wait never blocks indefinitely.
    const int result = poll(wait, entries, timeout < 0 ? 0 : timeout);
    if (result < 0) {
        if (errno == EINTR) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_select was interrupted: [%d] - [%s]", errno, strerror(errno));
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_select: [%d] - [%s]", errno, strerror(errno));
        return KI_ERROR;
    }
    if (result == 0) return KI_SUCCESS;
    // Any returned event, including an error or hang-up, counts as ready, so the following accept
    // or receive meets the condition itself. With reading off the listener entry is -1 and poll
    // leaves its revents 0.
    info->listener_ready = wait[TCP_NW_WAIT_LISTENER].revents != 0 ? 1 : 0;
    for (int i = 0; i < TCP_NW_WAKE_UP_PIPES; ++i) {
        if (wait[TCP_NW_WAIT_FIRST_PIPE + i].revents != 0) pipe_drain(pipe_descriptors[i]);
    }
    nfds_t entry = TCP_NW_WAIT_FIRST_CLIENT;
    // With reading off there are no client entries, so the loop does not run.
    for (uint16_t i = 0; i < info->count && info->reading; ++i) {
        tcp_nw_handle_struct *r = info->valid_client_list[i];
        if (r->client_sockfd < 0) continue;
        r->ready = wait[entry++].revents != 0 ? 1 : 0;
        *ready += r->ready;
    }
    return KI_SUCCESS;
}

int tcp_nw_info_recv_mesg(tcp_nw_info_struct *info, queue_struct *message_queue, int max_per_pass,
                          queue_struct *notification_queue, int timeout, const int *pipe_descriptors,
                          logger_object_struct *logger) {
    // After the stop a saved position is dropped, so the next call goes straight to a wait over
    // the pipes.
    if (info->reading == 0) info->resume_index = TCP_NW_NO_RESUME_INDEX;
    // The start value 0xFFFF wraps to 0 here, which forces a wait. Example with count 5:
    // resume_index 2 gives position 3 and the pass goes on without waiting; resume_index 4 gives
    // 5, which is not below count, so a new wait is made.
    uint16_t position = static_cast<uint16_t>(info->resume_index + 1);
    if (position == 0 || position >= info->count) {
        int ready = 0;
        const int status = tcp_nw_info_init_recv_list(info, timeout, pipe_descriptors, &ready, logger);
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "tcp_nw_info_init_recv_list failed");
            return KI_ERROR;
        }
        info->resume_index = TCP_NW_NO_RESUME_INDEX;
        // An interrupted wait or one with no ready client ends the call; listener_ready may still
        // be set for the next accept check.
        if (status != KI_SUCCESS || ready == 0) return KI_INCOMPLETE;
        position = 0;
    }
    int taken = 0;
    for (; position < info->count; ++position) {
        tcp_nw_handle_struct *r = info->valid_client_list[position];
        if (r->client_sockfd < 0) {
            KI_LOG(logger, ACTIVITY, "Existing socket is INVALID");
            continue;
        }
        // Each ready client gives at most one frame per visit; the round moves forward and does
        // not come back to it before the next wait.
        if (r->ready == 0) continue;
        message_struct *m = nullptr;
        uint16_t reason = 0;
        const int status = tcp_nw_handle_recv(r, &m, &info->receive_counter, &reason, info->mkt_config_info, logger);
        // Nothing complete yet; the client is tried again only after another wait finds it ready.
        if (status == KI_INCOMPLETE) continue;
        if (status == KI_DISCONNECT) {
            // The record stays in use after its socket is closed; only the CLIENT_DISCONNECTED
            // notification reports it.
            if (disconnect(info, r, reason, notification_queue, SENT_DISCONNECT, logger) != KI_SUCCESS) return KI_ERROR;
            continue;
        }
        if (status != KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "tcp_nw_handle_recv failed");
            return KI_ERROR;
        }
        bool frame_taken = false;
        if (frame_received(info, r, m, message_queue, notification_queue, logger, &frame_taken) != KI_SUCCESS) {
            return KI_ERROR;
        }
        // One busy client does not hold the others back: the next pass goes on after it.
        if (frame_taken && ++taken >= max_per_pass) {
            info->resume_index = position;
            return KI_SUCCESS;
        }
    }
    info->resume_index = TCP_NW_NO_RESUME_INDEX;
    return taken > 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

int tcp_nw_info_get_client(tcp_nw_info_struct *info, int *waiting_count, logger_object_struct *logger) {
    // One accept per wait that reported the listener; the flag is cleared first so a failed accept
    // is not retried until the next wait.
    if (info->listener_ready == 0) return KI_INCOMPLETE;
    info->listener_ready = 0;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int s;
    // An interrupted accept is retried at once.
    do {
        s = accept(info->listening_socket, reinterpret_cast<sockaddr *>(&peer), &peer_length);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        const int error = errno;
        // The connection reported by the wait is gone; the step goes on, reporting the waiting
        // count unchanged.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_accept() would have blocked");
        } else if (accept_error_is_transient(error)) {
            KI_LOG(logger, EVENT, "Error in ki_accept: [%d] - [%s]", error, strerror(error));
        } else {
            KI_LOG(logger, SYSTEM_ERROR, "Error in ki_accept: [%d] - [%s]", error, strerror(error));
            return KI_ERROR;
        }
        *waiting_count = info->waiting_count;
        return KI_INCOMPLETE;
    }
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    KI_LOG(logger, EVENT, "Incoming client connection from socket [%d], IP [%s]", s, address);
    // Waiting connections count against the maximum as well as admitted ones. Example with
    // MAX_TWS_CLIENTS 10, count 8 and waiting_count 2: the new socket is closed and KI_REJECTED
    // returned.
    if (info->count + info->waiting_count >= info->MAX_TWS_CLIENTS) {
        KI_LOG(logger, EVENT, "Rejected connection from socket [%d] as max connections [%d] was exceeded", s,
               info->MAX_TWS_CLIENTS);
        close(s);
        *waiting_count = info->waiting_count;
        return KI_REJECTED;
    }
    info->waiting_sockets[info->waiting_count++] = s;
    info->highest_descriptor = std::max(info->highest_descriptor, s);
    *waiting_count = info->waiting_count;
    return KI_SUCCESS;
}

int tcp_nw_info_get_elements(tcp_nw_info_struct *info, int max_per_pass, shared_queue_struct *input_shared_queue,
                             int timeout, queue_struct *message_queue, queue_struct *notification_queue,
                             int *waiting_count, int *rejected_count, queue_struct *input_queue,
                             const int *pipe_descriptors, logger_object_struct *logger) {
    // The accept check uses listener_ready from the wait made by the previous receive pass, so a
    // connection found by this step's wait is accepted on the next step.
    const int accepted = tcp_nw_info_get_client(info, waiting_count, logger);
    if (accepted == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_info_get_client failed");
        return KI_ERROR;
    }
    if (accepted == KI_REJECTED) ++*rejected_count;
    // KI_INCOMPLETE from the receive pass is not an error here.
    if (tcp_nw_info_recv_mesg(info, message_queue, max_per_pass, notification_queue, timeout, pipe_descriptors,
                              logger) == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "tcp_nw_info_recv_mesg failed");
        return KI_ERROR;
    }
    if (shared_queue_get_elements_from_single_queue(input_shared_queue, input_queue, 0) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int tcp_nw_info_send_pending(tcp_nw_info_struct *info, queue_struct *notification_queue, queue_struct *journal_queue,
                             logger_object_struct *logger) {
    // Nothing is queued for any client, so no record is visited.
    if (info->total_pending == 0) return KI_SUCCESS;
    for (uint16_t i = 0; i < info->count; ++i) {
        tcp_nw_handle_struct *r = info->valid_client_list[i];
        if (r->pending_count <= 0) continue;
        // total_pending is kept by difference: the record's count is taken out before the flush
        // and its new count added back. Example: total 10, record 4, 1 left after the flush, total
        // becomes 7.
        info->total_pending -= r->pending_count;
        int32_t pending = 0;
        uint16_t reason = 0;
        const int status = tcp_nw_handle_send(r, NW_SEND_FLUSH, nullptr, &pending, journal_queue, &reason, logger);
        // Restored before the status check so the total stays right even when KI_ERROR is
        // returned.
        info->total_pending += r->pending_count;
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "tcp_nw_handle_send failed");
            return KI_ERROR;
        }
        // A client whose socket is out of service after the flush gets no notification from this
        // pass.
        if (r->client_sockfd < 0) continue;
        // A KI_DISCONNECT with reason 0 is not treated as a failed batch; it falls through to the
        // pending-limit check.
        if (status == KI_DISCONNECT && reason != 0) {
            KI_LOG(logger, EVENT,
                   "Disconnecting the client with nw handle [%d] and tws index [%u] as sending failed after part of a "
                   "batch was sent",
                   r->handle, static_cast<unsigned>(r - info->tcp_nw_handle_list));
            if (disconnect(info, r, reason, notification_queue, SENT_DISCONNECT, logger) != KI_SUCCESS) return KI_ERROR;
        } else if (pending > info->MAX_CLIENT_PENDING_MESG_COUNT) {
            KI_LOG(logger, EVENT,
                   "Disconnecting the client with nw handle [%d] and tws index [%u] as number of pending messages [%d] "
                   "exceeded the threshold value [%d]",
                   r->handle, static_cast<unsigned>(r - info->tcp_nw_handle_list), pending,
                   info->MAX_CLIENT_PENDING_MESG_COUNT);
            if (disconnect(info, r, REASON_PENDING_MESSAGES_EXCEEDED, notification_queue, SENT_DISCONNECT, logger) !=
                KI_SUCCESS) {
                return KI_ERROR;
            }
        }
    }
    // The total still includes messages held by records disconnected in this pass.
    if (info->total_pending == 0) {
        KI_LOG(logger, DEBUG, "All pending messages sent");
        return KI_SUCCESS;
    }
    KI_LOG(logger, DEBUG, "Some messages still pending");
    return KI_INCOMPLETE;
}

uint32_t tcp_nw_info_unsent(const tcp_nw_info_struct *info) {
    uint32_t unsent = 0;
    for (uint16_t i = 0; i < info->count; ++i) {
        // tcp_nw_handle_pending is used rather than pending_count, and a count of zero or below
        // adds nothing.
        const int32_t pending = tcp_nw_handle_pending(info->valid_client_list[i]);
        if (pending > 0) unsent += static_cast<uint32_t>(pending);
    }
    return unsent;
}
