// The text header and the session with the QUELM server: logon, its answers, the market list and
// the session file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "ki_status.h"
#include "queue.h"
#include "zem_agent_processor/encryption_util.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::bytes_of;
using agent_test::contents;
using agent_test::from_hex;
using agent_test::message_of;

// These are fixed test keys; the checks below read the session file and the server's answers with
// RECEIVE_KEY, and what the agent sends with SEND_KEY.
constexpr const char *SEND_KEY = "QUELMSENDKEY0123456789ABCDEFGHIJKLMNOP";
constexpr const char *RECEIVE_KEY = "QUELMRECEIVEKEY0123456789ABCDEFGHIJKLM";

// Copies exactly buffer_length bytes, so a trailing or embedded NUL stays part of the compared
// text.
std::string text_of(const message_struct *m) {
    return std::string(m->data, m->data + m->buffer_length);
}

// Encrypts into a 2048-byte scratch buffer and then shrinks it to the length the call reports, so
// the result holds only the cipher bytes, whole blocks as the 16-byte session file shows.
std::vector<uint8_t> encipher(const std::string &plain, const char *key) {
    std::vector<uint8_t> out(2048);
    int length = 0;
    encrypt_write_to_string(out.data(), 2048, reinterpret_cast<const uint8_t *>(plain.data()),
                            static_cast<int>(plain.size()), key, &length);
    out.resize(static_cast<size_t>(length));
    return out;
}

// A failed decryption gives "?", which no expected text equals, so it shows up as a plain
// mismatch; on success the text ends at the first NUL, which drops the zero bytes that fill out
// the 2048-byte buffer.
std::string decipher(const uint8_t *bytes, size_t length, const char *key) {
    std::vector<uint8_t> out(2048);
    if (decrypt_get_from_string(out.data(), 2048, bytes, static_cast<int>(length), key) != KI_SUCCESS)
        return "?";
    return reinterpret_cast<const char *>(out.data());
}

// Adds nothing to AgentDir; it only gives the header tests their own fixture name.
class AgentHeader : public agent_test::AgentDir {};

// The header is written in front of the body as transcode|session|header
// handle|thread|time|error|body length|, followed by the body itself.
TEST_F(AgentHeader, AddedInFrontWithTheBodyLength) {
    message_struct *m = message_of(bytes_of(std::string("Running") + '\0'));
    m->transcode = 3040;
    m->session_id = 4711;
    m->header_fe_nw_handle = -1;
    m->fe_nw_handle = 99;  // not written: the header carries header_fe_nw_handle
    m->fe_thread_id = -1;
    m->time = 1700000000;
    m->error_code = 70000;  // the wire carries its low 16 bits
    ASSERT_EQ(zem_agent_extract_message(m, ZEM_AGENT_HEADER_ADD, logger()), KI_SUCCESS);
    // 4464 is 70000 minus 65536, and the body length 8 counts the seven letters of "Running" plus
    // the NUL that message_of was given.
    EXPECT_EQ(text_of(m), std::string("3040|4711|-1|-1|1700000000|4464|8|Running") + '\0');
    message_destroy(m);
}

// Removal takes two calls in this order: the link-side call reads only the third field into
// header_fe_nw_handle, and the second call strips the header and fills fe_nw_handle and
// fe_thread_id.
TEST_F(AgentHeader, RemovedWithTheByteThatEndsTheBody) {
    const struct {
        const char *name;
        std::string frame;
        std::string body;
        int32_t fe_nw_handle;
    } cases[] = {
        {"body length 5, six bytes", "2055|7|12|3|0|0|5|abcdef", "abcde", 12},
        {"body length 0", "8001|7|12|3|0|0|0|", "", 12},
        {"body length 0 keeps stray bytes", "8001|7|12|3|0|0|0|xy", "xy", 12},
        {"no session: no front end", "2055|-1|12|3|0|0|10|abc", "ab", 0},
        {"blanks and signs as a scan reads them", "+2055| 7|012|3|0|-0|1|z.", "z", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        message_struct *m = message_of(bytes_of(c.frame));
        ASSERT_EQ(zem_agent_nw_handle_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger()), KI_SUCCESS);
        // Every frame carries 12 as its third field; in the last case it is written "012" and
        // still reads as decimal 12.
        EXPECT_EQ(m->header_fe_nw_handle, 12);
        ASSERT_EQ(zem_agent_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger()), KI_SUCCESS);
        EXPECT_EQ(text_of(m), c.body);
        EXPECT_EQ(m->fe_nw_handle, c.fe_nw_handle);
        EXPECT_EQ(m->fe_thread_id, 3);
        message_destroy(m);
    }
}

