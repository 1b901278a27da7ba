// Test support for the gateway's main: a temporary gateway directory built from a sample
// configuration (paths and ports rewritten), market configuration images and log readers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peer_ports.h"
#include "zem_main/mkt_config.h"

namespace zem_test {

namespace fs = std::filesystem;

inline std::string source_path(const std::string &relative) { return std::string(ZEM_SOURCE_DIR) + "/" + relative; }

// A loopback port reserved for this test: no other test is given it and nothing else takes it.
inline int free_loopback_port() { return peer_ports::reserve(); }

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Image of a market configuration file with the given values and a correct digest.
inline std::string mkt_config_image(uint16_t market_type, int32_t box_version, uint16_t user_id_size,
                                    uint16_t transcode = 7003, uint16_t max_length = 2048,
                                    int32_t program_version = MKT_CONFIG_PROGRAM_VERSION) {
    mkt_config_info_struct record{};
    record.market_type = market_type;
    record.box_version = box_version;
    record.program_version = program_version;
    record.user_id_size = user_id_size;
    record.secondary_jrnl_transcode = transcode;
    record.max_message_length = max_length;
    mkt_config_info_encode(&record);
    return std::string(reinterpret_cast<const char *>(record.bytes), MKT_CONFIG_FILE_SIZE);
}

// One line of a text log: its level field and its message field.
struct log_line {
    std::string level;
    std::string message;
};

// A gateway's working directory in a temporary folder: configuration, market configuration
// file and log directory. Removed with everything in it at the end.
class GatewayDir {
  public:
    GatewayDir() {
        std::string pattern = ::testing::TempDir() + "zem_main_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        fs::create_directory(logs());
    }
    ~GatewayDir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    GatewayDir(const GatewayDir &) = delete;
    GatewayDir &operator=(const GatewayDir &) = delete;

    const std::string &root() const { return root_; }
    std::string logs() const { return root_ + "/logs"; }
    std::string config_path() const { return root_ + "/zem.cfg"; }
    std::string mktconfig_path() const { return root_ + "/mktconfig.dat"; }

    // Copies config/zem_<market>.cfg and its market configuration file here, pointing paths at
    // this directory and ports at free loopback ports; then applies the changes (a key mapped
    // to nullopt is removed, an absent key is added).
    std::string write_config(const std::string &market = "fo",
                             const std::map<std::string, std::optional<std::string>> &changes = {}) {
        write_file(mktconfig_path(), read_file(source_path("config/mktconfig_" + market + ".dat")));
        std::map<std::string, std::optional<std::string>> values = {
            {"LOG_FILE_PATH", logs()},
            {"MKTCONFIG_FILE_PATH", mktconfig_path()},
            {"VESK_EVENT_LOG_FILE", root_ + "/vesk_events.dat"},
            {"PORT_NUMBER", std::to_string(free_loopback_port())},
            {"INTERFACE_INTERACTIVE_PORT_NUMBER", std::to_string(free_loopback_port())},
            {"INTERFACE_REALTIME_PORT_NUMBER", std::to_string(free_loopback_port())},
        };
        for (const auto &[key, value] : changes) values[key] = value;

        std::ifstream in(source_path("config/zem_" + market + ".cfg"));
        std::ofstream out(config_path(), std::ios::trunc);
        std::string line;
        std::map<std::string, bool> written;
        while (std::getline(in, line)) {
            const std::string key = line.substr(0, line.find('='));
            auto change = values.find(key);
            if (change == values.end()) {
                out << line << "\n";
            } else {
                if (change->second) out << key << "=" << *change->second << "\n";
                written[key] = true;
            }
        }
        for (const auto &[key, value] : values) {
            if (!written[key] && value) out << key << "=" << *value << "\n";
        }
        return config_path();
    }

    // Names of the files in the log directory.
    std::vector<std::string> log_files() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(logs())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> log_files_with(const std::string &part) const {
        std::vector<std::string> names;
        for (const auto &name : log_files()) {
            if (name.find(part) != std::string::npos) names.push_back(name);
        }
        return names;
    }

    // Level and message fields of every line of the named log file.
    std::vector<log_line> log_lines(const std::string &file) const {
        std::vector<log_line> lines;
        std::ifstream in(logs() + "/" + file);
        std::string line;
        while (std::getline(in, line)) {
            const size_t first = line.find('|');
            const size_t second = line.find('|', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            lines.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1)});
        }
        return lines;
    }

    // Messages of every main text log file, oldest file first.
    std::vector<std::string> main_messages() const {
        std::vector<std::string> messages;
        for (const auto &file : log_files_with("main_text.")) {
            for (const auto &line : log_lines(file)) messages.push_back(line.message);
        }
        return messages;
    }

  private:
    std::string root_;
};

inline bool contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace zem_test
