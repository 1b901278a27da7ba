// The host-link object: creation and configuration, network handles, and the connection
// control of a link (connect bound to MACHINE_WAN_IP, disconnect, reset).
#include "th_network_handle/th_nw_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "common/message_tags.h"
#include "config_reader.h"
#include "interface_module/user_link_info.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"

namespace {

// Only the low 16 bits of the configured interval are kept, so the interval never exceeds 65535
// ms. For example, 70000 (0x11170) becomes 0x1170, which is 4464 ms.
constexpr uint32_t HEART_BEAT_INTERVAL_MASK = 0xFFFF;

// Sets connect_timeout from CONNECTION_TYPE. A value of 0 gives the lease-line time-out of 1000
// ms. Any other value, or a missing key, gives the VSAT time-out of 2000 ms.
void read_connection_type(th_nw_info_struct *info, const char *path, logger_object_struct *logger) {
    int value = 0;
    if (get_config_int_parameter(path, "CONNECTION_TYPE", &value) != KI_SUCCESS) {
        info->connect_timeout = TH_NW_VSAT_CONNECT_TIMEOUT_MS;
        KI_LOG(logger, SYSTEM_ERROR,
               "Connection Type is not present in config file Hence default value of connection type is [%d]", 1);
    } else if (value == 0) {
        info->connect_timeout = TH_NW_LEASE_LINE_CONNECT_TIMEOUT_MS;
        KI_LOG(logger, EVENT, "Connection is through Lease Line");
    } else {
        info->connect_timeout = TH_NW_VSAT_CONNECT_TIMEOUT_MS;
        KI_LOG(logger, EVENT, "Connection is through VSAT");
    }
}

// Only the low 16 bits of the interval count, read as unsigned; 0 takes the default.
void read_heart_beat_interval(th_nw_info_struct *info, const char *path, logger_object_struct *logger) {
    // The default is stored first, so each early return below still leaves a usable interval.
    info->heart_beat_interval = TH_NW_DEFAULT_HEART_BEAT_INTERVAL_MS;
    int value = 0;
    if (get_config_int_parameter(path, "HEART_BEAT_TIME_INTERVAL", &value) != KI_SUCCESS) return;
    KI_LOG(logger, SYSTEM_ERROR, "[%s] Parameter found in config file [%s]", "HEART_BEAT_TIME_INTERVAL", path);
    // A negative value is cast to unsigned before the mask: -1 becomes 0xFFFFFFFF and so 65535 ms.
    // A value of 65536 masks to 0 and falls back to the default.
    const uint32_t interval = static_cast<uint32_t>(value) & HEART_BEAT_INTERVAL_MASK;
    if (interval == 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Heart Beat Interval is [%d] so taking default value [%d]", 0,
               static_cast<int>(TH_NW_DEFAULT_HEART_BEAT_INTERVAL_MS));
        return;
    }
    info->heart_beat_interval = interval;
}