// Each text is either too short or has a field that is not a number, so neither call can read a
// whole header.
TEST_F(AgentHeader, UnreadableHeadersAreFreedOrPassedOn) {
    for (const char *text : {"", "3001|", "3001|7|0|0|0|0|5", "a|b|c|d|e|f|g|", "3001|7|0|0|0|0|-|"}) {
        SCOPED_TRACE(text);
        message_struct *m = message_of(bytes_of(text));
        // The link passes it on untouched; the processing thread frees it.
        EXPECT_EQ(zem_agent_nw_handle_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger()), KI_INCOMPLETE);
        EXPECT_EQ(zem_agent_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger()), KI_ERROR);
    }
    // Only one log line is checked, after all five texts have gone through.
    EXPECT_TRUE(logged("sscanf failed for message buffer."));
    // A header whose body length asks for a byte that is not there.
    message_struct *m = message_of(bytes_of("3001|7|0|0|0|0|4|"));
    EXPECT_EQ(zem_agent_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger()), KI_ERROR);
    EXPECT_TRUE(logged("message_ltrim() failed."));
    // The parse never reads past the contents: no terminator follows them.
    message_struct *cut = message_create(2048, NORMAL_MESSAGE);
    // Every byte is '1', so there is no '|' either and the first field never ends within the 2048
    // bytes.
    std::memset(cut->data, '1', 2048);
    EXPECT_EQ(zem_agent_extract_message(cut, ZEM_AGENT_HEADER_REMOVE, logger()), KI_ERROR);
}

// Installed markets CM and CD.
struct Markets {
    // Seven slots, with market_index -1 marking a slot as unused; only slots 0 and 4 are filled,
    // matching the count 2 in the container.
    std::vector<zem_info_struct> records = std::vector<zem_info_struct>(7);
    // The record pointer starts as null and is set in the constructor, once records owns its
    // storage.
    zem_info_container_struct container{7, nullptr, 2};
    Markets() {
        for (int i = 0; i < 7; ++i)
            records[static_cast<size_t>(i)].market_index = -1;
        // The expected market list shows which fields of these records go out: the index, 12 or
        // 15, 12345, the address and the version, while the .cfg paths and log folders stay out;
        // "-" as an address is passed through unchanged.
        records[0] = zem_info_struct{0, 12, "10.1.1.1", "12345", "/cm.cfg", "7.5", "/logs/cm", 1};
        records[4] = zem_info_struct{4, 15, "-", "12345", "/cd.cfg", "8.0", "/logs/cd", 1};
        container.zem_info = records.data();
    }
};

class AgentSession : public agent_test::AgentDir {
  protected:
    // Each test gets its own session file path inside the test directory, and an empty queue that
    // collects whatever the session sends.
    void SetUp() override {
        AgentDir::SetUp();
        file_ = path("zem_agent_session.dat");
        output_ = queue_create();
    }
    void TearDown() override {
        zem_agent_session_info_destroy(session_);
        message_queue_destroy(output_);
        AgentDir::TearDown();
    }
    // Overwrites session_, so a test that reopens must destroy the old session first, as the tests
    // below do; the stop flags point at stop_ so the tests can watch them being lowered.
    zem_agent_session_info_struct *open_session() {
        session_ = zem_agent_session_info_create(SEND_KEY, RECEIVE_KEY, file_.c_str(), logger());
        for (int i = 0; i < 3; ++i)
            session_->stop_statistics_flag[i] = &stop_[i];
        return session_;
    }
    // An answer of the server with its header already removed.
    message_struct *answer(int16_t transcode, int32_t error, const std::vector<uint8_t> &body = {},
                           int32_t time = 0) {
        message_struct *m = message_of(body);
        m->transcode = transcode;
        m->error_code = error;
        m->time = time;
        return m;
    }
    // The answer is destroyed here once the call returns, so the tests never free answers
    // themselves.
    int process(message_struct *m) {
        const int status =
            zem_agent_session_info_process_message(session_, &markets_.container, m, output_, logger());
        message_destroy(m);
        return status;
    }

