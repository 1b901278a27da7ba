// Helpers shared by the user session's source files: the header layout of the market, the clock,
// the user index, slot checks and the steps every logoff shares.
#pragma once

#include <cstdint>

#include "ki_portable.h"
#include "ki_status.h"
#include "message.h"
#include "session_layer/user_session/user_session.h"
#include "session_layer/user_session/user_session_layout.h"

struct box_comm_info_struct;

// The untrimmed header of the market's user id size.
const user_header_layout &user_session_header(const user_session_info_container_struct *container);

// The container's clock; never 0, so a timer set from it always runs.
uint32_t user_session_now(const user_session_info_container_struct *container);

// The box record of a link, or null for a link the box controller does not have.
const box_comm_info_struct *user_session_box(const user_session_info_container_struct *container,
                                             uint16_t link_index);

// The user index: slot of the signed-on user with this id, or -1; insert and erase keep it
// in step with valid_user_session_info_list.
int user_session_index_find(const user_session_info_container_struct *container, int32_t user_id);
void user_session_index_insert(user_session_info_container_struct *container, int32_t user_id, uint16_t slot);
void user_session_index_erase(user_session_info_container_struct *container, int32_t user_id);

inline uint16_t user_session_slot_of(const user_session_info_container_struct *container,
                                     const user_session_info_struct *record) {
    return static_cast<uint16_t>(record - container->user_session_info_list);
}

// A FIX message names a FIX slot, any other a trader-workstation slot, and both a connection.
bool user_session_slot_valid(const user_session_info_container_struct *container,
                             const message_struct *message);

// Appends to a private queue; on failure logs "queue_append failed", destroys the message and
// returns KI_ERROR.
int user_session_append(queue_struct *queue, message_struct *message, logger_object_struct *logger);

// The slot's user is being logged off: later messages of its connection are discarded and its
// client gets no invitation.
void user_session_mark_logoff(user_session_info_container_struct *container,
                              user_session_info_struct *record);

// The closing flush or drop of the slot is on its way: no timer runs for it any more and no
// later answer of the host sends another.
void user_session_mark_final_flush(user_session_info_struct *record);

// Big-endian reads inside the bytes present; false when the field lies beyond them.
bool user_session_read_be16(const message_struct *message, uint16_t offset, uint16_t *value);
bool user_session_read_be32(const message_struct *message, uint16_t offset, uint32_t *value);

// Text of a logon status for log lines ("LOGOFF_IN_PROGRESS" for anything unknown).
const char *user_session_status_name(int16_t logon_status);

// Holds the container's records_lock for a scope.
class user_session_records_guard {
  public:
    explicit user_session_records_guard(ki_sync_info_struct *lock)
        : lock_(lock), held_(ki_sync_info_enter_critical_section(lock) == KI_SUCCESS) {}
    ~user_session_records_guard() {
        if (held_)
            ki_sync_info_leave_critical_section(lock_);
    }
    user_session_records_guard(const user_session_records_guard &) = delete;
    user_session_records_guard &operator=(const user_session_records_guard &) = delete;
    bool held() const { return held_; }

  private:
    ki_sync_info_struct *lock_;
    bool held_;
};
