// The host network thread's per-pass work on the host-link object: the receive pass (one wait
// over every link and the wake-up pipes), queuing, flushing and pulling, invitation flags,
// heart beats after idle and connect time-outs.
#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "th_network_handle/th_nw_info.h"

namespace {

// These poll results mean a connected link has something for th_nw_handle_recv: data, or an error,
// hang-up or invalid descriptor that the receive call then meets.
constexpr short READABLE_EVENTS = POLLIN | POLLERR | POLLHUP | POLLNVAL;
// On a connecting socket, POLLOUT or an error means the connect has finished one way or the other;
// SO_ERROR tells which.
constexpr short CONNECT_DONE_EVENTS = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
constexpr char INVITATION_BYTE = 'c';

// A notification for the link's current connection appended to queue. False after logging.
bool notify(queue_struct *queue, uint16_t tag, uint16_t link_index, int32_t handle, uint16_t reason,
            logger_object_struct *logger) {
    // The message has a zero-length body and carries only the link index, the handle and the
    // reason.
    message_struct *m = message_create(0, tag);
    if (m == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message_create failed");
        return false;
    }
    m->link_index = link_index;
    m->th_nw_handle = handle;
    m->reason_code = reason;
    // If the append fails, the message is destroyed here, so the caller never owns it.
    if (queue_append(queue, m) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
        message_destroy(m);
        return false;
    }
    return true;
}

// Closes the link's socket and resets the link.
void close_and_reset(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger) {
    th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
    if (r->connection_sockfd >= 0) close(r->connection_sockfd);
    r->connection_sockfd = -1;
    if (th_nw_info_del_link(info, link_index, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Invalid Link Index [%u]", link_index);
    }
}

// The box controller learns of a lost connection; the link is closed and reset.
bool connection_lost(th_nw_info_struct *info, uint16_t link_index, uint16_t tag, uint16_t reason,
                     queue_struct *notification_queue, logger_object_struct *logger) {
    // The handle is read before close_and_reset, because th_nw_info_del_link resets the record and
    // the notification must carry the old handle.
    const int32_t handle = info->th_nw_handle_list[link_index].handle;
    // If the notification cannot be queued, the link stays open and the caller returns KI_ERROR.
    if (!notify(notification_queue, tag, link_index, handle, reason, logger)) return false;
    KI_LOG(logger, EVENT, "Sent %s for nw handle [%d] having link index [%u] with reason code [%d].",
           message_tag_name(tag), handle, link_index, reason);
    close_and_reset(info, link_index, logger);
    return true;
}

// A loss during a box sign-on is the host's; otherwise it is the gateway router's.
uint16_t lost_tag(const th_nw_info_struct *info) {
    // box_logon_flag is read when the loss is found. A reset of any link clears it.
    return info->box_logon_flag == 1 ? HOST_CONNECTION_LOST : GATEWAY_CONNECTION_LOST;
}

// One wait over the pipes and every link socket. KI_SUCCESS when a link is ready, KI_INCOMPLETE
// when none is (pipe bytes are consumed), KI_ERROR when the wait fails.
int wait_for_links(th_nw_info_struct *info, int timeout, const int *pipe_read_descriptors,
                   logger_object_struct *logger) {
    // Entries 0 and 1 are the pipes, then one entry per link with an open socket that is not down.
    // wait_links maps each entry back to its link. For example, link 0 connected, link 1 closed
    // and link 2 connecting give: pipe, pipe, link 0 with POLLIN, link 2 with POLLOUT, which is 4
    // entries.
    pollfd *list = info->wait_list;
    nfds_t count = 0;
    for (int i = 0; i < TH_NW_WAKE_UP_PIPES; ++i) list[count++] = pollfd{pipe_read_descriptors[i], POLLIN, 0};
    for (uint16_t link = 0; link < info->nclients; ++link) {
        th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        // Every link's ready_events is cleared, including skipped links, so no link keeps a result
        // from an earlier wait.
        r->ready_events = 0;
        if (r->connection_sockfd < 0 || r->link_status == TH_NW_LINK_DOWN) continue;
        const short events = r->link_status == TH_NW_LINK_CONNECTED ? POLLIN : POLLOUT;
        info->wait_links[count] = link;
        list[count++] = pollfd{r->connection_sockfd, events, 0};
    }
    // timeout is in milliseconds: -1 waits without limit and 0 returns at once.
    const int ready = poll(list, count, timeout);
    if (ready < 0) {
        // An interrupted wait is not an error. The pass returns KI_INCOMPLETE and the next pass
        // waits again.
        if (errno != EINTR) {
            KI_LOG(logger, SYSTEM_ERROR, "Error in ki_select: [%d] - [%s]", errno, strerror(errno));
            KI_LOG(logger, SYSTEM_ERROR, "th_nw_info_init_recv_list failed");
            return KI_ERROR;
        }
        KI_LOG(logger, SYSTEM_ERROR, "ki_select was interrupted: [%d] - [%s]", errno, strerror(errno));
        return KI_INCOMPLETE;
    }
    for (int i = 0; i < TH_NW_WAKE_UP_PIPES; ++i) {
        // One byte is drained per readable pipe per wait. Any further bytes make the next wait
        // return at once.
        if (list[i].revents & POLLIN) {
            char byte;
            ssize_t ignored = read(list[i].fd, &byte, 1);
            (void)ignored;
        }
    }
    bool link_ready = false;
    // Only the socket entries after the two pipes are copied back to their links.
    for (nfds_t i = TH_NW_WAKE_UP_PIPES; i < count; ++i) {
        if (list[i].revents == 0) continue;
        info->th_nw_handle_list[info->wait_links[i]].ready_events = list[i].revents;
        link_ready = true;
    }
    return link_ready ? KI_SUCCESS : KI_INCOMPLETE;
}

}  // namespace

int th_nw_info_get_connection_status(th_nw_info_struct *info, uint16_t link_index, logger_object_struct *logger) {
    // A connected link's result comes from its ready flags alone. A connecting link needs a
    // connect-done event and then SO_ERROR. A down link with an open socket was left out of the
    // wait, so its cleared flags give KI_INCOMPLETE.
    th_nw_handle_struct *r = &info->th_nw_handle_list[link_index];
    if (r->connection_sockfd < 0) {
        KI_LOG(logger, DEBUG, "Existing socket is INVALID");
        return KI_INCOMPLETE;
    }
    if (r->link_status != TH_NW_LINK_CONNECTING) return (r->ready_events & READABLE_EVENTS) ? KI_SUCCESS : KI_INCOMPLETE;
    if ((r->ready_events & CONNECT_DONE_EVENTS) == 0) return KI_INCOMPLETE;

    int error = 0;
    socklen_t length = sizeof error;
    // If getsockopt itself fails, its errno is treated as the connect's error.
    if (getsockopt(r->connection_sockfd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // Cleared so that a resumed pass on the same wait result does not read the connect's POLLERR
    // or POLLHUP as a readable connected link.
    r->ready_events = 0;
    if (error == 0) {
        r->link_status = TH_NW_LINK_CONNECTED;
        KI_LOG(logger, EVENT, "Connection is confirmed");
        return KI_EVENT;
    }
    KI_LOG(logger, EVENT, "Coonection Failed with Error[%d] - [%s]", error, strerror(error));
    r->link_status = TH_NW_LINK_DOWN;
    // A zero start tick stops th_nw_info_process_links from timing this link out again.
    r->connect_start_tick = 0;
    return KI_CONNECTION_FAILED;
}

// Each link gets at most one receive call per wait. With 5 links and max_messages 2, frames on
// links 0 and 3 set resume_index to 3. The next call starts at link 4 on the same flags, without
// waiting. A resume index on the last link, or equal to nclients, fails the test and brings a
// fresh wait.
int th_nw_info_recv_mesg(th_nw_info_struct *info, queue_struct *receive_queue, int max_messages,
                         queue_struct *notification_queue, int timeout, const int *pipe_read_descriptors,
                         logger_object_struct *logger) {
    // With no links, nothing is polled, not even the pipes, and the call returns at once.
    if (info->nclients == 0) {
        info->resume_index = 0;
        return KI_INCOMPLETE;
    }
    uint16_t start = 0;
    // A pass that stopped early goes on with the next link on the same wait result.
    if (info->resume_index != TH_NW_NO_RESUME_INDEX && info->resume_index + 1 < info->nclients) {
        start = static_cast<uint16_t>(info->resume_index + 1);
    } else {
        const int status = wait_for_links(info, timeout, pipe_read_descriptors, logger);
        if (status != KI_SUCCESS) {
            // nclients marks no resume, so the next call waits.
            info->resume_index = info->nclients;
            return status;
        }
    }

    int received = 0;
    for (uint16_t link = start; link < info->nclients; ++link) {
        switch (th_nw_info_get_connection_status(info, link, logger)) {
            case KI_SUCCESS: {
                message_struct *m = nullptr;
                uint16_t reason = 0;
                const int status = th_nw_handle_recv(&info->th_nw_handle_list[link], &m, &info->receive_counter, link,
                                                     &reason, info->mkt_config_info, logger);
                if (status == KI_SUCCESS) {
                    // An append failure destroys the frame and ends the pass with KI_ERROR,
                    // leaving resume_index as it was.
                    if (queue_append(receive_queue, m) != KI_SUCCESS) {
                        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
                        message_destroy(m);
                        return KI_ERROR;
                    }
                    if (++received >= max_messages) {
                        info->resume_index = link;
                        return KI_SUCCESS;
                    }
                } else if (status == KI_DISCONNECT) {
                    if (!connection_lost(info, link, lost_tag(info), reason, notification_queue, logger)) {
                        return KI_ERROR;
                    }
                } else if (status != KI_INCOMPLETE) {
                    KI_LOG(logger, PREV_LEVEL, "th_nw_handle_recv failed");
                    return KI_ERROR;
                }
                break;
            }
            case KI_CONNECTION_FAILED:
                // A failed connect is always reported as HOST_CONNECTION_LOST with
                // REASON_HOST_CONNECT_FAILED, whatever the box logon flag.
                if (!connection_lost(info, link, HOST_CONNECTION_LOST, REASON_HOST_CONNECT_FAILED, notification_queue,
                                     logger)) {
                    return KI_ERROR;
                }
                break;
            // KI_EVENT (a connect just confirmed) and KI_INCOMPLETE need no action in this pass.
            default: break;
        }
    }
    info->resume_index = info->nclients;
    return received > 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

int th_nw_info_get_elements(th_nw_info_struct *info, int max_messages, shared_queue_struct **input_queues,
                            int input_count, int timeout, queue_struct *receive_queue,
                            queue_struct *notification_queue, queue_struct **local_input_queues,
                            const int *pipe_read_descriptors, logger_object_struct *logger) {
    // Only KI_ERROR stops the pass. A wait with nothing received still goes on to drain the shared
    // queues.
    if (th_nw_info_recv_mesg(info, receive_queue, max_messages, notification_queue, timeout, pipe_read_descriptors,
                             logger) == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "th_nw_info_recv_mesg failed");
        return KI_ERROR;
    }
    if (shared_queue_get_elements_from_multiple_queues(input_queues, input_count, local_input_queues, 0) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_multiple_queues failed.");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int th_nw_info_send_mesg(th_nw_info_struct *info, message_struct *message, logger_object_struct *logger) {
    // Only the link's current connection takes messages; with no connection nothing matches.
    th_nw_handle_struct *r =
        message->link_index < info->nclients ? &info->th_nw_handle_list[message->link_index] : nullptr;
    // A handle of -1 means the link has no connection. A mismatch means the message was meant for
    // an earlier connection of the link.
    if (r == nullptr || r->handle == -1 || message->th_nw_handle != r->handle) {
        KI_LOG(logger, BUSINESS_ERROR, "th_nw_handle [%d] not found. So discarding the message. sequence number [%lu]",
               message->th_nw_handle, static_cast<unsigned long>(message->sequence_number));
        message_destroy(message);
        return KI_NOT_FOUND;
    }
    // New data is queued, so the next time the queue empties, th_nw_info_send_pending issues a
    // fresh PULL_NOTIFICATION.
    r->pull_sent = 0;
    int32_t pending = 0;
    uint16_t reason = 0;
    const int status = th_nw_handle_send(r, NW_SEND_QUEUE, message, &pending,
                                         info->box_rate_control_count[message->link_index].load(), &reason, logger);
    if (status == KI_ERROR) KI_LOG(logger, PREV_LEVEL, "th_nw_handle_send failed");
    return status;
}

int th_nw_info_send_pending(th_nw_info_struct *info, queue_struct *pull_queue, queue_struct *notification_queue,
                            logger_object_struct *logger) {
    // Only connected links with a handle are served. A link that flushes to empty gets one pull:
    // with 3 pending and all written, pending becomes 0, a pull is queued and pull_sent stays 1
    // until th_nw_info_send_mesg queues again.
    for (uint16_t link = 0; link < info->nclients; ++link) {
        th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        if (r->handle == -1 || r->link_status != TH_NW_LINK_CONNECTED) continue;
        if (r->pending_count > 0) {
            int32_t pending = 0;
            uint16_t reason = 0;
            const int status = th_nw_handle_send(r, NW_SEND_FLUSH, nullptr, &pending,
                                                 info->box_rate_control_count[link].load(), &reason, logger);
            if (status == KI_ERROR) {
                KI_LOG(logger, SYSTEM_ERROR, "th_nw_handle_send failed");
                return KI_ERROR;
            }
            // A KI_DISCONNECT with reason 0 does not close the link; it goes on to the pending
            // check.
            if (status == KI_DISCONNECT && reason != 0) {
                if (!connection_lost(info, link, lost_tag(info), reason, notification_queue, logger)) return KI_ERROR;
                continue;
            }
            // A link still holding messages gets no pull, so more are not asked for yet.
            if (pending > 0) continue;
        }
        if (r->pull_sent == 0) {
            if (!notify(pull_queue, PULL_NOTIFICATION, link, r->handle, 0, logger)) return KI_ERROR;
            r->pull_sent = 1;
            KI_LOG(logger, ACTIVITY, "Sent PULL_NOTIFICATION for nw handle [%d] having link index [%u]", r->handle,
                   link);
        }
    }
    return KI_SUCCESS;
}

th_nw_on_the_way_struct th_nw_info_on_the_way(const th_nw_info_struct *info) {
    th_nw_on_the_way_struct way{0, 0};
    for (uint16_t link = 0; link < info->nclients; ++link) {
        const th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        if (r->handle == -1 || r->link_status != TH_NW_LINK_CONNECTED) continue;
        // Counts frames still queued plus frames of the current batch not yet logged as written.
        way.unwritten += queue_getcount(r->pending_queue) + r->batch_count - r->batch_logged;
        int unacknowledged = 0;
        // The newest of those bytes may be the start of a frame only partly written, counted as
        // unwritten: the host cannot use what it gets of it.
        const uint32_t in_flight =
            r->batch_count > 0 ? static_cast<uint32_t>(r->batch_length - r->send_remaining - r->batch_logged_bytes) : 0;
        // SIOCOUTQ gives bytes sent but not yet acknowledged. The batch's partly counted bytes are
        // subtracted first, so they are not counted twice. With 300 unacknowledged and 100 in
        // flight, 200 bytes become frames. A failed ioctl leaves the link out of untaken.
        if (ioctl(r->connection_sockfd, SIOCOUTQ, &unacknowledged) == 0 && static_cast<uint32_t>(unacknowledged) > in_flight)
            way.untaken += th_nw_handle_frames_untaken(r, static_cast<uint32_t>(unacknowledged) - in_flight);
    }
    return way;
}

uint16_t th_nw_info_connected_links(const th_nw_info_struct *info) {
    uint16_t connected = 0;
    for (uint16_t link = 0; link < info->nclients; ++link) {
        const th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        // A link counts only with both a live handle and a confirmed connection.
        connected += r->handle != -1 && r->link_status == TH_NW_LINK_CONNECTED;
    }
    return connected;
}

int th_nw_info_check_queue_thresholds(th_nw_info_struct *info, int invitation_pipe_write_descriptor,
                                      logger_object_struct *logger) {
    // Only connected links are checked, and other links keep their flag. A rate count below 1
    // forces invitations off. Otherwise the flag changes only at the edges: with upper 10 and
    // lower 2 it goes off at 10 pending, stays off at 5, and comes back on at 2. With the defaults
    // 1 and 0, it is on only for an empty queue.
    for (uint16_t link = 0; link < info->nclients; ++link) {
        th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        if (r->link_status != TH_NW_LINK_CONNECTED) continue;
        std::atomic<int16_t> &allowed = info->allow_invitations_flag[link];
        const int pending = static_cast<int>(queue_getcount(r->pending_queue));
        const int rate_count = info->box_rate_control_count[link].load();
        if (rate_count < 1) {
            if (allowed.load() != 0) {
                KI_LOG(logger, ACTIVITY, "Setting allow_invitation_flag to FALSE of link index [%u] as rate control count is [%d]",
                       link, rate_count);
                allowed.store(0);
            }
        } else if (pending <= info->lower_threshold && allowed.load() != 1) {
            KI_LOG(logger, ACTIVITY,
                   "Setting allow_invitation_flag to  TRUE of link index [%u] as pending message count [%d] reduced to lower threshold [%d]",
                   link, pending, info->lower_threshold);
            // The pipe byte is written only on the change to allowed, not on every pass.
            allowed.store(1);
            // A full pipe already holds a wake-up for the client side.
            if (write(invitation_pipe_write_descriptor, &INVITATION_BYTE, 1) < 0 && errno != EAGAIN &&
                errno != EWOULDBLOCK) {
                KI_LOG(logger, SYSTEM_ERROR, "write to the invitation pipe failed: [%d] - [%s]", errno, strerror(errno));
            }
        } else if (pending >= info->upper_threshold && allowed.load() != 0) {
            KI_LOG(logger, ACTIVITY,
                   "Setting allow_invitation_flag  to FALSE of link index [%u] as pending message count [%d] reached upper threshold [%d]",
                   link, pending, info->upper_threshold);
            allowed.store(0);
        }
    }
    return KI_SUCCESS;
}

int th_nw_info_process_links(th_nw_info_struct *info, queue_struct *heart_beat_queue,
                             queue_struct *notification_queue, logger_object_struct *logger) {
    // Unsigned subtraction copes with the tick counter wrapping: a last send at 0xFFFFFF00 and now
    // at 0x100 give 0x200, which is 512 ms.
    const uint32_t now = ki_get_tick_count();
    for (uint16_t link = 0; link < info->nclients; ++link) {
        th_nw_handle_struct *r = &info->th_nw_handle_list[link];
        if (r->link_status == TH_NW_LINK_CONNECTED) {
            // A last_send_tick of 0 means nothing has been sent yet. heart_beat_requested, set
            // below, keeps a link to one request until the flag is cleared.
            if (r->last_send_tick != 0 && now - r->last_send_tick > info->heart_beat_interval &&
                r->heart_beat_requested == 0) {
                if (!notify(heart_beat_queue, GENERATE_HEART_BEAT_MESSAGE, link, r->handle, 0, logger)) return KI_ERROR;
                r->heart_beat_requested = 1;
                KI_LOG(logger, ACTIVITY,
                       "Sent GENERATE_HEART_BEAT_MESSAGE notification for nw handle [%d] having link index [%u]",
                       r->handle, link);
            }
        } else if (r->link_status == TH_NW_LINK_CONNECTING && info->box_logon_flag == 1) {
            // A gateway-router connect is left to the box controller's own time-out.
            if (r->connect_start_tick != 0 &&
                now - r->connect_start_tick > static_cast<uint32_t>(info->connect_timeout)) {
                // The link is marked down before the notification, and close_and_reset comes after
                // it, so the message still carries the current handle.
                r->link_status = TH_NW_LINK_DOWN;
                if (!notify(notification_queue, HOST_CONNECTION_LOST, link, r->handle, REASON_HOST_CONNECT_FAILED,
                            logger)) {
                    return KI_ERROR;
                }
                KI_LOG(logger, EVENT,
                       "Connection Timed Out, sending HOST_CONNECTION_LOST for nw handle [%d]  link index [%u] and reason code [%d].",
                       r->handle, link, REASON_HOST_CONNECT_FAILED);
                close_and_reset(info, link, logger);
            }
        }
    }
    return KI_SUCCESS;
}
