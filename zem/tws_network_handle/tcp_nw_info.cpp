// The client port object: configuration and listening socket, network handles, admission and
// deletion of clients, routing of messages to their client, invitations and link indexes.
#include "tws_network_handle/tcp_nw_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "common/message_tags.h"
#include "config_reader.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "startup_failure.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"

namespace {

// Bind address used when MACHINE_LAN_IP is missing or is not a valid dotted IPv4 address.
constexpr const char *DEFAULT_LAN_IP = "127.0.0.1";
// A configured port below 1025 or above 65535 falls back to the market's default.
constexpr int LOWEST_CONFIGURABLE_PORT = 1025;
constexpr int HIGHEST_PORT = 65535;
// Bounds the draining to 16 reads of 4096 bytes each, at most 65536 bytes before the close.
constexpr int UNREAD_INPUT_READS = 16;

struct default_port_struct {
    uint16_t market_type;
    uint16_t port;
};

// Used when PORT_NUMBER is absent or out of range. For example, an FO market gets 9602. A market
// type not listed here makes configuration fail.
constexpr default_port_struct DEFAULT_PORTS[] = {
    {MARKET_CM, 9601}, {MARKET_FO, 9602}, {MARKET_CD, 9605}, {MARKET_SLBM, 9606}, {MARKET_RDM, 9608},
};

bool handle_in_use(const tcp_nw_info_struct *info, int32_t handle) {
    // Scans only the count admitted clients, not every slot.
    for (uint16_t i = 0; i < info->count; ++i) {
        if (info->valid_client_list[i]->handle == handle) return true;
    }
    return false;
}

uint16_t index_of(const tcp_nw_info_struct *info, const tcp_nw_handle_struct *r) {
    // r must point into tcp_nw_handle_list.
    return static_cast<uint16_t>(r - info->tcp_nw_handle_list);
}

// Reads and throws away what a client sent but was not read, so that closing the socket sends
// the frames just flushed with a normal end of stream rather than a reset.
void discard_unread_input(int socket) {
    uint8_t scratch[4096];
    for (int i = 0; i < UNREAD_INPUT_READS; ++i) {
        // The MSG_DONTWAIT reads never wait. The loop stops at the first read that returns 0 (peer
        // closed) or fails, which includes would-block.
        if (recv(socket, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
    }
}

// A user session notification for a slot: the record, or null after the "Ignoring message." log.
tcp_nw_handle_struct *addressed_record(tcp_nw_info_struct *info, const message_struct *m,
                                       logger_object_struct *logger) {
    // The index is checked before it is used to index the array.
    if (m->tws_index >= info->MAX_TWS_CLIENTS) {
        KI_LOG(logger, EVENT,
               "Received message with invalid tws index [%u]. Maximum tws index is [%u]. Hence ignoring the message.",
               m->tws_index, info->MAX_TWS_CLIENTS);
        return nullptr;
    }
    tcp_nw_handle_struct *r = &info->tcp_nw_handle_list[m->tws_index];
    // A handle of -1 never matches. A handle left from an earlier connection in the same slot is
    // rejected because each admission takes a fresh handle.
    if (m->tws_nw_handle == -1 || m->tws_nw_handle != r->handle) {
        KI_LOG(logger, BUSINESS_ERROR,
               "The tws nw handle [%d] in message for tws index [%u] does not match with tws nw handle [%d] in the "
               "client list. Ignoring message.",
               m->tws_nw_handle, m->tws_index, r->handle);
        return nullptr;
    }
    return r;
}

// A client is owed no invitation while its link or the gateway cannot take more traffic.
bool invitations_blocked(const tcp_nw_info_struct *info, const tcp_nw_handle_struct *r) {
    const uint16_t link = r->link_index;
    // The TCP_NW_NO_LINK test comes first. Short-circuiting keeps 0xFFFF from indexing the
    // per-link flag arrays. The last flag is per slot, not per link.
    return link == TCP_NW_NO_LINK || info->allow_invitations_flag[link].load() != 1 ||
           info->recovery_queue_overflow[link].load() != 0 || info->session_recovery_flag[link].load() != 0 ||
           info->abnormal_state_flag->load() != 0 || info->user_logoff_in_progress[index_of(info, r)].load() != 0;
}

}  // namespace

int tcp_nw_info_read_configuration(tcp_nw_info_struct *info, const char *config_path, uint16_t market_type,
                                   logger_object_struct *logger) {
    if (get_config_string_parameter(config_path, "MACHINE_LAN_IP", info->MACHINE_LAN_IP,
                                    sizeof info->MACHINE_LAN_IP) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] Parameter not found in config file [%s]", "MACHINE_LAN_IP", config_path);
        // snprintf truncates the address to the buffer and always terminates it.
        std::snprintf(info->MACHINE_LAN_IP, sizeof info->MACHINE_LAN_IP, "%s", DEFAULT_LAN_IP);
    }

    int value = 0;
    // Example: a PORT_NUMBER of 80 fails the range test, so the market default is used.
    if (get_config_int_parameter(config_path, "PORT_NUMBER", &value) == KI_SUCCESS &&
        value >= LOWEST_CONFIGURABLE_PORT && value <= HIGHEST_PORT) {
        info->port = static_cast<uint16_t>(value);
    } else {
        const auto *entry = std::find_if(std::begin(DEFAULT_PORTS), std::end(DEFAULT_PORTS),
                                         [market_type](const default_port_struct &d) { return d.market_type == market_type; });
        if (entry == std::end(DEFAULT_PORTS)) {
            KI_LOG(logger, SYSTEM_ERROR, "Invalid market type [%d] ", market_type);
            return KI_ERROR;
        }
        info->port = entry->port;
        KI_LOG(logger, EVENT, "Valid [%s] Parameter not found in config file [%s]. Using [%u] as default", "PORT_NUMBER",
               config_path, info->port);
    }

    // The default is set first, so a missing, zero or negative value leaves it in place.
    info->FLOW_CONTROL_COUNT = TCP_NW_DEFAULT_FLOW_CONTROL_COUNT;
    if (get_config_int_parameter(config_path, "FLOW_CONTROL_COUNT", &value) == KI_SUCCESS && value > 0) {
        // The admission frame carries the count in 16 bits, as the global object keeps it.
        info->FLOW_CONTROL_COUNT = std::min(value, ZEM_FLOW_CONTROL_COUNT_LIMIT);
    }
    // Likewise, only a positive configured value replaces the default.
    info->MAX_CLIENT_PENDING_MESG_COUNT = TCP_NW_DEFAULT_MAX_PENDING;
    if (get_config_int_parameter(config_path, "MAX_CLIENT_PENDING_MESG_COUNT", &value) == KI_SUCCESS && value > 0) {
        info->MAX_CLIENT_PENDING_MESG_COUNT = value;
    }
    return KI_SUCCESS;
}

int tcp_nw_info_start(tcp_nw_info_struct *info, logger_object_struct *logger) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(info->port);
    const char *bound_address = info->MACHINE_LAN_IP;
    // inet_pton returns 1 only for a valid address. Otherwise the listener binds to loopback, and
    // bound_address records which address the failure note should report.
    if (inet_pton(AF_INET, info->MACHINE_LAN_IP, &address.sin_addr) != 1) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_inet_addr due to invalid IP Address: [%d] - [%s]", EINVAL,
               strerror(EINVAL));
        bound_address = DEFAULT_LAN_IP;
        inet_pton(AF_INET, DEFAULT_LAN_IP, &address.sin_addr);
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_socket: [%d] - [%s]", errno, strerror(errno));
        return KI_ERROR;
    }
    const char *failure = nullptr;
    // The first step to fail picks the log message, and later steps are skipped.
    if (ki_setsockopt(s, KI_NON_BLOCKING) != 0 || ki_setsockopt(s, KI_REUSE_ADDRESS) != 0) {
        failure = "Error in ki_setsockopt: [%d] - [%s]";
    } else if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        failure = "Error in ki_bind: [%d] - [%s]";
        startup_failure_note_port("client", bound_address, info->port, errno);
    } else if (listen(s, TCP_NW_LISTEN_BACKLOG) != 0) {
        failure = "Error in ki_listen: [%d] - [%s]";
    }
    if (failure != nullptr) {
        // errno is copied once so that the same value goes to both the format and strerror.
        const int error = errno;
        KI_LOG(logger, SYSTEM_ERROR, failure, error, strerror(error));
        close(s);
        return KI_ERROR;
    }
    // Only a socket that is fully set up is stored. On failure it was closed above, so
    // listening_socket stays -1 and tcp_nw_info_destroy will not close it again.
    info->listening_socket = s;
    // Returns with no pending accept readiness, and with reading switched on.
    info->listener_ready = 0;
    info->reading = 1;
    return KI_SUCCESS;
}

