// Load on the gateway's host side: order entries, trimmed as request processing hands them on,
// go through the host session, host send validator and host network threads over loopback to the
// in-process simulated exchange, whose recorder counts what arrives. The host receive validator
// and the box controller run as well, wired as main wires them, so that the box logs on through
// the gateway router and the exchange's answers travel back through the host session.
//
// Runs: a burst of N messages handed over in batches of B; N messages paced one per
// PULL_NOTIFICATION, as request processing feeds a link; one message at a time with the latency
// from hand-over to the exchange's receipt. Each unthrottled run starts in a rate second with
// room for all its messages; the last burst is larger than the link's budget and so rate-bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/packet_layout.h"
#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/thread_table.h"
#include "controller_module/box_comm.h"
#include "controller_module/box_messages.h"
#include "exchange_sim_core.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "peer_market.h"
#include "peer_recorder.h"
#include "queue.h"
#include "session_layer/th_session/host_session.h"
#include "shared_queue.h"
#include "th_network_handle/th_nw_info.h"
#include "zem_main/ki_global.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

#include "peer_messages.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exchange grants the largest base rate its 16-bit field carries; the box controller makes
// it the link's rate count (weights per second).
constexpr int16_t HOST_BASE_RATE = 32767;
// Part of each second's budget left unplanned: heart beats, and the second turning between our
// reading of the clock and the host network thread's.
constexpr int RATE_MARGIN = 64;
// Messages a burst keeps between queue 5 and the exchange at most.
constexpr uint64_t BURST_WINDOW = 32768;
// LINK is the index of the only link (NUMBER_OF_LINKS is 1); ORDER_USER is the user id written
// into the template order.
constexpr uint16_t LINK = 0;
constexpr int32_t ORDER_USER = 1001;

// start creates the threads in this array's order and stop joins them in the same order; threads_
// holds the handles at matching positions.
constexpr int HOST_SIDE_THREADS[] = {TH_SESSION_MODULE_THREAD_INDEX, TH_SEND_VALIDATOR_THREAD_INDEX,
                                     TH_RECEIVE_VALIDATOR_THREAD_INDEX, TH_NW_HANDLER_THREAD_INDEX,
                                     BOX_COMM_THREAD_INDEX};
// Element count of the array, 5 here; it sizes threads_.
constexpr int HOST_SIDE_THREAD_COUNT = sizeof HOST_SIDE_THREADS / sizeof HOST_SIDE_THREADS[0];

// Pops until queue_getnext returns null and destroys each message, so the queue is left empty and
// can be reused.
void destroy_all(queue_struct *batch) {
    while (auto *m = static_cast<message_struct *>(queue_getnext(batch)))
        message_destroy(m);
}

// Stores the text and returns false, so a bool function can report and fail in a single return
// statement.
bool fail(std::string *error, const std::string &text) {
    *error = text;
    return false;
}

// Per run, a benchmark calls prepare, then one of the push methods and usually wait_recorded, then
// finish; start must succeed before any of them. sent_ counts messages handed to the host session
// and answered_ counts responses the sink thread has consumed; prepare waits until these agree.
// window_second_ and window_used_ keep the share of the rate budget used in the current logger
// second.
class HostPath {
  public:
    HostPath() = default;
    HostPath(const HostPath &) = delete;
    HostPath &operator=(const HostPath &) = delete;
    // stop resets each member it frees to null or empty, so a second call, after an explicit stop,
    // skips what is already gone.
    ~HostPath() { stop(); }

    // Starts the simulator, builds the host side, starts its threads and logs the box on.
    bool start(std::string *error);
    // Stops what start started, in reverse order, and frees everything; safe after a failed start.
    void stop();

    // Waits until the exchange's answers to everything sent have come back and, when `planned`,
    // until the current rate second has room for n more messages.
    bool prepare(uint64_t n, bool planned, std::string *error);
    // Books a finished run against the rate second it ended in and checks the host side.
    bool finish(uint64_t n, bool planned, std::string *error);

    // Makes up to n orders ahead, so that a burst's producer only hands over.
    bool make_orders(uint64_t n, std::string *error);
    // Hands n orders to the host session in batches of batch_size; base is the recorder's count
    // before the run, used to measure how many orders are still in flight.
    bool push_burst(uint64_t n, int batch_size, uint64_t base, std::string *error);
    // Hands orders over one at a time, each as soon as the link has asked for it with a pull
    // notification.
    bool push_pulled(uint64_t n, std::string *error);
    // Latency of each of n messages, handed over one at a time, up to the exchange's receipt.
    bool push_one_by_one(uint64_t n, std::vector<int64_t> *nanoseconds, std::string *error);

    // Counts only requests carrying the template's transcode, so heart beats and logon traffic do
    // not count as orders received.
    uint64_t recorded() const { return peer_recorder_requests(recorder_, order_transcode_); }
    // Spins until the recorder reaches target; fails once the deadline has passed.
    bool wait_recorded(uint64_t target, clock_type::time_point deadline, std::string *error) const;

