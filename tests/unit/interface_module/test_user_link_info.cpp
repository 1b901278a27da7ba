// Link table: the keys each environment reads, the refusals that stop the start-up, the learnt
// trading-host address, the user's links, and what the parameter block shows of link 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "logger.h"
#include "th_network_handle/th_nw_info.h"
#include "zem_main/ki_global.h"
#include "zem_main/runtime_parameters.h"

namespace {

using config_changes = std::map<std::string, std::optional<std::string>>;

// Each test builds the table from a freshly written configuration in its own temporary directory.
// create() may run several times in a test, so the loops destroy the previous table and logger
// container first.
class LinkTable : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "link_table_XXXXXX";
        // mkdtemp writes the directory name over the XXXXXX in place, hence the mutable buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // LOG_FILE_PATH points here, and messages() reads every file in it, so the directory must
        // exist before create().
        std::filesystem::create_directory(root_ + "/logs");
    }
    void TearDown() override {
        // The table goes before the logger container whose logger it was built with.
        user_link_info_destroy(table_);
        logger_object_container_destroy(container_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Writes the configuration (a PRIMARY sample with the changes; nullopt removes a key) and
    // builds the table from it.
    user_link_info_struct *create(const config_changes &changes, uint16_t links = 1) {
        // The baseline is a complete PRIMARY configuration. A change to nullopt keeps the key in
        // the map, but the writer skips it, so the key is missing from the file.
        std::map<std::string, std::optional<std::string>> values = {
            {"LOG_FILE_PATH", root_ + "/logs"},
            {"MACHINE_WAN_IP", "10.2.2.2"},
            {"CURRENT_CONFIG", "PRIMARY"},
            {"PRIMARY_GATEWAY_ROUTER_IP", "10.3.3.3"},
            {"PRIMARY_GATEWAY_ROUTER_PORT_NO", "9701"},
            {"HOST_MACHINE_IP", "10.4.4.4"},
            {"HOST_PORT_NUMBER", "9702"},
        };
        // operator[] overwrites baseline keys or adds new ones, such as the thresholds in the
        // parameter-block test.
        for (const auto &[key, value] : changes) values[key] = value;
        path_ = root_ + "/zem.cfg";
        std::ofstream out(path_, std::ios::trunc | std::ios::binary);
        // std::map writes the keys in sorted order, not the order listed above.
        for (const auto &[key, value] : values) {
            if (value) out << key << "=" << *value << "\n";
        }
        out.close();
        const char *names[] = {"main"};
        // The single logger, named main, is at index 0, which is what logger() returns.
        container_ = logger_object_container_create(path_.c_str(), names, 1);
        EXPECT_NE(container_, nullptr);
        // Returns null when the configuration is refused. table_ is assigned either way, so the
        // next destroy handles both outcomes.
        table_ = user_link_info_create(path_.c_str(), links, nullptr, logger());
        return table_;
    }
    logger_object_struct *logger() const { return container_->loggers[0]; }

    // Messages of the main log, read after the container has closed it.
    std::vector<std::string> messages() {
        // Destroying the container closes the log files before they are read. container_ is nulled
        // so that later destroys do not close it again.
        logger_object_container_destroy(container_);
        container_ = nullptr;
        std::vector<std::string> lines;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/logs")) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // The message is the text between the first and second '|'; for "a|msg|b", first
                // is 1 and second 5, giving substr(2, 3) = "msg". Lines with fewer than two bars
                // are skipped.
                const size_t first = line.find('|');
                const size_t second = line.find('|', first + 1);
                if (first != std::string::npos && second != std::string::npos) {
                    lines.push_back(line.substr(first + 1, second - first - 1));
                }
            }
        }
        return lines;
    }
    link_info_struct link0() {
        link_info_struct record{};
        // Fails the test, rather than aborting it, when link 0 cannot be read, and then returns an
        // all-zero record.
        EXPECT_EQ(user_link_info_get_link_info(table_, 0, &record, logger()), KI_SUCCESS);
        return record;
    }

    std::string root_;
    std::string path_;
    logger_object_container_struct *container_ = nullptr;
    user_link_info_struct *table_ = nullptr;
};

struct environment_case {
    const char *current_config;
    int16_t environment_type;
    const char *router_ip;
    uint16_t router_port;
};