tcp_nw_info_struct *tcp_nw_info_create(const char *config_path, uint16_t max_tws_clients,
                                       std::atomic<int16_t> *allow_invitations_flag,
                                       std::atomic<int16_t> *recovery_queue_overflow,
                                       std::atomic<int16_t> *abnormal_state_flag,
                                       std::atomic<int16_t> *user_logoff_in_progress,
                                       std::atomic<int16_t> *session_recovery_flag, int highest_pipe_descriptor,
                                       uint16_t market_type, logger_object_struct *logger) {
    auto *info = new (std::nothrow) tcp_nw_info_struct();
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for creating tcp_nw_info object");
        return nullptr;
    }
    // Set before anything can fail, so every early tcp_nw_info_destroy skips closing a listener.
    info->listening_socket = -1;
    if (tcp_nw_info_read_configuration(info, config_path, market_type, logger) != KI_SUCCESS) {
        tcp_nw_info_destroy(info, logger);
        return nullptr;
    }
    info->MAX_TWS_CLIENTS = max_tws_clients;
    info->highest_descriptor = highest_pipe_descriptor;
    // Handles start at 1. tcp_nw_info_get_new_handle never hands out 0 or a negative number.
    info->next_handle = 1;
    info->resume_index = TCP_NW_NO_RESUME_INDEX;
    info->allow_invitations_flag = allow_invitations_flag;
    info->recovery_queue_overflow = recovery_queue_overflow;
    info->abnormal_state_flag = abnormal_state_flag;
    info->user_logoff_in_progress = user_logoff_in_progress;
    info->session_recovery_flag = session_recovery_flag;

    // Zero clients still get one-element arrays, so no allocation is zero-sized.
    const size_t slots = max_tws_clients == 0 ? 1 : max_tws_clients;
    info->waiting_sockets = new (std::nothrow) int[slots];
    // The wait list holds TCP_NW_WAIT_FIRST_CLIENT entries ahead of one entry per client. The ()
    // zeroes each pollfd.
    info->wait_list = new (std::nothrow) pollfd[slots + TCP_NW_WAIT_FIRST_CLIENT]();
    if (info->waiting_sockets == nullptr || info->wait_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for creating tcp_nw_info object");
        tcp_nw_info_destroy(info, logger);
        return nullptr;
    }
    info->tcp_nw_handle_list = tcp_nw_handle_create(max_tws_clients, logger);
    if (info->tcp_nw_handle_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_handle_create failed");
        tcp_nw_info_destroy(info, logger);
        return nullptr;
    }
    // Zeroed pointers. Only the first count entries are valid, each pointing at an occupied slot.
    info->valid_client_list = new (std::nothrow) tcp_nw_handle_struct *[slots]();
    if (info->valid_client_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Calloc failed for valid client list");
        tcp_nw_info_destroy(info, logger);
        return nullptr;
    }
    // The listener is opened last, once every allocation has succeeded.
    if (tcp_nw_info_start(info, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_info_start returned KI_ERROR");
        tcp_nw_info_destroy(info, logger);
        return nullptr;
    }
    return info;
}

