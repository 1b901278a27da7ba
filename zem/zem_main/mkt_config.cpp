// Loading and checking the market configuration file, and writing a valid image (used by the
// generator tool and by tests).
#include "zem_main/mkt_config.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"
#include "md5.h"
#include "startup_failure.h"

namespace {

// Indexed by mkt_config_check_result value, so a result's text is CHECK_TEXTS[result]; entry 0
// belongs to MKT_CONFIG_OK and is empty.
constexpr const char *CHECK_TEXTS[] = {
    "",
    "Error while opeining the mkt config file ",
    "Incomplete mkt config file",
    "Checksum verfification failed on  mkt config file",
    "Market type verfification failed in  mkt config file",
    "User id size verfification failed in  mkt config file",
    "Transcode verfification failed in  mkt config file",
    "Max Msg Length verfification failed in  mkt config file",
    "ZEM Exe Version verfification failed in  mkt config file",
};
// Adding a check result without adding its text stops the build here, because the table must end
// exactly at MKT_CONFIG_BAD_PROGRAM_VERSION.
static_assert(sizeof CHECK_TEXTS / sizeof CHECK_TEXTS[0] == MKT_CONFIG_BAD_PROGRAM_VERSION + 1,
              "one text per check");

// Indexed by market_type_code; slot 0 is empty so that MARKET_NAMES[MARKET_CM] is "CM" and
// MARKET_NAMES[MARKET_RDM] is "RDM".
constexpr const char *MARKET_NAMES[] = {"", "CM", "FO", "WDM", "IPO", "CD", "SLBM", "MF", "RDM"};

// Reads up to size bytes; fewer only at the end of the file or on an error.
ssize_t read_fully(int fd, uint8_t *buffer, size_t size) {
    size_t done = 0;
    // read may return fewer bytes than asked, so the loop keeps asking until size bytes arrive,
    // the file ends (0) or read fails; for example, a 20-byte file asked for 34 bytes yields 20.
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        // A read interrupted by a signal is retried rather than ending the image early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

// Any result outside the table, negatives included, gets an empty text instead of an out-of-range
// index.
const char *mkt_config_check_text(int result) {
    if (result < MKT_CONFIG_OK || result > MKT_CONFIG_BAD_PROGRAM_VERSION) return "";
    return CHECK_TEXTS[result];
}

uint16_t mkt_config_expected_user_id_size(uint16_t market_type, int32_t box_version) {
    // Example: MARKET_RDM gives 2 for any version; MARKET_CD gives 2 at box version 70204 and 4 at
    // 70205; every other market gives 4.
    if (market_type == MARKET_RDM) return 2;
    if (market_type == MARKET_CD && box_version <= MKT_CONFIG_CD_SHORT_USER_ID_MAX_BOX_VERSION) return 2;
    return 4;
}

int mkt_config_info_check(const uint8_t *image, mkt_config_info_struct *record) {
    uint8_t digest[MKT_CONFIG_DIGEST_SIZE];
    std::memcpy(digest, image + MKT_CONFIG_DIGEST_OFFSET, sizeof digest);
    // The digest is checked before any field is decoded, so a damaged file is reported as a
    // checksum failure rather than as whichever field it happens to spoil.
    if (MD5_apply(image, MKT_CONFIG_DIGESTED_BYTES, digest, MD5_MODE_COMPARE) != MD5_EQUAL) {
        return MKT_CONFIG_BAD_CHECKSUM;
    }
    // Fields are read little-endian at fixed offsets, whatever the host's byte order.
    const uint16_t market_type = get_le16(image + MKT_CONFIG_MARKET_TYPE_OFFSET);
    const int32_t box_version = static_cast<int32_t>(get_le32(image + MKT_CONFIG_BOX_VERSION_OFFSET));
    const int32_t program_version = static_cast<int32_t>(get_le32(image + MKT_CONFIG_PROGRAM_VERSION_OFFSET));
    const uint16_t user_id_size = get_le16(image + MKT_CONFIG_USER_ID_SIZE_OFFSET);
    const uint16_t transcode = get_le16(image + MKT_CONFIG_SECONDARY_JRNL_OFFSET);
    const uint16_t max_length = get_le16(image + MKT_CONFIG_MAX_MESSAGE_LENGTH_OFFSET);

    // Checks run in enum order and return at the first failure, so a file with both a bad market
    // type and a bad length reports only MKT_CONFIG_BAD_MARKET_TYPE.
    if (market_type < MARKET_CM || market_type > MARKET_RDM) return MKT_CONFIG_BAD_MARKET_TYPE;
    // Market type is checked first because the expected user id size depends on it.
    if (user_id_size != mkt_config_expected_user_id_size(market_type, box_version)) {
        return MKT_CONFIG_BAD_USER_ID_SIZE;
    }
    // Only 7002, 7003 or 0 pass.
    if (transcode != 7002 && transcode != 7003 && transcode != 0) return MKT_CONFIG_BAD_TRANSCODE;
    if (max_length != 1024 && max_length != 2048) return MKT_CONFIG_BAD_MAX_LENGTH;
    if (program_version != MKT_CONFIG_PROGRAM_VERSION) return MKT_CONFIG_BAD_PROGRAM_VERSION;

    // The record is written only after every check passes; on any failure it is left as it was.
    std::memcpy(record->bytes, image, MKT_CONFIG_FILE_SIZE);
    record->market_type = market_type;
    record->box_version = box_version;
    record->program_version = program_version;
    record->user_id_size = user_id_size;
    record->secondary_jrnl_transcode = transcode;
    record->max_message_length = max_length;
    return MKT_CONFIG_OK;
}

int mkt_config_info_init(mkt_config_info_struct *record, const char *path, logger_object_struct *logger) {
    // A null path skips open and is reported with EINVAL as its error number.
    const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        startup_failure_note_file("market configuration file", path, path != nullptr ? errno : EINVAL);
        KI_LOG(logger, SYSTEM_ERROR, "%s", mkt_config_check_text(MKT_CONFIG_OPEN_FAILED));
        return KI_ERROR;
    }
    uint8_t image[MKT_CONFIG_FILE_SIZE];
    const ssize_t n = read_fully(fd, image, sizeof image);
    // The descriptor is closed before the outcome is judged, so it is released on every path.
    close(fd);
    // A short read is reported as MKT_CONFIG_INCOMPLETE without running the checks; a longer file
    // is not refused, because only its first 34 bytes are read.
    int result = n == static_cast<ssize_t>(sizeof image) ? mkt_config_info_check(image, record)
                                                         : static_cast<int>(MKT_CONFIG_INCOMPLETE);
    if (result != MKT_CONFIG_OK) {
        KI_LOG(logger, SYSTEM_ERROR, "%s", mkt_config_check_text(result));
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

void mkt_config_info_encode(mkt_config_info_struct *record) {
    uint8_t *image = record->bytes;
    // Zeroing first leaves the reserved bytes 16-17 at zero, and they are inside the digested
    // range.
    std::memset(image, 0, MKT_CONFIG_FILE_SIZE);
    put_le16(image + MKT_CONFIG_MARKET_TYPE_OFFSET, record->market_type);
    put_le32(image + MKT_CONFIG_BOX_VERSION_OFFSET, static_cast<uint32_t>(record->box_version));
    put_le32(image + MKT_CONFIG_PROGRAM_VERSION_OFFSET, static_cast<uint32_t>(record->program_version));
    put_le16(image + MKT_CONFIG_USER_ID_SIZE_OFFSET, record->user_id_size);
    put_le16(image + MKT_CONFIG_SECONDARY_JRNL_OFFSET, record->secondary_jrnl_transcode);
    put_le16(image + MKT_CONFIG_MAX_MESSAGE_LENGTH_OFFSET, record->max_message_length);
    // The digest is written last because it covers bytes 0-17, which the fields above fill.
    MD5_apply(image, MKT_CONFIG_DIGESTED_BYTES, image + MKT_CONFIG_DIGEST_OFFSET, MD5_MODE_WRITE);
}

uint16_t mkt_config_market_type_from_name(const char *name) {
    if (name == nullptr) return 0;
    // Case-insensitive linear search over the names; for example, "fo" yields MARKET_FO (2), while
    // an unknown or null name yields 0, which is no market type.
    for (uint16_t type = MARKET_CM; type <= MARKET_RDM; ++type) {
        if (strcasecmp(name, MARKET_NAMES[type]) == 0) return type;
    }
    return 0;
}
