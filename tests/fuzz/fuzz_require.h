// The fuzz targets' invariant check, without any message layout, so that the gateway's and the
// agent's targets share it.
#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant names its line before the abort, so a crash report points at it.
inline void fuzz_require(bool condition, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_require failed at %s:%d\n", file, line);
        std::abort();
    }
}
