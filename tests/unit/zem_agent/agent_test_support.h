// Shared pieces of the agent's unit tests: a temporary directory, file helpers, a logger whose
// text log can be read back, and messages built from bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_message.h"
#include "logger.h"

namespace agent_test {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<uint8_t> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
}

inline std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<uint8_t> contents(const message_struct *m) {
    return {m->data, m->data + m->buffer_length};
}

// A message holding bytes.
inline message_struct *message_of(const std::vector<uint8_t> &bytes, uint16_t tag = NORMAL_MESSAGE) {
    message_struct *m = message_create(static_cast<uint16_t>(bytes.size()), tag);
    if (m != nullptr && !bytes.empty())
        std::memcpy(m->data, bytes.data(), bytes.size());
    return m;
}

// A temporary directory with a logger container of one logger "test" writing its text log there.
class AgentDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "zem_agent_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/logs");
        write_file(path("logger.cfg"), "LOG_FILE_PATH=" + root_ + "/logs\nSYSTEM_LOGGING_LEVEL=DEBUG\n");
        const char *names[] = {"test"};
        container_ = logger_object_container_create(path("logger.cfg").c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
    }
    void TearDown() override {
        logger_object_container_destroy(container_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string path(const std::string &name) const { return root_ + "/" + name; }
    logger_object_struct *logger() const { return container_->loggers[0]; }

    // The text log written so far.
    std::string log() const {
        std::string text;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/logs"))
            text += read_file(entry.path());
        return text;
    }
    bool logged(const std::string &part) const { return log().find(part) != std::string::npos; }

    std::string root_;
    logger_object_container_struct *container_ = nullptr;
};

// A sanitizer's allocator does not run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZER_ALLOCATOR = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZER_ALLOCATOR = true;
#else
inline constexpr bool SANITIZER_ALLOCATOR = false;
#endif
#else
inline constexpr bool SANITIZER_ALLOCATOR = false;
#endif

// Limits the address space to what the process has mapped plus room bytes, for as long as it
// lives (a death test's child): allocations beyond the room fail.
class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(size_t room) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        getrlimit(RLIMIT_AS, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
        setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

  private:
    rlimit saved_{};
};

}  // namespace agent_test
