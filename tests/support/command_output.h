// What a shell command prints on its standard output, for tests that read archives and the like
// with the system's tools.
#pragma once

#include <cstdio>
#include <string>

inline std::string command_output(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}
