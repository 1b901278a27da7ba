// The FIX test client on the engine's socket initiator.
#include "fix_client.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/Application.h>
#include <quickfix/DataDictionary.h>
#include <quickfix/FileStore.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>

namespace {

// The engine's SOH field separator becomes '|': "8=FIX.4.2\0019=65\001" turns into
// "8=FIX.4.2|9=65|".
std::string as_text(const FIX::Message &message) {
    std::string text = message.toString();
    for (char &c : text) {
        if (c == '\001') c = '|';
    }
    return text;
}

// The "tag=value" items of a '|'-separated list, in order; items without a tag are skipped.
std::vector<std::pair<int, std::string>> field_items(const std::string &fields) {
    std::vector<std::pair<int, std::string>> items;
    std::istringstream in(fields);
    std::string item;
    while (std::getline(in, item, '|')) {
        const size_t equals = item.find('=');
        // Only the first '=' splits, so "58=a=b" gives (58, "a=b"); "abc" and "=5" are skipped.
        if (equals == std::string::npos || equals == 0) continue;
        const int tag = std::atoi(item.substr(0, equals).c_str());
        // atoi yields 0 for a non-numeric tag, so "x=1" and "0=1" are dropped too;
        // "38=50|x|44=1.5" gives (38,"50"),(44,"1.5").
        if (tag > 0) items.emplace_back(tag, item.substr(equals + 1));
    }
    return items;
}

// Sets every "tag=value" of a '|'-separated list on the field map.
void set_fields(FIX::FieldMap &map, const std::string &fields) {
    // setField replaces an existing value, so a repeated tag keeps its last value.
    for (const auto &item : field_items(fields)) map.setField(item.first, item.second);
}

// The message of msg_type with the body fields; with the session's data dictionary, repeated
// tags become the entries of the groups it defines ("6015=2|6001=..|6001=..").
void build_message(const FIX::SessionID &session_id, const char *msg_type, const char *fields,
                   FIX::Message &message) {
    const FIX::Session *session = FIX::Session::lookupSession(session_id);
    const FIX::DataDictionary *dictionary = nullptr;
    // A missing session or dictionary leaves dictionary null and falls back to the flat build
    // below.
    try {
        if (session)
            dictionary = &session->getDataDictionaryProvider().getSessionDataDictionary(session_id.getBeginString());
    } catch (const FIX::DataDictionaryNotFound &) {
    }
    // All fields, header tags included, go into the body here, and repeated tags collapse to their
    // last value.
    if (dictionary == nullptr || dictionary->getVersion().empty()) {
        message.getHeader().setField(FIX::MsgType(msg_type));
        set_fields(message, fields);
        return;
    }
    // The engine's parser sorts the fields into header, body and group entries; the session
    // fills in the header and counts when it sends.
    std::string text = "8=" + session_id.getBeginString().getString() + "\0019=0\00135=" + msg_type + "\001";
    for (const auto &item : field_items(fields)) text += std::to_string(item.first) + "=" + item.second + "\001";
    text += "10=000\001";
    // The dictionary is given as both the session and the application dictionary, so group counts
    // such as 6015 pick up the following 6001 entries.
    message.setString(text, false, dictionary, dictionary);
}

// Keys of the client's own in a session's settings: the sequence numbers its store starts from.
const char NEXT_SENDER_KEY[] = "NextSenderMsgSeqNum";
const char NEXT_TARGET_KEY[] = "NextTargetMsgSeqNum";

// Records every received message and the logon state under one mutex; the condition variable wakes
// waiters on each logon, logout and received message.
class recording_application : public FIX::Application {
  public:
    recording_application(const std::string &logon_fields, const FIX::SessionSettings &settings)
        : logon_fields_(logon_fields), settings_(settings) {}

    // Runs when the initiator creates the session, so numbers set here are the ones the first
    // Logon uses.
    void onCreate(const FIX::SessionID &session_id) {
        FIX::Session *session = FIX::Session::lookupSession(session_id);
        const FIX::Dictionary &dictionary = settings_.get(session_id);
        if (session != nullptr && dictionary.has(NEXT_SENDER_KEY))
            session->setNextSenderMsgSeqNum(dictionary.getInt(NEXT_SENDER_KEY));
        if (session != nullptr && dictionary.has(NEXT_TARGET_KEY))
            session->setNextTargetMsgSeqNum(dictionary.getInt(NEXT_TARGET_KEY));
    }
    void onLogon(const FIX::SessionID &session_id) {
        std::lock_guard<std::mutex> hold(mutex_);
        session_id_ = session_id;
        logged_on_ = true;
        // Counts every logon, including those after the engine reconnects on its own.
        ++logons_;
        changed_.notify_all();
    }
    void onLogout(const FIX::SessionID &) {
        std::lock_guard<std::mutex> hold(mutex_);
        logged_on_ = false;
        changed_.notify_all();
    }
    // Called for every outgoing administrative message; only Logon (A) gets logon_fields added,
    // e.g. 95, 96 and 554.
    void toAdmin(FIX::Message &message, const FIX::SessionID &) {
        FIX::MsgType type;
        message.getHeader().getField(type);
        if (type.getValue() == "A") set_fields(message, logon_fields_);
    }
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        // Administrative messages are recorded as well, so wait can take a Logon reply, Logout or
        // Reject.
        record(message);
    }
    void fromApp(const FIX::Message &message, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
        record(message);
    }

