// Linked into every fuzz target: the product's log lines through a null logger are left out while
// fuzzing (they would fill the disk and slow every run); ZEM_FUZZ_LOG=1 brings them back when a
// failing input is replayed to be understood.
#include <cstdlib>

#include "logger.h"

namespace {

[[maybe_unused]] const bool quiet = [] {
    const char *wanted = std::getenv("ZEM_FUZZ_LOG");
    logger_set_null_logger_output(wanted != nullptr && wanted[0] != '\0' && wanted[0] != '0');
    return true;
}();

}  // namespace
