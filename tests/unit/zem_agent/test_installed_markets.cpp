// The installed markets: registry sections, the values read from each gateway's configuration,
// the log directory of each gateway, and the refusal of a gateway's log directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent_test_support.h"
#include "ki_status.h"
#include "zem_agent_processor/registry_section.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::write_file;

// Points ZEM_REGISTRY_DIR at the test directory, so the registry file named "12345" is read from
// there. It writes two gateway configurations. cm.cfg has all four values and a relative log path.
// cd.cfg has an absolute log path and a 16-character WAN address.
class InstalledMarkets : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        setenv("ZEM_REGISTRY_DIR", root_.c_str(), 1);
        write_file(path("cm.cfg"),
                   "LOG_FILE_PATH=./logs\nBOX_ID=70012\nMACHINE_WAN_IP=10.0.0.1\nBROKER_ID=12345\n");
        write_file(path("cd.cfg"), "LOG_FILE_PATH=/var/log/cd\nMACHINE_WAN_IP=10.0.0.123456789\n");
    }
    void TearDown() override {
        unsetenv("ZEM_REGISTRY_DIR");
        zem_info_container_destroy(container_);
        AgentDir::TearDown();
    }
    // Builds one registry section: "[n]", CONFIG_FILE_PATH under the test directory, VERSION and
    // PATH.
    std::string section(int number, const std::string &config, const std::string &version = "7.5",
                        const std::string &program = "/opt/gw/BIN/gw") const {
        return "[" + std::to_string(number) + "]\nCONFIG_FILE_PATH=" + path(config) + "\nVERSION=" + version +
               "\nPATH=" + program + "\n";
    }
    // The flags are cleared before each call because the create call fills them. The container is
    // kept so TearDown destroys the last one. Callers that create again destroy the previous one
    // first.
    zem_info_container_struct *create(const std::string &registry) {
        write_file(path("12345"), registry);
        for (int32_t &flag : flags_)
            flag = 0;
        container_ = zem_info_container_create(flags_, 7, "12345", logger());
        return container_;
    }

    int32_t flags_[7] = {};
    zem_info_container_struct *container_ = nullptr;
};

// Section 1 fills slot 0 (CM) and section 5 fills slot 4 (CD). The "[OTHER]" section takes no
// slot. Installed slots get flag 1 and the others -1. All seven slots are counted, two of them
// installed.
TEST_F(InstalledMarkets, CmAndCdFromTheRegistryAndTheirConfigurations) {
    ASSERT_NE(
        create("[OTHER]\nVERSION=1\n" + section(1, "cm.cfg") + section(5, "cd.cfg", "8.0", "/opt/gw/bin/gw")),
        nullptr);
    const int32_t expected_flags[7] = {1, -1, -1, -1, 1, -1, -1};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(flags_[i], expected_flags[i]) << i;
    EXPECT_EQ(container_->installed_market_count, 2);
    EXPECT_EQ(container_->market_count, 7);

    const zem_info_struct &cm = container_->zem_info[0];
    EXPECT_EQ(cm.market_index, 0);
    // 70012 − 65536 = 4476 is what the 16-bit field keeps.
    EXPECT_EQ(cm.box_id, static_cast<int16_t>(70012));  // cut to 16 bits
    EXPECT_STREQ(cm.machine_wan_ip, "10.0.0.1");
    EXPECT_STREQ(cm.broker_id, "12345");
    EXPECT_STREQ(cm.version, "7.5");
    // A relative LOG_FILE_PATH is appended to PATH cut after its "/BIN/": "/opt/gw/BIN/gw" plus
    // "./logs".
    EXPECT_STREQ(cm.log_file_path, "/opt/gw/BIN/./logs");

    // Missing or too long values are "-" and 0; an absolute LOG_FILE_PATH gives the default.
    const zem_info_struct &cd = container_->zem_info[4];
    EXPECT_EQ(cd.market_index, 4);
    EXPECT_EQ(cd.box_id, 0);
    EXPECT_STREQ(cd.machine_wan_ip, "-");
    EXPECT_STREQ(cd.broker_id, "-");
    // The value is used as given, with no normalising of "./".
    EXPECT_STREQ(cd.log_file_path, "/opt/gw/bin/gw");  // no "/BIN/": PATH itself
    EXPECT_EQ(container_->zem_info[1].market_index, -1);
    EXPECT_TRUE(logged("Market CM is installed,"));
    EXPECT_TRUE(logged("BOX_ID parameter not found for CD market"));
}

