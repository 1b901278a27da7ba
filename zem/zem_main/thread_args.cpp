// Building the worker threads' argument records from the global object's queue plan.
#include "zem_main/thread_args.h"

#include <new>

#include "common/queue_plan.h"
#include "common/thread_table.h"
#include "ki_status.h"
#include "logger.h"

namespace {

// Allocates one value-initialized record and stores it into the caller's slot before checking it.
// The record structs declare no constructors, so `Record()` zero-fills their pointer and number
// fields, and any field the builder leaves unset reads as null or 0. On failure the slot holds
// nullptr. That lets zem_thread_records_free delete every slot after a partial build, because
// deleting nullptr does nothing.
template <class Record>
Record *record_create(Record *&slot, const char *name, logger_object_struct *main_logger) {
    slot = new (std::nothrow) Record();
    if (slot == nullptr) KI_LOG(main_logger, SYSTEM_ERROR, "%s:malloc fail.", name);
    return slot;
}

// Indexed by thread index: entry i is the routine that receives the record zem_thread_record
// returns for the same i. For example, index 10 pairs box_comm_thread with records->box_comm. This
// list and the table in zem_thread_record must keep the same order.
constexpr ki_thread_routine ROUTINES[ZEM_WORKER_THREAD_COUNT] = {
    tws_nw_handler_thread,   tws_receive_validate_thread,     tws_send_validate_thread,
    user_session_thread,     request_data_processing_thread,  th_session_module_thread,
    response_data_processing_thread, th_send_validator_thread, th_receive_validator_thread,
    th_nw_handler_thread,    box_comm_thread,                 state_controller_thread,
    interface_thread,        fix_nw_handler_send_thread,
};

}  // namespace

