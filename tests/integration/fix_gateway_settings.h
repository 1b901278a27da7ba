// The gateway's FIX settings for a whole-program test: the sample file of config/ with this
// run's port, store, log and dictionary, extra lines for the default section, and more users
// (2002, 2003 ...; one unless asked) for the tests that need them, in a temporary directory of
// their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fix_wire_client.h"
#include "zem_main_test_support.h"

namespace fixgw {

class FixSettings {
  public:
    explicit FixSettings(const std::string &defaults = "", int users = 2) : port_(fixwire::free_port()) {
        std::string pattern = ::testing::TempDir() + "zem_fix_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        const std::map<std::string, std::string> values = {
            {"SocketAcceptPort", std::to_string(port_)},
            {"FileStorePath", store()},
            {"FileLogPath", root_ + "/log"},
            {"DataDictionary", std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml"},
        };
        std::istringstream sample(zem_test::read_file(std::string(ZEM_SOURCE_DIR) + "/config/zem_fo_fix.cfg"));
        std::ofstream out(path());
        std::string line;
        while (std::getline(sample, line)) {
            const auto value = values.find(line.substr(0, line.find('=')));
            out << (value == values.end() ? line : value->first + "=" + value->second) << "\n";
            if (line == "[DEFAULT]") out << defaults;
        }
        for (int user = 2002; user <= 2000 + users; ++user)
            out << "\n#BeginSession_" << user << "\n[SESSION]\nTargetCompID=" << user << ",12345,1\n#EndSession_"
                << user << "\n";
    }
    ~FixSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FixSettings(const FixSettings &) = delete;
    FixSettings &operator=(const FixSettings &) = delete;

    std::string path() const { return root_ + "/fix.cfg"; }
    std::string root() const { return root_; }
    std::string store() const { return root_ + "/store"; }
    int port() const { return port_; }

  private:
    int port_;
    std::string root_;
};

}  // namespace fixgw
