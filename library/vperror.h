// Diagnostic printer: formatted text plus the current errno text on standard error,
// printed only when the environment variable VPERROR_PRINT holds a non-zero integer.
#pragma once

// Writes the formatted text, then the text of the errno current at the call ("invalid ERRNO
// code" for a negative one) and a newline. The environment is read at the first call only;
// errno is the same afterwards.
void vperror(const char *format, ...) __attribute__((format(printf, 1, 2)));