// Accepts a null object. It also copes with a partly built one, because it is reached from each
// failure path in tcp_nw_info_create.
void tcp_nw_info_destroy(tcp_nw_info_struct *info, logger_object_struct *logger) {
    if (info == nullptr) return;
    if (info->listening_socket >= 0) close(info->listening_socket);
    tcp_nw_handle_destroy(info->tcp_nw_handle_list, info->MAX_TWS_CLIENTS, logger);
    delete[] info->valid_client_list;
    // These are sockets accepted but never admitted. Admitted sockets are closed with their
    // records just above.
    for (uint16_t i = 0; i < info->waiting_count; ++i) close(info->waiting_sockets[i]);
    delete[] info->waiting_sockets;
    delete[] info->wait_list;
    if (info->invitation_template != nullptr) message_destroy(info->invitation_template);
    delete info;
}

int tcp_nw_info_get_new_handle(tcp_nw_info_struct *info, int32_t *handle, logger_object_struct *logger) {
    for (;;) {
        // After next_handle passes INT32_MAX it holds 0. The next call raises the wrap flag for
        // good and restarts numbering at 1.
        if (info->next_handle <= 0) {
            info->wrap_around_flag = 1;
            KI_LOG(logger, DEBUG, "Wrap_around occurred");
            info->next_handle = 1;
        }
        const int32_t candidate = info->next_handle;
        // Avoids signed overflow when the candidate is INT32_MAX.
        info->next_handle = candidate == INT32_MAX ? 0 : candidate + 1;
        // After the wrap a number still held by a connected client is passed over.
        if (info->wrap_around_flag == 0 || !handle_in_use(info, candidate)) {
            *handle = candidate;
            return KI_SUCCESS;
        }
    }
}

