// Creation and destruction of the gateway's global object: configuration keys, queues,
// semaphores, pipes, flag arrays, market configuration and modules, in a fixed order.
#include "zem_main/ki_global.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/request_data_processing.h"
#include "business_processing_layer/response_data_processing.h"
#include "config_reader.h"
#include "controller_module/box_comm.h"
#include "controller_module/state_controller.h"
#include "fix_network_handle/fix_nw_info_api.h"
#include "interface_module/interface.h"
#include "interface_module/interface_nw.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "logger.h"
#include "session_layer/th_session/host_session.h"
#include "session_layer/user_session/user_session.h"
#include "startup_failure.h"
#include "th_network_handle/th_nw_info.h"
#include "tws_network_handle/tcp_nw_info.h"

namespace {

// The modules in creation order, with the line that reports a module that could not be made.
enum zem_module_index : int {
    // Creation order of the modules in ki_global_create. Each index also selects that module's
    // line in MODULE_FAILURE_TEXTS, so the two lists must stay in step.
    MODULE_STATE_CONTROLLER,
    MODULE_USER_LINK_INFO,
    MODULE_TCP_NW_INFO,
    MODULE_TH_NW_INFO,
    MODULE_BOX_COMM_INFO,
    MODULE_USER_SESSION,
    MODULE_HOST_SESSION,
    MODULE_REQUEST_DATA_PROC,
    MODULE_RESPONSE_DATA_PROC,
    MODULE_INTERFACE_INFO,
    MODULE_INTERFACE_NW_INTERACTIVE,
    MODULE_INTERFACE_NW_REALTIME,
    MODULE_FIX_NW_INFO,
    // Not a module. It is the entry count, and it sizes the failure-text table, so adding a module
    // means adding an enumerator above it and a text at the same position.
    MODULE_COUNT,
};

// Indexed by zem_module_index. The array bound is MODULE_COUNT, so a text missing from the end
// would leave a null entry that module_created would print through "%s".
[[maybe_unused]] constexpr const char *MODULE_FAILURE_TEXTS[MODULE_COUNT] = {
    "ki_global_ptr->state_controller_info: is NULL.",
    "ki_global_ptr->user_link_info: is NULL.",
    "ki_global_ptr->tcp_nw_info_p: is NULL.",
    "ki_global_ptr->th_nw_info: is NULL.",
    "ki_global_ptr->box_com_info_container_p: is NULL.",
    "ki_global_ptr->user_session_info_container_p: is NULL",
    "ki_global_ptr->host_session_container_p: is NULL.",
    "ki_global_ptr->ki_global_ptr->request_data_proc_info_container: is NULL.",
    "ki_global_ptr->response_data_proc_info_container:is NULL.",
    "ki_global_ptr->interface_info: is NULL.",
    "ki_global_ptr->interface_nw_info_interactive: is NULL.",
    "ki_global_ptr->interface_nw_info_realtime: is NULL.",
    "ki_global_ptr->fix_nw_info: is NULL.",
};

// Lets every failure site in ki_global_create end in one statement. The partly built object goes
// to ki_global_destroy, which frees whatever was built up to that point, and the caller gets
// nullptr.
ki_global_struct *creation_failed(ki_global_struct *global, logger_object_struct *logger) {
    ki_global_destroy(global, logger);
    return nullptr;
}

// True when the module was made; otherwise its failure line follows the module's own message.
[[maybe_unused]] bool module_created(const void *module, int index, logger_object_struct *logger) {
    // Each module that was made advances the start-up step record by one, as does finishing the
    // configuration read, so the record shows how far creation got.
    if (module != nullptr) {
        startup_failure_step_passed();
        return true;
    }
    // index must lie below MODULE_COUNT because it reads the failure-text table directly.
    KI_LOG(logger, PREV_LEVEL, "%s", MODULE_FAILURE_TEXTS[index]);
    return false;
}

// The trailing () value-initialises every element, so all flags start at zero. A count of zero
// still gives a valid non-null empty array, so only an allocation failure yields nullptr.
std::atomic<int16_t> *flag_array_create(int count) {
    return new (std::nothrow) std::atomic<int16_t>[static_cast<size_t>(count)]();
}

// Taken by reference so the owner's pointer is cleared. delete[] on null does nothing, so this is
// harmless for arrays that flag_arrays_create never reached.
void flag_array_destroy(std::atomic<int16_t> *&array) {
    delete[] array;
    array = nullptr;
}

// A value out of range for its 16-bit field stops the start-up.
bool range_checked(const char *key, int value, int low, int high, const char *path, logger_object_struct *logger) {
    // Both bounds are inclusive. For example, MAX_TWS_CLIENTS = 0 against the range 1..limit fails
    // here: the key is noted, the error is logged, and the caller stops.
    if (value >= low && value <= high) return true;
    startup_failure_note_key(key, path);
    KI_LOG(logger, SYSTEM_ERROR, "[%s] value [%d] in config file [%s] is out of range [%d..%d]", key, value, path,
           low, high);
    return false;
}

// The gateway's own keys, in the order they are read.
bool read_configuration(ki_global_struct *global, const char *path, char *mktconfig_path,
                        logger_object_struct *logger) {
    // MKTCONFIG_FILE_PATH has no default. Its value goes into the caller's buffer, which
    // ki_global_create later hands to mkt_config_info_init, so a missing key ends creation before
    // anything uses it.
    if (get_config_string_parameter(path, "MKTCONFIG_FILE_PATH", mktconfig_path, MKTCONFIG_FILE_PATH_SIZE) !=
        KI_SUCCESS) {
        startup_failure_note_key("MKTCONFIG_FILE_PATH", path);
        KI_LOG(logger, SYSTEM_ERROR, "[%s] Parameter not found in config file [%s]", "MKTCONFIG_FILE_PATH", path);
        return false;
    }

    // One scratch value is shared by every integer key below. Each read is checked for success
    // before the value is used.
    int value = 0;
    // The default applies when the key is absent. With no NUMBER_OF_LINKS, the gateway runs one
    // link, and each per-link flag array gets a single element.
    global->NUMBER_OF_LINKS = 1;
    if (get_config_int_parameter(path, "NUMBER_OF_LINKS", &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", "NUMBER_OF_LINKS", path);
        if (!range_checked("NUMBER_OF_LINKS", value, 1, ZEM_NUMBER_OF_LINKS_LIMIT, path, logger)) return false;
        global->NUMBER_OF_LINKS = static_cast<uint16_t>(value);
    }

    // MAX_TWS_CLIENTS is mandatory, unlike NUMBER_OF_LINKS. It also sizes the user flags at twice
    // its value, so 50 clients give 100 entries.
    if (get_config_int_parameter(path, "MAX_TWS_CLIENTS", &value) != KI_SUCCESS) {
        startup_failure_note_key("MAX_TWS_CLIENTS", path);
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter not found in config file [%s]", "MAX_TWS_CLIENTS", path);
        return false;
    }
    if (!range_checked("MAX_TWS_CLIENTS", value, 1, ZEM_MAX_TWS_CLIENTS_LIMIT, path, logger)) return false;
    global->MAX_TWS_CLIENTS = static_cast<uint16_t>(value);

    // Two parallel tables: entry i of the keys fills entry i of the fields. Realtime comes first,
    // interactive second, and reordering one table without the other would swap the ports.
    const char *const port_keys[] = {"INTERFACE_REALTIME_PORT_NUMBER", "INTERFACE_INTERACTIVE_PORT_NUMBER"};
    uint16_t *const ports[] = {&global->INTERFACE_REALTIME_PORT_NUMBER, &global->INTERFACE_INTERACTIVE_PORT_NUMBER};
    for (int i = 0; i < 2; ++i) {
        // A value below 1 is reported like a missing key. That means range_checked, which follows,
        // can only fail on the upper bound.
        if (get_config_int_parameter(path, port_keys[i], &value) != KI_SUCCESS || value < 1) {
            startup_failure_note_key(port_keys[i], path);
            KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter not found in config file [%s]", port_keys[i], path);
            return false;
        }
        if (!range_checked(port_keys[i], value, 1, ZEM_PORT_NUMBER_LIMIT, path, logger)) return false;
        *ports[i] = static_cast<uint16_t>(value);
    }

    // Unlike the other keys, FLOW_CONTROL_COUNT is clamped rather than rejected. A value of -3
    // becomes 1, and a value above ZEM_FLOW_CONTROL_COUNT_LIMIT becomes that limit, so this key
    // never stops the start-up.
    global->FLOW_CONTROL_COUNT = 1;
    if (get_config_int_parameter(path, "FLOW_CONTROL_COUNT", &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", "FLOW_CONTROL_COUNT", path);
        if (value <= 0) {
            KI_LOG(logger, SYSTEM_ERROR, "FLOW_CONTROL_COUNT is [%d] so taking default value[%d]", value, 1);
            value = 1;
        } else if (value > ZEM_FLOW_CONTROL_COUNT_LIMIT) {
            KI_LOG(logger, SYSTEM_ERROR, "[%s] value [%d] in config file [%s] is above [%d]; taking [%d]",
                   "FLOW_CONTROL_COUNT", value, path, ZEM_FLOW_CONTROL_COUNT_LIMIT, ZEM_FLOW_CONTROL_COUNT_LIMIT);
            value = ZEM_FLOW_CONTROL_COUNT_LIMIT;
        }
        global->FLOW_CONTROL_COUNT = static_cast<int16_t>(value);
    }

    // The FIX front end runs only for a market with a FIX settings file.
    if (get_config_string_parameter(path, "FIX_CONFIG_FILE_PATH", global->fix_config_file_path,
                                    FIX_CONFIG_FILE_PATH_SIZE) != KI_SUCCESS) {
        // Forced to empty on any failed read, because module creation decides whether to build the
        // FIX front end by testing only the first character of this path.
        global->fix_config_file_path[0] = '\0';
        KI_LOG(logger, EVENT, "[%s] not configured in config file [%s]: FIX front end not started",
               "FIX_CONFIG_FILE_PATH", path);
    }
    // A missing FIX path is not a failure; only the mandatory keys and range errors return false.
    return true;
}

// Runs after read_configuration because every array length comes from NUMBER_OF_LINKS or
// MAX_TWS_CLIENTS.
bool flag_arrays_create(ki_global_struct *global, logger_object_struct *logger) {
    // Per-link arrays get one element per link. user_logoff_in_progress gets twice
    // MAX_TWS_CLIENTS, the same user capacity that the console listing source is given.
    const int links = global->NUMBER_OF_LINKS;
    struct {
        std::atomic<int16_t> **array;
        int count;
        const char *name;
    } const arrays[] = {
        {&global->box_rate_control_count, links, "box_rate_control_count"},
        {&global->recovery_queue_overflow, links, "recovery_queue_overflow"},
        {&global->allow_invitations_flag, links, "allow_invitations_flag"},
        {&global->user_logoff_in_progress, 2 * global->MAX_TWS_CLIENTS, "user_logoff_in_progress"},
        {&global->session_recovery_flag, links, "session_recovery_flag"},
    };
    // Arrays are allocated in table order. On a failure, the ones already made stay attached to
    // the global object and are freed by ki_global_destroy through creation_failed.
    for (const auto &entry : arrays) {
        *entry.array = flag_array_create(entry.count);
        if (*entry.array == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "memory allocation failed for %s", entry.name);
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds the global object step by step. On any failure it destroys what exists so far and returns
// nullptr. On success the caller owns the result and must release it with ki_global_destroy.
ki_global_struct *ki_global_create(const char *config_path, logger_object_struct *main_logger,
                                   logger_object_struct *fix_logger) {
    // The () value-initialises the object before any member is set.
    auto *global = new (std::nothrow) ki_global_struct();
    if (global == nullptr) {
        KI_LOG(main_logger, SYSTEM_ERROR, "ki_global_ptr:malloc fail.");
        return nullptr;
    }
    global->max_messages_per_receive_pass = 1;

    // The clock offset is read first because every shared queue and semaphore created next copies
    // it into its own sync record.
    if (get_offset_time(&global->clock_offset_seconds, &global->clock_offset_nanoseconds) != KI_SUCCESS) {
        KI_LOG(main_logger, SYSTEM_ERROR, "get_offset_time fail");
        return creation_failed(global, main_logger);
    }

    // Queues are stored only once fully set up. A failed create leaves its slot and the later ones
    // unset, and ki_global_destroy skips null entries.
    for (int i = 0; i < ZEM_SHARED_QUEUE_COUNT; ++i) {
        shared_queue_struct *queue = shared_queue_create(0);
        if (queue == nullptr) {
            KI_LOG(main_logger, SYSTEM_ERROR, "shared_queue_create fail for array_of_shared_queues[%d]", i);
            return creation_failed(global, main_logger);
        }
        queue->sync->clock_offset_seconds = global->clock_offset_seconds;
        queue->sync->clock_offset_nanoseconds = global->clock_offset_nanoseconds;
        global->array_of_shared_queues[i] = queue;
    }

    // Each semaphore gets the same clock offset as the queues, so timed waits on either use one
    // time base.
    for (int i = 0; i < ZEM_SHARED_SEMAPHORE_COUNT; ++i) {
        ki_sync_info_struct *semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        if (semaphore == nullptr) {
            KI_LOG(main_logger, SYSTEM_ERROR, "ki_sync_info_create fail for array_of_shared_semaphores[%d]", i);
            return creation_failed(global, main_logger);
        }
        semaphore->clock_offset_seconds = global->clock_offset_seconds;
        semaphore->clock_offset_nanoseconds = global->clock_offset_nanoseconds;
        global->array_of_shared_semaphores[i] = semaphore;
    }

    // Pipe i in mode i: every read end non-blocking, only pipe 3's write end as well.
    for (int i = 0; i < ZEM_PIPE_COUNT; ++i) {
        // The loop index doubles as the pipe's mode, so the order of array_of_pipe fixes which
        // pipe behaves how.
        global->array_of_pipe[i] = ki_sync_info_create_pipe(i);
        if (global->array_of_pipe[i] == nullptr) {
            KI_LOG(main_logger, SYSTEM_ERROR, "ki_sync_info_create_pipe failed for array_of_pipe[%d]", i);
            return creation_failed(global, main_logger);
        }
    }

    // Set before the modules receive its address: the state controller, the box controller and the
    // host session all take &base_box_rate_control_count.
    global->base_box_rate_control_count = ZEM_INITIAL_BASE_BOX_RATE_CONTROL_COUNT;

    // Lives only for this call. It carries MKTCONFIG_FILE_PATH from read_configuration to
    // mkt_config_info_init, which reads it before the function returns.
    char mktconfig_path[MKTCONFIG_FILE_PATH_SIZE] = {};
    if (!read_configuration(global, config_path, mktconfig_path, main_logger)) {
        return creation_failed(global, main_logger);
    }
    // Marks the configuration step as passed. Module creation adds one step per module after this.
    startup_failure_step_passed();
    if (!flag_arrays_create(global, main_logger)) {
        return creation_failed(global, main_logger);
    }

    // The market record must exist before any module: the client network reads market_type and the
    // box controller reads box_version as they are created.
    global->mkt_config_info = new (std::nothrow) mkt_config_info_struct();
    if (global->mkt_config_info == nullptr) {
        KI_LOG(main_logger, SYSTEM_ERROR, "memory allocation failed for mkt_config_info");
        return creation_failed(global, main_logger);
    }
    if (mkt_config_info_init(global->mkt_config_info, mktconfig_path, main_logger) != KI_SUCCESS) {
        KI_LOG(main_logger, PREV_LEVEL, "mkt_config_info_init failed.");
        return creation_failed(global, main_logger);
    }

    // ---- Modules, in this order; a module that cannot be made fails the creation.

    // MODULE a, queue watchdog:
    global->state_controller_info = state_controller_info_create(
        &global->abnormal_state_flag, &global->base_box_rate_control_count, global->array_of_shared_queues, main_logger);
    // The state controller shares abnormal_state_flag, the base rate count and the whole queue
    // array with the rest of the gateway through these pointers, not copies.
    if (!module_created(global->state_controller_info, MODULE_STATE_CONTROLLER, main_logger))
        return creation_failed(global, main_logger);

    // MODULE b, link table:
    global->user_link_info =
        user_link_info_create(config_path, global->NUMBER_OF_LINKS, global->mkt_config_info, main_logger);
    // The link table is made before the host links, the box controller and the user session, all
    // of which take global->user_link_info.
    if (!module_created(global->user_link_info, MODULE_USER_LINK_INFO, main_logger))
        return creation_failed(global, main_logger);

    // MODULE c, client network (highest read end of pipes 1 and 3); then it gets the market record:
    global->tcp_nw_info_p = tcp_nw_info_create(
        config_path, global->MAX_TWS_CLIENTS, global->allow_invitations_flag, global->recovery_queue_overflow,
        &global->abnormal_state_flag, global->user_logoff_in_progress, global->session_recovery_flag,
        std::max(global->array_of_pipe[PIPE_CLIENT_NW_SEND]->read_descriptor,
                 global->array_of_pipe[PIPE_CLIENT_NW_INVITATIONS]->read_descriptor),
        global->mkt_config_info->market_type, main_logger);
    // Every module is checked right after its create call, so a null pointer never reaches a later
    // module's arguments.
    if (!module_created(global->tcp_nw_info_p, MODULE_TCP_NW_INFO, main_logger))
        return creation_failed(global, main_logger);
    // Assigned after creation, so the module holds the same record the global object owns.
    // ki_global_destroy frees that record only after destroying every module.
    global->tcp_nw_info_p->mkt_config_info = global->mkt_config_info;

    // MODULE d, host links (highest read end of pipes 0 and 2); then it gets the market record:
    global->th_nw_info = th_nw_info_create(
        config_path, global->NUMBER_OF_LINKS, global->box_rate_control_count, global->user_link_info,
        global->allow_invitations_flag,
        std::max(global->array_of_pipe[PIPE_HOST_NW_SEND]->read_descriptor,
                 global->array_of_pipe[PIPE_HOST_NW_CONTROL]->read_descriptor),
        main_logger);
    // The host links share box_rate_control_count and allow_invitations_flag with the other
    // modules, so all of them see one set of per-link flags.
    if (!module_created(global->th_nw_info, MODULE_TH_NW_INFO, main_logger))
        return creation_failed(global, main_logger);
    global->th_nw_info->mkt_config_info = global->mkt_config_info;

    // MODULE e, box controller; then it gets the market record and the link table gets its box id:
    global->box_com_info_container_p = box_comm_info_container_create(
        config_path, global->NUMBER_OF_LINKS, global->box_rate_control_count, global->user_link_info,
        &global->base_box_rate_control_count, global->MAX_TWS_CLIENTS, global->mkt_config_info->box_version,
        main_logger);
    if (!module_created(global->box_com_info_container_p, MODULE_BOX_COMM_INFO, main_logger))
        return creation_failed(global, main_logger);
    global->box_com_info_container_p->mkt_config_info = global->mkt_config_info;
    // The box id is known only once the box controller exists, so the link table, created earlier,
    // receives it afterwards.
    global->user_link_info->box_id = global->box_com_info_container_p->box_id;
    // The binary logs blank the router's sign-on value as well as user passwords; set before any
    // thread logs.
    logger_set_sensitive_field_locator(box_messages_sensitive_field_locator);

    // MODULE f, user session; then it gets the market record:
    global->user_session_info_container_p = user_session_info_container_create(
        global->MAX_TWS_CLIENTS, global->user_link_info, global->box_com_info_container_p,
        global->box_rate_control_count, global->user_logoff_in_progress, global->NUMBER_OF_LINKS, main_logger);
    // The user session is created after the box controller because it takes
    // box_com_info_container_p as an argument.
    if (!module_created(global->user_session_info_container_p, MODULE_USER_SESSION, main_logger))
        return creation_failed(global, main_logger);
    global->user_session_info_container_p->mkt_config_info = global->mkt_config_info;

    // MODULE g, host session, with the box controller's per-link box records and the reader of a
    // link's current connection handle:
    global->host_session_container_p = host_session_info_container_create(
        config_path, global->NUMBER_OF_LINKS, global->box_com_info_container_p->box_comm_info_array,
        box_comm_info_connection_handle, global->recovery_queue_overflow, &global->base_box_rate_control_count,
        global->session_recovery_flag, main_logger);
    // The host session reads the box controller's per-link array and a connection-handle reader,
    // so it must follow the box controller.
    if (!module_created(global->host_session_container_p, MODULE_HOST_SESSION, main_logger))
        return creation_failed(global, main_logger);

    // MODULE h, request processing; then it gets the market record:
    global->request_data_proc_info_container = request_data_proc_info_container_create(
        global->NUMBER_OF_LINKS, global->box_rate_control_count, main_logger);
    // Request processing uses the shared per-link box_rate_control_count array, sized by
    // NUMBER_OF_LINKS.
    if (!module_created(global->request_data_proc_info_container, MODULE_REQUEST_DATA_PROC, main_logger))
        return creation_failed(global, main_logger);
    global->request_data_proc_info_container->mkt_config_info = global->mkt_config_info;

    // MODULE i, response processing (the LZO library initialised once, here); then it gets the
    // market record:
    if (data_proc_info_lzo_init(main_logger) != KI_SUCCESS) return creation_failed(global, main_logger);
    // Created only after the LZO initialisation succeeds. If that step fails, creation stops with
    // no response container.
    global->response_data_proc_info_container = response_data_proc_info_container_create(main_logger);
    if (!module_created(global->response_data_proc_info_container, MODULE_RESPONSE_DATA_PROC, main_logger))
        return creation_failed(global, main_logger);
    global->response_data_proc_info_container->mkt_config_info = global->mkt_config_info;

    // MODULE j, console interface, with the market record (box version, user id size). The box
    // controller and the user session feed its listings through interface_info_set_listing_source.
    global->interface_info = interface_info_create(config_path, global->mkt_config_info, main_logger);
    if (!module_created(global->interface_info, MODULE_INTERFACE_INFO, main_logger))
        return creation_failed(global, main_logger);
    {
        // The listings read both modules; the context is the global object, which holds them.
        interface_listing_source_struct source{};
        // The lambdas capture nothing, so they convert to plain function pointers. They reach the
        // modules through this context, reading the module pointers from the global object on each
        // call.
        source.context = global;
        source.box_id = [](void *context) {
            return box_comm_info_container_listing_box_id(
                static_cast<ki_global_struct *>(context)->box_com_info_container_p);
        };
        source.box_statuses = [](void *context, int16_t *statuses, int capacity) {
            return box_comm_info_container_listing_box_statuses(
                static_cast<ki_global_struct *>(context)->box_com_info_container_p, statuses, capacity);
        };
        source.user_records = [](void *context, interface_user_record_struct *users, int capacity) {
            return user_session_info_container_listing_user_records(
                static_cast<ki_global_struct *>(context)->user_session_info_container_p, users, capacity);
        };
        source.link_capacity = global->NUMBER_OF_LINKS;
        // Matches the length of user_logoff_in_progress: two entries per configured client.
        source.user_capacity = 2 * global->MAX_TWS_CLIENTS;
        interface_info_set_listing_source(global->interface_info, &source);
    }

    // MODULE k, interactive console port:
    global->interface_nw_info_interactive =
        interface_nw_info_create(1, global->INTERFACE_INTERACTIVE_PORT_NUMBER, main_logger, "console interactive");
    // The interactive and realtime ports are separate modules with their own failure texts,
    // created from the two port numbers read earlier.
    if (!module_created(global->interface_nw_info_interactive, MODULE_INTERFACE_NW_INTERACTIVE, main_logger))
        return creation_failed(global, main_logger);

    // MODULE l, realtime console port:
    global->interface_nw_info_realtime =
        interface_nw_info_create(1, global->INTERFACE_REALTIME_PORT_NUMBER, main_logger, "console real-time");
    if (!module_created(global->interface_nw_info_realtime, MODULE_INTERFACE_NW_REALTIME, main_logger))
        return creation_failed(global, main_logger);

    // MODULE m, FIX front end, only when FIX_CONFIG_FILE_PATH is configured (fix_logger is its logger):
    if (global->fix_config_file_path[0] != '\0') {
        // The FIX front end is the only module given the logger dedicated to FIX. Its failure is
        // still reported through the main logger by module_created.
        auto **queues = global->array_of_shared_queues;
        global->fix_nw_info = fix_nw_info_create(
            global->FLOW_CONTROL_COUNT, global->fix_config_file_path, config_path, queues[QUEUE_FIX_TO_USER_SESSION],
            queues[QUEUE_BOX_CONTROLLER_NOTIFICATIONS], queues[QUEUE_INTERFACE_EVENTS], global->MAX_TWS_CLIENTS,
            &global->reset_flag, global->allow_invitations_flag, global->recovery_queue_overflow,
            &global->abnormal_state_flag, global->session_recovery_flag, global->user_logoff_in_progress,
            &global->day_change_flag[FIX_NW_HANDLER_RECV_INDEX],
            global->array_of_shared_semaphores[SEMAPHORE_USER_SESSION],
            global->array_of_shared_semaphores[SEMAPHORE_BOX_CONTROLLER], fix_logger);
        // This check sits inside the branch, so a gateway without FIX leaves fix_nw_info unset and
        // the step record one step shorter.
        if (!module_created(global->fix_nw_info, MODULE_FIX_NW_INFO, main_logger))
            return creation_failed(global, main_logger);
    }
    // fix_nw_info_close_intake does nothing without a FIX front end.
    zem_stop_drain_init(
        &global->stop_drain, global->array_of_shared_queues, global->array_of_shared_semaphores,
        [](void *fix) { fix_nw_info_close_intake(static_cast<FixNwInfoClass *>(fix)); }, global->fix_nw_info);
    // Copies each pipe's write descriptor into the stop-drain record, index for index, after
    // zem_stop_drain_init has set up the rest of that record.
    for (int i = 0; i < ZEM_PIPE_COUNT; ++i) global->stop_drain.wake_pipes[i] = global->array_of_pipe[i]->write_descriptor;

    // Reached only when every required module exists. From here the caller owns the object and
    // everything it holds.
    return global;
}

// Tears down in three groups: synchronisation objects, then modules in creation order, then the
// flag arrays and the market record. Each pointer is cleared as it is released.
void ki_global_destroy(ki_global_struct *global, [[maybe_unused]] logger_object_struct *logger) {
    // A null object is accepted, so callers can pass the result of a failed creation.
    if (global == nullptr) return;

    // The loop takes each slot by reference, so it can null the slot whether or not a queue was
    // ever stored there.
    for (auto &queue : global->array_of_shared_queues) {
        if (queue != nullptr) shared_queue_destroy(queue);
        queue = nullptr;
    }
    for (auto &semaphore : global->array_of_shared_semaphores) {
        if (semaphore != nullptr) ki_sync_info_destroy(semaphore);
        semaphore = nullptr;
    }
    for (auto &pipe : global->array_of_pipe) {
        if (pipe != nullptr) ki_sync_info_destroy_pipe(pipe);
        pipe = nullptr;
    }

    // ---- Modules, in this order; each destroy call goes at its marked place when the module
    // lands (skipped when the pointer is null, which is then cleared):
    // MODULE a:
    state_controller_info_destroy(global->state_controller_info, logger);
    // Cleared right after destruction, so the object never keeps a freed module pointer while the
    // remaining teardown runs.
    global->state_controller_info = nullptr;
    // MODULE b:
    user_link_info_destroy(global->user_link_info);
    global->user_link_info = nullptr;
    // MODULE c:
    tcp_nw_info_destroy(global->tcp_nw_info_p, logger);
    // The client network held pointers to the flag arrays and the market record. Both are freed
    // only further down, after every module is gone.
    global->tcp_nw_info_p = nullptr;
    // MODULE d:
    th_nw_info_destroy(global->th_nw_info, logger);
    global->th_nw_info = nullptr;
    // MODULE e:
    box_comm_info_container_destroy(global->box_com_info_container_p, logger);
    global->box_com_info_container_p = nullptr;
    // MODULE f:
    user_session_info_container_destroy(global->user_session_info_container_p);
    global->user_session_info_container_p = nullptr;
    // MODULE g:
    host_session_info_container_destroy(global->host_session_container_p);
    global->host_session_container_p = nullptr;
    // MODULE h:
    request_data_proc_info_container_destroy(global->request_data_proc_info_container, logger);
    global->request_data_proc_info_container = nullptr;
    // MODULE i:
    response_data_proc_info_container_destroy(global->response_data_proc_info_container, logger);
    global->response_data_proc_info_container = nullptr;
    // MODULE j:
    interface_info_destroy(global->interface_info, logger);
    global->interface_info = nullptr;
    // MODULE k:
    interface_nw_info_destroy(global->interface_nw_info_interactive, logger);
    global->interface_nw_info_interactive = nullptr;
    // MODULE l:
    interface_nw_info_destroy(global->interface_nw_info_realtime, logger);
    global->interface_nw_info_realtime = nullptr;
    // MODULE m:
    fix_nw_info_destory(global->fix_nw_info);
    // The FIX front end is destroyed last among the modules. Its pointer is unset when no FIX path
    // was configured.
    global->fix_nw_info = nullptr;

    // Flag arrays are freed only after every module that received them (the network, box, session
    // and FIX modules) has been destroyed.
    flag_array_destroy(global->recovery_queue_overflow);
    flag_array_destroy(global->session_recovery_flag);
    flag_array_destroy(global->allow_invitations_flag);
    flag_array_destroy(global->user_logoff_in_progress);
    flag_array_destroy(global->box_rate_control_count);
    // The market record goes after the modules, since several of them held a pointer to it. delete
    // on null does nothing if creation stopped before it was made.
    delete global->mkt_config_info;
    global->mkt_config_info = nullptr;
    // The global object itself is freed last; the caller's pointer is left dangling and must not
    // be used again.
    delete global;
}
