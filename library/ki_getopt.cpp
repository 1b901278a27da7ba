// Option parser: "-" or "/" options, grouped letters, arguments in the same or the next word.
#include "ki_getopt.h"

#include <cstring>

namespace ki {

char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = 0;

namespace {

// Position inside a group of letters: the word being parsed and the index of its next letter.
// A word other than argv[optind] (optind moved by the caller) starts afresh.
const char *group_word = nullptr;
int group_index = 0;

void group_leave() {
    group_word = nullptr;
    group_index = 0;
    ++optind;
}

}  // namespace

void getopt_reset() {
    optarg = nullptr;
    optind = 1;
    opterr = 1;
    optopt = 0;
    group_word = nullptr;
    group_index = 0;
}

int getopt(int argc, char *const argv[], const char *optstring) {
    optarg = nullptr;
    if (argv == nullptr || optind < 0 || optind >= argc || argv[optind] == nullptr) {
        return -1;
    }
    const char *word = argv[optind];
    if (word != group_word || group_index == 0) {
        if (word[0] != '-' && word[0] != '/') {
            return -1;
        }
        if (word[1] == '\0' || std::strcmp(word, "--") == 0) {
            ++optind;
            return -1;
        }
        group_word = word;
        group_index = 1;
    }

    const char letter = word[group_index++];
    optopt = static_cast<unsigned char>(letter);
    const bool word_done = word[group_index] == '\0';
    const char *option = nullptr;
    if (optstring != nullptr && letter != ':') {
        option = std::strchr(optstring, letter);
    }

    if (letter == ':' || option == nullptr) {
        if (word_done) {
            group_leave();
        }
        if (letter == ':') {
            return opterr == 0 ? ':' : '?';
        }
        return '?';
    }
    if (option[1] != ':') {
        if (word_done) {
            group_leave();
        }
        return letter;
    }

    // The letter takes an argument: the rest of this word, else the next word.
    if (!word_done) {
        optarg = const_cast<char *>(word + group_index);
        group_leave();
        return letter;
    }
    group_leave();
    if (optind < argc && argv[optind] != nullptr) {
        optarg = argv[optind++];
        return letter;
    }
    return optstring[0] == ':' ? ':' : '?';
}

}  // namespace ki