  private:
    bool build_global(std::string *error);
    bool build_order_template(std::string *error);
    bool log_box_on(std::string *error);
    bool hand_over(queue_struct *batch);
    message_struct *next_order();
    void sink_loop();
    void drain_pulls();
    // The main logger's clock in whole seconds; prepare and finish only compare these values for
    // equality, so a change marks the start of a new rate second.
    uint32_t rate_second() const { return logger_object_get_time(logger(MAIN_LOGGER_INDEX)); }
    logger_object_struct *logger(int index) const { return loggers_->loggers[index]; }
    shared_queue_struct *queue(int index) const { return global_->array_of_shared_queues[index]; }
    ki_sync_info_struct *semaphore(int index) const { return global_->array_of_shared_semaphores[index]; }

    std::string root_;
    std::string config_path_;
    exchange_sim_struct *sim_ = nullptr;
    peer_recorder_struct *recorder_ = nullptr;
    logger_object_container_struct *loggers_ = nullptr;
    ki_global_struct *global_ = nullptr;
    zem_thread_records_struct records_{};
    bool records_built_ = false;
    ki_thread_struct *threads_[HOST_SIDE_THREAD_COUNT] = {};
    std::thread sink_;
    std::atomic<bool> sink_stop_{false};
    // Atomic because the sink thread adds to it while the benchmark thread reads it; sent_ is
    // touched only by the benchmark thread.
    std::atomic<uint64_t> answered_{0};
    uint64_t sent_ = 0;
    message_struct *order_template_ = nullptr;
    uint16_t order_transcode_ = 0;
    // Last packet number used; data_proc_info_get_packet sets it when the template is built, and
    // next_order continues from there.
    uint32_t packet_counter_ = 0;
    // Reused by hand-overs and drain_pulls; every user leaves it empty through hand_over or
    // destroy_all.
    queue_struct *batch_ = nullptr;
    queue_struct *ready_ = nullptr;  // orders made ahead of a burst
    uint32_t window_second_ = 0;
    int64_t window_used_ = 0;
};

// Builds things in dependency order: temporary directory, simulator, a config file aimed at it,
// loggers, the global object and template, queues, the sink, the host threads, then the logon. Any
// failure returns false with everything built so far still owned here, for stop to free.
bool HostPath::start(std::string *error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_host_path_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr)
        return fail(error, "mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/logs");

    exchange_sim_config_struct sim_config = exchange_sim_default_config();
    sim_config.base_rate = HOST_BASE_RATE;
    sim_ = exchange_sim_create(&sim_config);
    if (sim_ == nullptr || exchange_sim_start(sim_) != KI_SUCCESS)
        return fail(error, "simulator did not start");
    recorder_ = exchange_sim_recorder(sim_);
    // The host port and the gateway router port are both the simulator's first port, so the router
    // request and the host session reach the same exchange.
    const std::string sim_port = std::to_string(exchange_sim_port(sim_, 0));

    // The sample FO configuration's logging and host-link values, pointed at the simulator.
    config_path_ = root_ + "/zem.cfg";
    std::ofstream(config_path_) << "LOG_FILE_PATH=" << root_ << "/logs\n"
                                << "SYSTEM_LOGGING_LEVEL=EVENT\n"
                                << "SYSTEM_BINARY_LOGGING_ENABLED=TRUE\n"
                                << "MACHINE_WAN_IP=127.0.0.1\n"
                                << "CURRENT_CONFIG=DEV\n"
                                << "HOST_MACHINE_IP=127.0.0.1\n"
                                << "HOST_PORT_NUMBER=" << sim_port << "\n"
                                << "PRIMARY_GATEWAY_ROUTER_IP=127.0.0.1\n"
                                << "PRIMARY_GATEWAY_ROUTER_PORT_NO=" << sim_port << "\n"
                                << "CONNECTION_TYPE=0\n"
                                << "HEART_BEAT_TIME_INTERVAL=30000\n"
                                << "TRIMMED_MESG_UPPER_THRESHOLD=100\n"
                                << "TRIMMED_MESG_LOWER_THRESHOLD=50\n"
                                << "HOST_RESPONSE_TIMEOUT=190000\n"
                                << "BROKER_ID=12345\n"
                                << "BOX_ID=1\n"
                                << "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL=30000\n";
    // Loggers must exist before build_global, which logs through logger(MAIN_LOGGER_INDEX).
    loggers_ = logger_object_container_create(config_path_.c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
    if (loggers_ == nullptr)
        return fail(error, "loggers not created");
    if (!build_global(error) || !build_order_template(error))
        return false;
    batch_ = queue_create();
    ready_ = queue_create();
    if (batch_ == nullptr || ready_ == nullptr)
        return fail(error, "queue_create failed");

    // Started before the host threads so that the responses and events of the logon are consumed
    // from the first message.
    sink_ = std::thread([this] { sink_loop(); });
    for (int i = 0; i < HOST_SIDE_THREAD_COUNT; ++i) {
        const int index = HOST_SIDE_THREADS[i];
        // Each thread gets the routine and record of its index, plus the global clock offset that
        // the queues and semaphores also carry.
        threads_[i] = ki_thread_create(zem_thread_routine(index), zem_thread_record(&records_, index),
                                       global_->clock_offset_seconds, global_->clock_offset_nanoseconds,
                                       logger(MAIN_LOGGER_INDEX));
        if (threads_[i] == nullptr)
            return fail(error, std::string("thread not started: ") + zem_logger_names[index]);
    }
    return log_box_on(error);
}

