// Console interface: the interface thread serves both console ports. On the interactive port it
// answers the box and user listings and obeys restart (8000) and terminate (8001); on the
// realtime port it sends the version frame, the day's event log, then every new event. Each
// VESK_MESSAGE from queue 19 becomes a VESK_LOG_MESSAGE frame, appended to the event log file and
// sent to the realtime client.
#pragma once

#include <time.h>

#include <cstdint>

#include "interface_module/console_frame.h"
#include "interface_module/event_log.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct mkt_config_info_struct;
struct interface_thread_args;

// What the user listing reads of one client slot's user session record.
struct interface_user_record_struct {
    int32_t user_id;  // 0: free slot, not listed
    int16_t logon_status;  // LOGGED_OFF 0, LOGOFF_IN_PROGRESS 1, LOGGED_ON 2, LOGON_IN_PROGRESS 3
};

// Where the listings and the event frames read the box controller's and the user session's
// state; set once the owning modules exist. A missing function reads as: box id 0, no links,
// no users.
struct interface_listing_source_struct {
    void *context;
    // The box controller's BOX_ID.
    int16_t (*box_id)(void *context);
    // Each link's box status into statuses[0 .. capacity); the number of links, or -1.
    int (*box_statuses)(void *context, int16_t *statuses, int capacity);
    // A copy of every client slot's user id and logon status, in slot order, into
    // users[0 .. capacity); the number filled, or -1.
    int (*user_records)(void *context, interface_user_record_struct *users, int capacity);
    int link_capacity;  // NUMBER_OF_LINKS
    int user_capacity;  // 2 x MAX_TWS_CLIENTS
};

struct interface_info_struct {
    event_log_struct event_log;
    message_struct *welcome;  // BOX_VERSION_INFORMATION, built once
    const mkt_config_info_struct *mkt_config_info;
    const console_layout_struct *layout;  // by the market's user id size
    interface_listing_source_struct source;
    time_t (*wall_clock)();  // null: time(); a test's fixed clock
};

// Reads VESK_EVENT_LOG_FILE, reopens the day's event log or starts it afresh, builds the version
// frame from the market record. Null after logging.
interface_info_struct *interface_info_create(const char *config_path, const mkt_config_info_struct *mkt_config_info,
                                             logger_object_struct *logger);
void interface_info_destroy(interface_info_struct *info, logger_object_struct *logger);
void interface_info_set_listing_source(interface_info_struct *info, const interface_listing_source_struct *source);

// Day of the month (1..31) of the interface's clock, local time.
int interface_info_today(const interface_info_struct *info);
// Starts the event log file afresh for today. KI_SUCCESS or KI_ERROR.
int interface_info_create_vesk_event_log_file(interface_info_struct *info, logger_object_struct *logger);

// One round of work on what the thread gathered: interactive requests (replies to
// interactive_replies), realtime connection notices (replays to realtime_frames) and events
// (logged, then to realtime_frames). KI_SUCCESS, KI_RESTART, KI_TERMINATE or KI_ERROR.
int interface_info_process_message(interface_info_struct *info, queue_struct *events, queue_struct *realtime_input,
                                   queue_struct *interactive_input, queue_struct *interactive_replies,
                                   queue_struct *realtime_frames, logger_object_struct *logger);

// Box listing answering request: for each link a header, its box status and a response.
int interface_info_get_box_info(interface_info_struct *info, const message_struct *request, int16_t box_id,
                                const int16_t *box_statuses, int links, queue_struct *replies,
                                logger_object_struct *logger);
// User listing answering request: a header, one frame per record with a user id, a response.
int interface_info_get_active_user_list(interface_info_struct *info, const message_struct *request,
                                        const interface_user_record_struct *users, int count, queue_struct *replies,
                                        logger_object_struct *logger);

// The thread's private queues.
struct interface_thread_queues_struct {
    queue_struct *events;
    queue_struct *realtime_input;
    queue_struct *interactive_input;
    queue_struct *interactive_replies;
    queue_struct *realtime_frames;
    queue_struct *closed_handles;
};

int interface_thread_queues_create(interface_thread_queues_struct *queues);
// Destroys the queues with the messages in them.
void interface_thread_queues_destroy(interface_thread_queues_struct *queues);

// One pass of the interface thread after its stop-flag check. KI_SUCCESS, KI_RESTART,
// KI_TERMINATE or KI_ERROR.
int interface_thread_do_work(interface_thread_args *args, interface_thread_queues_struct *queues);
