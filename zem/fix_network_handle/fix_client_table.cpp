// The FIX client table: records, handle issuing, lookups, cleanup and binary log numbering.
#include "fix_network_handle/fix_client_table.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "ki_status.h"
#include "message.h"

namespace {

// A record counts as free when fix_nw_handle is FIX_NO_NW_HANDLE, which is the test AddSession
// uses. The owned pointers are only nulled here, so fix_session_info_release must run first on a
// used record.
void fix_session_info_set_free(fix_session_info_struct *record) {
    record->session_id = nullptr;
    record->link_index = FIX_NO_LINK;
    record->fix_nw_handle = FIX_NO_NW_HANDLE;
    record->user_id = 0;
    record->branch_id = -1;
    // member_id is filled with blanks, not NULs.
    std::memset(record->member_id, ' ', sizeof record->member_id);
    record->market_status = -1;
    record->in_flight_count = 0;
    record->last_host_message_time = 0;
    record->signon_host_time = 0;
    // A reused record therefore starts again at the logon-in-progress state.
    record->state = FIX_CLIENT_LOGON_IN_PROGRESS;
    record->heart_bt_int = 0;
    record->signon_pending = 0;
    record->signon_request = nullptr;
    record->reason_code = 0;
    record->cleanup_in_progress = 0;
    record->user_logon_resp_msg = nullptr;
    record->stream_count = 0;
    record->login_count = 0;
}

// Releases what a record owns; the pointers are left dangling for the caller to reset.
void fix_session_info_release(fix_session_info_struct *record) {
    // Deleting session_id here means the table owns the SessionID given to
    // fixSessionInfoContainerAddSession.
    delete record->session_id;
    if (record->signon_request != nullptr)
        message_destroy(record->signon_request);
    if (record->user_logon_resp_msg != nullptr)
        message_destroy(record->user_logon_resp_msg);
}

// Sessions match on begin string, sender, target and qualifier; no other part of the SessionID is
// compared.
bool same_session(const FIX::SessionID &a, const FIX::SessionID &b) {
    return a.getBeginString().getString() == b.getBeginString().getString() &&
           a.getSenderCompID().getString() == b.getSenderCompID().getString() &&
           a.getTargetCompID().getString() == b.getTargetCompID().getString() &&
           a.getSessionQualifier() == b.getSessionQualifier();
}

}  // namespace

fix_session_info_struct *fix_session_info_create(int count) {
    // A negative count is refused with null.
    if (count < 0)
        return nullptr;
    // calloc may return null for zero bytes; an empty table still needs a valid array.
    auto *records = static_cast<fix_session_info_struct *>(
        std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(fix_session_info_struct)));
    if (records == nullptr)
        return nullptr;
    // Only count records are set free; with a count of 0, the single spare record stays as calloc
    // zeroed it.
    for (int i = 0; i < count; ++i) fix_session_info_set_free(&records[i]);
    return records;
}

// count must be the count the array was created with, so that every owned pointer is released.
void fix_session_info_destroy(fix_session_info_struct *records, uint16_t count) {
    if (records == nullptr)
        return;
    for (uint16_t i = 0; i < count; ++i) fix_session_info_release(&records[i]);
    std::free(records);
}

