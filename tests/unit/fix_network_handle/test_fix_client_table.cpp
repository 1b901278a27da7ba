// FIX client table: slot and handle issuing and reuse, the order of active_list, lookups by
// SessionID and by handle, cleanup, handle wrap-around and binary log numbering.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <quickfix/Application.h>
#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "binary_log_layout.h"
#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"

namespace {

// Table size used by make() by default; it also becomes index_base.
constexpr uint16_t kSessions = 3;

class FixClientTable : public ::testing::Test {
  protected:
    // Same layout as the send fixture, but with a single logger for the receive thread.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "fix_client_table_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        logs_ = root_ + "/logs";
        ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
        const std::string config = root_ + "/zem.cfg";
        std::ofstream(config) << "LOG_FILE_PATH=" << logs_ << "\nSYSTEM_LOGGING_LEVEL=DEBUG\n";
        const char *names[] = {"fix_network_handler_recv_thread"};
        container_ = logger_object_container_create(config.c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
    }
    void TearDown() override {
        // The table is destroyed before the logger container it was given.
        table_.reset();
        logger_object_container_destroy(container_);
        for (const std::string &name : files()) std::remove((logs_ + "/" + name).c_str());
        rmdir(logs_.c_str());
        std::remove((root_ + "/zem.cfg").c_str());
        rmdir(root_.c_str());
    }

    // Replaces any earlier table. The fixture's flag arrays are passed, so tests can compare the
    // stored pointers against them.
    FixSessionInfoContainerClass &make(uint16_t sessions = kSessions, int16_t max_in_flight = 10) {
        table_.reset(new FixSessionInfoContainerClass(max_in_flight, sessions, allow_, overflow_, &abnormal_,
                                                      recovery_, logoff_, logger()));
        return *table_;
    }
    logger_object_struct *logger() const { return container_->loggers[0]; }

    static FIX::SessionID session(const std::string &sender, const std::string &qualifier = "") {
        return FIX::SessionID("FIX.4.2", "ZEM", sender, qualifier);
    }
    // Registers a heap copy; the table owns it on success, the test deletes it otherwise.
    int add(const std::string &sender, int32_t *handle, uint16_t *slot) {
        auto *copy = new FIX::SessionID(session(sender));
        // The status is returned unchanged, so tests can check refusals such as KI_INCOMPLETE.
        const int status = table_->fixSessionInfoContainerAddSession(copy, handle, slot, logger());
        if (status != KI_SUCCESS)
            delete copy;
        return status;
    }
    // Converts each active_list pointer to a slot number by subtracting the array base; for
    // example, a pointer to fix_session_info[2] gives 2.
    std::vector<uint16_t> active_slots() const {
        std::vector<uint16_t> slots;
        for (uint16_t i = 0; i < table_->active_count; ++i)
            slots.push_back(static_cast<uint16_t>(table_->active_list[i] - table_->fix_session_info));
        return slots;
    }

    // Sorted so the iteration order is stable across filesystems; dot entries are skipped.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR *dir = opendir(logs_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &name) const {
        // Binary mode, so the bytes of the binary log records are read unchanged.
        std::ifstream in(logs_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Closes the logger (the table keeps no logger) and returns the message field of each text line.
    std::vector<std::string> messages() {
        logger_object_container_destroy(container_);
        container_ = nullptr;
        std::vector<std::string> lines;
        for (const std::string &name : files()) {
            if (name.find("_text.") == std::string::npos)
                continue;
            std::string text = read(name);
            std::size_t start = 0;
            // Splits on '\n'; a trailing fragment without a newline is ignored.
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
                // The message is the second field: level|message|function|...
                const std::string line = text.substr(start, end - start);
                const std::size_t first = line.find('|');
                const std::size_t second = line.find('|', first + 1);
                if (first != std::string::npos && second != std::string::npos)
                    lines.push_back(line.substr(first + 1, second - first - 1));
            }
        }
        return lines;
    }
    // The first call closes the loggers and caches the lines, so every check must come after the
    // code under test has finished logging.
    bool logged(const std::string &text) {
        if (messages_.empty())
            messages_ = messages();
        return std::find(messages_.begin(), messages_.end(), text) != messages_.end();
    }

