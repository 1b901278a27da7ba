// Gathering and writing the effective configuration block of the main log.
#include "zem_main/runtime_parameters.h"

#include <cstdio>

#include "interface_module/user_link_info.h"
#include "controller_module/box_comm.h"
#include "controller_module/state_controller.h"
#include "interface_module/interface.h"
#include "interface_module/interface_nw.h"
#include "logger.h"
#include "session_layer/th_session/host_session.h"
#include "session_layer/user_session/user_session.h"
#include "th_network_handle/th_nw_info.h"
#include "tws_network_handle/tcp_nw_info.h"
#include "zem_main/ki_global.h"
#include "zem_main/zem_version.h"

namespace {

// These fixed values are only reported in the parameter block; this file does not read them from
// the configuration.
constexpr int BOX_RATE_CONTROL_TIME_INTERVAL_SECONDS = 1;
constexpr int SESSION_RECOVERY_PROCESS_TIMEOUT_MS = 20000;
constexpr int SESSION_RECOVERY_RETRY_SLEEP_MS = 1000;
// Held as a double and printed with %f, for example as 100.000000.
constexpr double SHARED_QUEUE_TIMEOUT_FACTOR = 100;
constexpr int LINK_INACTIVITY_TIMEOUT_MS = 10000;

}  // namespace

// Codes 1 to 3 have names; any other code, including the 0 of a link table that was never read,
// prints as "Unknown".
const char *runtime_parameters_environment_text(int environment_type) {
    switch (environment_type) {
        case 1: return "PRIMARY";
        case 2: return "BCP";
        case 3: return "DEVELOPMENT";
        default: return "Unknown";
    }
}

void runtime_parameters_collect(const ki_global_struct *global, runtime_parameters_struct *v) {
    *v = runtime_parameters_struct{};
    v->version_text = zem_version_text();
    v->build_date = zem_build_date();
    v->build_time = zem_build_time();
    // Without a market configuration record, box version, market type, transcode, maximum length
    // and user id size all stay 0.
    if (const mkt_config_info_struct *market = global->mkt_config_info) {
        v->box_version = market->box_version;
        v->market_type = market->market_type;
        v->secondary_jrnl_transcode = market->secondary_jrnl_transcode;
        v->max_message_length = market->max_message_length;
        v->user_id_size = market->user_id_size;
    }
    // The atomic is read once into the snapshot; the gateway may change it later, and the block
    // shows the value at collection time.
    v->base_box_rate_control_count = global->base_box_rate_control_count.load();
    v->box_rate_control_time_interval = BOX_RATE_CONTROL_TIME_INTERVAL_SECONDS;
    v->session_recovery_process_timeout = SESSION_RECOVERY_PROCESS_TIMEOUT_MS;
    v->session_recovery_retry_sleep = SESSION_RECOVERY_RETRY_SLEEP_MS;
    v->shared_queue_timeout_factor = SHARED_QUEUE_TIMEOUT_FACTOR;
    v->link_inactivity_timeout = LINK_INACTIVITY_TIMEOUT_MS;
    v->interactive_port = global->INTERFACE_INTERACTIVE_PORT_NUMBER;
    v->realtime_port = global->INTERFACE_REALTIME_PORT_NUMBER;
    v->max_tws_clients = global->MAX_TWS_CLIENTS;
    v->number_of_links = global->NUMBER_OF_LINKS;

    // Module values, each read at its marked place once the module lands:
    // link table (user_link_info): the "connect to" section only when link 0's record can be read.
    if (user_link_info_struct *links = global->user_link_info) {
        v->nip_config_version = links->config_version;
        v->environment_type = links->environment_type;
        v->ip_type = links->ip_type;
        // Zero-initialized, so its fields are defined even when the lookup below fails.
        link_info_struct link0{};
        // link0_known is set only when link 0's record is read and the lookup returns 0;
        // runtime_parameters_write uses it to print or skip the whole "connect to" section.
        if (user_link_info_get_link_info(links, 0, &link0, nullptr) == 0) {
            v->link0_known = 1;
            v->link0_port = link0.router_port_number;
            // snprintf with "%s" copies at most the destination size minus one and always
            // terminates, so a longer source string is cut short rather than overrunning the
            // field.
            std::snprintf(v->wan_ip_address, sizeof v->wan_ip_address, "%s", link0.wan_ip_address);
        }
    }
    // client network (tcp_nw_info_p):
    if (const tcp_nw_info_struct *clients = global->tcp_nw_info_p) {
        // The listen address is copied with the same truncating snprintf into the snapshot's fixed
        // buffer.
        std::snprintf(v->listen_ip_address, sizeof v->listen_ip_address, "%s", clients->MACHINE_LAN_IP);
        v->listen_port = clients->port;
        v->max_pending_responses_per_client = clients->MAX_CLIENT_PENDING_MESG_COUNT;
    }
    // box controller (box_com_info_container_p):
    if (const box_comm_info_container_struct *box = global->box_com_info_container_p) {
        v->box_id = box->box_id;
        // The broker id is copied into the snapshot, cut short to fit its buffer if needed.
        std::snprintf(v->broker_id, sizeof v->broker_id, "%s", box->broker_id);
        v->rate_control_heart_beat_interval = box->rate_control_heart_beat_interval;
        v->box_reply_timeout = box->reply_timeout;
    }
    // user session (user_session_info_container_p):
    if (const user_session_info_container_struct *users = global->user_session_info_container_p) {
        v->user_reply_timeout = users->request_timeout;
    }
    // host session (host_session_container_p): no recovery queue, so its thresholds stay 0.
    if (const host_session_info_container_struct *host_session = global->host_session_container_p) {
        v->host_response_timeout = host_session->host_response_timeout;
    }
    // queue watchdog (state_controller_info):
    if (const state_controller_info_struct *watchdog = global->state_controller_info) {
        v->shared_queue_timeout_threshold = watchdog->threshold;
    }
    // host links (th_nw_info):
    if (const th_nw_info_struct *host_links = global->th_nw_info) {
        v->trimmed_message_upper_threshold = host_links->upper_threshold;
        v->trimmed_message_lower_threshold = host_links->lower_threshold;
        // Converted to int because it is printed with %d.
        v->host_heart_beat_interval = static_cast<int>(host_links->heart_beat_interval);
    }
    // console interface (interface_info) and interactive port server:
    if (const interface_info_struct *console = global->interface_info) {
        // The console event log's path is copied into the snapshot, cut short to fit if needed.
        std::snprintf(v->vesk_log_file, sizeof v->vesk_log_file, "%s", console->event_log.path);
    }
    if (const interface_nw_info_struct *interactive = global->interface_nw_info_interactive) {
        v->interface_send_timeout = interactive->send_timeout;
    }
}