// Each block below fills one record from aliases into the global object's queue, semaphore and
// pipe arrays. It links stages by handing a producer's output queue to its consumer as input. For
// example, QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR is thread 0's output_queue and thread 1's
// input_queue. The first failed allocation returns KI_ERROR at once, and every record built before
// it stays in *records.
int zem_thread_records_build(zem_thread_records_struct *records, ki_global_struct *global,
                             logger_object_struct *const *loggers, logger_object_struct *main_logger) {
    shared_queue_struct *const *q = global->array_of_shared_queues;
    ki_sync_info_struct *const *sem = global->array_of_shared_semaphores;
    ki_pipe_struct *const *pipe = global->array_of_pipe;
    // Each thread gets a pointer to its own slot of day_change_flag, chosen by its thread index.
    // reset_flag, by contrast, is a single atomic that all the threads share through the same
    // pointer.
    auto day_flag = [global](int index) { return &global->day_change_flag[index]; };
    std::atomic<int16_t> *reset = &global->reset_flag;

    {
        auto *r = record_create(records->tws_nw_handler, "tws_nw_handler_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->tcp_nw_info = global->tcp_nw_info_p;
        r->input_queue = q[QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW];
        r->output_queue = q[QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR];
        r->box_comm_queue = q[QUEUE_BOX_CONTROLLER_NOTIFICATIONS];
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        // These threads receive the ZEM_THREAD_WAIT_TIMEOUT constant; the global object supplies
        // no per-thread wait.
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->max_messages_per_receive_pass = global->max_messages_per_receive_pass;
        r->NUMBER_OF_LINKS = global->NUMBER_OF_LINKS;
        r->reset_flag = reset;
        r->day_change_flag = day_flag(TWS_NW_HANDLER_THREAD_INDEX);
        r->box_comm_semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->send_pipe_read_descriptor = pipe[PIPE_CLIENT_NW_SEND]->read_descriptor;
        r->invitation_pipe_read_descriptor = pipe[PIPE_CLIENT_NW_INVITATIONS]->read_descriptor;
        r->logger = loggers[TWS_NW_HANDLER_THREAD_INDEX];
        // Every draining thread shares the one stop_drain object and tells it apart by its own
        // thread index.
        r->drain_stage = {&global->stop_drain, TWS_NW_HANDLER_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->tws_recv_validate, "tws_recv_validate_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->reset_flag = reset;
        r->input_queue = q[QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR];
        r->output_queue = q[QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION];
        r->day_change_flag = day_flag(TWS_RECEIVE_VALIDATOR_THREAD_INDEX);
        r->user_session_semaphore = sem[SEMAPHORE_USER_SESSION];
        r->logger = loggers[TWS_RECEIVE_VALIDATOR_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TWS_RECEIVE_VALIDATOR_THREAD_INDEX};
        // Both client validators receive the same mkt_config_info pointer, so they read one shared
        // market configuration object.
        r->mkt_config_info = global->mkt_config_info;
    }

    {
        auto *r = record_create(records->tws_send_validate, "tws_send_validate_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        // This is a copy taken at build time, so a later change to the global value does not reach
        // a thread that is already running.
        r->FLOW_CONTROL_COUNT = global->FLOW_CONTROL_COUNT;
        r->reset_flag = reset;
        r->user_session_queue = q[QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR];
        r->box_comm_queue = q[QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR];
        r->output_queue = q[QUEUE_CLIENT_SEND_VALIDATOR_TO_CLIENT_NW];
        r->day_change_flag = day_flag(TWS_SEND_VALIDATOR_THREAD_INDEX);
        r->semaphore = sem[SEMAPHORE_CLIENT_SEND_VALIDATOR];
        r->send_pipe_write_descriptor = pipe[PIPE_CLIENT_NW_SEND]->write_descriptor;
        r->logger = loggers[TWS_SEND_VALIDATOR_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TWS_SEND_VALIDATOR_THREAD_INDEX};
        r->mkt_config_info = global->mkt_config_info;
    }

    {
        // The user session thread has the most queues of any record. It reads client requests, FIX
        // requests and host responses, and feeds the client send validator, request processing and
        // FIX send. Posting the matching semaphore after a push wakes the receiving thread.
        auto *r = record_create(records->user_session, "user_session_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->container = global->user_session_info_container_p;
        r->fix_request_queue = q[QUEUE_FIX_TO_USER_SESSION];
        r->fix_send_queue = q[QUEUE_USER_SESSION_TO_FIX_SEND];
        r->client_request_queue = q[QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION];
        r->response_queue = q[QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION];
        r->client_send_queue = q[QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR];
        r->request_processing_queue = q[QUEUE_USER_SESSION_TO_REQUEST_PROCESSING];
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->reset_flag = reset;
        r->day_change_flag = day_flag(USER_SESSION_THREAD_INDEX);
        r->semaphore = sem[SEMAPHORE_USER_SESSION];
        r->request_processing_semaphore = sem[SEMAPHORE_REQUEST_PROCESSING];
        r->fix_send_semaphore = sem[SEMAPHORE_FIX_SEND];
        r->client_send_validator_semaphore = sem[SEMAPHORE_CLIENT_SEND_VALIDATOR];
        r->logger = loggers[USER_SESSION_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, USER_SESSION_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->request_data_processing, "request_data_processing_thread_args",
                                   main_logger);
        if (r == nullptr) return KI_ERROR;
        r->request_queue = q[QUEUE_USER_SESSION_TO_REQUEST_PROCESSING];
        r->output_queue = q[QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION];
        r->notification_queue = q[QUEUE_HOST_NW_TO_REQUEST_PROCESSING];
        r->container = global->request_data_proc_info_container;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->reset_flag = reset;
        r->day_change_flag = day_flag(REQUEST_DATA_PROCESSING_THREAD_INDEX);
        r->semaphore = sem[SEMAPHORE_REQUEST_PROCESSING];
        // Posting this semaphore wakes thread 5, whose request_queue is this record's
        // output_queue.
        r->output_semaphore = sem[SEMAPHORE_HOST_SESSION];
        r->logger = loggers[REQUEST_DATA_PROCESSING_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, REQUEST_DATA_PROCESSING_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->th_session_module, "th_session_module_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->request_queue = q[QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION];
        r->host_response_queue = q[QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION];
        r->heart_beat_queue = q[QUEUE_HOST_NW_TO_HOST_SESSION];
        r->send_validator_queue = q[QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR];
        r->box_request_queue = q[QUEUE_BOX_CONTROLLER_TO_HOST_SESSION];
        r->box_response_queue = q[QUEUE_HOST_SESSION_TO_BOX_CONTROLLER];
        r->response_queue = q[QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING];
        r->notification_queue = q[QUEUE_BOX_CONTROLLER_NOTIFICATIONS];
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->container = global->host_session_container_p;
        r->reset_flag = reset;
        r->day_change_flag = day_flag(TH_SESSION_MODULE_THREAD_INDEX);
        r->semaphore = sem[SEMAPHORE_HOST_SESSION];
        // Both fields get the box controller's semaphore, so posting after a push to queue 9 or to
        // queue 14 wakes the same thread 10.
        r->box_response_semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->notification_semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->logger = loggers[TH_SESSION_MODULE_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TH_SESSION_MODULE_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->response_data_processing, "response_data_processing_thread_args",
                                   main_logger);
        if (r == nullptr) return KI_ERROR;
        r->input_queue = q[QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING];
        r->output_queue = q[QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION];
        r->container = global->response_data_proc_info_container;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->reset_flag = reset;
        r->day_change_flag = day_flag(RESPONSE_DATA_PROCESSING_THREAD_INDEX);
        // Posting this semaphore wakes thread 3, whose response_queue is this record's
        // output_queue.
        r->output_semaphore = sem[SEMAPHORE_USER_SESSION];
        r->logger = loggers[RESPONSE_DATA_PROCESSING_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, RESPONSE_DATA_PROCESSING_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->th_send_validator, "th_send_validator_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->reset_flag = reset;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->input_queue = q[QUEUE_HOST_SESSION_TO_HOST_SEND_VALIDATOR];
        r->output_queue = q[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW];
        r->day_change_flag = day_flag(TH_SEND_VALIDATOR_THREAD_INDEX);
        r->send_pipe_write_descriptor = pipe[PIPE_HOST_NW_SEND]->write_descriptor;
        r->logger = loggers[TH_SEND_VALIDATOR_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TH_SEND_VALIDATOR_THREAD_INDEX};
    }

    {
        auto *r = record_create(records->th_receive_validator, "th_receive_validator_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->reset_flag = reset;
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->input_queue = q[QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR];
        r->output_queue = q[QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION];
        r->notification_queue = q[QUEUE_BOX_CONTROLLER_NOTIFICATIONS];
        r->day_change_flag = day_flag(TH_RECEIVE_VALIDATOR_THREAD_INDEX);
        r->host_session_semaphore = sem[SEMAPHORE_HOST_SESSION];
        r->box_comm_semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->logger = loggers[TH_RECEIVE_VALIDATOR_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TH_RECEIVE_VALIDATOR_THREAD_INDEX};
    }

    {
        // The host network thread reads the send and control pipes and writes the invitation pipe
        // that thread 0 reads. Besides queue 12 for the receive validator, it feeds queue 18 for
        // host session heartbeats and queue 17 for request processing pulls, waking their readers
        // with semaphores 1 and 3.
        auto *r = record_create(records->th_nw_handler, "th_nw_handler_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->th_nw_info = global->th_nw_info;
        r->control_queue = q[QUEUE_BOX_CONTROLLER_TO_HOST_NW];
        r->send_queue = q[QUEUE_HOST_SEND_VALIDATOR_TO_HOST_NW];
        r->receive_queue = q[QUEUE_HOST_NW_TO_HOST_RECV_VALIDATOR];
        r->box_comm_queue = q[QUEUE_BOX_CONTROLLER_NOTIFICATIONS];
        r->heart_beat_queue = q[QUEUE_HOST_NW_TO_HOST_SESSION];
        r->pull_queue = q[QUEUE_HOST_NW_TO_REQUEST_PROCESSING];
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->reset_flag = reset;
        r->day_change_flag = day_flag(TH_NW_HANDLER_THREAD_INDEX);
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->host_session_semaphore = sem[SEMAPHORE_HOST_SESSION];
        r->box_comm_semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->request_processing_semaphore = sem[SEMAPHORE_REQUEST_PROCESSING];
        r->logger = loggers[TH_NW_HANDLER_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, TH_NW_HANDLER_THREAD_INDEX};
        r->max_messages_per_receive_pass = global->max_messages_per_receive_pass;
        r->send_pipe_read_descriptor = pipe[PIPE_HOST_NW_SEND]->read_descriptor;
        r->control_pipe_read_descriptor = pipe[PIPE_HOST_NW_CONTROL]->read_descriptor;
        r->invitation_pipe_write_descriptor = pipe[PIPE_CLIENT_NW_INVITATIONS]->write_descriptor;
    }

    {
        // Like the state controller and interface records, this record has no drain_stage field,
        // so this thread does not take part in the stop drain.
        auto *r = record_create(records->box_comm, "box_comm_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->container = global->box_com_info_container_p;
        r->box_message_queue = q[QUEUE_HOST_SESSION_TO_BOX_CONTROLLER];
        r->notification_queue = q[QUEUE_BOX_CONTROLLER_NOTIFICATIONS];
        r->host_session_queue = q[QUEUE_BOX_CONTROLLER_TO_HOST_SESSION];
        r->client_send_queue = q[QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR];
        r->fix_send_queue = q[QUEUE_BOX_CONTROLLER_TO_FIX_SEND];
        r->host_nw_queue = q[QUEUE_BOX_CONTROLLER_TO_HOST_NW];
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->day_change_flag = day_flag(BOX_COMM_THREAD_INDEX);
        r->reset_flag = reset;
        r->semaphore = sem[SEMAPHORE_BOX_CONTROLLER];
        r->host_session_semaphore = sem[SEMAPHORE_HOST_SESSION];
        r->fix_send_semaphore = sem[SEMAPHORE_FIX_SEND];
        r->client_send_validator_semaphore = sem[SEMAPHORE_CLIENT_SEND_VALIDATOR];
        r->host_nw_pipe_write_descriptor = pipe[PIPE_HOST_NW_CONTROL]->write_descriptor;
        r->logger = loggers[BOX_COMM_THREAD_INDEX];
    }

    {
        auto *r = record_create(records->state_controller, "state_controller_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->state_controller_info = global->state_controller_info;
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        // This record gets the whole global object rather than a reset_flag pointer; the header
        // notes it uses the global object's reset_flag.
        r->global = global;
        r->day_change_flag = day_flag(STATE_CONTROLLER_THREAD_INDEX);
        r->logger = loggers[STATE_CONTROLLER_THREAD_INDEX];
    }

    {
        auto *r = record_create(records->interface, "interface_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->interface_info = global->interface_info;
        r->interface_nw_info_realtime = global->interface_nw_info_realtime;
        r->interface_nw_info_interactive = global->interface_nw_info_interactive;
        // All three waits of the interface thread use the same wait timeout.
        r->receive_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->queue_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->unused_timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->global = global;
        r->day_change_flag = day_flag(INTERFACE_THREAD_INDEX);
        r->logger = loggers[INTERFACE_THREAD_INDEX];
    }

    {
        auto *r = record_create(records->fix_nw_handler_send, "fix_nw_handler_send_thread_args", main_logger);
        if (r == nullptr) return KI_ERROR;
        r->user_session_queue = q[QUEUE_USER_SESSION_TO_FIX_SEND];
        r->interface_queue = q[QUEUE_INTERFACE_EVENTS];
        r->box_comm_queue = q[QUEUE_BOX_CONTROLLER_TO_FIX_SEND];
        r->timeout = ZEM_THREAD_WAIT_TIMEOUT;
        r->day_change_flag = day_flag(FIX_NW_HANDLER_SEND_THREAD_INDEX);
        // This is copied as-is, so it stays null when FIX is not configured.
        r->fix_nw_info = global->fix_nw_info;
        r->NUMBER_OF_LINKS = global->NUMBER_OF_LINKS;
        r->reset_flag = reset;
        r->semaphore = sem[SEMAPHORE_FIX_SEND];
        r->logger = loggers[FIX_NW_HANDLER_SEND_THREAD_INDEX];
        r->drain_stage = {&global->stop_drain, FIX_NW_HANDLER_SEND_THREAD_INDEX};
        // Queue 20 and semaphore 0 give the box logoff flush a path back to the user session
        // thread when fix_nw_info is null.
        r->user_session_return_queue = q[QUEUE_FIX_TO_USER_SESSION];
        r->user_session_semaphore = sem[SEMAPHORE_USER_SESSION];
    }
    // Reached only after all fourteen records were allocated and filled.
    return KI_SUCCESS;
}

// Deletes each record whether or not the build finished, since slots that were never filled are
// null. It then resets *records so every pointer is null again, which makes a second call delete
// nothing.
void zem_thread_records_free(zem_thread_records_struct *records) {
    delete records->tws_nw_handler;
    delete records->tws_recv_validate;
    delete records->tws_send_validate;
    delete records->user_session;
    delete records->request_data_processing;
    delete records->th_session_module;
    delete records->response_data_processing;
    delete records->th_send_validator;
    delete records->th_receive_validator;
    delete records->th_nw_handler;
    delete records->box_comm;
    delete records->state_controller;
    delete records->interface;
    delete records->fix_nw_handler_send;
    *records = zem_thread_records_struct{};
}

// Indices outside 0..13, such as -1 or 14, give nullptr instead of reading past ROUTINES.
ki_thread_routine zem_thread_routine(int index) {
    return index >= 0 && index < ZEM_WORKER_THREAD_COUNT ? ROUTINES[index] : nullptr;
}

// Builds the table from the record pointers as they are at the moment of the call, in the same
// order as ROUTINES. After a failed build, or after zem_thread_records_free, an index whose record
// is null returns nullptr.
void *zem_thread_record(const zem_thread_records_struct *records, int index) {
    void *const table[ZEM_WORKER_THREAD_COUNT] = {
        records->tws_nw_handler,       records->tws_recv_validate,        records->tws_send_validate,
        records->user_session,         records->request_data_processing,  records->th_session_module,
        records->response_data_processing, records->th_send_validator,    records->th_receive_validator,
        records->th_nw_handler,        records->box_comm,                 records->state_controller,
        records->interface,            records->fix_nw_handler_send,
    };
    // The same bounds check as zem_thread_routine: an out-of-range index returns nullptr.
    return index >= 0 && index < ZEM_WORKER_THREAD_COUNT ? table[index] : nullptr;
}
