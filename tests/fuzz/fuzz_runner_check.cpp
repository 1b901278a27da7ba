// An entry point that fails on purpose, by the input's first byte, for the checks of the
// regression runner's report: 'a' a failed check, 's' a store to an unmapped address, 'o' a read
// past a heap block, 'u' a signed overflow, 'l' a leak. Any other input passes.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "fuzz_require.h"

namespace {
void *volatile sink;
volatile int largest = INT_MAX;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    switch (data[0]) {
        case 'a':
            fuzz_require(false);
            break;
        case 's': {
            int *volatile target = reinterpret_cast<int *>(uintptr_t{8});  // in the unmapped first page
            *target = 1;
            break;
        }
        case 'o': {
            auto *block = static_cast<uint8_t *>(std::calloc(size, 1));
            const uint8_t past = static_cast<volatile uint8_t *>(block)[size];
            std::free(block);
            return past;
        }
        case 'u':
            return largest + static_cast<int>(size);
        case 'l':
            sink = std::malloc(64);
            sink = nullptr;
            break;
        default:
            break;
    }
    return 0;
}
