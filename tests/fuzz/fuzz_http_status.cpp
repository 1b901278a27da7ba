// Fuzz target of the status pages' request check: any bytes, read with the engine's own parser
// as one request up to its blank line; the target kept for the log is printable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fix_network_handle/fix_engine_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string request(reinterpret_cast<const char *>(data), size);
    std::string target;
    FIX::ext::httpStatusVerdict(request, &target);
    for (char c : target)
        if (c < 0x20 || c > 0x7e) std::abort();
    return 0;
}