    std::string file_;
    zem_agent_session_info_struct *session_ = nullptr;
    queue_struct *output_ = nullptr;
    // Starting at 1 means that a flag found at 0 can only have been lowered by the session.
    std::atomic<int16_t> stop_[3] = {1, 1, 1};
    Markets markets_;
};

// Without a session file the id is -1, and the session waits for the 3001 logon answer.
TEST_F(AgentSession, LogonWithoutSessionFile) {
    ASSERT_NE(open_session(), nullptr);
    EXPECT_EQ(session_->session_id, -1);
    EXPECT_EQ(session_->expected_transcode, 3001);
    EXPECT_EQ(session_->session_state, SESSION_IDLE);
    session_->agent_nw_handle = 3;
    message_struct *logon = zem_agent_session_info_create_logon(session_, logger());
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(logon->tag, INITIATE_HOST_CONNECTION);
    EXPECT_EQ(logon->agent_nw_handle, 3);
    // The logon carries session -1 in its header, and its body is one 16-byte cipher block.
    std::vector<uint8_t> expected = bytes_of("3000|-1|0|0|0|0|16|");
    const std::vector<uint8_t> cipher = from_hex("480c7ccb812ac6848141bfd58a155166");  // "-1|10106|"
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    EXPECT_EQ(contents(logon), expected);
    message_destroy(logon);
}

// The state is set by hand to LOGON_SENT, as if the logon had already gone out, so that the 3001
// answer is taken.
TEST_F(AgentSession, AcceptedLogonStoresTheIdAndSendsTheMarketList) {
    ASSERT_NE(open_session(), nullptr);
    session_->session_state = SESSION_LOGON_SENT;
    session_->agent_nw_handle = 5;
    std::vector<uint8_t> body = encipher("4711", RECEIVE_KEY);
    ASSERT_EQ(process(answer(3001, 0, body)), KI_SUCCESS);
    EXPECT_EQ(session_->session_id, 4711);
    EXPECT_EQ(session_->expected_transcode, 5001);
    EXPECT_EQ(session_->session_state, SESSION_MARKET_DETAILS_SENT);

    // The session file: one block, private.
    const std::string stored = agent_test::read_file(file_);
    // The id "4711" fits in one 16-byte block; masking st_mode with 0777 drops the file-type bits,
    // leaving only the permissions.
    ASSERT_EQ(stored.size(), 16u);
    EXPECT_EQ(decipher(reinterpret_cast<const uint8_t *>(stored.data()), 16, RECEIVE_KEY), "4711");
    struct stat status {};
    ASSERT_EQ(stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto *list = static_cast<message_struct *>(queue_getnext(output_));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->tag, NORMAL_MESSAGE);
    EXPECT_EQ(list->agent_nw_handle, 5);
    // The header now carries the new id 4711; the 43-character list fills three 16-byte blocks,
    // which gives the body length 48.
    const std::string header = "5000|4711|-1|0|0|0|48|";
    ASSERT_GE(list->buffer_length, header.size());
    EXPECT_EQ(std::string(list->data, list->data + header.size()), header);
    EXPECT_EQ(decipher(list->data + header.size(), list->buffer_length - header.size(), SEND_KEY),
              "2|0|12|12345|10.1.1.1|7.5|4|15|12345|-|8.0|");
    message_destroy(list);

    // A reconnect with the same id leaves the file alone and still sends the list.
    agent_test::write_file(file_, "untouched");
    // The expected transcode is set back to 3001 so that the same answer is accepted a second
    // time; the session id is still 4711, so the file is not rewritten.
    session_->expected_transcode = 3001;
    ASSERT_EQ(process(answer(3001, 0, body)), KI_SUCCESS);
    EXPECT_EQ(agent_test::read_file(file_), "untouched");
    // The first list has already been taken off the queue, so this one is the list sent for the
    // reconnect.
    EXPECT_EQ(queue_getcount(output_), 1u);

    // The market list answer logs the agent on and lowers the stop flags.
    session_->server_time = 99;
    // server_time is set to 99 first, so that the check below shows the 5001 answer clearing it.
    ASSERT_EQ(process(answer(5001, 0)), KI_LOGGED_ON);
    EXPECT_EQ(session_->session_state, SESSION_LOGGED_ON);
    EXPECT_EQ(session_->expected_transcode, -1);
    EXPECT_EQ(session_->server_time, 0);
    EXPECT_EQ(stop_[0].load() + stop_[1].load() + stop_[2].load(), 0);
}

