// Fuzz target of the gateway's FIX settings file: the input is the file, read by the engine's
// settings reader as the FIX front end reads it, then made into the front end's store and log
// factories and its gated acceptor with the application object, short of starting it (which
// would listen on the ports the file names). The store and log paths are moved into the target's
// temporary directory and data dictionaries are switched off, so that the file cannot make the
// target write or read elsewhere; a file whose session ids would name a file outside that
// directory is passed over, and so is one the engine's session factory refuses (the engine
// leaves the sessions and the log it made when it refuses a file, and the gateway then ends).
// Whatever the file: every acceptor session exists with no client's handle and the NIC address
// of its settings, the application lists each one but the placeholder session and one whose id
// it cannot copy (up to its room),
// nothing raises the stop flag, and once the acceptor is gone no session or record of it is left.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/Application.h>
#include <quickfix/Exceptions.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionFactory.h>
#include <quickfix/SessionSettings.h>

#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_session_utils.h"
#include "fuzz_fix_gateway.h"
#include "fuzz_require.h"
#include "fuzz_temp_dir.h"

namespace {

constexpr uint16_t CLIENTS = 3;
constexpr size_t MAX_FILE_SIZE = 4096;

// What stays across inputs: the gateway around the application object, and the file's paths.
struct harness : fuzz_fix_gateway {
    harness() : fuzz_fix_gateway(CLIENTS) {
        settings_path = fuzz_temp_dir() + "/zem_fix.cfg";
        files = fuzz_temp_dir() + "/fix";
    }

    std::string settings_path;
    std::string files;
};

harness &the_harness() {
    static harness *h = new harness;
    return *h;
}

// A session id whose parts would take a store or log file out of its directory.
bool leaves_directory(const FIX::SessionID &id) {
    const std::string parts[] = {id.getBeginString().getValue(), id.getSenderCompID().getValue(),
                                 id.getTargetCompID().getValue(), id.getSessionQualifier()};
    for (const std::string &part : parts)
        if (part.find('/') != std::string::npos) return true;
    return false;
}

// The application lists a session (a copy of its id) when each part is of 1 to 2047 characters.
bool listable(const FIX::SessionID &id) {
    const std::string parts[] = {id.getBeginString().getValue(), id.getSenderCompID().getValue(),
                                 id.getTargetCompID().getValue()};
    for (const std::string &part : parts)
        if (part.empty() || part.size() > FIX_SESSION_ID_TEXT_MAX) return false;
    return id.getSessionQualifier().size() <= FIX_SESSION_ID_TEXT_MAX &&
           id.getTargetCompID().getValue() != ZEM_FIX_DUMMY_SESSION;
}

void confine(FIX::Dictionary &dictionary, const std::string &files) {
    dictionary.setString(FIX::FILE_STORE_PATH, files + "/store");
    dictionary.setString(FIX::FILE_LOG_PATH, files + "/log");
    dictionary.setBool(FIX::USE_DATA_DICTIONARY, false);
}

bool is_acceptor(const FIX::Dictionary &dictionary) {
    return dictionary.has(FIX::CONNECTION_TYPE) && dictionary.getString(FIX::CONNECTION_TYPE) == "acceptor";
}

// The settings as the front end reads them, confined; false when the file is refused or passed over.
bool read_settings(const harness &h, FIX::SessionSettings *settings) {
    try {
        const FIX::SessionSettings read(h.settings_path);
        FIX::Dictionary defaults = read.get();
        confine(defaults, h.files);
        settings->set(defaults);
        FIX::NullApplication null_application;
        FIX::MemoryStoreFactory memory;
        FIX::SessionFactory factory(null_application, memory, nullptr);
        int acceptor_sessions = 0;
        for (const FIX::SessionID &id : read.getSessions()) {
            if (leaves_directory(id)) return false;
            FIX::Dictionary dictionary = read.get(id);
            confine(dictionary, h.files);
            settings->set(id, dictionary);
            if (!is_acceptor(dictionary)) continue;
            factory.destroy(factory.create(id, dictionary));
            ++acceptor_sessions;
        }
        // Without one the engine's acceptor refuses the file after it has made its log.
        return acceptor_sessions > 0;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_FILE_SIZE) return 0;
    harness &h = the_harness();
    {
        std::ofstream file(h.settings_path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    FIX::SessionSettings settings;
    if (!read_settings(h, &settings)) return 0;

    FixNwInfoClass *fix = h.create_application(h.settings_path.c_str());
    std::set<FIX::SessionID> made;
    {
        // As the front end builds them before it starts the acceptor.
        FIX::ExtFileStoreFactory stores(settings);
        FIX::ExtFileLogFactory logs(settings);
        std::unique_ptr<FIX::ExtSocketAcceptor> acceptor;
        try {
            acceptor.reset(new FIX::ExtSocketAcceptor(*fix, stores, settings, logs));
        } catch (const std::exception &) {
            // Refused as a whole: a store or log that cannot be opened.
        }
        if (acceptor) {
            int listed = 0;
            for (const FIX::SessionID &id : settings.getSessions()) {
                const bool acceptor_session = is_acceptor(settings.get(id));
                fuzz_require((acceptor->getSession(id) != nullptr) == acceptor_session);
                if (!acceptor_session) continue;
                made.insert(id);
                fuzz_require(FIX::getSessionNwHandle(id) == -1);
                fuzz_require(FIX::getSessionNicAddress(id) == FIX::readSessionNicAddress(settings.get(id)));
                if (listable(id)) ++listed;
            }
            fuzz_require(fix->session_id_count == std::min<int>(listed, fix->session_id_capacity));
        }
    }
    fix_nw_info_destory(fix);
    h.drain();
    fuzz_require(h.reset_flag.load() == 0);
    for (const FIX::SessionID &id : made) {
        fuzz_require(FIX::Session::lookupSession(id) == nullptr);
        fuzz_require(FIX::getSessionNicAddress(id).empty());
    }
    // Each file names other sessions: their store and log files go with it.
    fuzz_remove_tree(h.files);
    return 0;
}
#pragma GCC diagnostic pop
