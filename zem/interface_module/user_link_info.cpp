// The link table: creation from the configuration file and the locked record operations.
#include "interface_module/user_link_info.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string_view>

#include "config_reader.h"
#include "hash_table.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"

namespace {

// Holds a table lock for one operation; a failed enter or leave is logged and reported.
class link_table_lock {
  public:
    // Entering the lock decides held_; callers must check held() before touching the guarded
    // records, because a failed enter leaves the lock unowned and the destructor then leaves
    // nothing.
    link_table_lock(ki_sync_info_struct *lock, logger_object_struct *logger) : lock_(lock), logger_(logger) {
        held_ = ki_sync_info_enter_critical_section(lock_) == KI_SUCCESS;
        if (!held_) KI_LOG(logger_, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
    }
    // Every early return still leaves the lock here; a failed leave at this point can only be
    // logged, since a destructor cannot report it.
    ~link_table_lock() { release(); }
    link_table_lock(const link_table_lock &) = delete;
    link_table_lock &operator=(const link_table_lock &) = delete;

    bool held() const { return held_; }
    // Leaves the lock; false when leaving failed.
    bool release() {
        // Release can be called more than once: after unlocked_result has already left the lock,
        // the destructor's call returns true without leaving it twice.
        if (!held_) return true;
        // Cleared before leaving, so even a failed leave is not retried by the destructor.
        held_ = false;
        if (ki_sync_info_leave_critical_section(lock_) == KI_SUCCESS) return true;
        KI_LOG(logger_, SYSTEM_ERROR, "ki_sync_info_leave_critical_section failed");
        return false;
    }

  private:
    ki_sync_info_struct *lock_;
    logger_object_struct *logger_;
    bool held_;
};

// Result of an operation once its lock is left: a failed leave turns it into KI_ERROR.
int unlocked_result(link_table_lock &lock, int result) { return lock.release() ? result : KI_ERROR; }

// Caller must hold link_info_lock. Create sets highest_valid_link_index to 0 and no shown
// operation raises it, so only index 0 can pass, and only when number_of_links is at least 1 and
// init set valid to 1; link_index 1 fails the first test.
bool link_is_valid(const user_link_info_struct *table, uint16_t link_index) {
    return link_index <= table->highest_valid_link_index && link_index < table->number_of_links &&
           table->link_info[link_index].valid == 1;
}

// On a missing key, the key and file path are logged and false is returned; callers then give up
// with KI_ERROR.
bool read_text(const char *path, const char *key, char *field, int size, logger_object_struct *logger) {
    if (get_config_string_parameter(path, key, field, size) == KI_SUCCESS) return true;
    KI_LOG(logger, SYSTEM_ERROR, "Parameter [%s] not found in config file [%s]", key, path);
    return false;
}

// A configured port keeps its low 16 bits.
bool read_port(const char *path, const char *key, uint16_t *port, logger_object_struct *logger) {
    int value = 0;
    if (get_config_int_parameter(path, key, &value) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Parameter [%s] not found in config file [%s]", key, path);
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

struct environment_name_struct {
    std::string_view name;
    int16_t type;
};
// CURRENT_CONFIG must match one of these texts exactly, including case; anything else maps to
// LINK_ENVIRONMENT_UNKNOWN, which makes init fail.
constexpr environment_name_struct ENVIRONMENT_NAMES[] = {
    {"PRIMARY", LINK_ENVIRONMENT_PRIMARY},
    {"BCP", LINK_ENVIRONMENT_BCP},
    {"DEV", LINK_ENVIRONMENT_DEV},
};

// Linear, case-sensitive scan: "DEV" gives LINK_ENVIRONMENT_DEV, while "dev" or an empty text
// gives LINK_ENVIRONMENT_UNKNOWN.
int16_t environment_type_of(std::string_view text) {
    for (const auto &entry : ENVIRONMENT_NAMES) {
        if (entry.name == text) return entry.type;
    }
    return LINK_ENVIRONMENT_UNKNOWN;
}

// True when the 16 bytes hold a NUL and, before it, a dotted quad.
bool dotted_quad(const char bytes[LINK_IP_ADDRESS_SIZE]) {
    // The NUL is searched for within the 16 bytes first, so inet_pton never reads past them when
    // the router's bytes carry no terminator.
    if (std::memchr(bytes, '\0', LINK_IP_ADDRESS_SIZE) == nullptr) return false;
    in_addr address{};
    // inet_pton returns 1 only for a full dotted quad, so "10.0.0" or a hostname is rejected.
    return inet_pton(AF_INET, bytes, &address) == 1;
}

}  // namespace

user_link_info_struct *user_link_info_create(const char *config_path, uint16_t number_of_links,
                                             mkt_config_info_struct *mkt_config_info, logger_object_struct *logger) {
    auto *table = new (std::nothrow) user_link_info_struct();
    if (table != nullptr) {
        // At least one record is allocated, so with zero links the array still exists and a null
        // pointer here means only a failed allocation; the records are zeroed, so valid is 0 and
        // every address is empty.
        table->link_info = new (std::nothrow) link_info_struct[number_of_links == 0 ? 1 : number_of_links]();
    }
    if (table == nullptr || table->link_info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for user_link_info object");
        user_link_info_destroy(table);
        return nullptr;
    }
    // The counts are set only after both allocations succeeded.
    table->number_of_links = number_of_links;
    table->highest_valid_link_index = 0;
    table->mkt_config_info = mkt_config_info;

    // The link records and the user mapping get separate locks, so a user lookup never waits on a
    // link update.
    table->link_info_lock = ki_sync_info_create(KI_CRITICAL_SECTION, 1);
    if (table->link_info_lock == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Allocation failed for link_info_lock object");
        user_link_info_destroy(table);
        return nullptr;
    }
    if (hashCreate(USER_LINK_MAPPING_EXPECTED_COUNT, 0, &table->user_link_mapping) != 0 ||
        hashSetCanfree(table->user_link_mapping) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Allocation failed for user_link_mapping object");
        user_link_info_destroy(table);
        return nullptr;
    }
    table->user_link_mapping_lock = ki_sync_info_create(KI_CRITICAL_SECTION, 1);
    if (table->user_link_mapping_lock == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Allocation failed for user_link_mapping_lock object");
        user_link_info_destroy(table);
        return nullptr;
    }
    // Init runs before the table is returned, so no other thread can reach it yet; that is why
    // init takes no lock.
    if (user_link_info_init(table, config_path, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "user_link_info_init failed.");
        user_link_info_destroy(table);
        return nullptr;
    }
    return table;
}

int user_link_info_init(user_link_info_struct *table, const char *config_path, logger_object_struct *logger) {
    // With zero links, creation succeeds without reading the file, and every later link lookup
    // returns KI_NOT_FOUND.
    if (table->number_of_links == 0) return KI_SUCCESS;
    link_info_struct &link = table->link_info[0];
    if (!read_text(config_path, "MACHINE_WAN_IP", link.wan_ip_address, LINK_IP_ADDRESS_SIZE, logger)) {
        return KI_ERROR;
    }

    // Eight zeroed bytes: "PRIMARY" and its NUL fill them exactly.
    char environment[LINK_ENVIRONMENT_TEXT_SIZE] = {};
    if (!read_text(config_path, "CURRENT_CONFIG", environment, LINK_ENVIRONMENT_TEXT_SIZE, logger)) return KI_ERROR;
    table->environment_type = environment_type_of(environment);
    if (table->environment_type == LINK_ENVIRONMENT_UNKNOWN) {
        KI_LOG(logger, SYSTEM_ERROR, "Invlaid environment type [%s] in config file [%s]", environment, config_path);
        return KI_ERROR;
    }

    // The development environment has no router: the configured host plays its part.
    if (table->environment_type == LINK_ENVIRONMENT_DEV) {
        // In DEV, the host keys are stored in the router fields; if the address cannot be read,
        // the port key is not read either.
        if (!read_text(config_path, "HOST_MACHINE_IP", link.router_ip_address, LINK_IP_ADDRESS_SIZE, logger) ||
            !read_port(config_path, "HOST_PORT_NUMBER", &link.router_port_number, logger)) {
            return KI_ERROR;
        }
    } else if (!read_port(config_path, "PRIMARY_GATEWAY_ROUTER_PORT_NO", &link.router_port_number, logger) ||
               !read_text(config_path, "PRIMARY_GATEWAY_ROUTER_IP", link.router_ip_address, LINK_IP_ADDRESS_SIZE,
                          logger)) {
        return KI_ERROR;
    }
    // Valid is set only after every key was read, so a record that fails partway stays invalid.
    link.valid = 1;
    return KI_SUCCESS;
}

// Parts are freed in the reverse order of their creation; create calls this on tables it only
// partly built.
void user_link_info_destroy(user_link_info_struct *table) {
    if (table == nullptr) return;
    ki_sync_info_destroy(table->user_link_mapping_lock);
    if (table->user_link_mapping != nullptr) hashDestroy(table->user_link_mapping);
    ki_sync_info_destroy(table->link_info_lock);
    delete[] table->link_info;
    delete table;
}

int user_link_info_is_link_valid(user_link_info_struct *table, uint16_t link_index, logger_object_struct *logger) {
    // The lock is held across the check, and the result is returned only after leaving it, so a
    // failed leave turns even KI_NOT_FOUND into KI_ERROR.
    link_table_lock lock(table->link_info_lock, logger);
    if (!lock.held()) return KI_ERROR;
    return unlocked_result(lock, link_is_valid(table, link_index) ? KI_SUCCESS : KI_NOT_FOUND);
}

int user_link_info_get_link_info(user_link_info_struct *table, uint16_t link_index, link_info_struct *record,
                                 logger_object_struct *logger) {
    link_table_lock lock(table->link_info_lock, logger);
    if (!lock.held()) return KI_ERROR;
    if (!link_is_valid(table, link_index)) return unlocked_result(lock, KI_NOT_FOUND);
    *record = table->link_info[link_index];
    return unlocked_result(lock, KI_SUCCESS);
}

int user_link_info_get_link_info_for_host(user_link_info_struct *table, uint16_t link_index,
                                          const char host_ip_address[LINK_IP_ADDRESS_SIZE], int32_t port,
                                          logger_object_struct *logger) {
    link_table_lock lock(table->link_info_lock, logger);
    if (!lock.held()) return KI_ERROR;
    if (!link_is_valid(table, link_index)) return unlocked_result(lock, KI_NOT_FOUND);
    link_info_struct &link = table->link_info[link_index];
    // A rejected address is stored as empty, but the port below is still stored.
    if (dotted_quad(host_ip_address)) {
        std::memcpy(link.host_ip_address, host_ip_address, LINK_IP_ADDRESS_SIZE);
    } else {
        link.host_ip_address[0] = '\0';
        KI_LOG(logger, BUSINESS_ERROR,
               "Trading host address of link index [%u] is not a dotted quad; the connect to it will fail",
               link_index);
    }
    // Only the low 16 bits are kept: 70000 becomes 4464, and -1 becomes 65535.
    link.host_port_number = static_cast<uint16_t>(port);
    return unlocked_result(lock, KI_SUCCESS);
}

int user_link_info_get_user_info(user_link_info_struct *table, int32_t /*user_id*/, uint16_t *links,
                                 logger_object_struct *logger) {
    link_table_lock lock(table->user_link_mapping_lock, logger);
    if (!lock.held()) return KI_ERROR;
    // The user id is ignored, and the mapping table is never read; every user gets link 0 and then
    // the end mark, so links must have room for USER_LINK_LIST_SIZE entries.
    links[0] = 0;
    links[1] = USER_LINK_LIST_END;
    return unlocked_result(lock, KI_SUCCESS);
}
