// User session records and their container: creation, the user index, slot binding and the
// client sequence check, deleting a user, and the copies the console reads.
#include <algorithm>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "controller_module/box_comm.h"
#include "interface_module/interface.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "session_layer/user_session/user_session_internal.h"
#include "zem_main/mkt_config.h"

namespace {

// The largest int32 value; a receive sequence number that reaches it wraps back to 1 in
// user_session_info_req_network_validate.
constexpr int32_t SEQUENCE_NUMBER_LIMIT = 2147483647;
// Smallest size of the user index. The index size is always a power of two, so user_index_mask
// (size - 1) can stand in for a modulo.
constexpr uint32_t USER_INDEX_MIN_CAPACITY = 8;

// The state of an unused slot: all zero except that forwarding is allowed, the user is logged off,
// and there is no handle, link, login count or dropped handle. It fills new record arrays and
// resets a slot in user_session_info_container_delete_user.
user_session_info_struct free_record() {
    user_session_info_struct record{};
    record.validation_flag = KI_FORWARD_MESSAGE;
    record.logon_status = USER_LOGGED_OFF;
    record.tws_nw_handle = USER_SESSION_NO_HANDLE;
    record.link_index = USER_SESSION_NO_LINK;
    record.login_count = USER_SESSION_NO_LOGIN_COUNT;
    record.dropped_tws_nw_handle = USER_SESSION_NO_HANDLE;
    return record;
}

// Home entry of a user id in the index: the id is multiplied by a fixed odd constant, the high
// half is folded into the low half, and the result is masked to the table size.
uint32_t index_home(int32_t key, uint32_t mask) {
    uint32_t h = static_cast<uint32_t>(key) * 0x9E3779B1u;
    return (h ^ (h >> 16)) & mask;
}

}  // namespace

// ---- Shared helpers

const user_header_layout &user_session_header(const user_session_info_container_struct *container) {
    const mkt_config_info_struct *market = container->mkt_config_info;
    // A market with 2-byte user ids gets the short header; any other size, or no market config at
    // all, gets the long one.
    return market != nullptr && market->user_id_size == 2 ? USER_HEADER_SHORT : USER_HEADER_LONG;
}

uint32_t user_session_now(const user_session_info_container_struct *container) {
    // An injected tick function, when set, replaces the system tick count. A reading of 0 is
    // returned as 1 because a zero request_sent_timer means no timer runs (see
    // user_session_mark_final_flush).
    const uint32_t now = container->tick != nullptr ? container->tick() : ki_get_tick_count();
    return now != 0 ? now : 1;
}

const box_comm_info_struct *user_session_box(const user_session_info_container_struct *container,
                                             uint16_t link_index) {
    const box_comm_info_container_struct *box = container->box_comm_info_container;
    // A link is usable only when the box array exists and the link is below both the container's
    // link count and the box controller's; otherwise the result is null.
    if (box == nullptr || box->box_comm_info_array == nullptr || link_index >= container->number_of_links ||
        static_cast<int32_t>(link_index) >= box->number_of_links) {
        return nullptr;
    }
    return &box->box_comm_info_array[link_index];
}

int user_session_index_find(const user_session_info_container_struct *container, int32_t user_id) {
    // Key 0 marks an empty index entry, so it can never be a stored user id.
    if (user_id == 0)
        return -1;
    const uint32_t mask = container->user_index_mask;
    // Linear probe from the home entry. The loop ends because the index is kept at most half full,
    // so an empty entry is always reached when the id is absent.
    for (uint32_t i = index_home(user_id, mask);; i = (i + 1) & mask) {
        if (container->user_index_keys[i] == user_id)
            return container->user_index_slots[i];
        if (container->user_index_keys[i] == 0)
            return -1;
    }
}

void user_session_index_insert(user_session_info_container_struct *container, int32_t user_id,
                               uint16_t slot) {
    // Probes like find and stops at the first empty entry or at the entry already holding this id,
    // which is then overwritten with the new slot, so an id appears at most once. Passing 0 would
    // write an empty marker.
    const uint32_t mask = container->user_index_mask;
    uint32_t i = index_home(user_id, mask);
    while (container->user_index_keys[i] != 0 && container->user_index_keys[i] != user_id)
        i = (i + 1) & mask;
    container->user_index_keys[i] = user_id;
    container->user_index_slots[i] = slot;
}