// Both thresholds start at their defaults (upper 1, lower 0). Each configured value replaces its
// default only when in range: the upper one must be positive and the lower one non-negative.
void read_thresholds(th_nw_info_struct *info, const char *path, logger_object_struct *logger) {
    static constexpr const char *UPPER_KEY = "TRIMMED_MESG_UPPER_THRESHOLD";
    static constexpr const char *LOWER_KEY = "TRIMMED_MESG_LOWER_THRESHOLD";
    info->upper_threshold = TH_NW_DEFAULT_UPPER_THRESHOLD;
    info->lower_threshold = TH_NW_DEFAULT_LOWER_THRESHOLD;
    int value = 0;
    if (get_config_int_parameter(path, UPPER_KEY, &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", UPPER_KEY, path);
        if (value <= 0) {
            KI_LOG(logger, SYSTEM_ERROR, "TRIMMED_MESG_UPPER_THRESHOLD is [%d] so taking default value[%d]", value,
                   TH_NW_DEFAULT_UPPER_THRESHOLD);
        } else {
            info->upper_threshold = value;
        }
    }
    if (get_config_int_parameter(path, LOWER_KEY, &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", LOWER_KEY, path);
        if (value < 0) {
            KI_LOG(logger, SYSTEM_ERROR, "TRIMMED_MESG_LOWER_THRESHOLD is [%d] so taking default value[%d]", value,
                   TH_NW_DEFAULT_LOWER_THRESHOLD);
        } else {
            info->lower_threshold = value;
        }
    }
    // The pair is checked only after both reads. A file giving only a lower threshold of 3 leaves
    // upper at its default of 1, so both fall back to 1 and 0. An upper of 5 with no lower key
    // keeps 5 and 0.
    if (info->lower_threshold >= info->upper_threshold) {
        KI_LOG(logger, SYSTEM_ERROR, "%s is not greater than %s in config file [%s]. Config file values will be ignored",
               UPPER_KEY, LOWER_KEY, path);
        info->upper_threshold = TH_NW_DEFAULT_UPPER_THRESHOLD;
        info->lower_threshold = TH_NW_DEFAULT_LOWER_THRESHOLD;
    }
}

// A dotted quad into an IPv4 socket address; false for any other text.
bool socket_address(const char *text, uint16_t port, sockaddr_in *address) {
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    // The port goes into network byte order. The source address is built with port 0, which lets
    // bind pick any local port.
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text, &address->sin_addr) == 1;
}

// A linear scan of every link record's handle. th_nw_info_get_new_handle uses it only after the
// handle numbers have wrapped.
bool handle_in_use(const th_nw_info_struct *info, int32_t handle) {
    for (uint16_t i = 0; i < info->nclients; ++i) {
        if (info->th_nw_handle_list[i].handle == handle) return true;
    }
    return false;
}

void close_link_socket(th_nw_handle_struct *r) {
    // The descriptor is closed only when valid, and the record is always marked closed with -1, so
    // calling this again closes nothing twice.
    if (r->connection_sockfd >= 0) close(r->connection_sockfd);
    r->connection_sockfd = -1;
}

// A connect that cannot go on: the link is left closed and reset.
int connect_failed(th_nw_info_struct *info, uint16_t link_index, int32_t *handle, logger_object_struct *logger) {
    // The caller's handle becomes -1 and the link goes down and is closed. th_nw_info_del_link
    // then resets the record and also clears the object-wide box logon flag and this link's
    // invitation flag.
    th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
    *handle = -1;
    r->link_status = TH_NW_LINK_DOWN;
    close_link_socket(r);
    if (th_nw_info_del_link(info, link_index, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Invalid Link Index [%u]", link_index);
    }
    return KI_CONNECTION_FAILED;
}

}  // namespace

th_nw_info_struct *th_nw_info_create(const char *config_path, uint16_t number_of_links,
                                     std::atomic<int16_t> *box_rate_control_count,
                                     user_link_info_struct *user_link_info,
                                     std::atomic<int16_t> *allow_invitations_flag, int highest_descriptor,
                                     logger_object_struct *logger) {
    // The nothrow new yields null instead of throwing, and value-initialisation zeroes every
    // field. Fields not set below, such as receive_counter and mkt_config_info, therefore start at
    // 0.
    auto *info = new (std::nothrow) th_nw_info_struct();
    // The wait arrays hold the two wake-up pipes ahead of one entry per link; 4 links give 6
    // entries.
    const size_t wait_entries = static_cast<size_t>(number_of_links) + TH_NW_WAKE_UP_PIPES;
    if (info != nullptr) {
        info->wait_list = new (std::nothrow) pollfd[wait_entries]();
        info->wait_links = new (std::nothrow) uint16_t[wait_entries]();
    }
    // th_nw_info_destroy returns at once for a null object, and delete[] of a null array does
    // nothing, so each failure path can hand over a partly built object.
    if (info == nullptr || info->wait_list == nullptr || info->wait_links == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for creating th_nw_info object");
        th_nw_info_destroy(info);
        return nullptr;
    }
    info->box_rate_control_count = box_rate_control_count;
    info->allow_invitations_flag = allow_invitations_flag;
    info->user_link_info = user_link_info;
    info->highest_descriptor = highest_descriptor;
    info->nclients = number_of_links;
    // Handles start at 1. While wrap_around_flag is 0, numbers are handed out without checking
    // whether they are still held.
    info->next_handle = 1;
    info->wrap_around_flag = 0;
    // With no resume index, the first receive pass begins with a fresh wait.
    info->resume_index = TH_NW_NO_RESUME_INDEX;
    info->box_logon_flag = 0;
    info->th_nw_handle_list = th_nw_handle_create(number_of_links, logger);
    if (info->th_nw_handle_list == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "th_nw_handle_create failed");
        th_nw_info_destroy(info);
        return nullptr;
    }
    // The config reads come last and none of them can fail the creation. Each leaves its default
    // in place on a missing or out-of-range value.
    read_connection_type(info, config_path, logger);
    read_heart_beat_interval(info, config_path, logger);
    read_thresholds(info, config_path, logger);
    return info;
}