    std::string root_;
    std::string logs_;
    logger_object_container_struct *container_ = nullptr;
    std::unique_ptr<FixSessionInfoContainerClass> table_;
    std::vector<std::string> messages_;
    // One link's worth of flags, with invitations allowed.
    std::atomic<int16_t> allow_[1]{{1}};
    std::atomic<int16_t> overflow_[1]{{0}};
    std::atomic<int16_t> recovery_[1]{{0}};
    std::atomic<int16_t> abnormal_{0};
    std::atomic<int16_t> logoff_[2 * kSessions]{};
};

// Free values are not all zero: link_index 0xFFFF, handle -1, branch -1, member id five spaces,
// market status -1, and state LOGON_IN_PROGRESS.
void expect_free(const fix_session_info_struct &record) {
    EXPECT_EQ(record.session_id, nullptr);
    EXPECT_EQ(record.link_index, 0xFFFF);
    EXPECT_EQ(record.fix_nw_handle, -1);
    EXPECT_EQ(record.user_id, 0);
    EXPECT_EQ(record.branch_id, -1);
    EXPECT_EQ(std::string(record.member_id, sizeof record.member_id), "     ");
    EXPECT_EQ(record.market_status, -1);
    EXPECT_EQ(record.in_flight_count, 0);
    EXPECT_EQ(record.last_host_message_time, 0);
    EXPECT_EQ(record.signon_host_time, 0);
    EXPECT_EQ(record.state, FIX_CLIENT_LOGON_IN_PROGRESS);
    EXPECT_EQ(record.heart_bt_int, 0);
    EXPECT_EQ(record.signon_pending, 0);
    EXPECT_EQ(record.signon_request, nullptr);
    EXPECT_EQ(record.reason_code, 0);
    EXPECT_EQ(record.cleanup_in_progress, 0);
    EXPECT_EQ(record.user_logon_resp_msg, nullptr);
    EXPECT_EQ(record.stream_count, 0);
}

// Every field away from its free value, with both held messages.
void fill(fix_session_info_struct &record) {
    record.link_index = 0;
    record.user_id = 4711;
    record.branch_id = 7;
    std::memcpy(record.member_id, "M0001", 5);
    record.market_status = 2;
    record.in_flight_count = 5;
    record.last_host_message_time = 99;
    record.signon_host_time = 98;
    record.state = FIX_CLIENT_READY;
    record.heart_bt_int = 30;
    record.signon_pending = 1;
    record.signon_request = message_create(10, NORMAL_MESSAGE);
    record.reason_code = 11007;
    record.cleanup_in_progress = 1;
    record.user_logon_resp_msg = message_create(10, NORMAL_MESSAGE);
    record.stream_count = 3;
}

// The constructor stores the limits, starts handles at 1 and keeps pointers to the caller's flags
// instead of copying them.
TEST_F(FixClientTable, StartsEmptyWithEveryRecordFree) {
    FixSessionInfoContainerClass &table = make(kSessions, 7);
    EXPECT_EQ(table.max_sessions, kSessions);
    EXPECT_EQ(table.index_base, kSessions);
    EXPECT_EQ(table.max_in_flight, 7);
    EXPECT_EQ(table.next_nw_handle, 1);
    EXPECT_EQ(table.active_count, 0);
    EXPECT_EQ(table.binary_log_counter, 0u);
    EXPECT_EQ(table.last_send_tick, 0u);
    EXPECT_EQ(table.flow_limit_reached, 0);
    EXPECT_EQ(table.nw_handle_wrapped, 0);
    EXPECT_EQ(table.allow_invitations_flag, allow_);
    EXPECT_EQ(table.recovery_queue_overflow, overflow_);
    EXPECT_EQ(table.session_recovery_flag, recovery_);
    EXPECT_EQ(table.abnormal_state_flag, &abnormal_);
    EXPECT_EQ(table.user_logoff_in_progress, logoff_);
    for (uint16_t i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(i);
        expect_free(table.fix_session_info[i]);
        EXPECT_EQ(table.active_list[i], nullptr);
    }
}

TEST_F(FixClientTable, FullOrEmptyTableRefusesRegistrationAndChangesNothing) {
    // Runs with zero slots, where the first registration is refused, and with two slots filled,
    // where a third is refused.
    for (uint16_t sessions : {uint16_t{0}, uint16_t{2}}) {
        SCOPED_TRACE(sessions);
        FixSessionInfoContainerClass &table = make(sessions);
        int32_t handle = 0;
        uint16_t slot = 0;
        for (uint16_t i = 0; i < sessions; ++i)
            ASSERT_EQ(add("C" + std::to_string(i), &handle, &slot), KI_SUCCESS);
        // Sentinel 77 shows that a refused registration leaves both outputs untouched.
        handle = 77;
        slot = 77;
        EXPECT_EQ(add("LATE", &handle, &slot), KI_INCOMPLETE);
        EXPECT_EQ(handle, 77);
        EXPECT_EQ(slot, 77);
        EXPECT_EQ(table.active_count, sessions);
        // next_nw_handle is sessions + 1, so a refused registration consumes no handle.
        EXPECT_EQ(table.next_nw_handle, sessions + 1);
    }
    EXPECT_TRUE(logged("No free slot remaining for new client."));
}

TEST_F(FixClientTable, CleanedSlotIsReusedWithANewHandleAtTheEndOfTheActiveList) {
    FixSessionInfoContainerClass &table = make();
    // Slot i gets handle i+1: slots 0, 1, 2 get handles 1, 2, 3.
    for (int i = 0; i < 3; ++i) {
        int32_t handle = 0;
        uint16_t slot = 99;
        ASSERT_EQ(add("C" + std::to_string(i), &handle, &slot), KI_SUCCESS);
        EXPECT_EQ(slot, i);
        EXPECT_EQ(handle, i + 1);
        EXPECT_EQ(table.fix_session_info[slot].fix_nw_handle, handle);
        EXPECT_EQ(*table.fix_session_info[slot].session_id, session("C" + std::to_string(i)));
        // Registration sets only the handle and the SessionID.
        EXPECT_EQ(table.fix_session_info[slot].state, FIX_CLIENT_LOGON_IN_PROGRESS);
        EXPECT_EQ(table.fix_session_info[slot].link_index, 0xFFFF);
    }
    table.fixSessionInfoContainerCleanupSession(0, logger());
    int32_t handle = 0;
    uint16_t slot = 99;
    // C3 takes freed slot 0 but gets new handle 4, since handles keep counting, and slot 0 joins
    // the end of the active list.
    ASSERT_EQ(add("C3", &handle, &slot), KI_SUCCESS);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(handle, 4);
    EXPECT_EQ(active_slots(), (std::vector<uint16_t>{1, 2, 0}));
    // Client index of a slot: MAX_TWS_CLIENTS + slot.
    EXPECT_EQ(table.index_base + slot, kSessions + 0);
    // For example, slot 2 gives client index 5 with three sessions.
    EXPECT_EQ(table.index_base + 2, kSessions + 2);
}

TEST_F(FixClientTable, RegistrationGivesTheEngineSessionTheNewHandle) {
    FIX::NullApplication application;
    FIX::MemoryStoreFactory stores;
    FIX::DataDictionaryProvider dictionaries;
    const FIX::TimeRange always(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0));
    // An engine session exists only for ENGINE; its handle is first set to -1 so the later change
    // is visible.
    FIX::Session engine_session(application, stores, session("ENGINE"), dictionaries, always, 30, nullptr);
    ASSERT_TRUE(FIX::setSessionNwHandle(session("ENGINE"), -1));