// Linear probing: later entries of the run move back into the hole when their home allows it.
void user_session_index_erase(user_session_info_container_struct *container, int32_t user_id) {
    if (user_id == 0)
        return;
    const uint32_t mask = container->user_index_mask;
    int32_t *keys = container->user_index_keys;
    uint32_t hole = index_home(user_id, mask);
    // Finds the entry to erase; reaching an empty entry first means the id is not indexed.
    while (keys[hole] != user_id) {
        if (keys[hole] == 0)
            return;
        hole = (hole + 1) & mask;
    }
    // Walks the rest of the probe run after the hole. Each entry that may move is shifted back and
    // leaves a new hole, so a later find never stops at a gap before its key.
    for (uint32_t next = (hole + 1) & mask; keys[next] != 0; next = (next + 1) & mask) {
        const uint32_t home = index_home(keys[next], mask);
        // The entry may fill the hole unless its home lies cyclically in (hole, next].
        const bool home_after_hole = ((next - home) & mask) < ((next - hole) & mask);
        if (!home_after_hole) {
            keys[hole] = keys[next];
            container->user_index_slots[hole] = container->user_index_slots[next];
            hole = next;
        }
    }
    // The last hole left by the shifts becomes empty.
    keys[hole] = 0;
}

bool user_session_slot_valid(const user_session_info_container_struct *container,
                             const message_struct *message) {
    if (message->tws_nw_handle == USER_SESSION_NO_HANDLE)
        return false;
    // Slots come in two halves, [0, MAX_TWS_CLIENTS) for trader workstations and [MAX_TWS_CLIENTS,
    // slots) for FIX. With MAX_TWS_CLIENTS 100, a FIX message needs tws_index 100 to 199 and any
    // other message 0 to 99.
    if (message->message_type == USER_TYPE_FIX) {
        return message->tws_index >= container->MAX_TWS_CLIENTS && message->tws_index < container->slots;
    }
    return message->tws_index < container->MAX_TWS_CLIENTS;
}