int tcp_nw_info_add_new_client(tcp_nw_info_struct *info, int socket, int32_t *handle, uint16_t *tws_index,
                               logger_object_struct *logger) {
    // If any option fails, the socket is closed here. KI_INCOMPLETE tells the caller this socket
    // is gone and to move on.
    if (ki_setsockopt(socket, KI_NON_BLOCKING) != 0 || ki_setsockopt(socket, KI_TCP_NODELAY) != 0 ||
        ki_setsockopt(socket, KI_KEEP_ALIVE) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_setsockopt: [%d] - [%s]", errno, strerror(errno));
        close(socket);
        return KI_INCOMPLETE;
    }
    tcp_nw_handle_struct *r = nullptr;
    // Takes the free slot (handle -1) with the lowest index.
    for (uint16_t i = 0; i < info->MAX_TWS_CLIENTS && r == nullptr; ++i) {
        if (info->tcp_nw_handle_list[i].handle == -1) r = &info->tcp_nw_handle_list[i];
    }
    if (r == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "No free slot remaining for new client.");
        close(socket);
        return KI_INCOMPLETE;
    }
    // The link index is 0 until tcp_nw_info_update_index sets the user's link.
    tcp_nw_handle_reset(r, 0);
    r->client_sockfd = socket;
    // highest_descriptor is raised to cover the new socket.
    info->highest_descriptor = std::max(info->highest_descriptor, socket);
    tcp_nw_info_get_new_handle(info, &r->handle, logger);
    *handle = r->handle;
    *tws_index = index_of(info, r);
    KI_LOG(logger, EVENT, "Added new network handle [%d] for socket [%d] at tws index [%u].", r->handle, socket,
           *tws_index);
    // count cannot exceed MAX_TWS_CLIENTS, because a free slot was found above.
    info->valid_client_list[info->count++] = r;
    return KI_SUCCESS;
}

void tcp_nw_info_close_client_socket([[maybe_unused]] tcp_nw_info_struct *info, tcp_nw_handle_struct *r) {
    // The record stays in place and only loses its socket. ready is cleared so that an earlier
    // readable result does not carry over.
    if (r->client_sockfd >= 0) close(r->client_sockfd);
    r->client_sockfd = -1;
    r->ready = 0;
}

