// Support of the agent's whole-program tests: a temporary installation (registry, gateway
// configurations, the agent's configuration and log directory), the agent as a child process with
// its own environment, a time zone that opens or closes the daily logon window, and log readers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"

namespace agent_program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *SEND_KEY = "QUELMSENDKEY0123456789ABCDEFGHIJKLMNOP";
constexpr const char *RECEIVE_KEY = "QUELMRECEIVEKEY0123456789ABCDEFGHIJKLM";

// Exit statuses as the shell sees them (the low 8 bits of the exit code).
constexpr int EXIT_ERROR = 10000 & 0xff;
constexpr int EXIT_RESTART = 10001 & 0xff;
constexpr int EXIT_TERMINATE = 10003 & 0xff;
constexpr int EXIT_USAGE = 10005 & 0xff;

using ::command_output;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Minutes east of UTC (0 to 1439) of a zone in which the local time of day is now about hh:mm.
inline int zone_offset_at(int hour, int minute) {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    return ((hour * 60 + minute - (utc.tm_hour * 60 + utc.tm_min)) % 1440 + 1440) % 1440;
}
// The POSIX time zone of that many minutes east of UTC.
inline std::string time_zone_east(int offset) {
    char text[32];
    std::snprintf(text, sizeof text, "QLM-%02d:%02d", offset / 60, offset % 60);
    return text;
}
// A POSIX time zone in which the local time of day is now about hh:mm.
inline std::string time_zone_at(int hour, int minute) {
    return time_zone_east(zone_offset_at(hour, minute));
}
// Local time 18:30: the window [18:00, 19:30) stays open for an hour.
inline std::string open_window() {
    return time_zone_at(18, 30);
}
inline std::string closed_window() {
    return time_zone_at(12, 0);
}

// Polls until the condition holds or the time is up.
inline bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The installation: registry directory with the broker's file, one configuration per gateway,
// the agent's configuration and log directory, all in a temporary folder removed at the end.
class Installation {
  public:
    Installation() {
        std::string pattern = ::testing::TempDir() + "zem_agent_run_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        fs::create_directories(root_ + "/registry");
        fs::create_directories(root_ + "/agent/logs");
        fs::create_directories(root_ + "/gw/BIN/logs");
    }
    ~Installation() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    const std::string &root() const { return root_; }
    std::string agent_dir() const { return root_ + "/agent"; }
    std::string logs() const { return root_ + "/agent/logs"; }
    std::string gateway_logs() const { return root_ + "/gw/BIN/logs"; }
    std::string registry_dir() const { return root_ + "/registry"; }
    std::string config_path() const { return agent_dir() + "/zem_agent.cfg"; }
    std::string session_file() const { return agent_dir() + "/zem_agent_session.dat"; }

    // A gateway of the market (1-based registry section) with its WAN address and version.
    void install(int section, const std::string &wan_ip, const std::string &version, int box_id) {
        const std::string config = root_ + "/gw/zem_" + std::to_string(section) + ".cfg";
        write_file(config, "LOG_FILE_PATH=./logs\nBOX_ID=" + std::to_string(box_id) +
                               "\nMACHINE_WAN_IP=" + wan_ip + "\nBROKER_ID=12345\n");
        registry_ += "[" + std::to_string(section) + "]\nCONFIG_FILE_PATH=" + config +
                     "\nVERSION=" + version + "\nPATH=" + root_ + "/gw/BIN/zem\n";
        write_file(registry_dir() + "/12345", registry_);
    }

    // The agent's configuration; a key mapped to "" is left out.
    void configure(uint16_t port, const std::map<std::string, std::string> &changes = {}) {
        std::map<std::string, std::string> values = {
            {"LOG_FILE_PATH", logs()},
            {"BROKER_ID", "12345"},
            {"HOST_MACHINE_IP", "127.0.0.1"},
            {"HOST_PORT_NUMBER", std::to_string(port)},
            {"QUELM_SEND_KEY", SEND_KEY},
            {"QUELM_RECEIVE_KEY", RECEIVE_KEY},
            {"QUELM_CONNECT_DELAY_SECONDS", "0"},
            {"SYSTEM_LOGGING_LEVEL", "DEBUG"},
        };
        for (const auto &[key, value] : changes)
            values[key] = value;
        std::string text;
        for (const auto &[key, value] : values) {
            if (!value.empty())
                text += key + "=" + value + "\n";
        }
        write_file(config_path(), text);
    }

    // Everything the agent's loggers wrote, by logger name ("main", "th_network_handler_thread" ...).
    std::string log(const std::string &logger) const {
        std::string text;
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(logs()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        for (const auto &name : names) {
            if (name.rfind(logger + "_text.", 0) == 0)
                text += read_file(logs() + "/" + name);
        }
        return text;
    }
    bool logged(const std::string &logger, const std::string &part) const {
        return log(logger).find(part) != std::string::npos;
    }
    size_t count(const std::string &logger, const std::string &part) const {
        const std::string text = log(logger);
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // Log files still marked "current".
    size_t current_logs() const {
        size_t n = 0;
        for (const auto &entry : fs::directory_iterator(logs())) {
            n += entry.path().filename().string().find(".current.") != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::string root_;
    std::string registry_;
};

// The agent binary as a child process in the installation's agent directory, under umask 022.
class AgentProcess {
  public:
    // registry: ZEM_REGISTRY_DIR as given; null: the installation's registry directory. program:
    // another program of the installation (a peer) in the agent's place. environment: further
    // variables set for the program (PATH, say).
    AgentProcess(const Installation &installation, const std::vector<std::string> &arguments,
                 const std::string &time_zone, const char *registry = nullptr,
                 const char *program = ZEM_AGENT_BINARY,
                 const std::map<std::string, std::string> &environment = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            umask(022);
            if (chdir(installation.agent_dir().c_str()) != 0)
                _exit(126);
            const int out = open("child_stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open("child_stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0)
                _exit(126);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            close(out);
            close(err);
            setenv("TZ", time_zone.c_str(), 1);
            setenv("ZEM_REGISTRY_DIR", registry != nullptr ? registry : installation.registry_dir().c_str(), 1);
            for (const auto &[name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(program)};
            for (const auto &argument : arguments)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
    }
    ~AgentProcess() {
        if (running())
            kill(pid_, SIGKILL);
        finish(5s);
    }
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    bool running() {
        if (reaped_ || pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !reaped_;
    }
    void signal(int number) {
        if (running())
            kill(pid_, number);
    }
    // The exit status, after waiting at most limit (then the child is killed and -1 returned).
    int finish(std::chrono::milliseconds limit = 30s) {
        if (!wait_until([this] { return !running(); }, limit) && running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            status_ = -1;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace agent_program
