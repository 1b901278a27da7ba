// Entry points of the FIX front end for the rest of the gateway; free of engine headers, so the
// C++20 modules may include it.
#pragma once

#include <atomic>
#include <cstdint>

struct ki_sync_info_struct;
struct logger_object_struct;
struct shared_queue_struct;
class FixNwInfoClass;

// The FIX application object, or null after logging the failure. fix_settings_path names the
// engine's settings file (empty: no acceptor); config_path is not used.
FixNwInfoClass *fix_nw_info_create(int16_t flow_control_count, const char *fix_settings_path,
                                   const char *config_path, shared_queue_struct *user_session_queue,
                                   shared_queue_struct *box_comm_queue, shared_queue_struct *interface_queue,
                                   uint16_t max_tws_clients, std::atomic<int16_t> *reset_flag,
                                   std::atomic<int16_t> *allow_invitations_flag,
                                   std::atomic<int16_t> *recovery_queue_overflow,
                                   std::atomic<int16_t> *abnormal_state_flag,
                                   std::atomic<int16_t> *session_recovery_flag,
                                   std::atomic<int16_t> *user_logoff_in_progress,
                                   std::atomic<int16_t> *day_change_flag, ki_sync_info_struct *user_session_semaphore,
                                   ki_sync_info_struct *box_comm_semaphore, logger_object_struct *logger);

// Stops the acceptor and deletes the object; nothing for null.
void fix_nw_info_destory(FixNwInfoClass *fix_nw_info);

// After the stop flag is raised, when the FIX front end refuses every application message it
// reads: returns once none taken before can still be queued for the user session. Nothing for null.
void fix_nw_info_close_intake(FixNwInfoClass *fix_nw_info);

// At the stop, once the FIX send thread has handed every answer to the engine: every logged-on
// session gets a Logout whose Text says the gateway is stopping, its client up to
// FIX_STOP_LOGOUT_WAIT_MS to answer it, and then the connections close in order within
// ZEM_STOP_CLOSE_LIMIT_MS. Once; nothing for null or before the acceptor started.
void fix_nw_info_end_sessions(FixNwInfoClass *fix_nw_info);
constexpr int FIX_STOP_LOGOUT_WAIT_MS = 1000;
constexpr const char *FIX_STOP_LOGOUT_TEXT = "The gateway is stopping.";

// Builds the engine's acceptor from the FIX settings file and starts it: KI_SUCCESS, or KI_ERROR
// after logging (also when the object has no settings file).
int fix_nw_info_start_acceptor(FixNwInfoClass *fix_nw_info, logger_object_struct *logger);

// KI_ERROR once the started acceptor has stopped or its thread has failed, so that FIX clients
// can no longer connect; KI_SUCCESS while it runs, before it starts, and without a front end.
int fix_nw_info_check_fix_recv_thread_status(FixNwInfoClass *fix_nw_info);