// PRIMARY and BCP read the router keys; DEV takes the host keys in their place.
TEST_F(LinkTable, EachEnvironmentReadsItsOwnKeys) {
    const environment_case cases[] = {
        {"PRIMARY", LINK_ENVIRONMENT_PRIMARY, "10.3.3.3", 9701},
        {"BCP", LINK_ENVIRONMENT_BCP, "10.3.3.3", 9701},
        {"DEV", LINK_ENVIRONMENT_DEV, "10.4.4.4", 9702},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.current_config);
        // Clears the table of the previous case; on the first iteration both pointers are still
        // null.
        user_link_info_destroy(table_);
        logger_object_container_destroy(container_);
        ASSERT_NE(create({{"CURRENT_CONFIG", c.current_config}}), nullptr);
        EXPECT_EQ(table_->environment_type, c.environment_type);
        EXPECT_EQ(user_link_info_is_link_valid(table_, 0, logger()), KI_SUCCESS);
        const link_info_struct record = link0();
        EXPECT_STREQ(record.wan_ip_address, "10.2.2.2");
        EXPECT_STREQ(record.router_ip_address, c.router_ip);
        EXPECT_EQ(record.router_port_number, c.router_port);
        // Nothing learnt before the gateway router's first answer.
        EXPECT_STREQ(record.host_ip_address, "");
        EXPECT_EQ(record.host_port_number, 0);
    }
}

TEST_F(LinkTable, OnlyTheLowSixteenBitsOfThePortCount) {
    // 70000 - 65536 = 4464, so the parsed value is cut to uint16_t.
    ASSERT_NE(create({{"PRIMARY_GATEWAY_ROUTER_PORT_NO", "70000"}}), nullptr);
    EXPECT_EQ(link0().router_port_number, 4464);
}

struct refusal_case {
    const char *name;
    config_changes changes;
    std::string message;  // with @ for the configuration path
};

TEST_F(LinkTable, RefusedConfigurationsStopTheStartUp) {
    // Each expected message is compared exactly as the code logs it. In the carriage return case
    // the value is compared whole, and the trailing \r is not stripped. The 16-character WAN
    // address leaves no room for a NUL in the 16-byte field, and that refusal is logged as the key
    // not being found.
    const refusal_case cases[] = {
        {"lower case", {{"CURRENT_CONFIG", "primary"}}, "Invlaid environment type [primary] in config file [@]"},
        {"mixed case", {{"CURRENT_CONFIG", "Primary"}}, "Invlaid environment type [Primary] in config file [@]"},
        {"carriage return", {{"CURRENT_CONFIG", "DEV\r"}}, "Invlaid environment type [DEV\r] in config file [@]"},
        {"no environment", {{"CURRENT_CONFIG", std::nullopt}}, "Parameter [CURRENT_CONFIG] not found in config file [@]"},
        {"WAN address too long", {{"MACHINE_WAN_IP", "100.200.100.2001"}},
         "Parameter [MACHINE_WAN_IP] not found in config file [@]"},
        {"no router port", {{"PRIMARY_GATEWAY_ROUTER_PORT_NO", std::nullopt}},
         "Parameter [PRIMARY_GATEWAY_ROUTER_PORT_NO] not found in config file [@]"},
        {"no router address", {{"PRIMARY_GATEWAY_ROUTER_IP", std::nullopt}},
         "Parameter [PRIMARY_GATEWAY_ROUTER_IP] not found in config file [@]"},
        {"no host address in DEV", {{"CURRENT_CONFIG", "DEV"}, {"HOST_MACHINE_IP", std::nullopt}},
         "Parameter [HOST_MACHINE_IP] not found in config file [@]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        user_link_info_destroy(table_);
        logger_object_container_destroy(container_);
        // Each refused case returns null and logs both its own reason and the closing
        // user_link_info_init failure line.
        EXPECT_EQ(create(c.changes), nullptr);
        std::string expected = c.message;
        // The '@' is replaced by the configuration path that create() wrote.
        expected.replace(expected.find('@'), 1, path_);
        // messages() destroys and nulls container_, so the next iteration's destroy receives null.
        const auto lines = messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "user_link_info_init failed."), lines.end());
    }
}

TEST_F(LinkTable, KeysOfTheOtherEnvironmentAreNotNeeded) {
    // BCP starts without either HOST_ key, and DEV starts without either router key.
    EXPECT_NE(create({{"CURRENT_CONFIG", "BCP"}, {"HOST_MACHINE_IP", std::nullopt}, {"HOST_PORT_NUMBER", std::nullopt}}),
              nullptr);
    user_link_info_destroy(table_);
    logger_object_container_destroy(container_);
    EXPECT_NE(create({{"CURRENT_CONFIG", "DEV"},
                      {"PRIMARY_GATEWAY_ROUTER_IP", std::nullopt},
                      {"PRIMARY_GATEWAY_ROUTER_PORT_NO", std::nullopt}}),
              nullptr);
}

