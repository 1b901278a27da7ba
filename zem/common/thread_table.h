// The gateway's threads and loggers: thread i uses logger i and day_change_flag entry i;
// logger and entry 14 belong to the FIX front end's receiving side, logger 15 to main.
#pragma once

enum zem_thread_index : int {
    TWS_NW_HANDLER_THREAD_INDEX = 0,
    TWS_RECEIVE_VALIDATOR_THREAD_INDEX = 1,
    TWS_SEND_VALIDATOR_THREAD_INDEX = 2,
    USER_SESSION_THREAD_INDEX = 3,
    REQUEST_DATA_PROCESSING_THREAD_INDEX = 4,
    TH_SESSION_MODULE_THREAD_INDEX = 5,
    RESPONSE_DATA_PROCESSING_THREAD_INDEX = 6,
    TH_SEND_VALIDATOR_THREAD_INDEX = 7,
    TH_RECEIVE_VALIDATOR_THREAD_INDEX = 8,
    TH_NW_HANDLER_THREAD_INDEX = 9,
    BOX_COMM_THREAD_INDEX = 10,
    STATE_CONTROLLER_THREAD_INDEX = 11,
    INTERFACE_THREAD_INDEX = 12,
    FIX_NW_HANDLER_SEND_THREAD_INDEX = 13,
    FIX_NW_HANDLER_RECV_INDEX = 14,
    MAIN_LOGGER_INDEX = 15,
};

constexpr int ZEM_WORKER_THREAD_COUNT = 14;
constexpr int ZEM_DAY_CHANGE_FLAG_COUNT = 15;
constexpr int ZEM_LOGGER_COUNT = 16;

// Logger names in index order; the configuration's per-logger keys use them in upper case.
constexpr const char *const zem_logger_names[ZEM_LOGGER_COUNT] = {
    "tws_network_handler_thread",
    "tws_receive_validator_thread",
    "tws_send_validator_thread",
    "user_session_thread",
    "request_data_processing_thread",
    "th_session_module_thread",
    "response_data_processing_thread",
    "th_send_validator_thread",
    "th_receive_validator_thread",
    "th_network_handler_thread",
    "box_communication_thread",
    "state_controller_thread",
    "interface_thread",
    "fix_network_handler_send_thread",
    "fix_network_handler_recv_thread",
    "main",
};
