// The link object: connection set-up, readiness waits, the receive and send steps, flow control,
// disconnection, and the link thread on top of them.
#include "th_nw_handler/th_nw_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent_message.h"
#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"

namespace {

// Private queues of the thread that it uses.
constexpr int RECEIVED_QUEUE = 0;
// Holds the HOST_CONNECTION_LOST notifications built while receiving. They are forwarded only
// after the pass has handled its orders.
constexpr int NOTIFICATION_QUEUE = 1;
// Holds the orders taken from the shared input queue during one pass.
constexpr int INPUT_BATCH_QUEUE = 2;

// A threshold key: its value, or the default when absent; logged when present.
int read_threshold(const char *config_path, const char *key, int fallback, logger_object_struct *logger) {
    // Starts from the fallback, so a key that is missing or unreadable gives the default without
    // changing the caller's value.
    int value = fallback;
    if (get_config_int_parameter(config_path, key, &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", key, config_path);
        return value;
    }
    return fallback;
}

// Reads both trimmed-message thresholds and repairs them. An upper value at or below 0 and a
// negative lower value each fall back on their own default. A pair that is not strictly increasing
// falls back as a whole. Example: upper 100 with lower 150 gives both defaults, while upper 0 with
// lower 20 gives the default upper and keeps 20.
void read_thresholds(th_nw_info_struct *info, const char *config_path, logger_object_struct *logger) {
    int upper = read_threshold(config_path, "TRIMMED_MESG_UPPER_THRESHOLD", DEFAULT_UPPER_THRESHOLD, logger);
    int lower = read_threshold(config_path, "TRIMMED_MESG_LOWER_THRESHOLD", DEFAULT_LOWER_THRESHOLD, logger);
    if (upper <= 0) {
        KI_LOG(logger, SYSTEM_ERROR, "TRIMMED_MESG_UPPER_THRESHOLD is [%d] so taking default value[%d]",
               upper, DEFAULT_UPPER_THRESHOLD);
        upper = DEFAULT_UPPER_THRESHOLD;
    }
    if (lower < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "TRIMMED_MESG_LOWER_THRESHOLD is [%d] so taking default value[%d]",
               lower, DEFAULT_LOWER_THRESHOLD);
        lower = DEFAULT_LOWER_THRESHOLD;
    }
    // Both values are non-negative by now, so the unsigned casts order them as plain ints. Equal
    // values also fail: upper 50 with lower 50 gives both defaults, so the pair is never half from
    // the config file and half from the defaults.
    if (static_cast<unsigned>(lower) >= static_cast<unsigned>(upper)) {
        KI_LOG(logger, SYSTEM_ERROR,
               "%s is not greater than %s in config file [%s]. Config file values will be ignored",
               "TRIMMED_MESG_UPPER_THRESHOLD", "TRIMMED_MESG_LOWER_THRESHOLD", config_path);
        upper = DEFAULT_UPPER_THRESHOLD;
        lower = DEFAULT_LOWER_THRESHOLD;
    }
    info->upper_threshold = upper;
    info->lower_threshold = lower;
}

// Descriptors outside [0, FD_SETSIZE) cannot be used with FD_CLR, so -1 (no socket) and
// out-of-range values are ignored.
void forget_socket(th_nw_info_struct *info, int socket) {
    if (socket < 0 || socket >= FD_SETSIZE)
        return;
    FD_CLR(socket, &info->master_read);
    FD_CLR(socket, &info->master_write);
    FD_CLR(socket, &info->master_except);
}

// Removes the descriptor from every master set before closing it, so a later select never watches
// a closed or reused descriptor. It then marks the record as having no socket.
void close_socket(th_nw_info_struct *info, th_nw_handle_struct *handle) {
    forget_socket(info, handle->connection_sockfd);
    if (handle->connection_sockfd >= 0)
        close(handle->connection_sockfd);
    handle->connection_sockfd = -1;
}

// th_nw_info_del_link fails only for an index outside the records. That case is logged and
// otherwise ignored.
void reset_record(th_nw_info_struct *info, int index, logger_object_struct *logger) {
    if (th_nw_info_del_link(info, index, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Invalid Link Index [%u]", static_cast<unsigned>(index));
    }
}

// A link notification without contents.
message_struct *notification(uint16_t tag, int index, int32_t nw_handle, uint16_t reason) {
    // Builds a contentless message that carries only link index, network handle and reason. A null
    // from message_create is returned as is, for the caller to report.
    message_struct *message = message_create(0, tag);
    if (message != nullptr) {
        message->link_index = static_cast<uint16_t>(index);
        message->agent_nw_handle = nw_handle;
        message->reason_code = reason;
    }
    return message;
}

// Waits that long in slices; false as soon as reset_flag is raised.
bool sliced_wait(int milliseconds, const std::atomic<int16_t> *reset_flag) {
    // Checks reset_flag before each slice, so a reset is noticed within one slice of at most
    // CONNECT_WAIT_SLICE_MS. Unsigned tick subtraction keeps the elapsed time right across a
    // tick-counter wrap. A wait of 0 returns true at once unless a reset is already raised.
    const uint32_t start = ki_get_tick_count();
    for (;;) {
        if (reset_flag->load() == 1)
            return false;
        const uint32_t elapsed = ki_get_tick_count() - start;
        if (elapsed >= static_cast<uint32_t>(milliseconds))
            return true;
        const uint32_t left = static_cast<uint32_t>(milliseconds) - elapsed;
        process_sleep(1000ul * (left < CONNECT_WAIT_SLICE_MS ? left : CONNECT_WAIT_SLICE_MS));
    }
}

// A notification for the processing thread, at once.
int notify_processing(shared_queue_struct *output_queue, ki_sync_info_struct *semaphore,
                      message_struct *message, logger_object_struct *logger) {
    // Either the shared queue takes the message or it is destroyed here, so the caller never owns
    // it after this call.
    if (shared_queue_insert_single_element_with_sempost(output_queue, message, semaphore) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Shared queue insertion operation failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

// Builds the link object for count records. It returns null after a log line if either allocation
// fails, and frees the outer object if only the handle records fail. Thresholds and connect delay
// come from the config file, with the defaults as fallbacks.
th_nw_info_struct *th_nw_info_create(const char *config_path, int count,
                                     user_link_info_struct *user_link_info, int pipe_read_descriptor,
                                     std::atomic<int16_t> *allow_invitations_flag,
                                     logger_object_struct *logger) {
    auto *info = static_cast<th_nw_info_struct *>(calloc(1, sizeof(th_nw_info_struct)));
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for creating th_nw_info object");
        return nullptr;
    }
    info->th_nw_handle_list = th_nw_handle_create(count, logger);
    if (info->th_nw_handle_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_handle_create failed");
        free(info);
        return nullptr;
    }
    // calloc already zeroed these sets; FD_ZERO is the portable way to empty an fd_set.
    FD_ZERO(&info->master_read);
    FD_ZERO(&info->master_write);
    FD_ZERO(&info->master_except);
    FD_ZERO(&info->work_read);
    FD_ZERO(&info->work_write);
    FD_ZERO(&info->work_except);
    info->allow_invitations_flag = allow_invitations_flag;
    // select needs the highest descriptor, and the wake-up pipe is always watched, so the maximum
    // starts at the pipe.
    info->max_fd = pipe_read_descriptor;
    info->nclients = static_cast<uint16_t>(count);
    // Handles are numbered from 1 and -1 means none, so a record's handle is never a valid-looking
    // 0 after a reset.
    info->next_nw_handle = 1;
    // In th_nw_info_recv_mesg, 0xFFFF + 1 = 65536 is at least nclients. The first call therefore
    // runs a select and starts its pass at record 0.
    info->last_serviced_index = 0xFFFF;
    info->user_link_info = user_link_info;
    read_thresholds(info, config_path, logger);
    int delay = DEFAULT_CONNECT_DELAY_SECONDS;
    // A missing or negative delay falls back to the default; 0 is kept and means no wait before
    // each attempt.
    if (get_config_int_parameter(config_path, "QUELM_CONNECT_DELAY_SECONDS", &delay) != KI_SUCCESS ||
        delay < 0) {
        delay = DEFAULT_CONNECT_DELAY_SECONDS;
    }
    info->connect_delay_seconds = delay;
    // One table is built here and passed to every handle for framing and checking, so both
    // directions use the same checksum.
    build_CRC32_table(info->crc_table);
    return info;
}

// Tolerates null. It closes every open socket, then frees the records, their send queues and the
// messages they hold.
void th_nw_info_destroy(th_nw_info_struct *info) {
    if (info == nullptr)
        return;
    for (int i = 0; i < info->nclients; ++i) {
        if (info->th_nw_handle_list[i].connection_sockfd >= 0)
            close(info->th_nw_handle_list[i].connection_sockfd);
    }
    th_nw_handle_destroy(info->th_nw_handle_list, info->nclients);
    free(info);
}

// Post-increment hands out 1, 2, 3 and so on, so within one link object a handle number is never
// given twice. th_nw_info_send_mesg relies on this to spot messages meant for an earlier
// connection on the same record.
int th_nw_info_get_new_handle(th_nw_info_struct *info, int32_t *nw_handle,
                              logger_object_struct * /*logger*/) {
    *nw_handle = info->next_nw_handle++;
    return KI_SUCCESS;
}

// Prepares a socket already stored in the record. The non-blocking option makes connect, recv and
// send return at once instead of stalling the thread. Any failure closes the socket and returns
// KI_INCOMPLETE without resetting the record. On success the record gets a fresh handle and both
// buffer cursors are rewound.
int th_nw_info_add_new_connection(th_nw_info_struct *info, int index, logger_object_struct *logger) {
    th_nw_handle_struct *handle = &info->th_nw_handle_list[index];
    for (int code : {KI_NON_BLOCKING, KI_TCP_NODELAY, KI_LINGER}) {
        if (ki_setsockopt(handle->connection_sockfd, code) != 0) {
            const int e = errno;
            KI_LOG(logger, SYSTEM_ERROR, "Error in ki_setsockopt: [%d] - [%s] for link index [%u]", e,
                   strerror(e), static_cast<unsigned>(index));
            close_socket(info, handle);
            return KI_INCOMPLETE;
        }
    }
    int32_t nw_handle = -1;
    if (th_nw_info_get_new_handle(info, &nw_handle, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_get_new_handle failed");
        close_socket(info, handle);
        return KI_INCOMPLETE;
    }
    handle->nw_handle = nw_handle;
    KI_LOG(logger, EVENT, "Added new network handle [%d] for socket [%d].", nw_handle,
           handle->connection_sockfd);
    handle->recv_position = handle->recv_mesgbuf;
    handle->send_position = handle->send_mesgbuf;
    return KI_SUCCESS;
}

// Starts one connection attempt on record index toward configured destination link_record. The
// result is KI_CONNECTION_FAILED for an unknown record, bad address, or bind or connect failure;
// KI_ERROR when no usable socket can be made; and KI_INCOMPLETE when socket options or the handle
// fail. KI_SUCCESS leaves the socket in state 0, watched for writability and exceptions, with
// *nw_handle set.
int th_nw_info_connect(th_nw_info_struct *info, int index, int32_t *nw_handle, int link_record,
                       logger_object_struct *logger) {
    link_info_struct link{};
    if (user_link_info_get_link_info(info->user_link_info, link_record, &link) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "user_link_info_get_link_info returns KI_NOT_FOUND for link index [%u]",
               static_cast<unsigned>(link_record));
        return KI_CONNECTION_FAILED;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(link.destination_port);
    if (inet_pton(AF_INET, link.destination_ip, &destination.sin_addr) != 1) {
        const int e = errno;
        KI_LOG(logger, EVENT,
               "Error in ki_inet_addr due to invalid destination IP Address [%s]: [%d] - [%s] for link index "
               "[%u]",
               link.destination_ip, e, strerror(e), static_cast<unsigned>(link_record));
        return KI_CONNECTION_FAILED;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Port 0 lets the kernel choose the source port; the bind pins only the source address.
    source.sin_port = 0;
    if (inet_pton(AF_INET, link.source_ip, &source.sin_addr) != 1) {
        const int e = errno;
        KI_LOG(logger, EVENT,
               "Error in ki_inet_addr due to invalid source IP Address [%s]: [%d] - [%s] for link index [%u]",
               link.source_ip, e, strerror(e), static_cast<unsigned>(link_record));
        return KI_CONNECTION_FAILED;
    }
    th_nw_handle_struct *handle = &info->th_nw_handle_list[index];
    handle->connection_sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A descriptor at or above FD_SETSIZE cannot enter the select sets, so it is closed and
    // reported as EMFILE.
    if (handle->connection_sockfd < 0 || handle->connection_sockfd >= FD_SETSIZE) {
        const int e = handle->connection_sockfd < 0 ? errno : EMFILE;
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_socket: [%d] - [%s] for link index [%u]", e, strerror(e),
               static_cast<unsigned>(link_record));
        if (handle->connection_sockfd >= 0)
            close(handle->connection_sockfd);
        handle->connection_sockfd = -1;
        return KI_ERROR;
    }
    // th_nw_info_add_new_connection has already closed the socket on this path, so nothing is left
    // open.
    if (th_nw_info_add_new_connection(info, index, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "th_nw_info_add_new_client failed");
        return KI_INCOMPLETE;
    }
    // Used once the record holds a handle. It closes the socket and resets the whole record, so
    // that handle number is dropped and queued messages are discarded.
    auto fail = [&]() {
        handle->connection_state = -1;
        *nw_handle = -1;
        close_socket(info, handle);
        reset_record(info, index, logger);
        return KI_CONNECTION_FAILED;
    };
    if (bind(handle->connection_sockfd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
        const int e = errno;
        KI_LOG(logger, EVENT,
               "Error while binding to Source IP Address [%s]: [%d] - [%s] for link index [%u]",
               link.source_ip, e, strerror(e), static_cast<unsigned>(link_record));
        return fail();
    }
    KI_LOG(logger, EVENT, "Bind operation to source IP address [%s] successful", link.source_ip);
    KI_LOG(logger, EVENT, "Connecting to IP address [%s] and port number [%d] over link [%u]",
           link.destination_ip, link.destination_port, static_cast<unsigned>(link_record));
    int rc;
    // connect is retried only when a signal interrupts it.
    do {
        rc = connect(handle->connection_sockfd, reinterpret_cast<sockaddr *>(&destination),
                     sizeof destination);
    } while (rc != 0 && errno == EINTR);
    // Even an immediate connect stays in state 0. It is confirmed through the same write-readiness
    // check as a pending one.
    if (rc == 0) {
        KI_LOG(logger, EVENT, "Connection successful for link index [%u] having nw handle [%d]",
               static_cast<unsigned>(link_record), handle->nw_handle);
    } else if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        const int e = errno;
        KI_LOG(logger, EVENT, "Error in ki_connect: [%d] - [%s] for link index [%u]", e, strerror(e),
               static_cast<unsigned>(link_record));
        return fail();
    }
    // max_fd only ever grows here, so select may cover descriptors that are already closed, which
    // it tolerates.
    if (handle->connection_sockfd > info->max_fd)
        info->max_fd = handle->connection_sockfd;
    // A pending connect reports its end by becoming writable; the exception set catches failures
    // that some systems signal there.
    FD_SET(handle->connection_sockfd, &info->master_write);
    FD_SET(handle->connection_sockfd, &info->master_except);
    handle->connection_state = 0;
    *nw_handle = handle->nw_handle;
    return KI_SUCCESS;
}

// Reads only the work sets filled by the last select and never waits. The result is KI_INCOMPLETE
// when there is no socket or nothing is readable, KI_EVENT when a pending connect is confirmed,
// KI_CONNECTION_FAILED when it failed, and KI_SUCCESS when data can be read. On failure the socket
// stays open for the caller to close.
int th_nw_info_get_connection_status(th_nw_info_struct *info, int index, logger_object_struct *logger) {
    th_nw_handle_struct *handle = &info->th_nw_handle_list[index];
    const int s = handle->connection_sockfd;
    if (s < 0) {
        KI_LOG(logger, DEBUG, "Existing socket is INVALID");
        return KI_INCOMPLETE;
    }
    if (handle->connection_state == 0) {
        auto failed = [&]() {
            handle->connection_state = -1;
            FD_CLR(s, &info->master_write);
            FD_CLR(s, &info->master_except);
            return KI_CONNECTION_FAILED;
        };
        if (FD_ISSET(s, &info->work_write)) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writability also follows a failed connect, so SO_ERROR decides; a failed getsockopt
            // is reported with errno instead.
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                const int e = error != 0 ? error : errno;
                KI_LOG(logger, EVENT, "Coonection Failed with Error[%d] - [%s]", e, strerror(e));
                return failed();
            }
            // Once confirmed, the socket stops being watched for writes and exceptions and is
            // watched for reads, starting with the next select.
            handle->connection_state = 1;
            FD_CLR(s, &info->master_write);
            FD_CLR(s, &info->master_except);
            FD_SET(s, &info->master_read);
            KI_LOG(logger, EVENT, "Connection is confirmed");
            // KI_EVENT is neither success nor failure for th_nw_info_recv_mesg, so the first read
            // waits for the next select.
            return KI_EVENT;
        }
        if (FD_ISSET(s, &info->work_except)) {
            return failed();
        }
    }
    return FD_ISSET(s, &info->work_read) ? KI_SUCCESS : KI_INCOMPLETE;
}

// Runs one select over the master sets plus the wake-up pipe. It returns the count of ready
// descriptors not counting the pipe, KI_INCOMPLETE when interrupted, or KI_ERROR. The pipe goes
// only into the work set, so the master sets stay as they are.
int th_nw_info_init_recv_list(th_nw_info_struct *info, int wait_ms, int pipe_read_descriptor,
                              logger_object_struct *logger) {
    // select overwrites its sets, so the master sets are copied into the work sets on every call.
    info->work_read = info->master_read;
    info->work_write = info->master_write;
    info->work_except = info->master_except;
    FD_SET(pipe_read_descriptor, &info->work_read);
    const int highest = pipe_read_descriptor > info->max_fd ? pipe_read_descriptor : info->max_fd;
    // The wait is split into seconds and microseconds: 1500 ms becomes {1, 500000}.
    timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    const int ready = select(highest + 1, &info->work_read, &info->work_write, &info->work_except, &timeout);
    if (ready < 0) {
        const int e = errno;
        if (e == EINTR) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_select was interrupted: [%d] - [%s]", e, strerror(e));
            FD_CLR(pipe_read_descriptor, &info->work_read);
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_select: [%d] - [%s]", e, strerror(e));
        return KI_ERROR;
    }
    if (ready > 0 && FD_ISSET(pipe_read_descriptor, &info->work_read)) {
        // The byte only wakes the thread; the messages are in the shared queue.
        char byte;
        ssize_t ignored = read(pipe_read_descriptor, &byte, 1);
        (void)ignored;
        // The pipe bit is cleared so the descriptor scans that follow see only sockets.
        FD_CLR(pipe_read_descriptor, &info->work_read);
        return ready - 1;
    }
    return ready;
}

// Visits the records round-robin and takes at most one frame from each per visit. A new select
// runs only when a pass has reached the last record, so one pass uses one set of readiness
// results. When limit frames have been taken, the index is stored and the next call resumes after
// it. Example: with 4 records and limit 2, frames on records 0 and 2 end the call at 2, and the
// next call finishes records 3 and then selects again.
int th_nw_info_recv_mesg(th_nw_info_struct *info, queue_struct *received, int limit,
                         queue_struct *notifications, int wait_ms, int pipe_read_descriptor,
                         logger_object_struct *logger) {
    int start = info->last_serviced_index + 1;
    if (start >= info->nclients) {
        const int ready = th_nw_info_init_recv_list(info, wait_ms, pipe_read_descriptor, logger);
        if (ready == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_init_recv_list failed");
            return KI_ERROR;
        }
        if (ready == KI_INCOMPLETE || ready <= 0)
            return KI_INCOMPLETE;
        start = 0;
    }
    int taken = 0;
    for (int i = start; i < info->nclients; ++i) {
        th_nw_handle_struct *handle = &info->th_nw_handle_list[i];
        const int status = th_nw_info_get_connection_status(info, i, logger);
        // Stays as this default when a pending connect failed; th_nw_handle_recv replaces it with
        // the server's reason on a disconnect.
        uint16_t reason = REASON_CONNECTION_FAILED;
        if (status == KI_SUCCESS) {
            message_struct *message = nullptr;
            const int result =
                th_nw_handle_recv(handle, &message, &info->receive_counter, &reason, info->crc_table, logger);
            if (result == KI_SUCCESS) {
                // Stamps the record index so the processing thread knows which link the frame came
                // from.
                message->link_index = static_cast<uint16_t>(i);
                if (queue_append(received, message) != KI_SUCCESS) {
                    message_destroy(message);
                    return KI_ERROR;
                }
                // Stores the index only when the limit is reached; returning KI_SUCCESS tells the
                // caller frames were taken.
                if (++taken >= limit) {
                    info->last_serviced_index = static_cast<uint16_t>(i);
                    return KI_SUCCESS;
                }
                continue;
            }
            if (result == KI_INCOMPLETE)
                continue;
            if (result != KI_DISCONNECT) {
                KI_LOG(logger, PREV_LEVEL, "th_nw_handle_recv failed");
                return KI_ERROR;
            }
            // Every non-null flag in stop_statistics_flag is raised on a disconnect of any record,
            // not only of this one.
            for (std::atomic<int16_t> *flag : info->stop_statistics_flag) {
                if (flag != nullptr)
                    flag->store(1);
            }
        } else if (status != KI_CONNECTION_FAILED) {
            continue;
        }
        // The connection is lost, or its attempt failed after all.
        message_struct *lost = notification(HOST_CONNECTION_LOST, i, handle->nw_handle, reason);
        if (lost == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message_create failed");
            return KI_ERROR;
        }
        if (queue_append(notifications, lost) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
            message_destroy(lost);
            return KI_ERROR;
        }
        KI_LOG(logger, EVENT,
               "Sent HOST_CONNECTION_LOST for nw handle [%d] having link index [%u] with reason code [%d].",
               handle->nw_handle, static_cast<unsigned>(i), reason);
        // Closing before the reset takes the socket out of the master sets. The reset then
        // discards messages still waiting to be sent.
        close_socket(info, handle);
        reset_record(info, i, logger);
    }
    // Marks the pass as complete, so the next call selects again and starts at record 0.
    info->last_serviced_index = info->nclients;
    return taken > 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

// One receive step, then the whole shared input queue into input_batch. Only KI_ERROR from the
// receive step is a failure; KI_INCOMPLETE just means no frame came in.
int th_nw_info_get_elements(th_nw_info_struct *info, int limit, shared_queue_struct *input_queue, int wait_ms,
                            queue_struct *received, queue_struct *notifications, queue_struct *input_batch,
                            int pipe_read_descriptor, logger_object_struct *logger) {
    if (th_nw_info_recv_mesg(info, received, limit, notifications, wait_ms, pipe_read_descriptor, logger) ==
        KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "th_nw_info_recv_mesg failed");
        return KI_ERROR;
    }
    if (shared_queue_get_elements_from_single_queue(input_queue, input_batch, 0) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Queues one outbound message on the record named by its link_index, which the caller must have
// range-checked. A handle mismatch means the order was meant for an earlier connection on that
// record, so the message is destroyed and -1 is returned. KI_INCOMPLETE means it was framed and
// queued for th_nw_info_send_pending.
int th_nw_info_send_mesg(th_nw_info_struct *info, message_struct *message, logger_object_struct *logger) {
    th_nw_handle_struct *handle = &info->th_nw_handle_list[message->link_index];
    if (message->agent_nw_handle != handle->nw_handle) {
        KI_LOG(logger, BUSINESS_ERROR,
               "th_nw_handle [%d] not found. So discarding the message. sequence number [%lu]",
               message->agent_nw_handle, static_cast<unsigned long>(message->receive_counter));
        message_destroy(message);
        return -1;
    }
    int32_t pending = 0;
    const int status = th_nw_handle_send(handle, NW_SEND_QUEUE, message, &pending, info->crc_table, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "th_nw_handle_send failed");
        return KI_ERROR;
    }
    // The count from the queue step lets th_nw_info_send_pending pick this record.
    handle->pending_count = pending;
    return KI_INCOMPLETE;
}

// Flushes each record that has a handle, a confirmed connection and pending frames. Any result
// other than KI_ERROR just stores the new pending count. A disconnect is left for the receive path
// to find.
int th_nw_info_send_pending(th_nw_info_struct *info, logger_object_struct *logger) {
    for (int i = 0; i < info->nclients; ++i) {
        th_nw_handle_struct *handle = &info->th_nw_handle_list[i];
        if (handle->nw_handle < 0 || handle->connection_state != 1 || handle->pending_count <= 0)
            continue;
        int32_t pending = handle->pending_count;
        if (th_nw_handle_send(handle, NW_SEND_FLUSH, nullptr, &pending, info->crc_table, logger) ==
            KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "th_nw_handle_send failed");
            return KI_ERROR;
        }
        handle->pending_count = pending;
    }
    return KI_SUCCESS;
}

// Flow control with hysteresis on each confirmed record's send queue. The invitation flag drops to
// 0 at or above the upper threshold and rises to 1 at or below the lower one, and is left alone in
// between. Example with lower 10 and upper 100: 100 queued clears it, falling to 50 keeps it
// clear, and 10 sets it again. allow_invitations_flag must have one entry per record.
int th_nw_info_check_queue_thresholds(th_nw_info_struct *info, logger_object_struct *logger) {
    for (int i = 0; i < info->nclients; ++i) {
        th_nw_handle_struct *handle = &info->th_nw_handle_list[i];
        if (handle->connection_state != 1)
            continue;
        const int pending = static_cast<int>(queue_getcount(handle->send_queue));
        std::atomic<int16_t> &flag = info->allow_invitations_flag[i];
        if (pending <= info->lower_threshold && flag.load() != 1) {
            flag.store(1);
            KI_LOG(logger, ACTIVITY,
                   "Setting allow_invitation_flag to  TRUE of link index [%u] as pending message count [%d] "
                   "reduced "
                   "to lower threshold [%d]",
                   static_cast<unsigned>(i), pending, info->lower_threshold);
            // The semaphore is released once per rise from 0 to 1. A semaphore already at its
            // maximum is not an error.
            if (info->flow_control_semaphore != nullptr &&
                ki_sync_info_release_semaphore(info->flow_control_semaphore, 1) != KI_SUCCESS && errno != ERANGE &&
                errno != EOVERFLOW) {  // a semaphore at its maximum (Linux reports EOVERFLOW)
                KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_release_semaphore failed.");
                return KI_ERROR;
            }
        } else if (pending >= info->upper_threshold && flag.load() != 0) {
            flag.store(0);
            KI_LOG(logger, ACTIVITY,
                   "Setting allow_invitation_flag  to FALSE of link index [%u] as pending message count [%d] "
                   "reached "
                   "upper threshold [%d]",
                   static_cast<unsigned>(i), pending, info->upper_threshold);
        }
    }
    return KI_SUCCESS;
}

// Closes any socket and resets the record. It returns KI_SUCCESS even when the record had no
// connection.
int th_nw_info_disconnect_link(th_nw_info_struct *info, int index, logger_object_struct *logger) {
    th_nw_handle_struct *handle = &info->th_nw_handle_list[index];
    if (handle->connection_sockfd < 0) {
        KI_LOG(logger, EVENT, "Connection not present on link index [%u]", static_cast<unsigned>(index));
    } else {
        close_socket(info, handle);
        KI_LOG(logger, EVENT, "Connection of link index [%u] and network handle [%d] disconnected",
               static_cast<unsigned>(index), handle->nw_handle);
    }
    reset_record(info, index, logger);
    return KI_SUCCESS;
}

// Discards the messages in the last sent batch and in the send queue, then zeroes the record. The
// queue object is kept for the next connection, and the cursors point back at the record's own
// buffers, which memset would have made null. Sequence numbers restart from 0.
int th_nw_info_del_link(th_nw_info_struct *info, int index, logger_object_struct *logger) {
    if (index < 0 || index >= info->nclients) {
        KI_LOG(logger, EVENT, "Invalid link_index [%u]. th_nw_info->nclients is [%u]",
               static_cast<unsigned>(index), static_cast<unsigned>(info->nclients));
        return KI_INCOMPLETE;
    }
    th_nw_handle_struct *handle = &info->th_nw_handle_list[index];
    auto discard = [&](message_struct *message) {
        KI_LOG(logger, EVENT, "Discarding message with th nw handle [%d], sequence number [%lu]",
               handle->nw_handle, static_cast<unsigned long>(message->receive_counter));
        message_destroy(message);
    };
    for (int i = 0; i < handle->last_sent_count; ++i)
        discard(handle->last_sent_message[i]);
    while (auto *message = static_cast<message_struct *>(queue_getnext(handle->send_queue)))
        discard(message);
    queue_struct *send_queue = handle->send_queue;
    std::memset(handle, 0, sizeof *handle);
    handle->send_queue = send_queue;
    handle->recv_position = handle->recv_mesgbuf;
    handle->send_position = handle->send_mesgbuf;
    handle->nw_handle = -1;
    handle->connection_sockfd = -1;
    handle->connection_state = -1;
    KI_LOG(logger, EVENT, "Link with index [%u] reset successfully.", static_cast<unsigned>(index));
    return KI_SUCCESS;
}

// Tries each configured destination in order until one counts as connected. Before each attempt it
// waits connect_delay_seconds, and after a started attempt it waits CONNECT_CHECK_SECONDS. A reset
// during either wait destroys the order and returns KI_EXITED. With no destination connected, the
// order itself becomes HOST_CONNECTION_FAILED. Otherwise the order is queued on the link and a new
// HOST_CONNECTION_INITIATED goes to the processing thread.
int th_nw_info_initiate_connection(th_nw_info_struct *info, message_struct *message,
                                   shared_queue_struct *output_queue, ki_sync_info_struct *semaphore,
                                   std::atomic<int16_t> *reset_flag, logger_object_struct *logger) {
    KI_LOG(logger, EVENT, "Received INITIATE_HOST_CONNECTION message");
    const int index = message->link_index;
    int32_t nw_handle = -1;
    int32_t last_handle = -1;
    bool connected = false;
    for (int j = 0; j < info->user_link_info->record_count && !connected; ++j) {
        if (!sliced_wait(info->connect_delay_seconds * 1000, reset_flag)) {
            message_destroy(message);
            return KI_EXITED;
        }
        const int status = th_nw_info_connect(info, index, &nw_handle, j, logger);
        if (status == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_connect() returned KI_ERROR");
            message_destroy(message);
            return KI_ERROR;
        }
        // KI_CONNECTION_FAILED and KI_INCOMPLETE both move on to the next destination.
        if (status != KI_SUCCESS)
            continue;
        // Kept for the failure report. It stays -1 when no attempt got as far as a socket with a
        // handle.
        last_handle = nw_handle;
        if (!sliced_wait(CONNECT_CHECK_SECONDS * 1000, reset_flag)) {
            message_destroy(message);
            return KI_EXITED;
        }
        // The readiness sets are those of the last wait: an open outcome counts as connected.
        if (th_nw_info_get_connection_status(info, index, logger) == KI_CONNECTION_FAILED) {
            close_socket(info, &info->th_nw_handle_list[index]);
            reset_record(info, index, logger);
            continue;
        }
        connected = true;
    }
    // With zero configured destinations the loop never runs, so the failure carries handle -1.
    if (!connected) {
        message->tag = HOST_CONNECTION_FAILED;
        message->agent_nw_handle = last_handle;
        message->reason_code = REASON_CONNECTION_FAILED;
        KI_LOG(logger, EVENT,
               "Sending HOST_CONNECTION_FAILED message to box_comm_module for nw handle [%d] having link "
               "index [%u] "
               "with reason code [%d]",
               last_handle, static_cast<unsigned>(index), REASON_CONNECTION_FAILED);
        return notify_processing(output_queue, semaphore, message, logger);
    }
    message->agent_nw_handle = nw_handle;
    // The handle was just copied from the record, so the handle check in th_nw_info_send_mesg
    // passes. Only a queueing failure gives KI_ERROR.
    if (th_nw_info_send_mesg(info, message, logger) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_send_mesg() returned KI_ERROR");
        return KI_ERROR;
    }
    message_struct *initiated = notification(HOST_CONNECTION_INITIATED, index, nw_handle, 0);
    if (initiated == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Error while creating message.");
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT,
           "Sending HOST_CONNECTION_INITIATED message to box_comm_module for nw handle [%d] having link "
           "index [%u]",
           nw_handle, static_cast<unsigned>(index));
    return notify_processing(output_queue, semaphore, initiated, logger);
}

namespace {

// One message of the processing thread: KI_SUCCESS, KI_EXITED or KI_ERROR.
int handle_order(th_nw_handler_thread_args *args, message_struct *message, uint32_t behind) {
    th_nw_info_struct *info = args->th_nw_info;
    logger_object_struct *logger = args->logger;
    if (message->link_index >= info->nclients) {
        KI_LOG(logger, DEBUG, "Invalid link_index [%d]. th_nw_info->nclients is [%d]", message->link_index,
               info->nclients);
        message_destroy(message);
        return KI_SUCCESS;
    }
    switch (message->tag) {
        case HEART_BEAT_MESSAGE:
            KI_LOG(logger, ACTIVITY, "Received HEART_BEAT_MESSAGE for nw handle [%d] having link index [%u]",
                   message->agent_nw_handle, static_cast<unsigned>(message->link_index));
            [[fallthrough]];
        // Heartbeats and normal messages take the same path: arrival data is recorded and the
        // message is queued on its link.
        case NORMAL_MESSAGE:
            logger_object_store_arrival_data(logger, message, behind);
            if (th_nw_info_send_mesg(info, message, logger) == KI_ERROR) {
                KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_send_mesg() returned KI_ERROR");
                return KI_ERROR;
            }
            return KI_SUCCESS;
        case AGENT_LOGOFF_FLUSH:
        case DROP_HOST_CONNECTION:
        case DROP_HOST_SESSION: {
            const char *name = message->tag == AGENT_LOGOFF_FLUSH     ? "AGENT_LOGOFF_FLUSH"
                               : message->tag == DROP_HOST_CONNECTION ? "DROP_HOST_CONNECTION"
                                                                      : "DROP_HOST_SESSION";
            KI_LOG(logger, EVENT, "Received %s message for nw handle [%d] having link index [%u]", name,
                   message->agent_nw_handle, static_cast<unsigned>(message->link_index));
            // Disconnects use the record index only: whatever connection the record holds is
            // closed and reset.
            th_nw_info_disconnect_link(info, message->link_index, logger);
            if (message->tag != AGENT_LOGOFF_FLUSH) {
                message_destroy(message);
                return KI_SUCCESS;
            }
            // Back to the processing thread: the link is closed.
            KI_LOG(logger, EVENT, "Sending %s message for nw handle [%d] having link index [%u]", name,
                   message->agent_nw_handle, static_cast<unsigned>(message->link_index));
            return notify_processing(args->output_queue, args->semaphore, message, logger);
        }
        case INITIATE_HOST_CONNECTION:
            return th_nw_info_initiate_connection(info, message, args->output_queue, args->semaphore,
                                                  args->reset_flag, logger);
        default:
            KI_LOG(logger, SYSTEM_ERROR, "Unexpected message received. Message tag [%d]. Discarding message",
                   message->tag);
            message_destroy(message);
            return KI_SUCCESS;
    }
}

}  // namespace

// One pass of the link thread. The steps run in this order: reset check, log reinitialization,
// receive and take orders, forward received frames, handle orders, forward lost-link
// notifications, check thresholds, flush, check thresholds again. The first check can close
// invitations for what the orders just queued; the second can reopen them after the flush has
// emptied queues.
int th_nw_handler_do_work(th_nw_handler_thread_args *args, queue_struct **queues) {
    th_nw_info_struct *info = args->th_nw_info;
    logger_object_struct *logger = args->logger;
    if (args->reset_flag->load() == 1)
        return KI_EXITED;
    if (args->day_change_flag->load() == 1) {
        logger_object_reinitialize(logger);
        args->day_change_flag->store(0);
    }
    if (th_nw_info_get_elements(info, args->max_messages_per_pass, args->input_queue, args->timeout,
                                queues[RECEIVED_QUEUE], queues[NOTIFICATION_QUEUE], queues[INPUT_BATCH_QUEUE],
                                args->pipe_read_descriptor, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_get_elements returns ERROR");
        return KI_ERROR;
    }
    // All frames from this pass go out in one insertion, before any order result or lost-link
    // notification of the same pass.
    if (shared_queue_insert_with_sempost(args->output_queue, queues[RECEIVED_QUEUE], args->semaphore) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Shared queue insertion operation failed");
        return KI_ERROR;
    }
    while (auto *message = static_cast<message_struct *>(queue_getnext(queues[INPUT_BATCH_QUEUE]))) {
        // Counted after this message was taken: for a batch of 3 the values are 2, 1 and 0.
        const int status = handle_order(args, message, queue_getcount(queues[INPUT_BATCH_QUEUE]));
        // KI_EXITED or KI_ERROR ends the pass at once, and any later orders stay in the private
        // batch queue.
        if (status != KI_SUCCESS)
            return status;
    }
    while (auto *message = static_cast<message_struct *>(queue_getnext(queues[NOTIFICATION_QUEUE]))) {
        if (notify_processing(args->output_queue, args->semaphore, message, logger) != KI_SUCCESS)
            return KI_ERROR;
    }
    if (th_nw_info_check_queue_thresholds(info, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_check_queue_thresholds() failed");
        return KI_ERROR;
    }
    if (th_nw_info_send_pending(info, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_send_pending() failed");
        return KI_ERROR;
    }
    if (th_nw_info_check_queue_thresholds(info, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_check_queue_thresholds() failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Runs passes until one returns anything but KI_SUCCESS. Private queue creation failure and any
// ending other than KI_EXITED raise reset_flag, so the other threads learn of it. KI_EXITED itself
// is returned only after reset_flag was already seen raised.
int th_nw_handler_thread(void *argument) {
    auto *args = static_cast<th_nw_handler_thread_args *>(argument);
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    // Zero-initialized so multiple_message_queues_destroy sees null for queues not yet created.
    queue_struct *queues[LINK_THREAD_PRIVATE_QUEUES] = {};
    for (int i = 0; i < LINK_THREAD_PRIVATE_QUEUES; ++i) {
        queues[i] = queue_create();
        if (queues[i] == nullptr) {
            KI_LOG(args->logger, SYSTEM_ERROR, "Local queue creation failed for queue [%d]", i);
            multiple_message_queues_destroy(queues, LINK_THREAD_PRIVATE_QUEUES);
            args->reset_flag->store(1);
            return KI_ERROR;
        }
    }
    int status;
    do {
        status = th_nw_handler_do_work(args, queues);
    } while (status == KI_SUCCESS);
    multiple_message_queues_destroy(queues, LINK_THREAD_PRIVATE_QUEUES);
    if (status != KI_EXITED) {
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    return KI_EXITED;
}