void tcp_nw_info_del_client(tcp_nw_info_struct *info, uint16_t tws_index, logger_object_struct *logger) {
    tcp_nw_handle_struct *r = &info->tcp_nw_handle_list[tws_index];
    // Removes this client's share from the gateway total, using the count the record last
    // reported.
    info->total_pending -= r->pending_count;
    // Frames before batch_logged were already freed by batch_log_written. Only the rest of the
    // batch is still owned here.
    for (uint16_t i = r->batch_logged; i < r->batch_count; ++i) {
        message_struct *m = r->last_sent_message[i];
        KI_LOG(logger, EVENT, "Discarding message with th nw handle [%d], sequence number [%lu]", m->tws_nw_handle,
               static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
    }
    while (auto *m = static_cast<message_struct *>(queue_getnext(r->pending_queue))) {
        KI_LOG(logger, EVENT, "Discarding message with tws nw handle [%d], tws index [%u]. sequence number [%lu]",
               m->tws_nw_handle, m->tws_index, static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
    }
    tcp_nw_info_close_client_socket(info, r);
    // The reset keeps the queue object, which was emptied just above.
    tcp_nw_handle_reset(r, TCP_NW_NO_LINK);
    tcp_nw_handle_struct **end = info->valid_client_list + info->count;
    tcp_nw_handle_struct **at = std::find(info->valid_client_list, end, r);
    if (at != end) {
        // Shifting left keeps the remaining clients in their order.
        std::copy(at + 1, end, at);
        --info->count;
    }
    KI_LOG(logger, EVENT, "Deleted the network handle at index [%d]", tws_index);
}

int tcp_nw_info_send_mesg(tcp_nw_info_struct *info, message_struct *m, logger_object_struct *logger) {
    // Every rejection destroys the message and returns KI_INCOMPLETE, so the caller never keeps
    // it.
    if (m->tws_index >= info->MAX_TWS_CLIENTS) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Received message with invalid tws index [%u]. Maximum tws index is [%u]. Hence discarding the message. "
               "Sequence number [%lu]",
               m->tws_index, info->MAX_TWS_CLIENTS, static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
        return KI_INCOMPLETE;
    }
    tcp_nw_handle_struct *r = &info->tcp_nw_handle_list[m->tws_index];
    if (r->handle == -1 || r->handle != m->tws_nw_handle) {
        KI_LOG(logger, BUSINESS_ERROR,
               "The tws nw handle [%d] in message for tws index [%u] does not match with tws nw handle [%d] in the "
               "client list. Discarding message. Sequence number [%lu]",
               m->tws_nw_handle, m->tws_index, r->handle, static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
        return KI_INCOMPLETE;
    }
    if (m->tag == INVITATION_MESSAGE) {
        KI_LOG(logger, ACTIVITY, "Sending client invitation for handle [%d] and index [%u]", r->handle, m->tws_index);
        r->messages_since_invitation = 0;
    }
    // The total is swapped from the old count to the new one. Example: a total of 50 with this
    // record at 4, after queueing one more, becomes 46 + 5 = 51.
    info->total_pending -= r->pending_count;
    int32_t pending = 0;
    uint16_t reason = 0;
    // A queue operation with a message never flushes, so no journal queue is needed.
    const int status = tcp_nw_handle_send(r, NW_SEND_QUEUE, m, &pending, nullptr, &reason, logger);
    info->total_pending += r->pending_count;
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_handle_send return KI_ERROR");
        return KI_ERROR;
    }
    // KI_INCOMPLETE here means queued. Bytes leave only on a later flush.
    return KI_INCOMPLETE;
}

int tcp_nw_info_process_incoming_clients(tcp_nw_info_struct *info, int operation, message_struct *m,
                                         logger_object_struct *logger) {
    // m is destroyed on every path of this function.
    if (operation == CLOSE_INCOMING_CLIENTS) {
        for (uint16_t i = 0; i < info->waiting_count; ++i) close(info->waiting_sockets[i]);
        info->waiting_count = 0;
        KI_LOG(logger, EVENT, "All new client sockets closed");
        message_destroy(m);
        return KI_SUCCESS;
    }
    if (operation != ACCEPT_INCOMING_CLIENTS) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid operation [%d] specified", operation);
        message_destroy(m);
        return KI_ERROR;
    }
    // The first accept message is kept as the invitation template, retagged INVITATION_MESSAGE.
    // Later calls reuse it as is.
    if (info->invitation_template == nullptr) {
        info->invitation_template = message_copy(m);
        if (info->invitation_template == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "message_copy failed");
            message_destroy(m);
            return KI_ERROR;
        }
        info->invitation_template->tag = INVITATION_MESSAGE;
    }
    int status = KI_SUCCESS;
    uint16_t taken = 0;
    // Each admitted socket gets its own copy of m, addressed to its new handle and index. A socket
    // that tcp_nw_info_add_new_client rejects is already closed and still counts as taken.
    while (taken < info->waiting_count && status == KI_SUCCESS) {
        const int socket = info->waiting_sockets[taken++];
        int32_t handle = -1;
        uint16_t tws_index = 0;
        if (tcp_nw_info_add_new_client(info, socket, &handle, &tws_index, logger) != KI_SUCCESS) continue;
        m->tws_nw_handle = handle;
        m->tws_index = tws_index;
        message_struct *frame = message_copy(m);
        if (frame == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message allocation failed.");
            status = KI_ERROR;
        } else if (tcp_nw_info_send_mesg(info, frame, logger) == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_info_send_mesg returned %s for Invitation Message", "Ki_Error");
            status = KI_ERROR;
        }
    }
    // Connections not reached after a failure keep waiting (and are closed with the object).
    std::copy(info->waiting_sockets + taken, info->waiting_sockets + info->waiting_count, info->waiting_sockets);
    // Example: with 5 waiting and a failure at the third, taken is 3 and the last 2 move to the
    // front.
    info->waiting_count = static_cast<uint16_t>(info->waiting_count - taken);
    message_destroy(m);
    if (status == KI_SUCCESS) KI_LOG(logger, EVENT, "All new client sockets added");
    return status;
}