FixSessionInfoContainerClass::FixSessionInfoContainerClass(
    int16_t max_in_flight_count, uint16_t sessions, std::atomic<int16_t> *allow_invitations,
    std::atomic<int16_t> *recovery_overflow, std::atomic<int16_t> *abnormal_state,
    std::atomic<int16_t> *session_recovery, std::atomic<int16_t> *user_logoff, logger_object_struct *)
    : fix_session_info(nullptr),
      active_list(nullptr),
      active_count(0),
      binary_log_counter(0),
      max_in_flight(max_in_flight_count),
      flow_limit_reached(0),
      max_sessions(sessions),
      next_nw_handle(1),
      nw_handle_wrapped(0),
      index_base(sessions),
      recovery_queue_overflow(recovery_overflow),
      allow_invitations_flag(allow_invitations),
      session_recovery_flag(session_recovery),
      abnormal_state_flag(abnormal_state),
      user_logoff_in_progress(user_logoff),
      last_send_tick(0) {
    // active_list holds pointers into fix_session_info in the order they were added; at least one
    // entry is allocated even for zero sessions.
    active_list = static_cast<fix_session_info_struct **>(
        std::calloc(sessions > 0 ? sessions : 1, sizeof(fix_session_info_struct *)));
    if (active_list == nullptr)
        throw LogException("Calloc() failed for creating valid client list");
    // If the records cannot be made, active_list is freed before the throw, because the destructor
    // does not run for a constructor that throws.
    fix_session_info = fix_session_info_create(sessions);
    if (fix_session_info == nullptr) {
        std::free(active_list);
        active_list = nullptr;
        throw LogException("fix_session_info_create() failed");
    }
}

FixSessionInfoContainerClass::~FixSessionInfoContainerClass() {
    // The destructor passes max_sessions, the same count used at creation.
    fix_session_info_destroy(fix_session_info, max_sessions);
    std::free(active_list);
}

int FixSessionInfoContainerClass::fixSessionInfoContainerAddSession(FIX::SessionID *session_id, int32_t *handle,
                                                                    uint16_t *slot, logger_object_struct *logger) {
    // max_sessions serves as the "none found" marker; the lowest free index wins.
    uint16_t free_slot = max_sessions;
    for (uint16_t i = 0; i < max_sessions; ++i) {
        if (fix_session_info[i].fix_nw_handle == FIX_NO_NW_HANDLE) {
            free_slot = i;
            break;
        }
    }
    if (free_slot == max_sessions) {
        KI_LOG(logger, SYSTEM_ERROR, "No free slot remaining for new client.");
        return KI_INCOMPLETE;
    }
    // A record without a SessionID could never be found or cleaned up by the engine's callbacks.
    if (session_id == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Source session id is NULL");
        return KI_INCOMPLETE;
    }

    int32_t new_handle = FIX_NO_NW_HANDLE;
    // In the code shown, the handle search only ever returns KI_SUCCESS, so its result is not
    // checked.
    fixSessionInfoContainerGetNewHandle(&new_handle, logger);

    fix_session_info_struct *record = &fix_session_info[free_slot];
    record->fix_nw_handle = new_handle;
    record->session_id = session_id;

    // A failure here is only logged; the record stays registered under the new handle.
    if (!FIX::setSessionNwHandle(*session_id, new_handle))
        KI_LOG(logger, SYSTEM_ERROR, "lookupSession() : Session Not Found");

    // A record whose handle was reset without a cleanup is still listed; never list it twice.
    if (std::find(active_list, active_list + active_count, record) == active_list + active_count) {
        // Every listed entry is a distinct record of the table, so active_count stays within
        // max_sessions.
        active_list[active_count] = record;
        ++active_count;
    }

    *handle = new_handle;
    *slot = free_slot;
    return KI_SUCCESS;
}

int FixSessionInfoContainerClass::fixSessionInfoContainerGetNewHandle(int32_t *handle,
                                                                      logger_object_struct *logger) {
    for (;;) {
        // next_nw_handle falls to 0 only after INT32_MAX has been issued; from then on
        // nw_handle_wrapped stays 1 and every candidate is checked against the table.
        if (next_nw_handle <= 0) {
            nw_handle_wrapped = 1;
            KI_LOG(logger, DEBUG, "Wrap_around occurred for nw handle");
            next_nw_handle = 1;
        }
        const int32_t candidate = next_nw_handle;
        // For example, after INT32_MAX is handed out, next becomes 0 and the following call
        // restarts at 1, so 0 and negative handles are never issued.
        next_nw_handle = candidate == INT32_MAX ? 0 : candidate + 1;
        if (nw_handle_wrapped == 0) {
            *handle = candidate;
            return KI_SUCCESS;
        }
        // After a wrap-around, pass over handles that registered clients still hold.
        bool held = false;
        // Each candidate is checked against every record, used or free, by a linear scan.
        for (uint16_t i = 0; i < max_sessions && !held; ++i) held = fix_session_info[i].fix_nw_handle == candidate;
        if (!held) {
            *handle = candidate;
            return KI_SUCCESS;
        }
    }
}

