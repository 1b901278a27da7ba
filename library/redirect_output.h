// Putting a text file under standard output and/or standard error.
#pragma once

constexpr int REDIRECT_STDOUT = 1;
constexpr int REDIRECT_STDERR = 2;
constexpr int REDIRECT_BOTH = 3;

// Appends to path (created 0640, never through a symbolic link) from now on for stream 1
// (standard output), 2 (standard error) or 3 (both), keeping duplicates of the old descriptors.
// KI_SUCCESS, or KI_ERROR after a message on standard error.
int redirect_output(const char *path, int stream);
// The descriptor of stream 1 or 2 as it was before its first redirection (a kept duplicate), or
// the stream itself when it was never redirected; -1 for any other stream number.
int redirect_output_original(int stream);
