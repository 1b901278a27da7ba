// The console's market tables and result codes. A market is known by its type 1..8 (the number of
// its registry section) and its index (type - 1), which indexes every per-market array.
#pragma once

#include <array>
#include <string_view>

namespace vesk {

constexpr int MARKET_COUNT = 8;

// Results of the console's operations besides 0 (success) and -1 (not found).
constexpr int VESK_ERROR = 200;
constexpr int VESK_FILE_OPEN_FAILED = 300;
constexpr int VESK_BUFFER_TOO_SMALL = 302;

constexpr std::string_view VESK_VERSION = "2.0.0.10";

enum market_type_code : int { CM = 1, FO = 2, WDM = 3, IPO = 4, CD = 5, SLBM = 6, MF = 7, RDM = 8 };

// Screen names by type; entry 0 is empty.
constexpr std::array<std::string_view, MARKET_COUNT + 1> MARKET_NAME_BY_TYPE = {
    "", "CM", "FO", "WDM", "IPO", "CD", "SLBM", "MF", "RDM"};
// Log names by index.
constexpr std::array<std::string_view, MARKET_COUNT> MARKET_NAME = {"CM", "FO",   "WDM", "IPO",
                                                                    "CD", "SLBM", "MF",  "RDM"};
// Executable name parts by type: "zem_ip_" + short name + "_" + broker id.
constexpr std::array<std::string_view, MARKET_COUNT + 1> MARKET_SHORT_NAME_BY_TYPE = {
    "", "cm", "fo", "wdm", "ipo", "cd", "slbm", "mf", "rdm"};
// Lowest gateway version a type accepts: market code in the last two digits, level above.
constexpr std::array<int, MARKET_COUNT + 1> REQUIRED_VERSION_BY_TYPE = {0,     10101, 10102, 30903, 30904,
                                                                        10105, 30906, 30107, 70108};

constexpr bool valid_market_type(int type) {
    return type >= 1 && type <= MARKET_COUNT;
}
constexpr std::string_view market_name_by_type(int type) {
    return valid_market_type(type) ? MARKET_NAME_BY_TYPE[static_cast<size_t>(type)] : std::string_view();
}

}  // namespace vesk
