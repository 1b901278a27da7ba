// Fuzz target of the FIX message path: the input is framed as the acceptor frames it (with its
// skip over garbled bytes and the blanked copy it stores), parsed by the engine with the system's
// FIX dictionary and the acceptor's validation, then handed to the application object as the
// engine would: a Logon to the Logon checks, anything else, from a client ready to trade, to
// admission and the request handlers. The first input byte picks the client's state and journal
// streams.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/DataDictionary.h>
#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/Exceptions.h>
#include <quickfix/Message.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_engine_wire.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fuzz_fix_gateway.h"
#include "fuzz_message.h"
#include "message.h"

namespace {

constexpr uint16_t CLIENTS = 2;
const char CLIENT[] = "2001,12345,1";

// What stays across inputs: the dictionary (read once) and the gateway's queues.
struct harness : fuzz_fix_gateway {
    harness() : fuzz_fix_gateway(CLIENTS) {
        dictionary.reset(new FIX::DataDictionary(std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml"));
        // The acceptor's settings: unknown and user-defined fields pass to the handlers.
        dictionary->checkUserDefinedFields(false);
        dictionary->checkFieldsHaveValues(false);
        dictionary->allowUnknownMsgFields(true);
        provider.addTransportDataDictionary(FIX::BeginString("FIX.4.2"),
                                            std::shared_ptr<FIX::DataDictionary>(new FIX::DataDictionary(*dictionary)));
    }

    std::unique_ptr<FIX::DataDictionary> dictionary;
    FIX::DataDictionaryProvider provider;
    FIX::MemoryStoreFactory stores;
};

// The acceptor's wire helpers on the same bytes: whatever they return stays within them, the
// skip lands on a message start, and a refreshed message refreshes to itself.
void check_wire(const std::string &text) {
    size_t frame = 0;
    long body_length = 0;
    if (FIX::ext::checkFixFrame(text.data(), text.size(), FIX::ext::MAX_FIX_BODY_LENGTH, &frame, &body_length) ==
        FIX::ext::FRAME_COMPLETE)
        fuzz_require(frame > 0 && frame <= text.size());
    bool found = false;
    const size_t skip = FIX::ext::nextFrameStart(text.data(), text.size(), &found);
    fuzz_require(skip <= text.size() && (!found || (skip > 0 && text.compare(skip, 2, "8=") == 0)));
    std::string blanked = text;
    FIX::ext::blankSecretFields(blanked);
    std::string once = text;
    if (FIX::ext::refreshBodyLengthAndCheckSum(once)) {
        std::string twice = once;
        fuzz_require(FIX::ext::refreshBodyLengthAndCheckSum(twice) && twice == once);
    }
}

harness &the_harness() {
    static harness *h = new harness;
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    harness &h = the_harness();
    const uint8_t form = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    check_wire(text);

    FIX::Message message;
    try {
        message = FIX::Message(text, *h.dictionary, true);
        h.dictionary->validate(message);
    } catch (const std::exception &) {
        return 0;  // the engine refuses it before any handler
    }

    FixNwInfoClass *fix = h.create_application("");
    const FIX::SessionID session_id("FIX.4.2", "ZEM", CLIENT);
    {
        FIX::Session session(*fix, h.stores, session_id, h.provider,
                             FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)), 30, nullptr);
        message.getHeader().setField(FIX::SenderCompID(CLIENT));
        message.getHeader().setField(FIX::TargetCompID("ZEM"));
        std::string type;
        try {
            type = message.getHeader().getField(FIX::FIELD::MsgType);
        } catch (const std::exception &) {
            type.clear();
        }
        try {
            if (type == "A" || (form & 0x80) == 0) {
                message.getHeader().setField(FIX::MsgType("A"));
                fix->fromAdmin(message, session_id);
            } else {
                // A client registered by a valid Logon, then put in the state the first byte names.
                FIX::Message logon;
                logon.getHeader().setField(FIX::BeginString("FIX.4.2"));
                logon.getHeader().setField(FIX::MsgType("A"));
                logon.getHeader().setField(FIX::SenderCompID(CLIENT));
                logon.getHeader().setField(FIX::TargetCompID("ZEM"));
                logon.getHeader().setField(FIX::MsgSeqNum(1));
                logon.setField(108, "30");
                logon.setField(98, "0");
                logon.setField(95, "6");
                logon.setField(96, "100000");
                logon.setField(554, "secret1");
                fix->fromAdmin(logon, session_id);
                uint16_t slot = 0;
                if (fix->fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY,
                                                                         session_id, 0, &slot, nullptr) == KI_SUCCESS) {
                    fix_session_info_struct &record = fix->fix_client_list->fix_session_info[slot];
                    record.state = static_cast<int16_t>(form & 0x03);
                    record.signon_pending = 0;
                    message_destroy(record.signon_request);
                    record.signon_request = nullptr;
                    record.link_index = 0;
                    record.stream_count = (form >> 2) & 0x03;
                }
                h.drain();
                fix->fromApp(message, session_id);
            }
        } catch (const FIX::Exception &) {
            // The engine's own exceptions from fromAdmin (data format, missing field) are expected.
        }
    }
    h.drain();
    fix_nw_info_destory(fix);
    // Nothing in a message may look like a resource failure that stops the gateway.
    fuzz_require(h.reset_flag.load() == 0);
    return 0;
}
#pragma GCC diagnostic pop