// The global object as main builds it, with the modules of the host side only.
bool HostPath::build_global(std::string *error) {
    // Owned through global_ from here on, so stop can free whatever part was built if a later step
    // fails.
    global_ = new ki_global_struct();
    ki_global_struct *g = global_;
    g->max_messages_per_receive_pass = 1;
    g->NUMBER_OF_LINKS = 1;
    g->MAX_TWS_CLIENTS = 100;
    g->FLOW_CONTROL_COUNT = 1;
    g->base_box_rate_control_count = ZEM_INITIAL_BASE_BOX_RATE_CONTROL_COUNT;
    if (get_offset_time(&g->clock_offset_seconds, &g->clock_offset_nanoseconds) != KI_SUCCESS)
        return fail(error, "get_offset_time failed");
    // Every shared queue and semaphore is given the global clock offset read just above.
    for (auto &q : g->array_of_shared_queues) {
        q = shared_queue_create(0);
        if (q == nullptr)
            return fail(error, "shared_queue_create failed");
        q->sync->clock_offset_seconds = g->clock_offset_seconds;
        q->sync->clock_offset_nanoseconds = g->clock_offset_nanoseconds;
    }
    for (auto &s : g->array_of_shared_semaphores) {
        s = ki_sync_info_create(KI_SEMAPHORE, 1);
        if (s == nullptr)
            return fail(error, "ki_sync_info_create failed");
        s->clock_offset_seconds = g->clock_offset_seconds;
        s->clock_offset_nanoseconds = g->clock_offset_nanoseconds;
    }
    for (int i = 0; i < ZEM_PIPE_COUNT; ++i) {
        g->array_of_pipe[i] = ki_sync_info_create_pipe(i);
        if (g->array_of_pipe[i] == nullptr)
            return fail(error, "ki_sync_info_create_pipe failed");
    }
    // The trailing () zero-initialises each per-link atomic array; user_logoff_in_progress holds 2
    // * MAX_TWS_CLIENTS, that is 200, entries.
    g->allow_invitations_flag = new std::atomic<int16_t>[g->NUMBER_OF_LINKS]();
    g->box_rate_control_count = new std::atomic<int16_t>[g->NUMBER_OF_LINKS]();
    g->recovery_queue_overflow = new std::atomic<int16_t>[g->NUMBER_OF_LINKS]();
    g->session_recovery_flag = new std::atomic<int16_t>[g->NUMBER_OF_LINKS]();
    g->user_logoff_in_progress = new std::atomic<int16_t>[2 * g->MAX_TWS_CLIENTS]();
    g->mkt_config_info = new mkt_config_info_struct();
    logger_object_struct *main_logger = logger(MAIN_LOGGER_INDEX);
    // The sample FO market file supplies the user_id_size and box_version used later in this
    // function and in build_order_template.
    if (mkt_config_info_init(g->mkt_config_info, ZEM_SAMPLE_CONFIG_DIR "/mktconfig_fo.dat", main_logger) !=
        KI_SUCCESS)
        return fail(error, "market configuration not read");

    const char *config = config_path_.c_str();
    g->user_link_info = user_link_info_create(config, g->NUMBER_OF_LINKS, g->mkt_config_info, main_logger);
    if (g->user_link_info == nullptr)
        return fail(error, "link table not created");
    g->th_nw_info = th_nw_info_create(config, g->NUMBER_OF_LINKS, g->box_rate_control_count,
                                      g->user_link_info, g->allow_invitations_flag,
                                      std::max(g->array_of_pipe[PIPE_HOST_NW_SEND]->read_descriptor,
                                               g->array_of_pipe[PIPE_HOST_NW_CONTROL]->read_descriptor),
                                      main_logger);
    if (g->th_nw_info == nullptr)
        return fail(error, "host links not created");
    // The market configuration is set on the link and box containers after they are created, and
    // the box id is copied into the link table, because their creation calls do not take these
    // values.
    g->th_nw_info->mkt_config_info = g->mkt_config_info;
    g->box_com_info_container_p = box_comm_info_container_create(
        config, g->NUMBER_OF_LINKS, g->box_rate_control_count, g->user_link_info,
        &g->base_box_rate_control_count, g->MAX_TWS_CLIENTS, g->mkt_config_info->box_version, main_logger);
    if (g->box_com_info_container_p == nullptr)
        return fail(error, "box controller not created");
    g->box_com_info_container_p->mkt_config_info = g->mkt_config_info;
    g->user_link_info->box_id = g->box_com_info_container_p->box_id;
    logger_set_sensitive_field_locator(box_messages_sensitive_field_locator);
    g->host_session_container_p = host_session_info_container_create(
        config, g->NUMBER_OF_LINKS, g->box_com_info_container_p->box_comm_info_array,
        box_comm_info_connection_handle, g->recovery_queue_overflow, &g->base_box_rate_control_count,
        g->session_recovery_flag, main_logger);
    if (g->host_session_container_p == nullptr)
        return fail(error, "host session not created");

    // Only the host side runs: at the stop each of its threads ends once its inputs are empty.
    zem_stop_drain_init(&g->stop_drain, g->array_of_shared_queues, g->array_of_shared_semaphores, nullptr, nullptr);
    // Every entry of the table is marked ended, including stages with no thread here, so no
    // host-side thread waits at the stop for an upstream stage that never runs.
    for (auto &ended : g->stop_drain.ended) ended.store(1);
    if (zem_thread_records_build(&records_, g, loggers_->loggers, main_logger) != KI_SUCCESS)
        return fail(error, "thread records not built");
    // Set only after a successful build, so stop frees the records only when they exist.
    records_built_ = true;
    return true;
}

