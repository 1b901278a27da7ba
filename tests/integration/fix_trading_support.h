// What the whole-program FIX tests send to trade: the sample user's Logon, an order of the index
// future, and the journal request that opens trading after the Logon reply.
#pragma once

#include <cstdlib>
#include <string>

#include "fix_wire_client.h"

namespace fixtrade {

constexpr const char *COMP_ID = "2001,12345,1";  // the sample settings' user
constexpr const char *LOGON = "98=0|108=30|141=Y|95=6|96=100000|554=secret1";
constexpr int WAIT_MS = 15000;

// An order of the index future; extra fields replace nothing, they are appended.
inline std::string order(int clordid, const std::string &extra = "") {
    return "21=1|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=50|40=2|44=21000.50|59=0|376=0|11=" +
           std::to_string(clordid) + (extra.empty() ? "" : "|" + extra);
}

// The journal request that opens trading after the Logon reply.
inline std::string journal_request(const std::string &logon) {
    const int streams = std::atoi(fixwire::field(logon, 6014).c_str());
    std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
    for (int i = 0; i < streams; ++i) journal += "|6001=20261213-03:45:00";
    return journal;
}

// Logs the client on and opens trading; empty on success, else what failed.
inline std::string open_trading(fixwire::Client &client) {
    if (!client.send("A", LOGON)) return "not connected";
    const std::string logon = client.read_type("A", WAIT_MS);
    if (logon.empty()) return "no Logon reply";
    if (!client.send("g", journal_request(logon)) || client.read_type("h", WAIT_MS).empty())
        return "no trading session status";
    return "";
}

}  // namespace fixtrade
