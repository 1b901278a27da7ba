// The effective configuration block that main writes into its log at start and after each
// change of day. The agent reads some of these lines back, so their texts are fixed.
#pragma once

struct ki_global_struct;
struct logger_object_struct;

constexpr int RUNTIME_PARAMETER_TEXT_SIZE = 260;

// Values of the block, gathered from the global object and the module objects.
struct runtime_parameters_struct {
    const char *version_text;
    const char *build_date;
    const char *build_time;
    int box_version;
    int nip_config_version;
    int market_type;
    char listen_ip_address[RUNTIME_PARAMETER_TEXT_SIZE];
    int listen_port;
    int link0_known;  // 1: the link table gave link 0's record
    int environment_type;
    int ip_type;
    int link0_port;
    char wan_ip_address[RUNTIME_PARAMETER_TEXT_SIZE];
    int box_id;
    char broker_id[RUNTIME_PARAMETER_TEXT_SIZE];
    int base_box_rate_control_count;
    int box_rate_control_time_interval;
    int rate_control_heart_beat_interval;
    int user_reply_timeout;
    int box_reply_timeout;
    int host_response_timeout;
    int recovery_queue_upper_threshold;
    int recovery_queue_lower_threshold;
    int session_recovery_process_timeout;
    int session_recovery_retry_sleep;
    double shared_queue_timeout_factor;
    int shared_queue_timeout_threshold;
    int trimmed_message_upper_threshold;
    int trimmed_message_lower_threshold;
    int interactive_port;
    int realtime_port;
    char vesk_log_file[RUNTIME_PARAMETER_TEXT_SIZE];
    unsigned interface_send_timeout;
    int host_heart_beat_interval;
    int link_inactivity_timeout;
    int max_pending_responses_per_client;
    int max_tws_clients;
    int number_of_links;
    int secondary_jrnl_transcode;
    int max_message_length;
    int user_id_size;
};

// Fills values from the global object; a module not yet built leaves its values 0 or empty.
void runtime_parameters_collect(const ki_global_struct *global, runtime_parameters_struct *values);

// Writes the block: headings at level EVENT, values at level PREV_LEVEL.
void runtime_parameters_write(const runtime_parameters_struct *values, logger_object_struct *logger);

// Collects and writes.
void print_runtime_parameters(const ki_global_struct *global, logger_object_struct *logger);

// Text of a link table environment type: "PRIMARY", "BCP", "DEVELOPMENT" or "Unknown".
const char *runtime_parameters_environment_text(int environment_type);