TEST_F(LinkTable, OnlyLinkZeroIsValidAndEveryUserGetsIt) {
    ASSERT_NE(create({}, 2), nullptr);
    link_info_struct record{};
    // A sentinel value: if the failed call wrote the record, it would change.
    record.router_port_number = 1;
    EXPECT_EQ(user_link_info_is_link_valid(table_, 1, logger()), KI_NOT_FOUND);
    EXPECT_EQ(user_link_info_get_link_info(table_, 1, &record, logger()), KI_NOT_FOUND);
    EXPECT_EQ(record.router_port_number, 1);  // nothing copied
    char address[LINK_IP_ADDRESS_SIZE] = "10.9.9.9";
    // Learning an address for an invalid link is refused as well.
    EXPECT_EQ(user_link_info_get_link_info_for_host(table_, 1, address, 1, logger()), KI_NOT_FOUND);
    EXPECT_EQ(user_link_info_is_link_valid(table_, 7, logger()), KI_NOT_FOUND);

    for (int32_t user : {0, 12345, -1}) {
        // Both slots are prefilled with 7. Any user id, including 0 and -1, gets link 0 followed
        // by USER_LINK_LIST_END.
        uint16_t links[USER_LINK_LIST_SIZE] = {7, 7};
        EXPECT_EQ(user_link_info_get_user_info(table_, user, links, logger()), KI_SUCCESS);
        EXPECT_EQ(links[0], 0);
        EXPECT_EQ(links[1], USER_LINK_LIST_END);
    }
}

struct learnt_address_case {
    const char *name;
    char bytes[LINK_IP_ADDRESS_SIZE];
    const char *stored;
};

// The router's 16 bytes are outside input: only a NUL-terminated dotted quad is kept; anything
// else leaves the address empty, so the sign-on connect fails instead of reading past the field.
TEST_F(LinkTable, LearntAddressIsKeptOnlyWhenItIsADottedQuad) {
    ASSERT_NE(create({}), nullptr);
    // Each case is kept or emptied whole. "no NUL" fills all 16 bytes with no terminator, and "out
    // of range" has 300 above 255 in one part.
    const learnt_address_case cases[] = {
        {"dotted quad", "10.7.7.7", "10.7.7.7"},
        {"longest dotted quad", "100.200.100.200", "100.200.100.200"},
        {"no NUL", {'1', '0', '.', '7', '.', '7', '.', '7', '7', '7', '7', '7', '7', '7', '7', '7'}, ""},
        {"not an address", "10.7.7", ""},
        {"out of range", "10.7.7.300", ""},
        {"host name", "localhost", ""},
    };
    // Each case stores the port cut to 16 bits, just as the router port was: 70001 becomes 4465,
    // and the next case 4466.
    int32_t port = 70001;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(table_->link_info[0].host_ip_address, "1.1.1.1", 8);
        EXPECT_EQ(user_link_info_get_link_info_for_host(table_, 0, c.bytes, port, logger()), KI_SUCCESS);
        const link_info_struct record = link0();
        EXPECT_STREQ(record.host_ip_address, c.stored);
        EXPECT_EQ(record.host_port_number, static_cast<uint16_t>(port));
        ++port;
    }
}

// The parameter block's "connect to" values come from link 0 and the host-link object.
TEST_F(LinkTable, ParameterBlockShowsLinkZeroAndTheHostLinkSettings) {
    ASSERT_NE(create({{"CURRENT_CONFIG", "BCP"},
                      {"TRIMMED_MESG_UPPER_THRESHOLD", "100"},
                      {"TRIMMED_MESG_LOWER_THRESHOLD", "50"},
                      {"HEART_BEAT_TIME_INTERVAL", "40000"}}),
              nullptr);
    // One slot of each array, for the single host link passed as the second argument; the table is
    // handed in with them.
    std::atomic<int16_t> rate_counts[1] = {};
    std::atomic<int16_t> invitations[1] = {};
    th_nw_info_struct *host_links =
        th_nw_info_create(path_.c_str(), 1, rate_counts, table_, invitations, 0, logger());
    ASSERT_NE(host_links, nullptr);
    auto *global = new ki_global_struct();
    global->user_link_info = table_;
    global->th_nw_info = host_links;

    runtime_parameters_struct values{};
    runtime_parameters_collect(global, &values);
    // link0_known, the environment and the port come from table_, and the WAN address from
    // MACHINE_WAN_IP.
    EXPECT_EQ(values.link0_known, 1);
    EXPECT_EQ(values.environment_type, LINK_ENVIRONMENT_BCP);
    EXPECT_EQ(values.link0_port, 9701);
    EXPECT_STREQ(values.wan_ip_address, "10.2.2.2");
    EXPECT_EQ(values.ip_type, 0);
    EXPECT_EQ(values.nip_config_version, 0);
    // The thresholds and the heart-beat interval come from the host-link object, which
    // th_nw_info_create built from the same configuration file.
    EXPECT_EQ(values.trimmed_message_upper_threshold, 100);
    EXPECT_EQ(values.trimmed_message_lower_threshold, 50);
    EXPECT_EQ(values.host_heart_beat_interval, 40000);

    // Without a valid link 0 the section is left out.
    table_->link_info[0].valid = 0;
    runtime_parameters_collect(global, &values);
    EXPECT_EQ(values.link0_known, 0);

    // global only points at the table and host links, so it is deleted first. The table itself is
    // left to TearDown.
    delete global;
    th_nw_info_destroy(host_links);
}

}  // namespace
