// Global object: the queue plan it builds, the configuration keys it reads and the start-up
// refusals of values that do not fit their fields.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/thread_table.h"
#include "logger.h"
#include "zem_main/ki_global.h"
#include "zem_main_test_support.h"

namespace {

using zem_test::contains;

// Each test writes a configuration, builds the logger container from it and then the global
// object; TearDown destroys the global object before the container it takes its main logger from.
class KiGlobal : public ::testing::Test {
  protected:
    void TearDown() override {
        ki_global_destroy(global_, main_logger());
        logger_object_container_destroy(container_);
    }

    ki_global_struct *create(const std::map<std::string, std::optional<std::string>> &changes = {}) {
        path_ = dir_.write_config("fo", changes);
        container_ = logger_object_container_create(path_.c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
        EXPECT_NE(container_, nullptr);
        // The third argument is the FIX receive logger from the same container.
        global_ = ki_global_create(path_.c_str(), main_logger(), container_->loggers[FIX_NW_HANDLER_RECV_INDEX]);
        return global_;
    }
    // nullptr when the container could not be created.
    logger_object_struct *main_logger() const {
        return container_ != nullptr ? container_->loggers[MAIN_LOGGER_INDEX] : nullptr;
    }
    std::vector<std::string> messages() const { return dir_.main_messages(); }

    zem_test::GatewayDir dir_;
    std::string path_;
    logger_object_container_struct *container_ = nullptr;
    ki_global_struct *global_ = nullptr;
};

// True when the descriptor's file status flags include O_NONBLOCK.
bool non_blocking(int descriptor) { return (fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0; }

TEST_F(KiGlobal, BuildsTheQueuePlanFromACompleteConfiguration) {
    // 7 and 3 differ from the defaults and the sample values, so the checks below show that these
    // keys were read.
    ki_global_struct *g = create({{"FLOW_CONTROL_COUNT", "7"}, {"MAX_TWS_CLIENTS", "3"}});
    ASSERT_NE(g, nullptr);

    for (int i = 0; i < ZEM_SHARED_QUEUE_COUNT; ++i) {
        ASSERT_NE(g->array_of_shared_queues[i], nullptr) << i;
        // Each shared queue shares the global object's clock offset.
        EXPECT_EQ(g->array_of_shared_queues[i]->sync->clock_offset_seconds, g->clock_offset_seconds);
    }
    for (int i = 0; i < ZEM_SHARED_SEMAPHORE_COUNT; ++i) {
        ASSERT_NE(g->array_of_shared_semaphores[i], nullptr) << i;
        // Every shared semaphore is binary: KI_SEMAPHORE with a maximum count of 1.
        EXPECT_EQ(g->array_of_shared_semaphores[i]->flags, KI_SEMAPHORE);
        EXPECT_EQ(g->array_of_shared_semaphores[i]->maximum_count, 1);
    }
    // Every read end is non-blocking; of the write ends only pipe 3's.
    for (int i = 0; i < ZEM_PIPE_COUNT; ++i) {
        ASSERT_NE(g->array_of_pipe[i], nullptr) << i;
        EXPECT_TRUE(non_blocking(g->array_of_pipe[i]->read_descriptor)) << i;
        // The expected value is true only at index PIPE_CLIENT_NW_INVITATIONS.
        EXPECT_EQ(non_blocking(g->array_of_pipe[i]->write_descriptor), i == PIPE_CLIENT_NW_INVITATIONS) << i;
    }

    EXPECT_EQ(g->reset_flag.load(), 0);
    EXPECT_EQ(g->max_messages_per_receive_pass, 1);
    EXPECT_EQ(g->base_box_rate_control_count.load(), 100);
    EXPECT_EQ(g->NUMBER_OF_LINKS, 1);
    EXPECT_EQ(g->MAX_TWS_CLIENTS, 3);
    EXPECT_EQ(g->FLOW_CONTROL_COUNT, 7);
    // Twice MAX_TWS_CLIENTS slots, here 2 * 3, all start at 0.
    for (int slot = 0; slot < 2 * 3; ++slot) EXPECT_EQ(g->user_logoff_in_progress[slot].load(), 0);
    EXPECT_EQ(g->allow_invitations_flag[0].load(), 0);
    EXPECT_EQ(g->box_rate_control_count[0].load(), 0);
    ASSERT_NE(g->mkt_config_info, nullptr);
    EXPECT_EQ(g->mkt_config_info->market_type, MARKET_FO);
    // With no FIX settings path configured, fix_nw_info stays null and the path is empty.
    EXPECT_EQ(g->fix_nw_info, nullptr);
    EXPECT_STREQ(g->fix_config_file_path, "");

    const auto lines = messages();
    EXPECT_TRUE(contains(lines, "[NUMBER_OF_LINKS] parameter found in config file [" + path_ + "]"));
    EXPECT_TRUE(contains(lines, "[FLOW_CONTROL_COUNT] parameter found in config file [" + path_ + "]"));
}

TEST_F(KiGlobal, DefaultsWhenOptionalKeysAreMissing) {
    // Both optional keys are removed; each defaults to 1.
    ki_global_struct *g = create({{"NUMBER_OF_LINKS", std::nullopt}, {"FLOW_CONTROL_COUNT", std::nullopt}});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->NUMBER_OF_LINKS, 1);
    EXPECT_EQ(g->FLOW_CONTROL_COUNT, 1);
    // Modules log their own keys; the global object's two optional keys leave no line.
    for (const auto &line : messages()) {
        // rfind with position 0 returns 0 only when the line starts with the text, so this checks
        // that no line starts with it.
        EXPECT_NE(line.rfind("[NUMBER_OF_LINKS] parameter found", 0), 0u) << line;
        EXPECT_NE(line.rfind("[FLOW_CONTROL_COUNT] parameter found", 0), 0u) << line;
    }
}

TEST_F(KiGlobal, FlowControlCountBelowOneTakesTheDefault) {
    // A count of 0 is not refused; the default of 1 is used and the substitution is logged.
    ki_global_struct *g = create({{"FLOW_CONTROL_COUNT", "0"}});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->FLOW_CONTROL_COUNT, 1);
    EXPECT_TRUE(contains(messages(), "FLOW_CONTROL_COUNT is [0] so taking default value[1]"));
}

TEST_F(KiGlobal, FlowControlCountAboveItsFieldIsClamped) {
    // 40000 is clamped to 32767 and logged rather than refused.
    ki_global_struct *g = create({{"FLOW_CONTROL_COUNT", "40000"}});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->FLOW_CONTROL_COUNT, 32767);
    EXPECT_TRUE(contains(messages(), "[FLOW_CONTROL_COUNT] value [40000] in config file [" + path_ +
                                         "] is above [32767]; taking [32767]"));
}