// One FO order entry of a trader workstation, packed for the host link by the request side's
// packet buffer; every message of a run is a copy with the next packet number.
bool HostPath::build_order_template(std::string *error) {
    const peer_market_struct *market =
        peer_market_get(PEER_MARKET_FO, global_->mkt_config_info->user_id_size);
    if (market == nullptr)
        return fail(error, "no FO layout");
    uint8_t untrimmed[MESSAGE_DATA_AREA_SIZE];
    const peer_order_struct order{TC_ORDER_ENTRY_IN, ORDER_USER, 1,         0.0,     1, 50,
                                  1234500,           35001,      "ACMEIDX", "12345", 1};
    // The returned length sizes the message and bounds the copy into it.
    const int length = peer_build_order(market, untrimmed, &order);
    message_struct *request = message_create(static_cast<uint16_t>(length), NORMAL_MESSAGE);
    data_proc_info_struct *info = data_proc_info_create(PACKET_BUFFER_CAPACITY, logger(MAIN_LOGGER_INDEX));
    if (request == nullptr || info == nullptr) {
        message_destroy(request);
        data_proc_info_destroy(info, logger(MAIN_LOGGER_INDEX));
        return fail(error, "no memory for the order");
    }
    std::memcpy(request->data, untrimmed, length);
    request->transcode = TC_ORDER_ENTRY_IN;
    request->user_id = ORDER_USER;
    request->link_index = LINK;
    const int status =
        data_proc_info_pack(info, request, global_->mkt_config_info, logger(MAIN_LOGGER_INDEX));
    if (status == KI_SUCCESS)
        order_template_ = data_proc_info_get_packet(info, &packet_counter_, logger(MAIN_LOGGER_INDEX));
    message_destroy(request);
    data_proc_info_destroy(info, logger(MAIN_LOGGER_INDEX));
    // A failed pack leaves order_template_ null, so this check covers both the pack status and the
    // packet retrieval.
    if (order_template_ == nullptr)
        return fail(error, "order not packed");
    order_template_->link_index = LINK;
    // The packed packet's first two bytes, read big-endian; recorded() filters the exchange's
    // counts by this value.
    order_transcode_ = get_be16(order_template_->data);
    return true;
}

