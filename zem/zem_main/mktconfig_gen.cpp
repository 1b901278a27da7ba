// zem_mktconfig_gen: writes a valid 34-byte market configuration file with its MD5 digest.
// Usage: zem_mktconfig_gen MARKET BOX_VERSION SECONDARY_JRNL_TRANSCODE MAX_MESSAGE_LENGTH OUTPUT
// MARKET is CM, FO, WDM, IPO, CD, SLBM, MF or RDM; the user id size follows from market and version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem_main/mkt_config.h"

namespace {

bool parse_int(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

int usage(const char *program) {
    fprintf(stderr,
            "Usage: %s MARKET BOX_VERSION SECONDARY_JRNL_TRANSCODE MAX_MESSAGE_LENGTH OUTPUT\n"
            "  MARKET: CM, FO, WDM, IPO, CD, SLBM, MF or RDM\n",
            program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) return usage(argv[0]);
    mkt_config_info_struct record{};
    long box_version = 0, transcode = 0, max_length = 0;
    record.market_type = mkt_config_market_type_from_name(argv[1]);
    if (record.market_type == 0 || !parse_int(argv[2], 0, 0x7FFFFFFF, &box_version) ||
        !parse_int(argv[3], 0, 0xFFFF, &transcode) || !parse_int(argv[4], 0, 0xFFFF, &max_length)) {
        return usage(argv[0]);
    }
    record.box_version = static_cast<int32_t>(box_version);
    record.program_version = MKT_CONFIG_PROGRAM_VERSION;
    record.user_id_size = mkt_config_expected_user_id_size(record.market_type, record.box_version);
    record.secondary_jrnl_transcode = static_cast<uint16_t>(transcode);
    record.max_message_length = static_cast<uint16_t>(max_length);
    mkt_config_info_encode(&record);

    // Refuse values the gateway would refuse.
    mkt_config_info_struct checked{};
    const int result = mkt_config_info_check(record.bytes, &checked);
    if (result != MKT_CONFIG_OK) {
        fprintf(stderr, "%s\n", mkt_config_check_text(result));
        return 1;
    }

    const int fd = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "cannot create [%s]: %s\n", argv[5], strerror(errno));
        return 1;
    }
    const bool written = write(fd, record.bytes, MKT_CONFIG_FILE_SIZE) == MKT_CONFIG_FILE_SIZE;
    if (close(fd) != 0 || !written) {
        fprintf(stderr, "cannot write [%s]: %s\n", argv[5], strerror(errno));
        return 1;
    }
    return 0;
}