int user_session_append(queue_struct *queue, message_struct *message, logger_object_struct *logger) {
    if (queue_append(queue, message) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
        // The message is destroyed on failure, so the caller must not use or free it after
        // KI_ERROR.
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

void user_session_mark_logoff(user_session_info_container_struct *container,
                              user_session_info_struct *record) {
    record->logon_status = USER_LOGOFF_IN_PROGRESS;
    record->validation_flag = KI_DO_NOT_FORWARD;
    // The per-slot atomic flag is indexed by the record's position in user_session_info_list;
    // user_session_info_container_delete_user clears it again.
    container->user_logoff_in_progress[user_session_slot_of(container, record)].store(1);
}

void user_session_mark_final_flush(user_session_info_struct *record) {
    record->final_flush_sent = 1;
    record->request_sent_timer = 0;
    record->immediate_query = 0;
}

bool user_session_read_be16(const message_struct *message, uint16_t offset, uint16_t *value) {
    // The offset is widened to 32 bits so the sum cannot wrap: offset 65535 gives 65537, beyond
    // any length, and not 1.
    if (static_cast<uint32_t>(offset) + 2 > message->buffer_length)
        return false;
    *value = get_be16(message->data + offset);
    return true;
}

bool user_session_read_be32(const message_struct *message, uint16_t offset, uint32_t *value) {
    if (static_cast<uint32_t>(offset) + 4 > message->buffer_length)
        return false;
    *value = get_be32(message->data + offset);
    return true;
}

const char *user_session_status_name(int16_t logon_status) {
    switch (logon_status) {
        case USER_LOGGED_ON:
            return "LOGGED_ON";
        case USER_LOGON_IN_PROGRESS:
            return "LOGON_IN_PROGRESS";
        // Every other value, USER_LOGGED_OFF included, prints as LOGOFF_IN_PROGRESS.
        default:
            return "LOGOFF_IN_PROGRESS";
    }
}

// ---- Records and container

user_session_info_struct *user_session_info_create(int count) {
    // A zero or negative count yields null, as does a failed allocation. The array is released
    // with user_session_info_destroy.
    if (count <= 0)
        return nullptr;
    auto *records = new (std::nothrow) user_session_info_struct[static_cast<size_t>(count)];
    if (records == nullptr)
        return nullptr;
    std::fill(records, records + count, free_record());
    return records;
}

void user_session_info_destroy(user_session_info_struct *records) {
    delete[] records;
}

user_session_info_container_struct *user_session_info_container_create(
    uint16_t max_tws_clients, user_link_info_struct *user_link_info,
    box_comm_info_container_struct *box_comm_info_container, std::atomic<int16_t> *box_rate_control_count,
    std::atomic<int16_t> *user_logoff_in_progress, uint16_t number_of_links, logger_object_struct *logger) {
    // Value-initialized, so every pointer starts null. Each failure path below can therefore pass
    // the half-built container to user_session_info_container_destroy, which frees only what
    // exists.
    auto *container = new (std::nothrow) user_session_info_container_struct();
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "user_session_info_container object creation failed");
        return nullptr;
    }
    container->user_logoff_in_progress = user_logoff_in_progress;
    container->MAX_TWS_CLIENTS = max_tws_clients;
    // Each trader-workstation slot has a FIX counterpart, giving 2 * max_tws_clients slots in all.
    container->slots = static_cast<uint16_t>(2 * max_tws_clients);
    container->request_timeout = USER_SESSION_REQUEST_TIMEOUT_MS;
    container->box_comm_info_container = box_comm_info_container;
    container->user_link_info = user_link_info;
    container->box_rate_control_count = box_rate_control_count;
    container->number_of_links = number_of_links;

    // One count per link. A zero link count still gets one element, so no allocation has size
    // zero.
    container->connected_users_count =
        new (std::nothrow) uint16_t[number_of_links == 0 ? 1 : number_of_links]();
    if (container->connected_users_count == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "user_session_info_container->connected_users_count creation failed");
        user_session_info_container_destroy(container);
        return nullptr;
    }
    // Zero slots is raised to 1 for the allocations only. container->slots stays 0, so loops over
    // slots see no records.
    const int slots = container->slots == 0 ? 1 : container->slots;
    container->valid_user_session_info_list =
        new (std::nothrow) user_session_info_struct *[static_cast<size_t>(slots)]();
    if (container->valid_user_session_info_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR,
               "user_session_info_container->valid_user_session_info_list creation failed");
        user_session_info_container_destroy(container);
        return nullptr;
    }
    container->user_session_info_list = user_session_info_create(slots);
    if (container->user_session_info_list == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "user_session_info_container->user_session_info_listcreation failed");
        user_session_info_container_destroy(container);
        return nullptr;
    }

    // At most half full, so every probe run ends at an empty entry.
    uint32_t capacity = USER_INDEX_MIN_CAPACITY;
    // Finds the smallest power of two that is at least 8 and at least twice the slot count: 200
    // slots need 400, which gives 512 entries and mask 511.
    while (capacity < 2u * static_cast<uint32_t>(slots))
        capacity *= 2;
    container->user_index_keys = new (std::nothrow) int32_t[capacity]();
    container->user_index_slots = new (std::nothrow) uint16_t[capacity]();
    container->user_index_mask = capacity - 1;
    // records_lock is taken by the two console readers below while they copy records.
    container->records_lock = ki_sync_info_create(KI_CRITICAL_SECTION, 1);
    if (container->user_index_keys == nullptr || container->user_index_slots == nullptr ||
        container->records_lock == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "user_session_info_container user index creation failed");
        user_session_info_container_destroy(container);
        return nullptr;
    }
    return container;
}

void user_session_info_container_destroy(user_session_info_container_struct *container) {
    if (container == nullptr)
        return;
    if (container->records_lock != nullptr)
        ki_sync_info_destroy(container->records_lock);
    delete[] container->user_index_keys;
    delete[] container->user_index_slots;
    user_session_info_destroy(container->user_session_info_list);
    delete[] container->valid_user_session_info_list;
    delete[] container->connected_users_count;
    delete container;
}

