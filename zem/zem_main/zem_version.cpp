// Version text of the gateway; the build date and time are this file's compile time.
#include "zem_main/zem_version.h"

const char *zem_version_text() { return "7.0.1"; }
const char *zem_build_date() { return __DATE__; }
const char *zem_build_time() { return __TIME__; }