int tcp_nw_info_send_pending_invitations(tcp_nw_info_struct *info, logger_object_struct *logger) {
    // Nothing is done unless an invitation is owed and some client is connected.
    if (info->invitation_pending != 1 || info->count == 0) return KI_SUCCESS;
    bool owed = false;
    for (uint16_t i = 0; i < info->count; ++i) {
        tcp_nw_handle_struct *r = info->valid_client_list[i];
        // Only a client that has received exactly FLOW_CONTROL_COUNT frames since its last
        // invitation, and still has a socket, is due. Other clients are not counted as owed.
        if (r->messages_since_invitation != info->FLOW_CONTROL_COUNT || r->client_sockfd < 0) continue;
        if (invitations_blocked(info, r) || info->invitation_template == nullptr) {
            // A due client that is blocked keeps invitation_pending at 1, so a later call tries
            // again.
            owed = true;
            continue;
        }
        message_struct *invitation = message_copy(info->invitation_template);
        if (invitation == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message copy failed.");
            return KI_ERROR;
        }
        // The handle and index are filled in so that tcp_nw_info_send_mesg accepts the invitation.
        // It queues the invitation at the front and resets the client's counter.
        invitation->tws_nw_handle = r->handle;
        invitation->tws_index = index_of(info, r);
        if (tcp_nw_info_send_mesg(info, invitation, logger) == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "tcp_nw_info_send_mesg returned %s for Invitation Message", "Ki_Error");
            return KI_ERROR;
        }
    }
    // A failure returns before this point and leaves the flag as it was.
    info->invitation_pending = owed ? 1 : 0;
    return KI_SUCCESS;
}

int tcp_nw_info_disconnect_client(tcp_nw_info_struct *info, const message_struct *m, queue_struct *journal_queue,
                                  logger_object_struct *logger) {
    tcp_nw_handle_struct *r = addressed_record(info, m, logger);
    // A message for a bad slot or a stale handle changes nothing.
    if (r == nullptr) return KI_INCOMPLETE;
    if (r->client_sockfd >= 0) {
        // What the gateway queued for the client before it ends (a refused sign-on, say) gets one
        // chance to leave; whatever would block is discarded with the record.
        info->total_pending -= r->pending_count;
        int32_t pending = 0;
        uint16_t reason = 0;
        const int status = tcp_nw_handle_send(r, NW_SEND_FLUSH, nullptr, &pending, journal_queue, &reason, logger);
        info->total_pending += r->pending_count;
        // On a queue failure the record is not deleted.
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "tcp_nw_handle_send failed");
            return KI_ERROR;
        }
        // Drained after the flush and before the close.
        discard_unread_input(r->client_sockfd);
        tcp_nw_info_close_client_socket(info, r);
    }
    // This also runs when the socket is already gone, so queued messages are discarded and the
    // slot is freed either way.
    tcp_nw_info_del_client(info, m->tws_index, logger);
    return KI_SUCCESS;
}

int tcp_nw_info_update_index(tcp_nw_info_struct *info, const message_struct *m, uint16_t number_of_links,
                             logger_object_struct *logger) {
    // The link is checked before the record. A bad link gives KI_NOT_FOUND; a bad slot or handle
    // gives KI_INCOMPLETE.
    if (m->link_index >= number_of_links) {
        KI_LOG(logger, PREV_LEVEL,
               "Received invalid link index [%u] tws nw handle[%d] in the message. Hence not updating link index.",
               m->link_index, m->tws_nw_handle);
        return KI_NOT_FOUND;
    }
    tcp_nw_handle_struct *r = addressed_record(info, m, logger);
    if (r == nullptr) return KI_INCOMPLETE;
    // From here on, invitations_blocked reads this link's flags for the client.
    r->link_index = m->link_index;
    KI_LOG(logger, PREV_LEVEL, "Link index [%u] added for tws network handle [%d]", m->link_index, r->handle);
    return KI_SUCCESS;
}
