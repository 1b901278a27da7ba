// Shared fixture of the FIX application object tests: the object made with test queues,
// semaphores and flags, a logger in a temporary directory, engine sessions without a
// connection (what they send is read back from their message store), and queue draining.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>

#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "fix_network_handle/fix_nw_info.h"
#include "ki_status.h"
#include "logger.h"

namespace fix_nw_info_test {

// Given to fix_nw_info_create as the client count; the logoff flags are sized twice this.
constexpr uint16_t kClients = 3;
constexpr int16_t kFlowControlCount = 2;

// Each test builds the object over three fresh shared queues and two semaphores, logging into its
// own temporary directory, and removes all of it afterwards.
class FixNwInfoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, giving a directory that no other test shares.
        std::string pattern = ::testing::TempDir() + "fix_nw_info_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        logs_ = root_ + "/logs";
        ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
        const std::string config = root_ + "/zem.cfg";
        // Points the logger at the logs directory at DEBUG level, so the text lines messages()
        // parses are written.
        std::ofstream(config.c_str()) << "LOG_FILE_PATH=" << logs_ << "\nSYSTEM_LOGGING_LEVEL=DEBUG\n";
        const char *names[] = {"fix_network_handler_recv_thread"};
        container_ = logger_object_container_create(config.c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
        for (auto &queue : queues_) queue = shared_queue_create(0);
        for (auto &semaphore : semaphores_) semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        // settings_path() is virtual and called here, so a derived fixture can give the object a
        // settings file; the default is an empty path.
        fix = fix_nw_info_create(kFlowControlCount, settings_path().c_str(), "", queues_[0], queues_[1], queues_[2],
                                 kClients, &reset_flag, allow, overflow, &abnormal, recovery, logoff, &day_change,
                                 semaphores_[0], semaphores_[1], logger());
        ASSERT_NE(fix, nullptr);
    }
    // Sessions are destroyed before the object, since each was built with *fix as its application.
    void TearDown() override {
        sessions_.clear();
        fix_nw_info_destory(fix);
        for (auto &queue : queues_) {
            for (message_struct *message : drain(queue)) message_destroy(message);
            shared_queue_destroy(queue);
        }
        for (auto &semaphore : semaphores_) ki_sync_info_destroy(semaphore);
        // container_ is null if messages() has already closed the logger.
        if (container_ != nullptr) logger_object_container_destroy(container_);
        removeTree(root_);
    }
    virtual std::string settings_path() { return ""; }

    logger_object_struct *logger() const { return container_->loggers[0]; }
    shared_queue_struct *userSessionQueue() const { return queues_[0]; }
    shared_queue_struct *boxQueue() const { return queues_[1]; }
    shared_queue_struct *interfaceQueue() const { return queues_[2]; }

    // From the session's side ZEM is the sender and the client the target.
    static FIX::SessionID sessionId(const std::string &client) { return FIX::SessionID("FIX.4.2", "ZEM", client); }