// Returns a heap copy of every slot, made under records_lock. The caller owns it and releases it
// with delete[]. *count stays 0 on any failure. The copy is allocated before the lock is taken, so
// the lock is never held during allocation.
user_session_info_struct *user_session_info_container_get_user_session_info_array(
    user_session_info_container_struct *container, int *count) {
    *count = 0;
    auto *copy = new (std::nothrow) user_session_info_struct[container->slots == 0 ? 1 : container->slots];
    if (copy == nullptr)
        return nullptr;
    user_session_records_guard guard(container->records_lock);
    if (!guard.held()) {
        delete[] copy;
        return nullptr;
    }
    std::copy(container->user_session_info_list, container->user_session_info_list + container->slots, copy);
    *count = container->slots;
    return copy;
}

int user_session_info_container_listing_user_records(void *context, interface_user_record_struct *users,
                                                     int capacity) {
    // context must be the container. The result is the number of entries filled, limited by both
    // capacity and slots, or -1 on a null argument, a negative capacity or a failed lock.
    auto *container = static_cast<user_session_info_container_struct *>(context);
    if (container == nullptr || users == nullptr || capacity < 0)
        return -1;
    user_session_records_guard guard(container->records_lock);
    if (!guard.held())
        return -1;
    const int count = std::min(capacity, static_cast<int>(container->slots));
    for (int i = 0; i < count; ++i) {
        users[i].user_id = container->user_session_info_list[i].user_id;
        users[i].logon_status = container->user_session_info_list[i].logon_status;
    }
    return count;
}

int user_session_info_container_get_index(user_session_info_container_struct *container, long key,
                                          int key_kind, int *slot, logger_object_struct *logger) {
    // A user id is looked up through the hash index and a network handle by scanning every slot.
    // On success *slot is set and 0 is returned; on -1, *slot is left untouched.
    if (key_kind == USERID_KEY) {
        if (key == 0) {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid key [%ld] for USERID_KEY", key);
            return -1;
        }
        // key is a long, which may be wider than the 32-bit ids in the index, so a key outside
        // that range cannot match.
        if (key < INT32_MIN || key > INT32_MAX)
            return -1;
        const int found = user_session_index_find(container, static_cast<int32_t>(key));
        if (found < 0)
            return -1;
        *slot = found;
        return 0;
    }
    if (key_kind == TWS_NW_HANDLE_KEY) {
        if (key == USER_SESSION_NO_HANDLE) {
            KI_LOG(logger, SYSTEM_ERROR, "Invalid key [%ld] for TWS_NW_HANDLE_KEY. Surely a Bug", key);
            return -1;
        }
        // Handles are not indexed, so this is a linear scan; the lowest slot bound to the handle
        // wins.
        for (int i = 0; i < container->slots; ++i) {
            if (container->user_session_info_list[i].tws_nw_handle == key) {
                *slot = i;
                return 0;
            }
        }
        return -1;
    }
    KI_LOG(logger, SYSTEM_ERROR, "Invalid keytype [%d]. Surely a Bug", key_kind);
    return -1;
}

