// The agent program: command line, version and usage texts, default output file, one run.
#pragma once

struct zem_agent_analysis_routines_struct;

// Where standard output and standard error go once the run starts, in the working directory.
constexpr const char *ZEM_AGENT_DEFAULT_OUTPUT_FILE = "zem_agent_text_log_default.txt";

// What main does; returns the exit code (or ends the process itself when threads may still run).
// routines: the analysis threads' routines; null for the agent's own.
int zem_agent_main(int argc, char **argv, const zem_agent_analysis_routines_struct *routines = nullptr);

// The usage text for the program name, on standard output.
void print_usage(const char *program_name);