// A client connecting starts the box logon: router request, box sign-on, box parameters.
bool HostPath::log_box_on(std::string *error) {
    // A zero-length INCOMING_CLIENT_CONNECTION with BOX_NO_CONNECTION as its handle, posted with
    // the box controller's semaphore so that it wakes.
    message_struct *connect = message_create(0, INCOMING_CLIENT_CONNECTION);
    if (connect == nullptr)
        return fail(error, "no memory");
    connect->th_nw_handle = BOX_NO_CONNECTION;
    if (shared_queue_insert_single_element_with_sempost(queue(QUEUE_BOX_CONTROLLER_NOTIFICATIONS), connect,
                                                        semaphore(SEMAPHORE_BOX_CONTROLLER)) != KI_SUCCESS) {
        message_destroy(connect);
        return fail(error, "notification not queued");
    }
    const box_comm_info_struct &box = global_->box_com_info_container_p->box_comm_info_array[LINK];
    const auto deadline = clock_type::now() + 15s;
    // Waits until both the box is logged on and the granted rate is HOST_BASE_RATE, polling every
    // 5 ms; a raised reset flag ends the wait early because a thread has stopped.
    while (box.box_status.load() != BOX_STATUS_LOGGED_ON ||
           global_->box_rate_control_count[LINK].load() != HOST_BASE_RATE) {
        if (global_->reset_flag.load() != 0)
            return fail(error, "a host-side thread stopped during the logon");
        if (clock_type::now() > deadline)
            return fail(error, "box not logged on within 15 s");
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Everything the absent threads would take: responses (queue 6), the box controller's answers to
// clients and events (15, 22, 19), and the invitation wake-ups (pipe 3).
void HostPath::sink_loop() {
    // If the sink's own queue cannot be made, the sink ends at once and nothing drains the
    // responses, so prepare later times out waiting for answers.
    queue_struct *batch = queue_create();
    if (batch == nullptr)
        return;
    shared_queue_struct *others[] = {queue(QUEUE_BOX_CONTROLLER_TO_CLIENT_SEND_VALIDATOR),
                                     queue(QUEUE_BOX_CONTROLLER_TO_FIX_SEND), queue(QUEUE_INTERFACE_EVENTS)};
    const int invitations = global_->array_of_pipe[PIPE_CLIENT_NW_INVITATIONS]->read_descriptor;
    while (!sink_stop_.load()) {
        // Waits up to ZEM_THREAD_WAIT_TIMEOUT for responses, and counts them into answered_ only
        // after destroying them.
        if (shared_queue_get_elements_from_single_queue(queue(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING),
                                                        batch, ZEM_THREAD_WAIT_TIMEOUT) == KI_SUCCESS) {
            const uint32_t count = queue_getcount(batch);
            destroy_all(batch);
            answered_.fetch_add(count);
        }
        // The other queues are drained only when non-empty, so an idle queue costs just a count
        // check.
        for (shared_queue_struct *q : others) {
            if (shared_queue_getcount(q) == 0)
                continue;
            shared_queue_retrieve_elements(q, batch);
            destroy_all(batch);
        }
        char bytes[256];
        // Reads the invitation pipe in 256-byte chunks until read returns 0 or an error.
        while (read(invitations, bytes, sizeof bytes) > 0) {
        }
    }
    destroy_all(batch);
    queue_destroy(batch);
}

message_struct *HostPath::next_order() {
    // Each order is a fresh copy of the template with the next packet number; for example, a
    // counter at 5 gives the copy 6.
    message_struct *m = message_copy(order_template_);
    if (m != nullptr)
        m->sequence_number = ++packet_counter_;
    return m;
}

// Request processing's hand-over to the host session: a batch with semaphore 1.
bool HostPath::hand_over(queue_struct *batch) {
    // Counted before the insert; sent_ grows only when the insert succeeds, and on failure the
    // batch's messages are destroyed, so sent_ never counts a message that was not handed over.
    const uint32_t count = queue_getcount(batch);
    if (shared_queue_insert_with_sempost(queue(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION), batch,
                                         semaphore(SEMAPHORE_HOST_SESSION)) != KI_SUCCESS) {
        destroy_all(batch);
        return false;
    }
    sent_ += count;
    return true;
}

void HostPath::drain_pulls() {
    // Discards the pulls the host network thread has sent to request processing, then takes the
    // semaphore with a zero wait until it fails, so a later wait does not wake for a pull already
    // discarded.
    shared_queue_retrieve_elements(queue(QUEUE_HOST_NW_TO_REQUEST_PROCESSING), batch_);
    destroy_all(batch_);
    while (ki_sync_info_wait_for_semaphore(semaphore(SEMAPHORE_REQUEST_PROCESSING), 0) == KI_SUCCESS) {
    }
}

// First waits up to 30 s for answered_ to reach sent_, then clears stale pulls. A planned run also
// starts a fresh window when the second has changed, and sleeps into the next second when used + n
// + 64 would exceed 32767. For example, 20000 used and n = 10000 gives 30064, which fits; a second
// run of 30000 in the same second waits.
bool HostPath::prepare(uint64_t n, bool planned, std::string *error) {
    const auto deadline = clock_type::now() + 30s;
    while (answered_.load() < sent_) {
        if (clock_type::now() > deadline)
            return fail(error, "answers of the previous run missing");
        std::this_thread::sleep_for(1ms);
    }
    drain_pulls();
    if (!planned)
        return true;
    uint32_t second = rate_second();
    if (second != window_second_) {
        window_second_ = second;
        window_used_ = 0;
    }
    if (window_used_ + static_cast<int64_t>(n) + RATE_MARGIN > HOST_BASE_RATE) {
        while ((second = rate_second()) == window_second_)
            std::this_thread::sleep_for(1ms);
        window_second_ = second;
        window_used_ = 0;
    }
    return true;
}

bool HostPath::finish(uint64_t n, bool planned, std::string *error) {
    // Everything was sent by now, at the latest in this second; count it all against it.
    const uint32_t second = rate_second();
    if (!planned) {
        window_used_ = HOST_BASE_RATE;
    } else if (second == window_second_) {
        window_used_ += static_cast<int64_t>(n);
    } else {
        window_used_ = static_cast<int64_t>(n);
    }
    window_second_ = second;
    drain_pulls();
    // Checks that the host side survived the run: no thread raised the reset flag, the box is
    // still logged on, and the exchange recorded no errors.
    if (global_->reset_flag.load() != 0)
        return fail(error, "a host-side thread stopped");
    if (global_->box_com_info_container_p->box_comm_info_array[LINK].box_status.load() !=
        BOX_STATUS_LOGGED_ON)
        return fail(error, "box no longer logged on");
    peer_recorder_totals_struct totals{};
    peer_recorder_totals(recorder_, &totals);
    if (totals.error_total != 0) {
        char text[256];
        peer_recorder_first_error(recorder_, text, sizeof text);
        return fail(error, std::string("exchange saw errors: ") + text);
    }
    return true;
}

bool HostPath::wait_recorded(uint64_t target, clock_type::time_point deadline, std::string *error) const {
    // Reads the clock only when polls & 0x3FF is 0, that is on polls 0, 1024, 2048 and so on,
    // yielding in between.
    for (uint32_t polls = 0; recorded() < target; ++polls) {
        if ((polls & 0x3FF) == 0 && clock_type::now() > deadline)
            return fail(error, "exchange did not receive every message in time");
        std::this_thread::yield();
    }
    return true;
}

bool HostPath::make_orders(uint64_t n, std::string *error) {
    // Tops ready_ up to min(n, BURST_WINDOW) from what is already in it, so leftovers from an
    // earlier run are reused; for example, n = 100000 makes 32768 ahead.
    for (uint64_t i = queue_getcount(ready_); i < std::min(n, BURST_WINDOW); ++i) {
        message_struct *m = next_order();
        if (m == nullptr || queue_append(ready_, m) != KI_SUCCESS) {
            message_destroy(m);
            return fail(error, "no memory for orders");
        }
    }
    return true;
}

// Orders beyond those made ahead are made on the way, as request processing makes its packets.
bool HostPath::push_burst(uint64_t n, int batch_size, uint64_t base, std::string *error) {
    for (uint64_t pushed = 0; pushed < n;) {
        // pushed minus the orders the exchange has received since base is the number in flight;
        // the producer yields while it reaches 32768.
        while (pushed - (recorded() - base) >= BURST_WINDOW)
            std::this_thread::yield();
        // The last batch may be short: n = 1050 with B = 100 hands over ten batches of 100 and one
        // of 50.
        const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(batch_size), n - pushed);
        for (uint64_t i = 0; i < count; ++i) {
            auto *m = static_cast<message_struct *>(queue_getnext(ready_));
            // Once the orders made ahead run out, each further order is made here, inside the
            // timed burst.
            if (m == nullptr)
                m = next_order();
            if (m == nullptr || queue_append(batch_, m) != KI_SUCCESS) {
                message_destroy(m);
                destroy_all(batch_);
                return fail(error, "no memory for orders");
            }
        }
        if (!hand_over(batch_))
            return fail(error, "insert into queue 5 failed");
        pushed += count;
    }
    return true;
}

bool HostPath::push_pulled(uint64_t n, std::string *error) {
    shared_queue_struct *pulls[] = {queue(QUEUE_HOST_NW_TO_REQUEST_PROCESSING)};
    queue_struct *taken[] = {batch_};
    // The deadline grows by 1 ms per order, e.g. 40 s for 10000.
    const auto deadline = clock_type::now() + 30s + std::chrono::milliseconds(n);
    // The link's last pull was taken before the run; the first order goes out unasked.
    uint64_t pushed = 0;
    uint64_t asked = 1;
    while (pushed < n) {
        // Hands over each asked-for order in its own batch of one, up to n in all.
        for (; pushed < std::min(asked, n); ++pushed) {
            message_struct *m = next_order();
            if (m == nullptr || queue_append(batch_, m) != KI_SUCCESS) {
                message_destroy(m);
                return fail(error, "no memory for orders");
            }
            if (!hand_over(batch_))
                return fail(error, "insert into queue 5 failed");
        }
        if (pushed == n)
            break;
        // Waits, woken by request processing's semaphore or at the timeout, for pulls moved into
        // batch_; only KI_ERROR stops the run, so a timeout just loops and rechecks the deadline.
        const int status = shared_queue_get_elements_from_multiple_queues_with_semwait(
            pulls, 1, taken, ZEM_THREAD_WAIT_TIMEOUT, semaphore(SEMAPHORE_REQUEST_PROCESSING));
        if (status == KI_ERROR)
            return fail(error, "wait for pulls failed");
        // Every message taken is destroyed, but only a PULL_NOTIFICATION lets one more order out.
        while (auto *pull = static_cast<message_struct *>(queue_getnext(batch_))) {
            if (pull->tag == PULL_NOTIFICATION)
                ++asked;
            message_destroy(pull);
        }
        if (clock_type::now() > deadline)
            return fail(error, "pulls stopped coming");
    }
    return true;
}

bool HostPath::push_one_by_one(uint64_t n, std::vector<int64_t> *nanoseconds, std::string *error) {
    // Taken once, so message i counts as received when the recorder reaches base + i + 1.
    const uint64_t base = recorded();
    for (uint64_t i = 0; i < n; ++i) {
        message_struct *m = next_order();
        if (m == nullptr || queue_append(batch_, m) != KI_SUCCESS) {
            message_destroy(m);
            return fail(error, "no memory for orders");
        }
        // The clock starts just before the hand-over and stops when the exchange has recorded the
        // message, with up to 5 s allowed for each.
        const auto begin = clock_type::now();
        if (!hand_over(batch_))
            return fail(error, "insert into queue 5 failed");
        if (!wait_recorded(base + i + 1, begin + 5s, error))
            return false;
        // Samples are appended, so the caller's vector gathers all iterations of a benchmark.
        nanoseconds->push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - begin).count());
    }
    return true;
}