int user_session_info_req_network_validate(user_session_info_struct *record, message_struct *message,
                                           logger_object_struct *logger) {
    // Returns 0 to forward, KI_DO_NOT_FORWARD to discard, or KI_REJECTED on a sequence error. In
    // the first case the slot is already bound to this connection: once validation_flag is set,
    // every later message of the connection is discarded here, and FIX messages skip the sequence
    // check.
    if (record->tws_nw_handle != USER_SESSION_NO_HANDLE && record->tws_nw_handle == message->tws_nw_handle) {
        if (record->validation_flag == KI_DO_NOT_FORWARD) {
            KI_LOG(
                logger, BUSINESS_ERROR,
                "Discard flag is set for tws index [%u] as validation failed for tws nw handle [%d]. Hence "
                "discarding message. sequence number[%lu]",
                message->tws_index, message->tws_nw_handle,
                static_cast<unsigned long>(message->sequence_number));
            return KI_DO_NOT_FORWARD;
        }
        if (message->message_type == USER_TYPE_FIX)
            return 0;
    } else if (record->tws_nw_handle != USER_SESSION_NO_HANDLE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "The tws_nw_handle [%d] in message and tws_nw_handle [%d] is user session info are different "
               "for tws "
               "index [%u]",
               message->tws_nw_handle, record->tws_nw_handle, message->tws_index);
        return KI_DO_NOT_FORWARD;
    } else if (message->tws_nw_handle == record->dropped_tws_nw_handle) {
        KI_LOG(logger, BUSINESS_ERROR,
               "The tws_nw_handle [%d] of tws index [%u] was dropped. Hence discarding message. sequence "
               "number[%lu]",
               message->tws_nw_handle, message->tws_index,
               static_cast<unsigned long>(message->sequence_number));
        return KI_DO_NOT_FORWARD;
    } else {
        KI_LOG(logger, EVENT, "TWS Network Handle [%d] not found hence adding the same at tws index [%u].",
               message->tws_nw_handle, message->tws_index);
        record->tws_nw_handle = message->tws_nw_handle;
        record->user_id = 0;
        record->recv_sequence_no = 0;
        record->validation_flag = KI_FORWARD_MESSAGE;
        if (message->message_type == USER_TYPE_FIX) {
            record->user_type = USER_TYPE_FIX;
            return 0;
        }
    }
    // FIX records never have their client sequence numbers checked.
    if (record->user_type == USER_TYPE_FIX)
        return 0;

    // Trader workstations number their messages 1, 2, 3 ... per connection.
    int32_t expected = record->recv_sequence_no == SEQUENCE_NUMBER_LIMIT ? 1 : record->recv_sequence_no + 1;
    if (record->recv_sequence_no == SEQUENCE_NUMBER_LIMIT) {
        KI_LOG(logger, EVENT,
               "Wraparound happened for recv_sequence_no for tws nw handle [%d] having tws index [%u]",
               message->tws_nw_handle, message->tws_index);
    }
    // The expected value is stored even on a mismatch. After a mismatch, validation_flag makes the
    // first branch discard every later message before this point is reached.
    record->recv_sequence_no = expected;
    if (message->client_sequence_number != static_cast<uint32_t>(expected)) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Sequence Error for nw_handle [%d] having tws_index[%u]. Received sequence number [%d] is "
               "different "
               "than expected [%d], sequence number [%lu]",
               message->tws_nw_handle, message->tws_index, static_cast<int>(message->client_sequence_number),
               expected, static_cast<unsigned long>(message->sequence_number));
        // Example: expected 6 but the message carries 7, so it is rejected and the connection's
        // later messages are discarded.
        record->validation_flag = KI_DO_NOT_FORWARD;
        return KI_REJECTED;
    }
    return 0;
}

int user_session_info_container_delete_user(user_session_info_container_struct *container, uint16_t slot) {
    // An out-of-range slot is ignored and still reports 0.
    if (slot >= container->slots)
        return 0;
    user_session_info_struct *record = &container->user_session_info_list[slot];
    container->user_logoff_in_progress[slot].store(0);
    // Only a record that the index maps to this very slot is removed from the signed-on list, the
    // link's user count and the index. A slot whose id is 0 or is indexed elsewhere is only reset,
    // so the other slot's entry survives.
    if (record->user_id != 0 && user_session_index_find(container, record->user_id) == slot) {
        user_session_info_struct **list = container->valid_user_session_info_list;
        user_session_info_struct **end = list + container->users;
        // valid_user_session_info_list holds its first users pointers contiguously; a removal
        // shifts the tail one place left to keep it that way.
        user_session_info_struct **entry = std::find(list, end, record);
        if (entry != end) {
            std::copy(entry + 1, end, entry);
            --container->users;
        }
        // The count is lowered only for a known link, and never below 0.
        if (record->link_index < container->number_of_links &&
            container->connected_users_count[record->link_index] > 0) {
            --container->connected_users_count[record->link_index];
        }
        user_session_index_erase(container, record->user_id);
    }
    *record = free_record();
    return 0;
}
