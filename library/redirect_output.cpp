// Redirection of standard output and standard error to the gateway's default text file.
#include "redirect_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ki_status.h"

namespace {

// Applies only when open creates the file; an existing file keeps its mode, and the process umask
// can still clear bits.
constexpr mode_t DEFAULT_OUTPUT_MODE = 0640;

// Duplicates of standard output and standard error as they were before their first redirection.
int original_descriptors[2] = {-1, -1};

// Points target at file's open file; only the first duplicate per stream is recorded, so later
// redirections leave the pre-redirection descriptor as the one reported.
bool redirect_descriptor(int file, int target) {
    // The old descriptor stays open as a duplicate.
    const int duplicate = fcntl(target, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        fprintf(stderr, "dup failed with error [%d] - [%s]\n", errno, strerror(errno));
        return false;
    }
    int &original = original_descriptors[target == STDOUT_FILENO ? 0 : 1];
    if (original < 0) original = duplicate;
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
        // Flushes buffered text so it reaches the old destination before the descriptor is
        // switched.
        fflush(stdout);
        ok = redirect_descriptor(file, STDOUT_FILENO);
    }
    // If standard output fails, standard error is left as it was.
    if (ok && (stream & REDIRECT_STDERR)) {
        fflush(stderr);
        ok = redirect_descriptor(file, STDERR_FILENO);
    }
    // dup2 gave the targets their own descriptors for the same open file, so this one is no longer
    // needed.
    close(file);
    return ok ? KI_SUCCESS : KI_ERROR;
}

int redirect_output_original(int stream) {
    // Stream 3 (both) has no single answer and gets -1.
    if (stream != REDIRECT_STDOUT && stream != REDIRECT_STDERR) return -1;
    const int original = original_descriptors[stream == REDIRECT_STDOUT ? 0 : 1];
    return original >= 0 ? original : (stream == REDIRECT_STDOUT ? STDOUT_FILENO : STDERR_FILENO);
}