    // An engine session served by the object, with no connection.
    FIX::Session *open(const std::string &client) {
        // Uses the in-memory store factory, no log factory and a heartbeat interval of 30; the
        // fixture owns the session through sessions_.
        sessions_.emplace_back(new FIX::Session(*fix, stores_, sessionId(client), FIX::DataDictionaryProvider(),
                                                FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)),
                                                30, nullptr));
        return sessions_.back().get();
    }
    // What the session sent since the last call.
    std::vector<FIX::Message> sent(FIX::Session *session) {
        std::vector<std::string> raw;
        const int next = session->getExpectedSenderNum();
        int &read = read_up_to_[session];
        if (read == 0) read = 1;
        if (next > read) session->getStore()->get(read, next - 1, raw);
        read = next;
        std::vector<FIX::Message> messages;
        for (const std::string &text : raw) messages.push_back(FIX::Message(text, false));
        return messages;
    }

    // A Logon from client with the fields of a valid one, then the changes (an empty value in
    // `removed` style: the "-" value removes the tag).
    FIX::Message logon(const std::string &client, const std::map<int, std::string> &changes = {}, int seq = 1) {
        // Defaults are HeartBtInt 30, EncryptMethod 0, RawDataLength 6 with a six-character
        // RawData, and Password; {{554, "-"}} sends a Logon without a password.
        std::map<int, std::string> fields = {{108, "30"}, {98, "0"}, {95, "6"}, {96, "123456"}, {554, "pass1234"}};
        for (const auto &change : changes) fields[change.first] = change.second;
        FIX::Message message;
        message.getHeader().setField(FIX::BeginString("FIX.4.2"));
        message.getHeader().setField(FIX::MsgType("A"));
        message.getHeader().setField(FIX::SenderCompID(client));
        message.getHeader().setField(FIX::TargetCompID("ZEM"));
        message.getHeader().setField(FIX::MsgSeqNum(seq));
        for (const auto &field : fields)
            if (field.second != "-") message.setField(field.first, field.second);
        return message;
    }
    // Header only: the body is left for the test to fill.
    static FIX::Message appMessage(const std::string &client, const char *type, int seq) {
        FIX::Message message;
        message.getHeader().setField(FIX::BeginString("FIX.4.2"));
        message.getHeader().setField(FIX::MsgType(type));
        message.getHeader().setField(FIX::SenderCompID(client));
        message.getHeader().setField(FIX::TargetCompID("ZEM"));
        message.getHeader().setField(FIX::MsgSeqNum(seq));
        return message;
    }

    // Returns every message in the queue; the caller must destroy each, as TearDown and
    // consoleEvents do.
    static std::vector<message_struct *> drain(shared_queue_struct *queue) {
        std::vector<message_struct *> messages;
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(queue, batch);
        while (auto *message = static_cast<message_struct *>(queue_getnext(batch))) messages.push_back(message);
        queue_destroy(batch);
        return messages;
    }
    // Console events (reason, user id) taken from queue 19.
    std::vector<std::pair<int, int>> consoleEvents() {
        std::vector<std::pair<int, int>> events;
        for (message_struct *message : drain(interfaceQueue())) {
            EXPECT_EQ(message->tag, VESK_MESSAGE);
            events.emplace_back(message->reason_code, message->user_id);
            message_destroy(message);
        }
        return events;
    }

    // Message fields of the text log (closes the logger).
    std::vector<std::string> messages() {
        // The container is destroyed before reading, and container_ is left null, so logger() must
        // not be used afterwards in the test.
        logger_object_container_destroy(container_);
        container_ = nullptr;
        std::vector<std::string> lines;
        if (DIR *dir = opendir(logs_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.find("_text.") == std::string::npos) continue;
                std::ifstream in((logs_ + "/" + name).c_str(), std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::size_t start = 0;
                // Only lines ending in a newline are read; each keeps the field between its first
                // two '|' characters, and lines with fewer than two are skipped.
                for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
                    const std::string line = text.substr(start, end - start);
                    const std::size_t first = line.find('|');
                    const std::size_t second = line.find('|', first + 1);
                    if (first != std::string::npos && second != std::string::npos)
                        lines.push_back(line.substr(first + 1, second - first - 1));
                }
            }
            closedir(dir);
        }
        return lines;
    }
    // Calls messages(), so it closes the logger too.
    bool logged(const std::string &text) {
        const auto lines = messages();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    static void removeTree(const std::string &path) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = path + "/" + name;
                struct stat info;
                // lstat does not follow links, so a link to a directory is removed as a file
                // rather than emptied.
                if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                    removeTree(child);
                } else {
                    std::remove(child.c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    FixNwInfoClass *fix = nullptr;
    std::atomic<int16_t> reset_flag{0};
    // One flag each; allow starts at 1, the others at 0.
    std::atomic<int16_t> allow[1] = {{1}};
    std::atomic<int16_t> overflow[1] = {{0}};
    std::atomic<int16_t> recovery[1] = {{0}};
    std::atomic<int16_t> abnormal{0};
    // Two flags per client, all starting at 0.
    std::atomic<int16_t> logoff[2 * kClients] = {};
    std::atomic<int16_t> day_change{0};
    std::string root_;
    std::string logs_;

private:
    logger_object_container_struct *container_ = nullptr;
    shared_queue_struct *queues_[3] = {};
    ki_sync_info_struct *semaphores_[2] = {};
    FIX::MemoryStoreFactory stores_;
    std::vector<std::unique_ptr<FIX::Session>> sessions_;
    // How far sent() has read each session's store.
    std::map<FIX::Session *, int> read_up_to_;
};

}  // namespace fix_nw_info_test
