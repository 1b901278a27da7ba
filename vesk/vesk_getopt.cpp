// Command line of the console.
#include "vesk_getopt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "ki_getopt.h"
#include "vesk_markets.h"

namespace vesk {

namespace {

// A broker id names the registry file and the gateways' process names: 1 to 5 letters or digits.
bool broker_id_usable(const char *text) {
    // Fails at a sixth character or at the first character that is not a letter or digit; for
    // example, "AB12" passes and "ABCDEF" fails on its sixth letter. An empty string fails on
    // length.
    size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        // The cast avoids passing a negative char to isalnum, which is undefined.
        if (length >= 5 || !std::isalnum(static_cast<unsigned char>(text[length])))
            return false;
    }
    return length > 0;
}

// Exits with status 0 even though it reports an error.
[[noreturn]] void refuse(const char *text, const char *program_name) {
    std::fputs(text, stderr);
    print_usage(program_name);
    std::exit(0);
}

}  // namespace

int GetOpt(int argc, char *const argv[], const char *option_string, char **value) {
    const int letter = ki::getopt(argc, argv, option_string);
    // value receives ki::optarg after every call, whether or not the returned letter takes a
    // value.
    if (value != nullptr)
        *value = ki::optarg;
    return letter;
}

int GetMemberID(int argc, char *const argv[], std::string &broker_id) {
    const char *program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "vesk";
    char *value = nullptr;
    int letter;
    // The leading ':' makes a missing value come back as ':', which is handled apart from unknown
    // options.
    while ((letter = GetOpt(argc, argv, ":vb:", &value)) != -1) {
        if (letter == 'b') {
            if (!broker_id_usable(value))
                refuse("\nInvalid options.\n", program_name);
            broker_id = value;
            // Stops at the first -b, so later options are not examined; without -b, broker_id is
            // left unchanged.
            break;
        }
        if (letter == 'v') {
            std::fprintf(stderr, "\nDUV VESK Version: [%s]", std::string(VESK_VERSION).c_str());
            std::fprintf(stderr, "\nCompiled on %s at %s.\n\n", __DATE__, __TIME__);
            std::exit(0);
        }
        if (letter == ':')
            refuse("\nArgument missing for  option.\n", program_name);
        refuse("\nInvalid options.\n", program_name);
    }
    // Every error path exits, so the function returns only 0.
    return 0;
}

void print_usage(const char *program_name) {
    std::printf("\nUsage : %s -v|b [Broker_ID]\n", program_name);
    std::printf("\nOptions:\n");
    std::printf("\tv: Displays VESK version\n");
    std::printf("\tb [Broker_ID]: Starts VESK with the specified Broker ID\n\n");
    std::fflush(stdout);
}

}  // namespace vesk
