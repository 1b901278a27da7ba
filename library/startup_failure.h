// Why a program could not start, said by its main in one line on the terminal: "ZEM cannot
// start: <reason>." The reason is the failing site's own note, else the first System Error line
// logged by the failing step. When the failing step read a configuration value that ends its
// line with a carriage return, or the reason quotes such a value, the file's CR LF line ends are
// said after the reason, as they break its values. Only the thread that runs the start-up
// records, and only until the start-up is over. The same line is also written to the log.
#pragma once

#include <cstddef>

struct logger_object_struct;

// The calling thread runs the start-up of program ("ZEM") from now on; what is said goes to
// descriptor (the terminal as it was before the standard streams were redirected).
void startup_failure_begin(const char *program, int descriptor);
// The start-up is over and the program runs: nothing is recorded or said any more.
void startup_failure_end();
// The failing site's reason, a phrase without the final full stop; the first note wins.
void startup_failure_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "the <what> [path] cannot be opened (<system reason>)"
void startup_failure_note_file(const char *what, const char *path, int error);
// "the <listener> port [address:port] cannot be bound (<system reason>)"
void startup_failure_note_port(const char *listener, const char *address, int port, int error);
// "the key [key] is missing or invalid in the configuration file [path]"
void startup_failure_note_key(const char *key, const char *path);
// A System Error line's message (from the logger); kept when it is the first since the last
// step that passed.
void startup_failure_log_line(const char *message, std::size_t length);
// The configuration reader read a value of the file path that ends its line with a carriage
// return (CR LF).
void startup_failure_carriage_return(const char *path);
// The steps so far succeeded: the System Error lines they wrote did not stop the start-up.
void startup_failure_step_passed();
// Unless the start-up was over: fixes the failure's line (nothing recorded changes it any more)
// and writes it as a System Error line to logger; with a null logger to standard error, which
// is the program's default output file. Called before the failed start-up closes its logs.
void startup_failure_log(logger_object_struct *logger);
// Unless the start-up was over: writes "<program> cannot start: <reason>." once and ends the
// recording. Called by main before it returns a start-up failure.
void startup_failure_report();
// During the start-up: a condition the program goes on with, said at once on the terminal as
// "<program> warning: <text>." (with the CR LF line ends when text quotes a value read with its
// carriage return) and written to logger as startup_failure_log does; never taken for the
// reason of a failure.
void startup_failure_warn(logger_object_struct *logger, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
