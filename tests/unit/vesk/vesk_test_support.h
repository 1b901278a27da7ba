// Test support for the console tool: a temporary directory, file helpers, the console log's lines,
// and stand-in gateway processes (a copy of sleep under a gateway's executable name).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temporary directory, removed with its content at the end.
class TempDir {
  public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "vesk_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    // Creates the subdirectory and returns its path.
    std::string dir(const std::string &name) const {
        fs::create_directories(path(name));
        return path(name);
    }
    std::vector<std::string> names(const std::string &subdirectory) const {
        std::vector<std::string> all;
        for (const auto &entry : fs::directory_iterator(path(subdirectory)))
            all.push_back(entry.path().filename());
        std::sort(all.begin(), all.end());
        return all;
    }

  private:
    std::string root_;
};

// Fields of the console log's lines: level, message, file, function, line, time.
inline std::vector<std::vector<std::string>> log_lines(const std::string &path) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
            fields.push_back(line.substr(at, bar - at));
        fields.push_back(line.substr(at));
        lines.push_back(fields);
    }
    return lines;
}

// Messages of the log's leveled and continuation lines.
inline std::vector<std::string> log_messages(const std::string &path) {
    std::vector<std::string> messages;
    for (const auto &fields : log_lines(path)) {
        if (fields.size() == 6)
            messages.push_back(fields[1]);
    }
    return messages;
}

inline bool contains(const std::vector<std::string> &all, const std::string &wanted) {
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

// A process whose executable is a copy of sleep named name in dir; killed at the end.
class StandInProcess {
  public:
    StandInProcess(const std::string &dir, const std::string &name) {
        path_ = dir + "/" + name;
        fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            execl(path_.c_str(), path_.c_str(), "300", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Running once /proc shows the copy as its executable.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error).string() == path_)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~StandInProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    StandInProcess(const StandInProcess &) = delete;
    StandInProcess &operator=(const StandInProcess &) = delete;
    pid_t pid() const { return pid_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

// Polls condition until it holds or limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A broker id no other test uses at the same time (1 to 5 letters or digits).
inline std::string unique_broker_id() {
    static int counter = 0;
    const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
    const unsigned seed = static_cast<unsigned>(getpid()) * 31u + static_cast<unsigned>(counter++);
    std::string id = "T";
    unsigned value = seed;
    for (int i = 0; i < 4; ++i) {
        id.push_back(letters[value % 24]);
        value /= 24;
    }
    return id;
}

}  // namespace vesk_test
