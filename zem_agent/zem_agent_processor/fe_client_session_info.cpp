// The requester record of the statistics transaction.
#include "zem_agent_processor/fe_client_session_info.h"

#include <cstdlib>
#include <ctime>

#include "logger.h"

fe_client_session_info_struct *fe_client_session_info_create(logger_object_struct *logger) {
    // malloc leaves the record uninitialised; every field is written below before it is returned.
    auto *record =
        static_cast<fe_client_session_info_struct *>(malloc(sizeof(fe_client_session_info_struct)));
    if (record == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "fe client session info object creation failed.");
        return nullptr;
    }
    // -1 in both the handle and the thread id is the no-requester state, which reset restores as
    // well.
    record->fe_nw_handle = -1;
    record->fe_thread_id = -1;
    record->response_timer = static_cast<int32_t>(time(nullptr));
    record->active = 0;
    KI_LOG(logger, ACTIVITY, "fe_client_session_info object created successfully.");
    return record;
}

void fe_client_session_info_set(fe_client_session_info_struct *record, int32_t fe_thread_id,
                                int32_t fe_nw_handle, logger_object_struct *logger) {
    // A transaction counts as running whatever handle and thread id are given, -1 included.
    record->fe_thread_id = fe_thread_id;
    record->fe_nw_handle = fe_nw_handle;
    record->response_timer = 0;
    record->active = 1;
    KI_LOG(logger, EVENT, "client session info parameters set.");
}

void fe_client_session_info_reset(fe_client_session_info_struct *record, logger_object_struct *logger) {
    // Every field goes back to the no-transaction values; the timer becomes 0, not the current
    // time as at creation.
    record->fe_nw_handle = -1;
    record->fe_thread_id = -1;
    record->response_timer = 0;
    record->active = 0;
    KI_LOG(logger, EVENT, "client session info parameters reset.");
}

void fe_client_session_info_destroy(fe_client_session_info_struct *record) {
    // free accepts null, so destroying a null record does nothing.
    free(record);
}
