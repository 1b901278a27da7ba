// Redirection of standard output and standard error to the gateway's default text file.
#include "redirect_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ki_status.h"

namespace {

constexpr mode_t DEFAULT_OUTPUT_MODE = 0640;

bool redirect_descriptor(int file, int target) {
    // The old descriptor stays open as a duplicate.
    if (fcntl(target, F_DUPFD_CLOEXEC, 0) < 0) {
        fprintf(stderr, "dup failed with error [%d] - [%s]\n", errno, strerror(errno));
        return false;
    }
    if (dup2(file, target) < 0) {
        fprintf(stderr, "dup2 failed with error [%d] - [%s]\n", errno, strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int redirect_output(const char *path, int stream) {
    const int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, DEFAULT_OUTPUT_MODE);
    if (file < 0) {
        fprintf(stderr, "open for file [%s] failed with error [%d] - [%s]\n", path, errno, strerror(errno));
        return KI_ERROR;
    }
    if (stream != REDIRECT_STDOUT && stream != REDIRECT_STDERR && stream != REDIRECT_BOTH) {
        fprintf(stderr, "Invalid stream number option\n");
        close(file);
        return KI_ERROR;
    }
    bool ok = true;
    if (stream & REDIRECT_STDOUT) {
        fflush(stdout);
        ok = redirect_descriptor(file, STDOUT_FILENO);
    }
    if (ok && (stream & REDIRECT_STDERR)) {
        fflush(stderr);
        ok = redirect_descriptor(file, STDERR_FILENO);
    }
    close(file);
    return ok ? KI_SUCCESS : KI_ERROR;
}
