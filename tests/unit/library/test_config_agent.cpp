// Configuration reader in the agent's build: lines of up to 1023 characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config_reader.h"
#include "ki_status.h"
#include "ki_variant.h"

namespace {

TEST(ConfigReaderAgent, ReadsLinesOf1023Characters) {
    ASSERT_EQ(ki_config_line_length, 1023);
    std::string path = ::testing::TempDir() + "agent_config_XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);

    // 1019 characters of value fill a 1023-character line; the next character starts a new line.
    const std::string value(1019, 'a');
    std::ofstream(path) << "KEY=" << value << "MORE=1\n";
    char buffer[2048];
    EXPECT_EQ(get_config_string_parameter(path.c_str(), "KEY", buffer, sizeof buffer), KI_SUCCESS);
    EXPECT_EQ(std::string(buffer), value);
    EXPECT_EQ(get_config_string_parameter(path.c_str(), "MORE", buffer, sizeof buffer), KI_SUCCESS);
    EXPECT_STREQ(buffer, "1");
    unlink(path.c_str());
}

}  // namespace
