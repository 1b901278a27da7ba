// The parameter block of the main log, line by line, as the agent reads it back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logger.h"
#include "zem_main/runtime_parameters.h"
#include "zem_main_test_support.h"

namespace {

// Parameter headings are logged at the Event level, and each value line carries a blank level
// field of the same five-character width, so the comparison checks both columns.
const std::string EVENT_FIELD = "Event";
const std::string VALUE_FIELD = "     ";  // a continuation of an "Event" line

// Every field gets a distinct value, so a field printed in the wrong place or under the wrong
// label shows up as a mismatched line.
runtime_parameters_struct sample_values() {
    runtime_parameters_struct v{};
    v.version_text = "7.0.1";
    v.build_date = "Jan  2 2024";
    v.build_time = "10:11:12";
    v.box_version = 70202;
    v.nip_config_version = 3;
    v.market_type = 2;
    std::strcpy(v.listen_ip_address, "10.1.1.1");
    v.listen_port = 9602;
    // Non-zero, so the writer includes the connect section; the second test clears it to drop that
    // section.
    v.link0_known = 1;
    // Printed through the environment text mapping, so 2 appears as BCP in the expected block.
    v.environment_type = 2;
    v.ip_type = 1;
    v.link0_port = 9702;
    std::strcpy(v.wan_ip_address, "10.2.2.2");
    v.box_id = 17;
    std::strcpy(v.broker_id, "12345");
    v.base_box_rate_control_count = 100;
    // Printed with a sec suffix, unlike the millisecond values around it.
    v.box_rate_control_time_interval = 1;
    v.rate_control_heart_beat_interval = 30000;
    v.user_reply_timeout = 11000;
    v.box_reply_timeout = 10000;
    v.host_response_timeout = 190000;
    v.recovery_queue_upper_threshold = 500;
    v.recovery_queue_lower_threshold = 400;
    v.session_recovery_process_timeout = 20000;
    v.session_recovery_retry_sleep = 1000;
    // Expected as 100.000000, so this factor is printed as a floating value with six decimals.
    v.shared_queue_timeout_factor = 100;
    v.shared_queue_timeout_threshold = 10000;
    v.trimmed_message_upper_threshold = 100;
    v.trimmed_message_lower_threshold = 50;
    v.interactive_port = 7702;
    v.realtime_port = 7802;
    std::strcpy(v.vesk_log_file, "/var/zem/events.dat");
    v.interface_send_timeout = 5;
    v.host_heart_beat_interval = 30000;
    v.link_inactivity_timeout = 10000;
    v.max_pending_responses_per_client = 50000;
    v.max_tws_clients = 100;
    v.number_of_links = 1;
    v.secondary_jrnl_transcode = 7003;
    v.max_message_length = 2048;
    v.user_id_size = 4;
    return v;
}

// Builds the block in log order: the start heading, versions and listen address, the connect
// section only when with_link is set, then the remaining sections and the end heading.
std::vector<zem_test::log_line> expected_block(bool with_link) {
    // Headings and values differ only in their level field, so the two lambdas pair each text with
    // the matching level.
    const auto heading = [](const char *text) { return zem_test::log_line{EVENT_FIELD, text}; };
    const auto value = [](const char *text) { return zem_test::log_line{VALUE_FIELD, text}; };
    std::vector<zem_test::log_line> lines = {
        heading("============ ZEM Parameters [START] ============"),
        heading("    Linux ZEM versions"),
        value("        Zem Application Version: 7.0.1,Compiled on Jan  2 2024 at 10:11:12"),
        value("        ZEM Box version: 70202"),
        value("        NIP Config Version: 3"),
        value("        Market Type: 2"),
        heading("    ZEM configured to listen at"),
        value("        IP Address: 10.1.1.1"),
        value("        Port: 9602"),
    };
    if (with_link) {
        lines.insert(lines.end(), {
                                      heading("    ZEM configured to connect to"),
                                      value("        Environment type: BCP"),
                                      value("        IP type: 1"),
                                      value("        Port: 9702"),
                                      value("        WAN IP Address: 10.2.2.2"),
                                  });
    }
    // These sections follow whether or not link 0 is known, so they are appended after the
    // optional connect block.
    lines.insert(lines.end(), {
                                  heading("    ZEM authentication details"),
                                  value("        Box ID: 17"),
                                  value("        Broker ID: 12345"),
                                  heading("    Rate Control Parameters"),
                                  value("        Base Box Rate Control Count: 100"),
                                  value("        Box Rate Control Time Interval: 1 sec"),
                                  value("        Box Rate Control Heart Beat Time Interval: 30000 MilliSec"),
                                  heading("    Response Timeouts"),
                                  value("        User Message Reply Timeout: 11000 MilliSec"),
                                  value("        Box Message Reply Timeout: 10000 MilliSec"),
                                  value("        Host Response Timeout: 190000 MilliSec"),
                                  heading("    Recovery Parameters"),
                                  value("        Recovery Queue Upper Threshold: 500"),
                                  value("        Recovery Queue Lower Threshold: 400"),
                                  value("        Session Recovery Process Timeout: 20000 MilliSec"),
                                  value("        Session Recovery Retry Sleep: 1000 MilliSec"),
                                  heading("    Shared Queue Monitoring Parameters"),
                                  value("        Shared Queue Timeout Factor: 100.000000"),
                                  value("        Shared Queue Timeout Threshold Value: 10000 MilliSec"),
                                  heading("    Flow Control Parameters"),
                                  value("        Trimmed Message Upper Threshold: 100"),
                                  value("        Trimmed Message Lower Threshold: 50"),
                                  heading("    VESK Interface Parameters"),
                                  value("        Interactive Port: 7702"),
                                  value("        Realtime Port: 7802"),
                                  value("        VESK log message file: /var/zem/events.dat"),
                                  value("        Interface Send Timeout: 5 sec"),
                                  heading("    Other Parameters"),
                                  value("        Host Heart Beat Time Interval: 30000 MilliSec"),
                                  value("        Link Inactivity Timeout: 10000 MilliSec"),
                                  value("        Maximum Allowed Pending Responses per Client: 50000"),
                                  value("        Maximum TWS Connections Allowed: 100"),
                                  value("        Maximum Links Supported: 1"),
                                  value("        Seconary Jrnl Transcode: 7003"),
                                  value("        Max Message Length Supported: 2048"),
                                  value("        User Id Size supported: 4"),
                                  heading("============= ZEM Parameters [END] ============="),
                              });
    return lines;
}

// Writes the values through a logger named main in a fresh directory and destroys the container so
// the file is complete. It then reads back the one file whose name contains main_text. With no
// such file it returns an empty block, which fails the size check rather than indexing past the
// end.
std::vector<zem_test::log_line> written_block(const runtime_parameters_struct &values) {
    zem_test::GatewayDir dir;
    const std::string path = dir.write_config();
    const char *names[] = {"main"};
    auto *container = logger_object_container_create(path.c_str(), names, 1);
    // EXPECT rather than ASSERT, since ASSERT_* can only be used in functions that return void.
    EXPECT_NE(container, nullptr);
    runtime_parameters_write(&values, container->loggers[0]);
    logger_object_container_destroy(container);
    const auto files = dir.log_files_with("main_text.");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::vector<zem_test::log_line>{} : dir.log_lines(files[0]);
}

// The size is asserted first so the loop's indexing stays in range; each mismatch names its line
// index, so a single shifted line is easy to locate.
void expect_block(const std::vector<zem_test::log_line> &actual, const std::vector<zem_test::log_line> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].level, expected[i].level) << "line " << i;
        EXPECT_EQ(actual[i].message, expected[i].message) << "line " << i;
    }
}

// The full block, including the connect section that link0_known 1 adds.
TEST(RuntimeParameters, BlockWithTheHostLink) { expect_block(written_block(sample_values()), expected_block(true)); }

// With link0_known 0 the five connect lines, one heading and four values, disappear, and every
// other line keeps its order.
TEST(RuntimeParameters, BlockWithoutLinkZeroLeavesOutTheConnectSection) {
    runtime_parameters_struct values = sample_values();
    values.link0_known = 0;
    expect_block(written_block(values), expected_block(false));
}

// Codes 1 to 3 have names; 0 and 4, just outside that range, both fall back to Unknown.
TEST(RuntimeParameters, EnvironmentTexts) {
    EXPECT_STREQ(runtime_parameters_environment_text(1), "PRIMARY");
    EXPECT_STREQ(runtime_parameters_environment_text(2), "BCP");
    EXPECT_STREQ(runtime_parameters_environment_text(3), "DEVELOPMENT");
    EXPECT_STREQ(runtime_parameters_environment_text(0), "Unknown");
    EXPECT_STREQ(runtime_parameters_environment_text(4), "Unknown");
}

}  // namespace
