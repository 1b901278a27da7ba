// A temporary directory for a fuzz target's files, made once per process and removed at exit:
// under /dev/shm unless TMPDIR names another place. Plain POSIX, so that the targets built as
// C++14 for the FIX engine's headers can use it too.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline int fuzz_temp_dir_remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

// Removes path and everything below it (nothing when it is not there).
inline void fuzz_remove_tree(const std::string &path) {
    nftw(path.c_str(), fuzz_temp_dir_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline const std::string &fuzz_temp_dir() {
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string *path = [] {
        // Memory-backed when the machine has it: the targets rewrite their file on every input.
        const char *tmpdir = std::getenv("TMPDIR");
        struct stat shm;
        const bool use_shm =
            tmpdir == nullptr && stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0;
        const std::string base = use_shm ? "/dev/shm" : tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
        std::string pattern = base + "/zem_fuzz_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) std::abort();
        auto *made = new std::string(pattern);
        std::atexit([] { fuzz_remove_tree(fuzz_temp_dir()); });
        return made;
    }();
    return *path;
}