    bool logged_on() {
        std::lock_guard<std::mutex> hold(mutex_);
        return logged_on_;
    }
    int logons() {
        std::lock_guard<std::mutex> hold(mutex_);
        return logons_;
    }
    // The session once logged on. The engine hands the Logon reply over before it counts the
    // session logged on, so a send right after the reply waits for that (bounded).
    bool session(FIX::SessionID *out, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> hold(mutex_);
        // Returns at once when already logged on; on a time-out the reported session is the last
        // one seen, or the placeholder, and the result is false.
        changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return logged_on_; });
        *out = session_id_;
        return logged_on_;
    }
    bool wait(const std::string &types, std::string *out, int timeout_ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Scans oldest first and takes only the first match, leaving the other messages queued
            // in order for later waits.
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if (listed(types, it->first)) {
                    *out = it->second;
                    received_.erase(it);
                    return true;
                }
            }
            // The deadline is absolute, so wake-ups for unrelated messages or logon changes rescan
            // without extending the total wait.
            if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) return false;
        }
    }

  private:
    // Whether type is one of the comma-separated types.
    static bool listed(const std::string &types, const std::string &type) {
        // For types "8,9" and type "9": the segment "8" (start 0, length 1) fails, then start 2
        // reaches the end with "9" and matches.
        for (size_t start = 0;;) {
            const size_t end = types.find(',', start);
            const size_t length = (end == std::string::npos ? types.size() : end) - start;
            if (length == type.size() && types.compare(start, length, type) == 0) return true;
            if (end == std::string::npos) return false;
            start = end + 1;
        }
    }

    void record(const FIX::Message &message) {
        FIX::MsgType type;
        message.getHeader().getField(type);
        std::lock_guard<std::mutex> hold(mutex_);
        received_.emplace_back(type.getValue(), as_text(message));
        changed_.notify_all();
    }

    std::string logon_fields_;
    // Refers to the settings owned by fix_client_struct.
    const FIX::SessionSettings &settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::string>> received_;
    // Placeholder until onLogon stores the real session.
    FIX::SessionID session_id_{"FIX.4.2", "none", "none"};
    bool logged_on_ = false;
    int logons_ = 0;
};

}  // namespace

// Members are destroyed in reverse order, so the initiator, which uses the other three, goes
// first.
struct fix_client_struct {
    std::unique_ptr<recording_application> application;
    std::unique_ptr<FIX::SessionSettings> settings;
    std::unique_ptr<FIX::MessageStoreFactory> store;
    std::unique_ptr<FIX::SocketInitiator> initiator;
};

fix_client_struct *fix_client_start(const char *settings_text, const char *logon_fields) {
    std::unique_ptr<fix_client_struct> client(new fix_client_struct);
    try {
        std::istringstream in(settings_text);
        client->settings.reset(new FIX::SessionSettings(in));
        client->application.reset(new recording_application(logon_fields ? logon_fields : "", *client->settings));
        // FileStorePath in the defaults or in any single session selects the file store for all
        // sessions.
        bool file_store = client->settings->get().has("FileStorePath");
        for (const FIX::SessionID &session_id : client->settings->getSessions())
            file_store = file_store || client->settings->get(session_id).has("FileStorePath");
        if (file_store)
            client->store.reset(new FIX::FileStoreFactory(*client->settings));
        else
            client->store.reset(new FIX::MemoryStoreFactory());
        client->initiator.reset(new FIX::SocketInitiator(*client->application, *client->store, *client->settings));
        // Start returns without waiting; the connection and Logon happen on the engine's thread,
        // so callers poll fix_client_logged_on or wait for "A".
        client->initiator->start();
    } catch (const FIX::Exception &) {
        // The unique_ptr frees whatever was built before the failure.
        return nullptr;
    }
    // Ownership passes to the caller, who must release it with fix_client_stop.
    return client.release();
}

void fix_client_stop(fix_client_struct *client) {
    if (client == nullptr) return;
    try {
        // A failure to stop is ignored so the client is still freed.
        client->initiator->stop();
    } catch (const FIX::Exception &) {
    }
    delete client;
}

// These take a non-null client from fix_client_start; only fix_client_stop checks for null.
bool fix_client_logged_on(fix_client_struct *client) { return client->application->logged_on(); }

int fix_client_logons(fix_client_struct *client) { return client->application->logons(); }

bool fix_client_send(fix_client_struct *client, const char *msg_type, const char *fields) {
    FIX::SessionID session_id("FIX.4.2", "none", "none");
    // Waits up to five seconds for a logged-on session before sending anything.
    if (!client->application->session(&session_id)) return false;
    FIX::Message message;
    try {
        build_message(session_id, msg_type, fields, message);
        return FIX::Session::sendToTarget(message, session_id);
    } catch (const FIX::Exception &) {
        return false;
    }
}

// Takes the oldest unclaimed message of any listed type; with size 0 nothing is copied, and a
// longer text is cut: size 4 stores "8=F" and its terminator but still returns true.
bool fix_client_wait(fix_client_struct *client, const char *msg_type, char *out, size_t size, int timeout_ms) {
    std::string text;
    if (!client->application->wait(msg_type, &text, timeout_ms)) return false;
    if (size > 0) {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return true;
}
#pragma GCC diagnostic pop
