/*
 * Defines the console's process-wide state and picks each market type's frame layout. CM always
 * uses the long layout; FO, IPO, CD and SLBM use the width flags the version checks set; unknown
 * types use the short layout.
 */
#include "vesk_globals.h"

namespace vesk {

CLoggerObject *pcLoggerObject = nullptr;
CVESKLinux *cVESKLinux = nullptr;
int multi_zem = 0;
int FIX_ENABLED_MARKET[MARKET_COUNT] = {};

int FO_USERID_INCREASE_FLAG = 0;
int IPO_USERID_INCREASE_FLAG = 0;
int CD_USERID_INCREASE_FLAG = 0;
int SLBM_USERID_INCREASE_FLAG = 0;

bool UsesLongLayout(int market_type) {
    switch (market_type) {
        case CM:
            return true;
        case FO:
            return FO_USERID_INCREASE_FLAG == 1;
        case IPO:
            return IPO_USERID_INCREASE_FLAG == 1;
        case CD:
            return CD_USERID_INCREASE_FLAG == 1;
        case SLBM:
            return SLBM_USERID_INCREASE_FLAG == 1;
        default:
            return false;
    }
}

}  // namespace vesk