void th_nw_info_destroy(th_nw_info_struct *info, logger_object_struct *logger) {
    if (info == nullptr) return;
    // The link records go first, then the wait arrays and the object itself. The logger may be
    // null, the declared default.
    th_nw_handle_destroy(info->th_nw_handle_list, info->nclients, logger);
    delete[] info->wait_list;
    delete[] info->wait_links;
    delete info;
}

// Returns next_handle and advances it. At INT32_MAX the counter is set to 0 instead of
// overflowing. The next call sees 0, restarts at 1 and sets wrap_around_flag for good. From then
// on a candidate held by any link is skipped: with links holding 1 and 2, the call returns 3. At
// most nclients numbers can be held, so the loop always ends, and the result is always KI_SUCCESS.
int th_nw_info_get_new_handle(th_nw_info_struct *info, int32_t *handle, logger_object_struct *logger) {
    for (;;) {
        if (info->next_handle <= 0) {
            info->next_handle = 1;
            info->wrap_around_flag = 1;
            KI_LOG(logger, DEBUG, "Wrap_around occurred");
        }
        const int32_t candidate = info->next_handle;
        info->next_handle = candidate == INT32_MAX ? 0 : candidate + 1;
        // After a wrap, a number still held by a live connection is passed over.
        if (info->wrap_around_flag == 0 || !handle_in_use(info, candidate)) {
            *handle = candidate;
            return KI_SUCCESS;
        }
    }
}

int th_nw_info_add_new_connection(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger) {
    th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
    // On failure the socket is closed but the handle is left untouched, and KI_INCOMPLETE tells
    // th_nw_info_connect to stop.
    if (ki_setsockopt(r->connection_sockfd, KI_NON_BLOCKING) != 0 ||
        ki_setsockopt(r->connection_sockfd, KI_TCP_NODELAY) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_setsockopt: [%d] - [%s] for link index [%u]", errno, strerror(errno),
               link_index);
        close_link_socket(r);
        KI_LOG(logger, PREV_LEVEL, "th_nw_info_add_new_client failed");
        return KI_INCOMPLETE;
    }
    // The status is not checked because th_nw_info_get_new_handle only returns KI_SUCCESS.
    th_nw_info_get_new_handle(info, &r->handle, logger);
    // The receiver first expects a length field of TH_NW_LENGTH_FIELD_SIZE bytes, and the send
    // position starts at the buffer's beginning. ready_events is cleared so the new socket never
    // acts on an earlier wait's result.
    r->receive_position = r->receive_buffer;
    r->receive_remaining = TH_NW_LENGTH_FIELD_SIZE;
    r->expected_length = 0;
    r->send_position = r->send_buffer;
    r->ready_events = 0;
    KI_LOG(logger, EVENT, "Added new network handle [%d] for socket [%d].", r->handle, r->connection_sockfd);
    return KI_SUCCESS;
}