// Traced cases: an absolute path takes the part of PATH before its first "/BIN/" plus "/LOGS",
// even when "/BIN/" occurs twice. A PATH with no slash leaves an empty directory, so "./logs"
// becomes "/./logs".
TEST_F(InstalledMarkets, LogDirectoryOfEachGateway) {
    const struct {
        std::string program;
        std::string log_file_path;
        std::string directory;
    } cases[] = {
        {"/opt/gw/BIN/gw", "./logs", "/opt/gw/BIN/./logs"},
        {"/opt/gw/BIN/gw", "/var/log/cm", "/opt/gw/LOGS"},
        {"/opt/gw/BIN/sub/BIN/gw", "/x", "/opt/gw/LOGS"},
        {"gw", "./logs", "/./logs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program + " " + c.log_file_path);
        write_file(path("cm.cfg"), "LOG_FILE_PATH=" + c.log_file_path + "\n");
        zem_info_container_destroy(container_);
        ASSERT_NE(create(section(1, "cm.cfg", "7.5", c.program)), nullptr);
        EXPECT_STREQ(container_->zem_info[0].log_file_path, c.directory.c_str());
    }
}

// Each registry is refused as a whole, and create returns null. The three causes are a
// six-character VERSION, a section without PATH, and "VERSION =", whose key does not match
// "VERSION".
TEST_F(InstalledMarkets, RefusedRegistries) {
    const struct {
        const char *name;
        std::string registry;
    } cases[] = {
        {"VERSION of six characters", section(1, "cm.cfg", "7.5.01")},
        {"no PATH", "[1]\nCONFIG_FILE_PATH=" + path("cm.cfg") + "\nVERSION=7.5\n"},
        {"blank before the equals sign", "[1]\nCONFIG_FILE_PATH=x\nVERSION =7.5\nPATH=/p/BIN/x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create(c.registry), nullptr);
    }
    // The message names CM because section 1 is that market.
    EXPECT_TRUE(logged("String [VERSION] is not found for the market [CM]"));
    unsetenv("ZEM_REGISTRY_DIR");
    setenv("ZEM_REGISTRY_DIR", (root_ + "/missing").c_str(), 1);
    EXPECT_EQ(zem_info_container_create(flags_, 7, "12345", logger()), nullptr);
    EXPECT_TRUE(logged("ZEM Agent could not open ZEM sregistry file - " + root_ + "/missing/12345"));
    // An absolute directory is taken as given, so nothing is reported as ignored. A relative one
    // falls back to "/etc/ZEM_REGISTRY", and that relative name is reported as ignored.
    EXPECT_EQ(zem_info_registry_directory_ignored(), nullptr);
    // A relative directory is not taken, and is named as the one ignored.
    setenv("ZEM_REGISTRY_DIR", "relative", 1);
    EXPECT_STREQ(zem_info_registry_directory(), "/etc/ZEM_REGISTRY");
    EXPECT_STREQ(zem_info_registry_directory_ignored(), "relative");
}

// Section 2's 6000-character line overflows the 5000-byte section buffer. Its flag stays 0,
// neither 1 nor -1, and it is not installed. Sections 1 and 5 are still read and installed.
TEST_F(InstalledMarkets, SectionTooLargeIsNeitherInstalledNorNot) {
    ASSERT_NE(create(section(1, "cm.cfg") + "[2]\n" + std::string(6000, 'x') + "\n" + section(5, "cd.cfg")),
              nullptr);
    EXPECT_EQ(flags_[0], 1);
    EXPECT_EQ(flags_[1], 0);
    EXPECT_EQ(flags_[4], 1);
    EXPECT_EQ(container_->zem_info[1].installed, 0);
    EXPECT_EQ(container_->installed_market_count, 2);
    EXPECT_TRUE(logged("Buffer of size [5000] is smaller than required to store [2] section content"));
}

// The returned section text includes its header line and stops at the next header. Only the first
// "[1]" is returned, never "KEY=again". Section names match without regard to case ("abc" finds
// "[ABC]"), but keys must match exactly ("key" fails).
TEST_F(InstalledMarkets, SectionReader) {
    write_file(path("registry"),
               "[1]\r\nKEY=one\r\n[2]\nKEY==two=x\n=LEAD=v\nEMPTY=\n[ABC]\nk=v\n[1]\nKEY=again\n");
    char text[200];
    ASSERT_EQ(get_section_contents_into_string(path("registry").c_str(), "1", text, sizeof text), 0);
    EXPECT_STREQ(text, "[1]\r\nKEY=one\r\n");  // the header ends with a carriage return and is still found
    char value[16];
    ASSERT_EQ(get_config_string_parameter_from_string(text, "KEY", value, sizeof value), 0);
    EXPECT_STREQ(value, "one");
    ASSERT_EQ(get_section_contents_into_string(path("registry").c_str(), "abc", text, sizeof text), 0);
    EXPECT_STREQ(text, "[ABC]\nk=v\n");
    ASSERT_EQ(get_section_contents_into_string(path("registry").c_str(), "2", text, sizeof text), 0);
    ASSERT_EQ(get_config_string_parameter_from_string(text, "KEY", value, sizeof value), 0);
    EXPECT_STREQ(value, "two");  // runs of "=" are one separator
    ASSERT_EQ(get_config_string_parameter_from_string(text, "LEAD", value, sizeof value), 0);
    EXPECT_STREQ(value, "v");
    EXPECT_EQ(get_config_string_parameter_from_string(text, "EMPTY", value, sizeof value), -1);
    EXPECT_EQ(get_config_string_parameter_from_string(text, "key", value, sizeof value), -1);
    // A 3-byte buffer cannot hold "two" and its terminator, so -1.
    EXPECT_EQ(get_config_string_parameter_from_string(text, "KEY", value, 3), -1);
    EXPECT_EQ(get_config_string_parameter_from_string("", "KEY", value, sizeof value), -1);
    EXPECT_EQ(get_section_contents_into_string(path("registry").c_str(), "9", text, sizeof text), -1);
    // Section 2 is 30 characters: "[2]\n" is 4, "KEY==two=x\n" is 11, "=LEAD=v\n" is 8 and
    // "EMPTY=\n" is 7. That does not fit 20 bytes, which gives a distinct status rather than -1.
    EXPECT_EQ(get_section_contents_into_string(path("registry").c_str(), "2", text, 20), KI_BUFFER_TOO_SMALL);
    EXPECT_EQ(get_section_contents_into_string(path("none").c_str(), "1", text, sizeof text),
              KI_FILE_OPEN_FAILED);
}

// The gateway's log directory is root_/BIN/./logs. Spellings with ".." or a trailing slash still
// match it and give 0, the slot of section 1. An unrelated directory gives -1, and so does a
// registry name with no file.
TEST_F(InstalledMarkets, GatewayLogDirectoryIsFoundWhateverItsSpelling) {
    write_file(path("12345"), section(1, "cm.cfg", "7.5", root_ + "/BIN/gw"));
    EXPECT_EQ(zem_info_log_directory_owner("12345", (root_ + "/BIN/logs").c_str()), 0);
    EXPECT_EQ(zem_info_log_directory_owner("12345", (root_ + "/BIN/../BIN/logs/").c_str()), 0);
    EXPECT_EQ(zem_info_log_directory_owner("12345", (root_ + "/agent_logs").c_str()), -1);
    EXPECT_EQ(zem_info_log_directory_owner("54321", (root_ + "/BIN/logs").c_str()), -1);
}

}  // namespace