void runtime_parameters_write(const runtime_parameters_struct *v, logger_object_struct *logger) {
    // The block is written in a fixed order; each section opens with an EVENT line, and its values
    // follow as PREV_LEVEL lines.
    KI_LOG(logger, EVENT, "============ ZEM Parameters [START] ============");
    KI_LOG(logger, EVENT, "    Linux ZEM versions");
    // Version and build date share one entry, split by an embedded newline.
    KI_LOG(logger, PREV_LEVEL, "        Zem Application Version: %s\nCompiled on %s at %s", v->version_text,
           v->build_date, v->build_time);
    KI_LOG(logger, PREV_LEVEL, "        ZEM Box version: %d", v->box_version);
    KI_LOG(logger, PREV_LEVEL, "        NIP Config Version: %d", v->nip_config_version);
    KI_LOG(logger, PREV_LEVEL, "        Market Type: %d", v->market_type);
    KI_LOG(logger, EVENT, "    ZEM configured to listen at");
    KI_LOG(logger, PREV_LEVEL, "        IP Address: %s", v->listen_ip_address);
    KI_LOG(logger, PREV_LEVEL, "        Port: %d", v->listen_port);
    // Printed only when link 0's record was read during collection; otherwise the section is left
    // out entirely rather than printed with zeros.
    if (v->link0_known) {
        KI_LOG(logger, EVENT, "    ZEM configured to connect to");
        KI_LOG(logger, PREV_LEVEL, "        Environment type: %s",
               runtime_parameters_environment_text(v->environment_type));
        KI_LOG(logger, PREV_LEVEL, "        IP type: %d", v->ip_type);
        KI_LOG(logger, PREV_LEVEL, "        Port: %d", v->link0_port);
        KI_LOG(logger, PREV_LEVEL, "        WAN IP Address: %s", v->wan_ip_address);
    }
    KI_LOG(logger, EVENT, "    ZEM authentication details");
    KI_LOG(logger, PREV_LEVEL, "        Box ID: %d", v->box_id);
    KI_LOG(logger, PREV_LEVEL, "        Broker ID: %s", v->broker_id);
    KI_LOG(logger, EVENT, "    Rate Control Parameters");
    KI_LOG(logger, PREV_LEVEL, "        Base Box Rate Control Count: %d", v->base_box_rate_control_count);
    KI_LOG(logger, PREV_LEVEL, "        Box Rate Control Time Interval: %d sec", v->box_rate_control_time_interval);
    KI_LOG(logger, PREV_LEVEL, "        Box Rate Control Heart Beat Time Interval: %d MilliSec",
           v->rate_control_heart_beat_interval);
    KI_LOG(logger, EVENT, "    Response Timeouts");
    KI_LOG(logger, PREV_LEVEL, "        User Message Reply Timeout: %d MilliSec", v->user_reply_timeout);
    KI_LOG(logger, PREV_LEVEL, "        Box Message Reply Timeout: %d MilliSec", v->box_reply_timeout);
    KI_LOG(logger, PREV_LEVEL, "        Host Response Timeout: %d MilliSec", v->host_response_timeout);
    KI_LOG(logger, EVENT, "    Recovery Parameters");
    // Both recovery queue thresholds print 0, since collection never sets them.
    KI_LOG(logger, PREV_LEVEL, "        Recovery Queue Upper Threshold: %d", v->recovery_queue_upper_threshold);
    KI_LOG(logger, PREV_LEVEL, "        Recovery Queue Lower Threshold: %d", v->recovery_queue_lower_threshold);
    KI_LOG(logger, PREV_LEVEL, "        Session Recovery Process Timeout: %d MilliSec",
           v->session_recovery_process_timeout);
    KI_LOG(logger, PREV_LEVEL, "        Session Recovery Retry Sleep: %d MilliSec", v->session_recovery_retry_sleep);
    KI_LOG(logger, EVENT, "    Shared Queue Monitoring Parameters");
    // The factor is printed with %f.
    KI_LOG(logger, PREV_LEVEL, "        Shared Queue Timeout Factor: %f", v->shared_queue_timeout_factor);
    KI_LOG(logger, PREV_LEVEL, "        Shared Queue Timeout Threshold Value: %d MilliSec",
           v->shared_queue_timeout_threshold);
    KI_LOG(logger, EVENT, "    Flow Control Parameters");
    KI_LOG(logger, PREV_LEVEL, "        Trimmed Message Upper Threshold: %d", v->trimmed_message_upper_threshold);
    KI_LOG(logger, PREV_LEVEL, "        Trimmed Message Lower Threshold: %d", v->trimmed_message_lower_threshold);
    KI_LOG(logger, EVENT, "    VESK Interface Parameters");
    KI_LOG(logger, PREV_LEVEL, "        Interactive Port: %d", v->interactive_port);
    KI_LOG(logger, PREV_LEVEL, "        Realtime Port: %d", v->realtime_port);
    KI_LOG(logger, PREV_LEVEL, "        VESK log message file: %s", v->vesk_log_file);
    KI_LOG(logger, PREV_LEVEL, "        Interface Send Timeout: %u sec", v->interface_send_timeout);
    KI_LOG(logger, EVENT, "    Other Parameters");
    KI_LOG(logger, PREV_LEVEL, "        Host Heart Beat Time Interval: %d MilliSec", v->host_heart_beat_interval);
    KI_LOG(logger, PREV_LEVEL, "        Link Inactivity Timeout: %d MilliSec", v->link_inactivity_timeout);
    KI_LOG(logger, PREV_LEVEL, "        Maximum Allowed Pending Responses per Client: %d",
           v->max_pending_responses_per_client);
    KI_LOG(logger, PREV_LEVEL, "        Maximum TWS Connections Allowed: %d", v->max_tws_clients);
    KI_LOG(logger, PREV_LEVEL, "        Maximum Links Supported: %d", v->number_of_links);
    KI_LOG(logger, PREV_LEVEL, "        Seconary Jrnl Transcode: %d", v->secondary_jrnl_transcode);
    KI_LOG(logger, PREV_LEVEL, "        Max Message Length Supported: %d", v->max_message_length);
    KI_LOG(logger, PREV_LEVEL, "        User Id Size supported: %d", v->user_id_size);
    KI_LOG(logger, EVENT, "============= ZEM Parameters [END] =============");
}

// values needs no initializer here, because runtime_parameters_collect resets the whole struct
// before filling it.
void print_runtime_parameters(const ki_global_struct *global, logger_object_struct *logger) {
    runtime_parameters_struct values;
    runtime_parameters_collect(global, &values);
    runtime_parameters_write(&values, logger);
}
