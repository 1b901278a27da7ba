// The FIX client table: one record per FIX client slot, the FIX network handles that tie a
// record to its engine session, the in-flight limit with its refill flags, the numbering of
// the FIX side's binary log records and the tick of the last send to a FIX client.
// No lock of its own: every caller holds the FIX application object's critical section.
#pragma once

#include <atomic>
#include <cstdint>

#include <quickfix/SessionID.h>

#include "logger.h"

struct message_struct;

// Client states (fix_session_info_struct::state).
constexpr int16_t FIX_CLIENT_SIGNED_ON = 0;          // must send a TradingSessionStatusRequest next
constexpr int16_t FIX_CLIENT_JOURNAL_DOWNLOAD = 1;   // journal download requests queued
constexpr int16_t FIX_CLIENT_READY = 2;              // application requests admitted
constexpr int16_t FIX_CLIENT_LOGON_IN_PROGRESS = 3;  // at creation and cleanup

constexpr int32_t FIX_NO_NW_HANDLE = -1;
constexpr int32_t FIX_NO_LINK = 0xFFFF;
constexpr int FIX_MEMBER_ID_SIZE = 5;

// One FIX client; a slot is free exactly when fix_nw_handle is -1.
struct fix_session_info_struct {
    FIX::SessionID *session_id;  // heap copy, owned
    int32_t link_index;
    int32_t fix_nw_handle;
    int32_t user_id;
    int16_t branch_id;
    char member_id[FIX_MEMBER_ID_SIZE];  // left-aligned, blank-padded, no terminator
    int16_t market_status;
    int32_t in_flight_count;
    int64_t last_host_message_time;  // host jiffies
    int64_t signon_host_time;        // host jiffies
    int16_t state;
    int32_t heart_bt_int;
    int16_t signon_pending;
    message_struct *signon_request;  // held 2300, owned while held
    int16_t reason_code;
    int16_t cleanup_in_progress;
    message_struct *user_logon_resp_msg;  // held 2301, owned while held
    int32_t stream_count;
    int32_t login_count;  // host login count of the system information answer
};

// count records at their free values; null when the memory cannot be had.
fix_session_info_struct *fix_session_info_create(int count);
// Deletes each record's SessionID copy and held messages, then the array.
void fix_session_info_destroy(fix_session_info_struct *records, uint16_t count);

class FixSessionInfoContainerClass {
  public:
    // Key types of fixSessionInfoContainerGetIndex.
    enum key_type : int16_t {
        SESSION_ID_KEY = 3,
        TWS_NW_HANDLE_KEY = 4,
    };

    // Throws LogException when the records or the active list cannot be allocated.
    FixSessionInfoContainerClass(int16_t max_in_flight, uint16_t max_sessions,
                                 std::atomic<int16_t> *allow_invitations_flag,
                                 std::atomic<int16_t> *recovery_queue_overflow,
                                 std::atomic<int16_t> *abnormal_state_flag,
                                 std::atomic<int16_t> *session_recovery_flag,
                                 std::atomic<int16_t> *user_logoff_in_progress, logger_object_struct *logger);
    ~FixSessionInfoContainerClass();
    FixSessionInfoContainerClass(const FixSessionInfoContainerClass &) = delete;
    FixSessionInfoContainerClass &operator=(const FixSessionInfoContainerClass &) = delete;

    // Registers a client in the lowest free slot and gives the engine's session the new handle.
    // KI_SUCCESS (the table then owns session_id) or KI_INCOMPLETE (table full, nothing changed).
    int fixSessionInfoContainerAddSession(FIX::SessionID *session_id, int32_t *handle, uint16_t *slot,
                                          logger_object_struct *logger);
    // The next FIX network handle; after a wrap-around never one a registered client holds.
    int fixSessionInfoContainerGetNewHandle(int32_t *handle, logger_object_struct *logger);
    // Slot of an active client by SessionID (SESSION_ID_KEY) or by handle (TWS_NW_HANDLE_KEY,
    // key); KI_SUCCESS or KI_NOT_FOUND.
    int fixSessionInfoContainerGetIndex(int16_t key_type, const FIX::SessionID &session_id, int32_t key,
                                        uint16_t *slot, logger_object_struct *logger);
    // Frees and resets the record of slot and removes it from active_list.
    void fixSessionInfoContainerCleanupSession(uint16_t slot, logger_object_struct *logger);
    // Gives the message the next FIX-side binary log sequence number and writes its record.
    int fixSessionInfoContainerLogBinaryMessage(logger_object_struct *logger, message_struct *message,
                                                int32_t source, uint16_t kind, uint32_t tick, uint32_t value,
                                                uint16_t count);

    fix_session_info_struct *fix_session_info;
    fix_session_info_struct **active_list;  // registration order; first active_count valid
    uint16_t active_count;
    uint32_t binary_log_counter;
    int32_t max_in_flight;
    int16_t flow_limit_reached;
    uint16_t max_sessions;
    int32_t next_nw_handle;
    int32_t nw_handle_wrapped;
    int32_t index_base;  // client index of slot 0
    std::atomic<int16_t> *recovery_queue_overflow;
    std::atomic<int16_t> *allow_invitations_flag;
    std::atomic<int16_t> *session_recovery_flag;
    std::atomic<int16_t> *abnormal_state_flag;
    std::atomic<int16_t> *user_logoff_in_progress;
    uint32_t last_send_tick;
};