TEST_F(KiGlobal, FixSettingsPathEnablesTheFixFrontEnd) {
    ki_global_struct *g = create({{"FIX_CONFIG_FILE_PATH", "/opt/fix/fo.cfg"}});
    ASSERT_NE(g, nullptr);
    // The configured path is copied into the global object as given.
    EXPECT_STREQ(g->fix_config_file_path, "/opt/fix/fo.cfg");
}

struct refusal_case {
    std::string key;
    std::optional<std::string> value;
    std::string message;  // "%p" stands for the configuration path
};

TEST_F(KiGlobal, RefusesMissingOrOutOfRangeValues) {
    // Each case removes one key or sets it out of range; a too-long path and port values of 0 or
    // -5 are reported as not found, while 65536 gets the out-of-range message.
    const refusal_case cases[] = {
        {"MKTCONFIG_FILE_PATH", std::nullopt, "[MKTCONFIG_FILE_PATH] Parameter not found in config file [%p]"},
        {"MKTCONFIG_FILE_PATH", std::string(260, 'm'), "[MKTCONFIG_FILE_PATH] Parameter not found in config file [%p]"},
        {"MAX_TWS_CLIENTS", std::nullopt, "[MAX_TWS_CLIENTS] parameter not found in config file [%p]"},
        {"MAX_TWS_CLIENTS", "0", "[MAX_TWS_CLIENTS] value [0] in config file [%p] is out of range [1..16383]"},
        {"MAX_TWS_CLIENTS", "16384", "[MAX_TWS_CLIENTS] value [16384] in config file [%p] is out of range [1..16383]"},
        {"NUMBER_OF_LINKS", "0", "[NUMBER_OF_LINKS] value [0] in config file [%p] is out of range [1..65535]"},
        {"NUMBER_OF_LINKS", "70000", "[NUMBER_OF_LINKS] value [70000] in config file [%p] is out of range [1..65535]"},
        {"INTERFACE_REALTIME_PORT_NUMBER", "0",
         "[INTERFACE_REALTIME_PORT_NUMBER] parameter not found in config file [%p]"},
        {"INTERFACE_REALTIME_PORT_NUMBER", std::nullopt,
         "[INTERFACE_REALTIME_PORT_NUMBER] parameter not found in config file [%p]"},
        {"INTERFACE_INTERACTIVE_PORT_NUMBER", "-5",
         "[INTERFACE_INTERACTIVE_PORT_NUMBER] parameter not found in config file [%p]"},
        {"INTERFACE_INTERACTIVE_PORT_NUMBER", "65536",
         "[INTERFACE_INTERACTIVE_PORT_NUMBER] value [65536] in config file [%p] is out of range [1..65535]"},
    };
    for (const auto &c : cases) {
        // A fresh directory per case keeps each main log holding only that case's messages.
        zem_test::GatewayDir dir;
        const std::string path = dir.write_config("fo", {{c.key, c.value}});
        auto *container = logger_object_container_create(path.c_str(), zem_logger_names, ZEM_LOGGER_COUNT);
        ASSERT_NE(container, nullptr);
        // Refusal shows as a null global object; no FIX logger is passed here.
        EXPECT_EQ(ki_global_create(path.c_str(), container->loggers[MAIN_LOGGER_INDEX], nullptr), nullptr)
            << c.key;
        logger_object_container_destroy(container);

        std::string expected = c.message;
        // The placeholder is replaced by the actual configuration path before the search.
        expected.replace(expected.find("%p"), 2, path);
        EXPECT_TRUE(contains(dir.main_messages(), expected)) << expected;
    }
}

}  // namespace