void HostPath::stop() {
    if (global_ != nullptr)
        global_->reset_flag.store(1);
    for (auto *&thread : threads_) {
        if (thread == nullptr)
            continue;
        // Each thread gets 15000 to end; a thread that will not end makes the process exit without
        // any further cleanup.
        if (ki_thread_join(thread, 15000, logger(MAIN_LOGGER_INDEX)) != KI_SUCCESS) {
            std::fprintf(stderr, "a host-side thread did not end in time\n");
            std::_Exit(1);  // its objects cannot be freed under it
        }
        const int code = thread->exit_code.load();
        if (code != KI_EXITED)
            std::fprintf(stderr, "a host-side thread ended with %d\n", code);
        ki_thread_destroy(thread);
        thread = nullptr;
    }
    // The sink stops after the host threads, so it keeps consuming their output until they have
    // ended.
    if (sink_.joinable()) {
        sink_stop_.store(true);
        sink_.join();
    }
    exchange_sim_destroy(sim_);
    sim_ = nullptr;
    recorder_ = nullptr;
    if (records_built_)
        zem_thread_records_free(&records_);
    records_built_ = false;
    for (queue_struct **q : {&batch_, &ready_}) {
        if (*q == nullptr)
            continue;
        destroy_all(*q);
        queue_destroy(*q);
        *q = nullptr;
    }
    message_destroy(order_template_);
    order_template_ = nullptr;
    // The containers go before the queues, semaphores and pipes they were built over, and the
    // loggers are destroyed after this block because logger(MAIN_LOGGER_INDEX) is used inside it.
    if (global_ != nullptr) {
        ki_global_struct *g = global_;
        logger_object_struct *main_logger = logger(MAIN_LOGGER_INDEX);
        if (g->host_session_container_p != nullptr)
            host_session_info_container_destroy(g->host_session_container_p);
        if (g->box_com_info_container_p != nullptr)
            box_comm_info_container_destroy(g->box_com_info_container_p, main_logger);
        if (g->th_nw_info != nullptr)
            th_nw_info_destroy(g->th_nw_info);
        if (g->user_link_info != nullptr)
            user_link_info_destroy(g->user_link_info);
        for (auto *q : g->array_of_shared_queues) {
            if (q == nullptr)
                continue;
            // Messages left in a shared queue are moved to a local queue and destroyed with it
            // before the shared queue itself.
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(q, left);
            message_queue_destroy(left);
            shared_queue_destroy(q);
        }
        for (auto *s : g->array_of_shared_semaphores)
            ki_sync_info_destroy(s);
        for (auto *p : g->array_of_pipe)
            ki_sync_info_destroy_pipe(p);
        delete[] g->allow_invitations_flag;
        delete[] g->box_rate_control_count;
        delete[] g->recovery_queue_overflow;
        delete[] g->session_recovery_flag;
        delete[] g->user_logoff_in_progress;
        delete g->mkt_config_info;
        delete g;
        global_ = nullptr;
    }
    logger_object_container_destroy(loggers_);
    loggers_ = nullptr;
    if (!root_.empty()) {
        std::error_code ignored;
        // The error code form keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root_, ignored);
        root_.clear();
    }
}