// A session file that cannot be written is a system error; the id is kept in memory and the
// market list goes out all the same.
TEST_F(AgentSession, UnwritableSessionFileKeepsTheIdAndTheLogonGoesOn) {
    // A directory at the file's path makes writing the session file fail.
    std::filesystem::create_directory(file_);
    ASSERT_NE(open_session(), nullptr);
    session_->session_state = SESSION_LOGON_SENT;
    // The trailing bar after the id is accepted as well, just as a bare number is.
    ASSERT_EQ(process(answer(3001, 0, encipher("4711|", RECEIVE_KEY))), KI_SUCCESS);
    EXPECT_EQ(session_->session_id, 4711);
    EXPECT_EQ(session_->session_state, SESSION_MARKET_DETAILS_SENT);
    EXPECT_EQ(queue_getcount(output_), 1u);
    EXPECT_TRUE(logged("encrypt_write_to_file() failed"));
    EXPECT_TRUE(logged("Session file [" + file_ +
                       "] could not be written, session id [4711] is kept in memory only."));
}

TEST_F(AgentSession, SessionIdComesBackFromTheFile) {
    ASSERT_NE(open_session(), nullptr);
    const int32_t id = -42;
    // Returns KI_SUCCESS when the id is stored and KI_INCOMPLETE when it equals the stored id; a
    // negative id round-trips through the file.
    ASSERT_EQ(zem_agent_session_info_update_session(session_, &id, logger()), KI_SUCCESS);
    EXPECT_EQ(zem_agent_session_info_update_session(session_, &id, logger()), KI_INCOMPLETE);
    zem_agent_session_info_destroy(session_);
    ASSERT_NE(open_session(), nullptr);
    EXPECT_EQ(session_->session_id, -42);
    // A file that does not start with a number gives 0.
    std::vector<uint8_t> text = encipher("abc", RECEIVE_KEY);
    agent_test::write_file(file_, std::string(text.begin(), text.end()));
    zem_agent_session_info_destroy(session_);
    ASSERT_NE(open_session(), nullptr);
    EXPECT_EQ(session_->session_id, 0);
    // A file longer than the buffer means no session.
    agent_test::write_file(file_, std::string(4096, 'x'));
    zem_agent_session_info_destroy(session_);
    ASSERT_NE(open_session(), nullptr);
    EXPECT_EQ(session_->session_id, -1);
}

