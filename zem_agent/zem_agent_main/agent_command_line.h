// The agent program: command line, version and usage texts, default output file, one run.
#pragma once

// What main does; returns the exit code (or ends the process itself when threads may still run).
int zem_agent_main(int argc, char **argv);

// The usage text for the program name, on standard output.
void print_usage(const char *program_name);