// Set by main only while the benchmarks run; every benchmark function dereferences it.
HostPath *host_path = nullptr;

double seconds_between(clock_type::time_point begin, clock_type::time_point end) {
    return std::chrono::duration<double>(end - begin).count();
}

// N orders handed over in batches of B as fast as the producer can.
void BM_HostPathBurst(benchmark::State &state) {
    // planned holds when n + 64 <= 32767, so for each registered size up to 30000 but not for
    // 100000.
    const auto n = static_cast<uint64_t>(state.range(0));
    const auto batch_size = static_cast<int>(state.range(1));
    const bool planned = n + RATE_MARGIN <= static_cast<uint64_t>(HOST_BASE_RATE);
    std::string error;
    for (auto _ : state) {
        if (!host_path->make_orders(n, &error) || !host_path->prepare(n, planned, &error))
            break;
        const uint64_t base = host_path->recorded();
        const auto begin = clock_type::now();
        // The deadline allows 30 s plus 1 ms per ten orders, e.g. 40 s for 100000; manual time
        // counts only the push and the wait, not prepare or finish.
        if (!host_path->push_burst(n, batch_size, base, &error) ||
            !host_path->wait_recorded(base + n, begin + 30s + std::chrono::milliseconds(n / 10), &error))
            break;
        state.SetIterationTime(seconds_between(begin, clock_type::now()));
        if (!host_path->finish(n, planned, &error))
            break;
    }
    // Any failure breaks out of the loop and marks the benchmark skipped with the stored text.
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    // Reports 1 for a run whose size could not fit in one rate second.
    state.counters["rate_bound"] = planned ? 0 : 1;
}

