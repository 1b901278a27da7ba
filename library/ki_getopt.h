// Command-line option parser of the suite's programs. Options start with "-" or "/"; it lives
// in namespace ki so that it never collides with the C library's getopt.
#pragma once

namespace ki {

// Next option letter; -1 when the options end (a word starting with neither "-" nor "/", which
// is not consumed, or the word "-" or "--", which is). '?' for a letter not in optstring; for a
// missing argument ':' when optstring begins with ':', else '?'. A ':' given as an option
// letter gives ':' when opterr is 0, else '?'. Letters may be grouped (-vp); a letter followed
// by ':' in optstring takes the rest of the word (-cfile) or the next word as optarg.
int getopt(int argc, char *const argv[], const char *optstring);

extern char *optarg;  // argument of the last option, or null
extern int optind;    // index of the next word to look at (starts at 1)
extern int opterr;    // see the ':' letter above (starts at 1)
extern int optopt;    // last option letter looked at

// Back to the first word with no position inside a group (tests, or a second parse).
void getopt_reset();

}  // namespace ki
