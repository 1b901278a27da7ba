// Process-wide state of the console, set at start-up and by the version checks.
#pragma once

#include "vesk_markets.h"

namespace vesk {

class CLoggerObject;
class CVESKLinux;

extern CLoggerObject *pcLoggerObject;         // the console log
extern CVESKLinux *cVESKLinux;                // the console's main object
extern int multi_zem;                         // 1: the registry's inst_type marker exists (start script)
extern int FIX_ENABLED_MARKET[MARKET_COUNT];  // by index: the market names a FIX config file

// User id width of a market type's gateways, from the last version check (0: 2 bytes, 1: 4 bytes).
extern int FO_USERID_INCREASE_FLAG;
extern int IPO_USERID_INCREASE_FLAG;
extern int CD_USERID_INCREASE_FLAG;
extern int SLBM_USERID_INCREASE_FLAG;

// True when the console talks to the type's gateway in the long (4-byte user id) layout.
bool UsesLongLayout(int market_type);

}  // namespace vesk
