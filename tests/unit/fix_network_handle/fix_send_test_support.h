// Fixture of the FIX send thread and response delivery tests: a FIX application object without
// acceptor, its queues and semaphores, and in-process engine sessions whose outgoing messages
// are recorded (there is no connection: the engine hands each message to the application
// before it would write it).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include <quickfix/Application.h>
#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "byte_order.h"
#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_nw_info.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's Application carries exception specifications

namespace fix_send_test {

// Passed to fix_nw_info_create as the client count, and used to size logoff_ at twice this value;
// for example, slot 1 maps to client index 5 through client_index.
constexpr uint16_t kClients = 4;  // MAX_TWS_CLIENTS: slot s is client index kClients + s
// Sizes the per-link flag arrays allow_, overflow_ and recovery_. add_client puts every client on
// link_index 1, the highest index these arrays have.
constexpr uint16_t kLinks = 2;

// Every message the engine would send, in order, as FIX text.
class RecordingApp : public FIX::Application {
public:
    // Session lifecycle events are ignored: only what the engine would send is kept.
    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &) {}
    void onLogout(const FIX::SessionID &) {}
    // Admin messages such as Logon or Heartbeat are recorded too, so sent() shows them interleaved
    // in send order with application messages.
    void toAdmin(FIX::Message &message, const FIX::SessionID &id) { record(message, id); }
    // Records and never throws DoNotSend, so each application message goes on to the store and its
    // sequence number is used.
    void toApp(FIX::Message &message, const FIX::SessionID &id) throw(FIX::DoNotSend) { record(message, id); }
    // Incoming messages are dropped, since nothing feeds these sessions from a connection.
    void fromAdmin(const FIX::Message &, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {}
    void fromApp(const FIX::Message &, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {}

    // Returns a copy taken under the lock. A session that sent nothing yields an empty vector,
    // because operator[] inserts an empty entry for it.
    std::vector<FIX::Message> sent(const FIX::SessionID &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_[id.toString()];
    }
    // Counts messages across every session, for tests that expect nothing at all was sent.
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto &entry : sent_) n += entry.second.size();
        return n;
    }

private:
    // Keys by the SessionID's string form, so lookups in sent() must build an equal SessionID.
    void record(const FIX::Message &message, const FIX::SessionID &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_[id.toString()].push_back(message);
    }
    // Guards sent_, because the engine callbacks can run on a thread other than the one reading
    // the results.
    std::mutex mutex_;
    std::map<std::string, std::vector<FIX::Message>> sent_;
};

// Stores in memory that can be told to fail their writes, as a full filesystem makes them.
class FailableStoreFactory : public FIX::MessageStoreFactory {
public:
    // Each session gets its own store that refers back to this factory, so one flag switches every
    // store it created.
    FIX::MessageStore *create(const FIX::SessionID &) { return new Store(*this); }
    void destroy(FIX::MessageStore *store) { delete store; }
    // Atomic so a test can flip it while another thread is writing messages.
    std::atomic<bool> fail_writes{false};

private:
    class Store : public FIX::MemoryStore {
    public:
        explicit Store(const FailableStoreFactory &factory) : factory_(factory) {}
        // When fail_writes is set, the write throws the IOException text a full disk produces
        // before anything is stored; otherwise it falls through to the in-memory write.
        bool set(int num, const std::string &text) throw(FIX::IOException) {
            if (factory_.fail_writes.load()) throw FIX::IOException("Unable to write to file: No space left on device");
            return FIX::MemoryStore::set(num, text);
        }

    private:
        // Held by reference, so the factory must outlive every store it creates.
        const FailableStoreFactory &factory_;
    };
};

// Returns "<absent>" instead of throwing FieldNotFound, so a failed comparison prints a readable
// value.
inline std::string header_field(const FIX::Message &message, int tag) {
    return message.getHeader().isSetField(tag) ? message.getHeader().getField(tag) : std::string("<absent>");
}
inline std::string body_field(const FIX::Message &message, int tag) {
    return message.isSetField(tag) ? message.getField(tag) : std::string("<absent>");
}

class FixSendFixture : public ::testing::Test {
protected:
    // Builds a unique temp directory with a logs subdirectory and a config that sends DEBUG
    // logging there. It creates logger 0 for the send thread and logger 1 for the receive thread,
    // then builds the object under test with the receive logger.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "fix_send_XXXXXX";
        // mkdtemp rewrites the XXXXXX suffix in place, so pattern then holds the real directory
        // name.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        logs_ = root_ + "/logs";
        ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
        const std::string config = root_ + "/zem.cfg";
        std::ofstream(config) << "LOG_FILE_PATH=" << logs_ << "\nSYSTEM_LOGGING_LEVEL=DEBUG\n";
        const char *names[] = {"fix_network_handler_send_thread", "fix_network_handler_recv_thread"};
        container_ = logger_object_container_create(config.c_str(), names, 2);
        ASSERT_NE(container_, nullptr);

