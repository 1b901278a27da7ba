// The agent's build date and time, taken where this file is compiled.
#include "zem_agent_main/agent_version.h"

const char *zem_agent_build_date() {
    return __DATE__;
}
const char *zem_agent_build_time() {
    return __TIME__;
}
