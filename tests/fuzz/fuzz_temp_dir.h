// A temporary directory for a fuzz target's files, made once per process and removed at exit:
// under /dev/shm unless TMPDIR names another place.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string &fuzz_temp_dir() {
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string *path = [] {
        // Memory-backed when the machine has it: the targets rewrite their file on every input.
        std::error_code error;
        const bool shm = std::getenv("TMPDIR") == nullptr &&
                         std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0;
        const std::filesystem::path base =
            shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "zem_fuzz_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        auto *made = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_temp_dir(), ignored);
        });
        return made;
    }();
    return *path;
}