        // One shared queue for each enum entry. They are passed to fix_nw_info_create in the order
        // Q20, Q14, Q19.
        for (auto *&queue : queues_) queue = shared_queue_create(0);
        user_session_semaphore_ = ki_sync_info_create(KI_SEMAPHORE, 1);
        box_comm_semaphore_ = ki_sync_info_create(KI_SEMAPHORE, 1);
        // The flags are passed by address, so a test can set a fixture member and the object sees
        // the change, or the reverse.
        object_ = fix_nw_info_create(10, "", nullptr, queues_[Q20], queues_[Q14], queues_[Q19], kClients, &reset_flag_,
                                     allow_, overflow_, &abnormal_, recovery_, logoff_, &recv_day_change_,
                                     user_session_semaphore_, box_comm_semaphore_, container_->loggers[1]);
        ASSERT_NE(object_, nullptr);
    }
    // Destroys the object before the engine sessions and queues it refers to.
    void TearDown() override {
        fix_nw_info_destory(object_);
        sessions_.clear();
        // Leftover messages are taken out and freed through a local queue before each shared queue
        // is destroyed.
        for (auto *queue : queues_) {
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(queue, left);
            message_queue_destroy(left);
            shared_queue_destroy(queue);
        }
        ki_sync_info_destroy(user_session_semaphore_);
        ki_sync_info_destroy(box_comm_semaphore_);
        // container_ is null here when log_lines() has already closed the loggers.
        if (container_ != nullptr) logger_object_container_destroy(container_);
        // Files are removed first because rmdir only succeeds on an empty directory. Dot entries
        // are skipped.
        if (DIR *dir = opendir(logs_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.') std::remove((logs_ + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(logs_.c_str());
        std::remove((root_ + "/zem.cfg").c_str());
        rmdir(root_.c_str());
    }

    // Index 0 is the send-thread logger, following the order of names in SetUp.
    logger_object_struct *logger() const { return container_->loggers[0]; }
    FixSessionInfoContainerClass &table() const { return *object_->fix_client_list; }
    fix_session_info_struct &record(uint16_t slot) const { return table().fix_session_info[slot]; }

    // The begin string is FIX.4.2, the sender is ZEM and the target is the client, the same form
    // that sent() looks up.
    static FIX::SessionID session_id(const std::string &client) { return FIX::SessionID("FIX.4.2", "ZEM", client); }

    // A client logged on in an engine session of its own: registered in the lowest free slot,
    // whose number is returned, with its record filled as the Logon handler leaves it.
    uint16_t add_client(const std::string &client, int32_t user_id) {
        const FIX::SessionID id = session_id(client);
        // Registers the engine session under this SessionID, keyed by client name; an earlier
        // session for the same name is replaced.
        sessions_[client].reset(new FIX::Session(app_, stores_, id, dictionaries_, always(), 30, nullptr));
        int32_t handle = 0;
        uint16_t slot = 0;
        // The heap SessionID is handed to the table, which also fills handle and slot. The slot is
        // the lowest free one.
        EXPECT_EQ(table().fixSessionInfoContainerAddSession(new FIX::SessionID(id), &handle, &slot, logger()),
                  KI_SUCCESS);
        fix_session_info_struct &r = record(slot);
        // Only user_id, heartbeat interval and link index are set; every other field keeps the
        // free values that registration leaves.
        r.user_id = user_id;
        r.heart_bt_int = 30;
        r.link_index = 1;
        return slot;
    }
    // The same client, waiting for box admission with its sign-on request held.
    uint16_t add_waiting_client(const std::string &client, int32_t user_id) {
        const uint16_t slot = add_client(client, user_id);
        fix_session_info_struct &r = record(slot);
        // Marks the sign-on as held and attaches a 278-byte request addressed to this slot's
        // client index and its current handle.
        r.signon_pending = 1;
        r.signon_request = message_create(278, NORMAL_MESSAGE);
        r.signon_request->user_id = user_id;
        r.signon_request->tws_index = client_index(slot);
        r.signon_request->tws_nw_handle = r.fix_nw_handle;
        return slot;
    }
    std::vector<FIX::Message> sent(const std::string &client) { return app_.sent(session_id(client)); }

    static uint16_t client_index(uint16_t slot) { return static_cast<uint16_t>(kClients + slot); }

    // A message addressed to the client of slot, with its current handle.
    message_struct *addressed(uint16_t tag, uint16_t length, uint16_t slot) {
        // message_type 1 and the slot's current handle and user id make the message look addressed
        // to a live client. A handle read before a re-registration would be stale.
        message_struct *m = message_create(length, tag);
        m->tws_index = client_index(slot);
        m->tws_nw_handle = record(slot).fix_nw_handle;
        m->user_id = record(slot).user_id;
        m->message_type = 1;
        return m;
    }
    // An exchange response (untrimmed header: transcode at 10, error code at 12).
    message_struct *response(int16_t transcode, uint16_t length, uint16_t slot, int16_t error_code = 0) {
        message_struct *m = addressed(NORMAL_MESSAGE, length, slot);
        // Zeroes the body, so every byte the test does not set reads 0.
        std::memset(m->data, 0, length);
        m->transcode = transcode;
        // Both big-endian 16-bit fields need bytes 10 to 13, so length 14 is the minimum. For
        // example, length 14 gets the transcode in bytes 10–11 and the error code in 12–13;
        // shorter messages carry the transcode only in the struct.
        if (length >= 14) {
            put_be16(m->data + 10, static_cast<uint16_t>(transcode));
            put_be16(m->data + 12, static_cast<uint16_t>(error_code));
        }
        return m;
    }

    // Everything queued on a shared queue, taken out; the caller owns the messages.
    static std::vector<message_struct *> drain(shared_queue_struct *queue) {
        // Takes every element in one call, then pops them one by one; the local queue is empty by
        // the time it is destroyed.
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(queue, batch);
        std::vector<message_struct *> out;
        while (auto *m = static_cast<message_struct *>(queue_getnext(batch))) out.push_back(m);
        queue_destroy(batch);
        return out;
    }
    // Frees each message and empties the vector, so a second call is harmless.
    static void destroy(std::vector<message_struct *> &messages) {
        for (auto *m : messages) message_destroy(m);
        messages.clear();
    }

    // The message field of every text line logged so far (closes the loggers).
    std::vector<std::string> log_lines() {
        // Destroying the container closes the log files so their contents are complete. Nulling it
        // keeps TearDown from destroying it again.
        logger_object_container_destroy(container_);
        container_ = nullptr;
        std::vector<std::string> lines;
        if (DIR *dir = opendir(logs_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                // Only text logs, whose names contain "_text.", are read; binary logs are skipped.
                if (name.find("_text.") == std::string::npos) continue;
                std::ifstream in(logs_ + "/" + name);
                for (std::string line; std::getline(in, line);) {
                    // The message is the field between the first and second '|'. Lines with fewer
                    // than two bars are skipped.
                    const size_t first = line.find('|');
                    const size_t second = line.find('|', first + 1);
                    if (first != std::string::npos && second != std::string::npos)
                        lines.push_back(line.substr(first + 1, second - first - 1));
                }
            }
            closedir(dir);
        }
        return lines;
    }

    // Indices into queues_; QUEUE_COUNT sizes the array.
    enum { Q14, Q19, Q20, QUEUE_COUNT };

    // Start and end are both 00:00:00 UTC; add_client passes this range to each engine session.
    static FIX::TimeRange always() { return FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)); }

    std::string root_;
    std::string logs_;
    logger_object_container_struct *container_ = nullptr;
    shared_queue_struct *queues_[QUEUE_COUNT] = {};
    ki_sync_info_struct *user_session_semaphore_ = nullptr;
    ki_sync_info_struct *box_comm_semaphore_ = nullptr;
    FixNwInfoClass *object_ = nullptr;
    // All flags are owned by the fixture and outlive object_, which holds pointers to them. allow_
    // starts at 1, the others at 0.
    std::atomic<int16_t> reset_flag_{0};
    std::atomic<int16_t> recv_day_change_{0};
    std::atomic<int16_t> allow_[kLinks]{{1}, {1}};
    std::atomic<int16_t> overflow_[kLinks]{{0}, {0}};
    std::atomic<int16_t> recovery_[kLinks]{{0}, {0}};
    std::atomic<int16_t> abnormal_{0};
    // Client indices run from kClients to 2*kClients-1, so this array has room for every one of
    // them, for example 7 for slot 3.
    std::atomic<int16_t> logoff_[2 * kClients]{};

    RecordingApp app_;
    FailableStoreFactory stores_;
    FIX::DataDictionaryProvider dictionaries_;
    // Declared after app_, stores_ and dictionaries_, so the sessions are destroyed before what
    // they refer to; TearDown also clears them early.
    std::map<std::string, std::unique_ptr<FIX::Session>> sessions_;
};

}  // namespace fix_send_test