// N orders, the next one handed over at each PULL_NOTIFICATION of the link.
void BM_HostPathPulled(benchmark::State &state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    std::string error;
    for (auto _ : state) {
        // Always planned, because 1000 and 10000 orders plus the margin fit in one second's
        // budget.
        if (!host_path->prepare(n, true, &error))
            break;
        const uint64_t base = host_path->recorded();
        const auto begin = clock_type::now();
        if (!host_path->push_pulled(n, &error) || !host_path->wait_recorded(base + n, begin + 30s, &error))
            break;
        state.SetIterationTime(seconds_between(begin, clock_type::now()));
        if (!host_path->finish(n, true, &error))
            break;
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// N orders one at a time; percentiles of hand-over to exchange receipt, in microseconds.
void BM_HostPathLatency(benchmark::State &state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    std::vector<int64_t> samples;
    // Room for four runs of n samples.
    samples.reserve(n * 4);
    std::string error;
    for (auto _ : state) {
        if (!host_path->prepare(n, true, &error))
            break;
        const auto begin = clock_type::now();
        if (!host_path->push_one_by_one(n, &samples, &error))
            break;
        state.SetIterationTime(seconds_between(begin, clock_type::now()));
        if (!host_path->finish(n, true, &error))
            break;
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    if (samples.empty())
        return;
    // Percentiles cover the samples of every iteration together. The index is floor(q * (count -
    // 1)); with 2 × 10000 samples, p99 is index 19799 of the sorted list, and the value is divided
    // by 1000 to turn nanoseconds into microseconds.
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double quantile) {
        const auto index = static_cast<size_t>(quantile * static_cast<double>(samples.size() - 1));
        return static_cast<double>(samples[index]) / 1000.0;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
    state.counters["p99.9_us"] = at(0.999);
    state.counters["max_us"] = at(1.0);
}

// Manual time makes the reported times the ones set by SetIterationTime, not the wall time of the
// loop.
BENCHMARK(BM_HostPathBurst)
    ->ArgNames({"N", "B"})
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Args({10000, 1})
    ->Args({10000, 10})
    ->Args({10000, 100})
    ->Args({30000, 10})
    ->Args({30000, 100})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Three times the link's budget: bound by the rate of 32767 weights per second.
BENCHMARK(BM_HostPathBurst)
    ->ArgNames({"N", "B"})
    ->Args({100000, 100})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostPathPulled)
    ->ArgName("N")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// One configuration of two iterations gives 20000 latency samples.
BENCHMARK(BM_HostPathLatency)
    ->ArgName("N")
    ->Arg(10000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Recorded in the output so each result shows the rate the exchange granted.
    benchmark::AddCustomContext("host_rate_count",
                                std::to_string(HOST_BASE_RATE) + " weights per second, 1 per order");
    HostPath path;
    std::string error;
    if (!path.start(&error)) {
        std::fprintf(stderr, "host side did not start: %s\n", error.c_str());
        // stop is called at once on a failed start, and the destructor's call then finds the
        // members already reset.
        path.stop();
        return 1;
    }
    host_path = &path;
    // The host side is shared by all benchmarks in the order they run, and stop comes only after
    // the last of them.
    benchmark::RunSpecifiedBenchmarks();
    host_path = nullptr;
    path.stop();
    benchmark::Shutdown();
    return 0;
}
