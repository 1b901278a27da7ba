// Test hook of the binaries that link failing_allocation.cpp, which replaces operator new: the
// nth allocation of the calling thread from now for which counts(arg) holds throws
// std::bad_alloc (n 0: none fails). counts must not allocate.
#pragma once

void fail_allocation_after(long n, bool (*counts)(const void *arg), const void *arg);
// True while the armed failure has not happened yet; disarms.
bool disarm_allocation_failure();