    make();
    int32_t handle = 0;
    uint16_t slot = 0;
    // The missing engine session is logged once as not found, but the registration still succeeds
    // with handle 1.
    ASSERT_EQ(add("NOT_IN_ENGINE", &handle, &slot), KI_SUCCESS);  // still registered
    ASSERT_EQ(add("ENGINE", &handle, &slot), KI_SUCCESS);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(FIX::getSessionNwHandle(session("ENGINE")), 2);

    const std::vector<std::string> lines = messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lookupSession() : Session Not Found"), 1);
}

TEST_F(FixClientTable, CleanupResetsTheRecordAndClosesTheGapInOrder) {
    FixSessionInfoContainerClass &table = make();
    int32_t handle = 0;
    uint16_t slot = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(add("C" + std::to_string(i), &handle, &slot), KI_SUCCESS);
    fill(table.fix_session_info[0]);

    // Cleanup resets every field set by fill() and removes slot 0 from the active list, keeping
    // the order of the rest.
    table.fixSessionInfoContainerCleanupSession(0, logger());
    expect_free(table.fix_session_info[0]);
    EXPECT_EQ(table.active_count, 2);
    EXPECT_EQ(active_slots(), (std::vector<uint16_t>{1, 2}));
    // The vacated tail entry is nulled, so no stale pointer is left past active_count.
    EXPECT_EQ(table.active_list[2], nullptr);

    table.fixSessionInfoContainerCleanupSession(2, logger());
    EXPECT_EQ(active_slots(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(table.active_list[1], nullptr);

    // The logged tws index is the slot number (0), not the client index.
    EXPECT_TRUE(logged("Cleanup for session id [FIX.4.2:ZEM->C0] tws nw handle [1] tws index [0]"));
    EXPECT_TRUE(logged("Cleanup for session id [FIX.4.2:ZEM->C2] tws nw handle [3] tws index [2]"));
}

TEST_F(FixClientTable, CleanupOfARecordWithoutSessionIdStillResetsIt) {
    FixSessionInfoContainerClass &table = make();
    // Slot 1 was never registered, so it has no SessionID; cleanup still resets it but logs no
    // cleanup line.
    fill(table.fix_session_info[1]);
    table.fix_session_info[1].fix_nw_handle = 12;
    table.fixSessionInfoContainerCleanupSession(1, logger());
    // Slot kSessions is one past the last slot.
    table.fixSessionInfoContainerCleanupSession(kSessions, logger());  // outside the table: ignored
    expect_free(table.fix_session_info[1]);
    EXPECT_EQ(table.active_count, 0);
    for (const std::string &line : messages())
        EXPECT_EQ(line.find("Cleanup for session id"), std::string::npos) << line;
}

TEST_F(FixClientTable, LookupsBySessionIdAndByHandle) {
    FixSessionInfoContainerClass &table = make();
    int32_t handle = 0;
    uint16_t slot = 0;
    ASSERT_EQ(add("C0", &handle, &slot), KI_SUCCESS);
    auto *qualified = new FIX::SessionID(session("C1", "Q1"));
    ASSERT_EQ(table.fixSessionInfoContainerAddSession(qualified, &handle, &slot, logger()), KI_SUCCESS);
    ASSERT_EQ(add("C2", &handle, &slot), KI_SUCCESS);
    // Leaves C1 with qualifier Q1 at slot 1 with handle 2, and C2 at slot 2 with handle 3.
    table.fixSessionInfoContainerCleanupSession(0, logger());  // C0 (handle 1) goes

    // The engine's default SessionID leaves a member uninitialised; a named one is used as "none".
    const FIX::SessionID none = session("NONE");
    struct Case {
        const char *name;
        int16_t key_type;
        FIX::SessionID session_id;
        int32_t key;
        int status;
        uint16_t slot;
    } cases[] = {
        {"qualified session", FixSessionInfoContainerClass::SESSION_ID_KEY, session("C1", "Q1"), 0, KI_SUCCESS, 1},
        {"other session", FixSessionInfoContainerClass::SESSION_ID_KEY, session("C2"), 0, KI_SUCCESS, 2},
        {"qualifier differs", FixSessionInfoContainerClass::SESSION_ID_KEY, session("C1", "Q2"), 0, KI_NOT_FOUND, 0},
        {"qualifier missing", FixSessionInfoContainerClass::SESSION_ID_KEY, session("C1"), 0, KI_NOT_FOUND, 0},
        {"begin string differs", FixSessionInfoContainerClass::SESSION_ID_KEY,
         FIX::SessionID("FIX.4.4", "ZEM", "C2"), 0, KI_NOT_FOUND, 0},
        {"sender is a prefix", FixSessionInfoContainerClass::SESSION_ID_KEY, FIX::SessionID("FIX.4.2", "ZE", "C2"),
         0, KI_NOT_FOUND, 0},
        {"cleaned-up session", FixSessionInfoContainerClass::SESSION_ID_KEY, session("C0"), 0, KI_NOT_FOUND, 0},
        {"handle", FixSessionInfoContainerClass::TWS_NW_HANDLE_KEY, none, 3, KI_SUCCESS, 2},
        {"cleaned-up handle", FixSessionInfoContainerClass::TWS_NW_HANDLE_KEY, none, 1, KI_NOT_FOUND, 0},
        {"handle -1", FixSessionInfoContainerClass::TWS_NW_HANDLE_KEY, none, -1, KI_NOT_FOUND, 0},
        {"other key type", 2, session("C2"), 3, KI_NOT_FOUND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t found = 0;
        // found is compared only on success, since its value on failure is not part of the
        // contract tested.
        EXPECT_EQ(table.fixSessionInfoContainerGetIndex(c.key_type, c.session_id, c.key, &found, logger()), c.status);
        if (c.status == KI_SUCCESS) {
            EXPECT_EQ(found, c.slot);
        }
    }
    EXPECT_TRUE(logged("Invalid key [-1] for TWS_NW_HANDLE_KEY. Surely a Bug"));
    EXPECT_TRUE(logged("Invalid keytype [2]. Surely a Bug"));
}

TEST_F(FixClientTable, HandlesWrapToOneAndSkipThoseStillHeld) {
    // Four slots, so two more clients fit after C0 and C1.
    FixSessionInfoContainerClass &table = make(4);
    int32_t handle = 0;
    uint16_t slot = 0;
    ASSERT_EQ(add("C0", &handle, &slot), KI_SUCCESS);  // 1
    ASSERT_EQ(add("C1", &handle, &slot), KI_SUCCESS);  // 2
    // Forcing the counter to INT_MAX: C2 takes INT_MAX without wrapping, then C3 wraps to 1, skips
    // 1 and 2 because they are held, and gets 3.
    table.next_nw_handle = INT_MAX;
    ASSERT_EQ(add("C2", &handle, &slot), KI_SUCCESS);
    EXPECT_EQ(handle, INT_MAX);
    EXPECT_EQ(table.nw_handle_wrapped, 0);
    ASSERT_EQ(add("C3", &handle, &slot), KI_SUCCESS);
    EXPECT_EQ(handle, 3);  // 1 and 2 still held
    EXPECT_EQ(table.nw_handle_wrapped, 1);

    table.fixSessionInfoContainerCleanupSession(0, logger());  // frees handle 1
    // After handle 1 is freed and the counter reset, the first request returns 1. The second
    // advances past 2 and 3, which are held, and returns 4; each call moves the counter.
    table.next_nw_handle = 1;
    int32_t next = 0;
    EXPECT_EQ(table.fixSessionInfoContainerGetNewHandle(&next, logger()), KI_SUCCESS);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(table.fixSessionInfoContainerGetNewHandle(&next, logger()), KI_SUCCESS);
    EXPECT_EQ(next, 4);  // 2 and 3 held
    EXPECT_TRUE(logged("Wrap_around occurred for nw handle"));
}

TEST_F(FixClientTable, BinaryLogRecordsAreNumberedAcrossClientsAndDirections) {
    // One counter serves every client and both directions: the request, the response and the
    // request again get 1, 2 and 3.
    FixSessionInfoContainerClass &table = make();
    std::unique_ptr<message_struct, void (*)(message_struct *)> request(message_create(40, NORMAL_MESSAGE),
                                                                        message_destroy);
    std::unique_ptr<message_struct, void (*)(message_struct *)> response(message_create(40, NORMAL_MESSAGE),
                                                                         message_destroy);
    request->tws_index = kSessions + 0;
    response->tws_index = kSessions + 1;
    EXPECT_EQ(table.fixSessionInfoContainerLogBinaryMessage(logger(), request.get(), LOG_SOURCE_FIX, LOG_KIND_REQUEST,
                                                            0, 0, 0),
              KI_SUCCESS);
    EXPECT_EQ(request->sequence_number, 1u);
    EXPECT_EQ(table.fixSessionInfoContainerLogBinaryMessage(logger(), response.get(), LOG_SOURCE_FIX,
                                                            LOG_KIND_RESPONSE, table.last_send_tick, 1, 0),
              KI_SUCCESS);
    EXPECT_EQ(response->sequence_number, 2u);
    EXPECT_EQ(table.fixSessionInfoContainerLogBinaryMessage(logger(), request.get(), LOG_SOURCE_FIX, LOG_KIND_REQUEST,
                                                            0, 0, 0),
              KI_SUCCESS);
    EXPECT_EQ(table.binary_log_counter, 3u);

    // Closing the loggers flushes the binary files before they are read.
    messages();  // closes the files
    std::vector<uint32_t> request_numbers;
    std::vector<uint32_t> response_numbers;
    for (const std::string &name : files()) {
        // Files are sorted into request or response by name; any other file is skipped.
        std::vector<uint32_t> *numbers = name.find("_request.") != std::string::npos    ? &request_numbers
                                         : name.find("_response.") != std::string::npos ? &response_numbers
                                                                                        : nullptr;
        if (numbers == nullptr)
            continue;
        const std::string bytes = read(name);
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        // Walks the records after the file header, advancing by each record's little-endian length
        // field, and stops when a full record header no longer fits. The request file should hold
        // numbers 1 and 3, the response file 2.
        for (std::size_t at = BINARY_LOG_FILE_HEADER_SIZE; at + BINARY_LOG_RECORD_HEADER_SIZE <= bytes.size();
             at += get_le16(data + at + BLRH_LENGTH)) {
            EXPECT_EQ(get_le16(data + at + BLRH_SOURCE), LOG_SOURCE_FIX);
            numbers->push_back(get_le32(data + at + BLRH_SEQUENCE_NUMBER));
        }
    }
    EXPECT_EQ(request_numbers, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(response_numbers, (std::vector<uint32_t>{2}));
}

}  // namespace