// The steps run in order: look up the link's addresses, parse both, make the socket, prepare it,
// bind, then connect. A failure before the socket exists leaves the link untouched. Later failures
// go through connect_failed, except a failed preparation, which has already closed the socket.
int th_nw_info_connect(th_nw_info_struct *info, uint16_t tag, uint16_t link_index, int32_t *handle,
                       logger_object_struct *logger) {
    *handle = -1;
    link_info_struct link{};
    if (user_link_info_get_link_info(info->user_link_info, link_index, &link, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "user_link_info_get_link_info returns KI_NOT_FOUND for link index [%u]",
               link_index);
        return KI_CONNECTION_FAILED;
    }
    // GATEWAY_REQUEST selects the router's address and port. Every other tag selects the host's.
    const bool to_router = tag == GATEWAY_REQUEST;
    const char *destination_ip = to_router ? link.router_ip_address : link.host_ip_address;
    const uint16_t destination_port = to_router ? link.router_port_number : link.host_port_number;
    sockaddr_in destination{};
    if (!socket_address(destination_ip, destination_port, &destination)) {
        KI_LOG(logger, EVENT, "Error in ki_inet_addr due to invalid destination IP Address [%s]: [%d] - [%s] for link index [%u]",
               destination_ip, EINVAL, strerror(EINVAL), link_index);
        return KI_CONNECTION_FAILED;
    }
    sockaddr_in source{};
    if (!socket_address(link.wan_ip_address, 0, &source)) {
        KI_LOG(logger, EVENT, "Error in ki_inet_addr due to invalid source IP Address [%s]: [%d] - [%s] for link index [%u]",
               link.wan_ip_address, EINVAL, strerror(EINVAL), link_index);
        return KI_CONNECTION_FAILED;
    }

    th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
    // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_socket: [%d] - [%s] for link index [%u]", errno, strerror(errno),
               link_index);
        return KI_ERROR;
    }
    r->connection_sockfd = fd;
    // The socket is made non-blocking before connect, so the connect returns at once with
    // EINPROGRESS instead of waiting for the peer.
    if (th_nw_info_add_new_connection(info, link_index, logger) != KI_SUCCESS) return KI_INCOMPLETE;

    // Binding before connecting fixes the source address to the link's WAN IP.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0) {
        KI_LOG(logger, EVENT, "Error while binding to Source IP Address [%s]: [%d] - [%s] for link index [%u]",
               link.wan_ip_address, errno, strerror(errno), link_index);
        return connect_failed(info, link_index, handle, logger);
    }
    KI_LOG(logger, EVENT, "Bind operation to source IP address [%s] successful", link.wan_ip_address);

    KI_LOG(logger, EVENT, "Connecting to IP address [%s] and port number [%d] over link [%u]", destination_ip,
           destination_port, link_index);
    int status;
    // A connect interrupted by a signal is simply retried.
    do {
        status = connect(fd, reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    } while (status != 0 && errno == EINTR);
    // EISCONN means the socket is already connected. EINPROGRESS, EALREADY and EAGAIN mean the
    // connect is under way. All of these go on to the connecting state below.
    if (status == 0 || errno == EISCONN) {
        KI_LOG(logger, EVENT, "Connection successful for link index [%u] having nw handle [%d]", link_index,
               r->handle);
    } else if (errno != EINPROGRESS && errno != EALREADY && errno != EAGAIN) {
        KI_LOG(logger, EVENT, "Error in ki_connect: [%d] - [%s] for link index [%u]", errno, strerror(errno),
               link_index);
        return connect_failed(info, link_index, handle, logger);
    }
    // Confirmed, even after an immediate success, by the receive pass.
    info->highest_descriptor = std::max(info->highest_descriptor, fd);
    r->link_status = TH_NW_LINK_CONNECTING;
    // This tick starts the clock that th_nw_info_process_links compares with connect_timeout,
    // which it does only for box sign-on connects.
    r->connect_start_tick = ki_get_tick_count();
    *handle = r->handle;
    return KI_SUCCESS;
}

int th_nw_info_disconnect_link(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger) {
    // An out-of-range index skips the close, yet th_nw_info_del_link is still called; it logs and
    // refuses. The result is KI_SUCCESS in every case.
    if (link_index < info->nclients) {
        th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
        if (r->connection_sockfd >= 0) {
            close_link_socket(r);
            KI_LOG(logger, EVENT, "Connection of link index [%u] and network handle [%d] disconnected", link_index,
                   r->handle);
        } else {
            KI_LOG(logger, EVENT, "Connection not present on link index [%u]", link_index);
        }
    }
    if (th_nw_info_del_link(info, link_index, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Invalid Link Index [%u]", link_index);
    }
    return KI_SUCCESS;
}

int th_nw_info_del_link(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger) {
    if (link_index >= info->nclients) {
        KI_LOG(logger, EVENT, "Invalid link_index [%u]. th_nw_info->nclients is [%u]", link_index, info->nclients);
        return KI_INCOMPLETE;
    }
    // box_logon_flag belongs to the whole object, so resetting any link ends the box sign-on
    // treatment for all of them.
    info->box_logon_flag = 0;
    // The atomic store lets the client side see this link's invitations switched off.
    info->allow_invitations_flag[link_index].store(0);
    th_nw_handle_reset(&info->th_nw_handle_list[link_index], logger);
    KI_LOG(logger, EVENT, "Link with index [%u] reset successfully.", link_index);
    return KI_SUCCESS;
}