int FixSessionInfoContainerClass::fixSessionInfoContainerGetIndex(int16_t key_type, const FIX::SessionID &session_id,
                                                                  int32_t key, uint16_t *slot,
                                                                  logger_object_struct *logger) {
    // For SESSION_ID_KEY the key argument is ignored and only listed records are searched.
    if (key_type == SESSION_ID_KEY) {
        for (uint16_t i = 0; i < active_count; ++i) {
            const fix_session_info_struct *record = active_list[i];
            if (record != nullptr && record->session_id != nullptr && same_session(*record->session_id, session_id)) {
                *slot = static_cast<uint16_t>(record - fix_session_info);
                return KI_SUCCESS;
            }
        }
        return KI_NOT_FOUND;
    }
    if (key_type == TWS_NW_HANDLE_KEY) {
        // FIX_NO_NW_HANDLE marks free records, so a search for it is refused instead of matching
        // one.
        if (key == FIX_NO_NW_HANDLE) {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid key [%ld] for TWS_NW_HANDLE_KEY. Surely a Bug",
                   static_cast<long>(key));
            return KI_NOT_FOUND;
        }
        for (uint16_t i = 0; i < active_count; ++i) {
            const fix_session_info_struct *record = active_list[i];
            if (record != nullptr && record->fix_nw_handle == key) {
                *slot = static_cast<uint16_t>(record - fix_session_info);
                return KI_SUCCESS;
            }
        }
        return KI_NOT_FOUND;
    }
    KI_LOG(logger, BUSINESS_ERROR, "Invalid keytype [%d]. Surely a Bug", key_type);
    return KI_NOT_FOUND;
}

void FixSessionInfoContainerClass::fixSessionInfoContainerCleanupSession(uint16_t slot, logger_object_struct *logger) {
    // A slot outside the table is ignored without a log entry.
    if (slot >= max_sessions)
        return;
    fix_session_info_struct *record = &fix_session_info[slot];
    if (record->session_id != nullptr) {
        KI_LOG(logger, EVENT, "Cleanup for session id [%s] tws nw handle [%d] tws index [%u]",
               record->session_id->toStringFrozen().c_str(), record->fix_nw_handle, static_cast<unsigned>(slot));
    }
    // The order matters: release needs the pointers that set_free then nulls.
    fix_session_info_release(record);
    fix_session_info_set_free(record);

    for (uint16_t i = 0; i < active_count; ++i) {
        if (active_list[i] != record)
            continue;
        // The memmove keeps the other entries in order: [A,B,C] without B becomes [A,C] with a
        // count of 2, and the vacated last entry is nulled.
        std::memmove(&active_list[i], &active_list[i + 1],
                     static_cast<size_t>(active_count - i - 1) * sizeof active_list[0]);
        --active_count;
        active_list[active_count] = nullptr;
        break;
    }
}

int FixSessionInfoContainerClass::fixSessionInfoContainerLogBinaryMessage(logger_object_struct *logger,
                                                                          message_struct *message, int32_t source,
                                                                          uint16_t kind, uint32_t tick,
                                                                          uint32_t value, uint16_t count) {
    if (message != nullptr) {
        // Only non-null messages are numbered, starting at 1; a null message is still passed to
        // the logger, without a number.
        ++binary_log_counter;
        message->sequence_number = binary_log_counter;
    }
    // source is narrowed to 16 bits for the logger.
    return logger_object_log_binary_message(logger, message, static_cast<uint16_t>(source), kind, tick, value,
                                            count);
}
