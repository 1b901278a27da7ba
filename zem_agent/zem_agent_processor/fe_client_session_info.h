// The front-end requester of the statistics transaction in progress: the network handle and
// thread id that the server's request carried (-1 and -1 when no transaction runs). The agent is
// busy while active is 1: a requester whose handle is -1 still keeps it busy.
#pragma once

#include <cstdint>

struct logger_object_struct;

struct fe_client_session_info_struct {
    int32_t fe_nw_handle;
    int32_t fe_thread_id;
    int32_t response_timer;  // seconds; the time of creation, 0 after every set and reset
    int32_t active;          // 1 from set to reset: a transaction runs (whatever the handle's value)
};

fe_client_session_info_struct *fe_client_session_info_create(logger_object_struct *logger);
void fe_client_session_info_set(fe_client_session_info_struct *record, int32_t fe_thread_id,
                                int32_t fe_nw_handle, logger_object_struct *logger);
void fe_client_session_info_reset(fe_client_session_info_struct *record, logger_object_struct *logger);
void fe_client_session_info_destroy(fe_client_session_info_struct *record);