// Error 10006 keeps the answer's time in server_time, and 10002 sets logged_off_today; every case
// still leaves the session id at -1.
TEST_F(AgentSession, ServerErrorsDropTheLink) {
    const struct {
        const char *name;
        int16_t transcode;
        int32_t error;
        std::vector<uint8_t> body;
        int result;
        int32_t server_time;
        int32_t logged_off_today;
    } cases[] = {
        {"server time pending", 3001, 10006, {}, KI_DISCONNECT, 1800000000, 0},
        {"logged off today", 3001, 10002, {}, KI_DISCONNECT, 0, 1},
        {"refused", 3001, 10001, {}, KI_DISCONNECT, 0, 0},
        {"no leading digits", 3001, 0, encipher("ab12", RECEIVE_KEY), KI_DISCONNECT, 0, 0},
        {"outside 32 bits", 3001, 0, encipher("4294967296|", RECEIVE_KEY), KI_DISCONNECT, 0, 0},
        {"no digits", 3001, 0, encipher("-", RECEIVE_KEY), KI_DISCONNECT, 0, 0},
        {"not whole blocks", 3001, 0, bytes_of("4711"), KI_DISCONNECT, 0, 0},
        {"wrong key", 3001, 0, encipher("4711", SEND_KEY), KI_DISCONNECT, 0, 0},
        {"market list answer first", 5001, 0, {}, KI_INCOMPLETE, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zem_agent_session_info_destroy(session_);
        ASSERT_NE(open_session(), nullptr);
        // An earlier case may have lowered the flag, so it is raised again so each case can show
        // its own effect.
        stop_[0] = 1;
        // Every answer carries time 1800000000, but only the "server time pending" case is
        // expected to keep it.
        EXPECT_EQ(process(answer(c.transcode, c.error, c.body, 1800000000)), c.result);
        EXPECT_EQ(session_->server_time, c.server_time);
        EXPECT_EQ(session_->logged_off_today, c.logged_off_today);
        EXPECT_EQ(session_->session_id, -1);
        if (c.result == KI_DISCONNECT) {
            EXPECT_EQ(session_->expected_transcode, -1);
            EXPECT_EQ(stop_[0].load(), 0);
        }
    }
    // No case sends anything; the 5001 case only logs the transcode it did not expect and returns
    // KI_INCOMPLETE.
    EXPECT_EQ(queue_getcount(output_), 0u);
    EXPECT_TRUE(logged(
        "Invalid transcode [5001] received from the host, expected transcode is [3001], session id [-1]."));
    EXPECT_TRUE(logged("Error code received from QUELM server hence disconnecting."));
}

// An id is read from an optional sign and leading digits, which may be followed by a NUL, a bar, a
// blank or other text; a leading blank, a leading bar, no digits or a value outside 32 bits fails,
// while 20 characters of leading zeros are fine.
TEST(AgentSessionText, LogonAnswerAndMarketList) {
    const struct {
        std::string plain;
        bool ok;
        int32_t id;
    } answers[] = {
        {std::string("4711") + std::string(12, '\0'), true, 4711},
        {std::string("-17") + std::string(13, '\0'), true, -17},
        {std::string("+8") + std::string(14, '\0'), true, 8},
        {"4711|", true, 4711},
        {std::string("4711 ") + std::string(11, '\0'), true, 4711},
        {std::string("47\0"
                     "11",
                     5) +
             std::string(11, '\0'),
         true, 47},
        {"00000000000000004711|anything", true, 4711},
        {"2147483647", true, INT32_MAX},
        {"-2147483648|", true, INT32_MIN},
        {" 4711", false, 0},
        {"|4711", false, 0},
        {"ab12", false, 0},
        {"-|", false, 0},
        {"99999999999999999999999", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {std::string(16, '\0'), false, 0},
    };
    for (const auto &a : answers) {
        int32_t id = 0;
        EXPECT_EQ(zem_agent_session_parse_logon_answer(reinterpret_cast<const uint8_t *>(a.plain.data()),
                                                       static_cast<int>(a.plain.size()), &id),
                  a.ok)
            << a.plain.c_str();
        if (a.ok) {
            EXPECT_EQ(id, a.id);
        }
    }
    // The return value is the length of the text without its NUL, as the 2 returned for "0|"
    // shows.
    Markets markets;
    char text[256];
    EXPECT_GT(zem_agent_session_market_list(&markets.container, text, sizeof text), 0);
    EXPECT_STREQ(text, "2|0|12|12345|10.1.1.1|7.5|4|15|12345|-|8.0|");
    // With no market counted and none installed, the list is only the count 0.
    zem_info_container_struct none{7, markets.records.data(), 0};
    for (auto &record : markets.records)
        record.installed = 0;
    EXPECT_EQ(zem_agent_session_market_list(&none, text, sizeof text), 2);
    EXPECT_STREQ(text, "0|");
    // By now every record is uninstalled, and any list needs at least a count, a bar and a NUL,
    // three bytes, so a 2-byte buffer gives -1.
    EXPECT_EQ(zem_agent_session_market_list(&markets.container, text, 2), -1);
}

}  // namespace
