// The gateway program: command line, default output file, the run and the process's end.
#pragma once

// What main does; returns the process's exit code (or ends the process itself when threads
// may still be running).
int zem_main(int argc, char **argv);

// Writes the usage text for the program name to standard output.
void print_usage(const char *program_name);
