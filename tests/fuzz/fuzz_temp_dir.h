// A temporary directory for a fuzz target's files, made once per process and removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string &fuzz_temp_dir() {
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string *path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zem_fuzz_XXXXXX").string();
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
