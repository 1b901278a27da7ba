// The console's command line: -b BROKER_ID runs the menus for that broker id, -v prints the version.
#pragma once

#include <string>

namespace vesk {

// Next option letter of "-" or "/" options (see ki::getopt); an option's value also goes to *value.
int GetOpt(int argc, char *const argv[], const char *option_string, char **value);

// Takes the broker id of -b into broker_id. Prints the version for -v, or an error and the usage
// for a missing value, an unknown option or a broker id that is not 1 to 5 letters or digits, and
// then exits with 0. Returns 0.
int GetMemberID(int argc, char *const argv[], std::string &broker_id);

void print_usage(const char *program_name);

}  // namespace vesk
