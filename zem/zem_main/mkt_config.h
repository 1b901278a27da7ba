// The market configuration file: 34 little-endian bytes (market type, box version, program
// version, user id size, secondary journal transcode, maximum message length, reserved) and
// the MD5 digest of the first 18 bytes. Kept whole in memory, with its fields decoded.
#pragma once

#include <cstdint>

struct logger_object_struct;

constexpr int MKT_CONFIG_MARKET_TYPE_OFFSET = 0;      // u16
constexpr int MKT_CONFIG_BOX_VERSION_OFFSET = 2;      // i32
constexpr int MKT_CONFIG_PROGRAM_VERSION_OFFSET = 6;  // i32
constexpr int MKT_CONFIG_USER_ID_SIZE_OFFSET = 10;    // u16
constexpr int MKT_CONFIG_SECONDARY_JRNL_OFFSET = 12;  // u16
constexpr int MKT_CONFIG_MAX_MESSAGE_LENGTH_OFFSET = 14;  // u16
constexpr int MKT_CONFIG_RESERVED_OFFSET = 16;        // u16, never read
constexpr int MKT_CONFIG_DIGEST_OFFSET = 18;
constexpr int MKT_CONFIG_DIGEST_SIZE = 16;
constexpr int MKT_CONFIG_DIGESTED_BYTES = MKT_CONFIG_DIGEST_OFFSET;
constexpr int MKT_CONFIG_FILE_SIZE = 34;
static_assert(MKT_CONFIG_RESERVED_OFFSET + 2 == MKT_CONFIG_DIGEST_OFFSET, "market configuration layout");
static_assert(MKT_CONFIG_DIGEST_OFFSET + MKT_CONFIG_DIGEST_SIZE == MKT_CONFIG_FILE_SIZE,
              "market configuration layout");

constexpr int32_t MKT_CONFIG_PROGRAM_VERSION = 7001;

enum market_type_code : uint16_t {
    MARKET_CM = 1,
    MARKET_FO = 2,
    MARKET_WDM = 3,
    MARKET_IPO = 4,
    MARKET_CD = 5,
    MARKET_SLBM = 6,
    MARKET_MF = 7,
    MARKET_RDM = 8,
};

// Highest CD box version whose user ids are 2 bytes long.
constexpr int32_t MKT_CONFIG_CD_SHORT_USER_ID_MAX_BOX_VERSION = 70204;

struct mkt_config_info_struct {
    uint8_t bytes[MKT_CONFIG_FILE_SIZE];  // the file's first 34 bytes as read
    uint16_t market_type;
    int32_t box_version;
    int32_t program_version;
    uint16_t user_id_size;
    uint16_t secondary_jrnl_transcode;
    uint16_t max_message_length;
};

// Why an image was refused; MKT_CONFIG_OK when every check passed.
enum mkt_config_check_result : int {
    MKT_CONFIG_OK = 0,
    MKT_CONFIG_OPEN_FAILED,
    MKT_CONFIG_INCOMPLETE,
    MKT_CONFIG_BAD_CHECKSUM,
    MKT_CONFIG_BAD_MARKET_TYPE,
    MKT_CONFIG_BAD_USER_ID_SIZE,
    MKT_CONFIG_BAD_TRANSCODE,
    MKT_CONFIG_BAD_MAX_LENGTH,
    MKT_CONFIG_BAD_PROGRAM_VERSION,
};

// Reads and checks the file; KI_SUCCESS with the record filled, or KI_ERROR after a level-0 line.
int mkt_config_info_init(mkt_config_info_struct *record, const char *path, logger_object_struct *logger);

// Checks a 34-byte image in the file's order of checks and decodes it into record (which
// keeps a copy of the image) when every check passes.
int mkt_config_info_check(const uint8_t *image, mkt_config_info_struct *record);

// Log text of a check result.
const char *mkt_config_check_text(int result);

// User id size the market and box version call for: 2 for RDM and for CD up to box version
// 70204, else 4.
uint16_t mkt_config_expected_user_id_size(uint16_t market_type, int32_t box_version);

// Writes the record's fields into its image, reserved bytes zero, with the digest.
void mkt_config_info_encode(mkt_config_info_struct *record);

// Market type by its short name (CM, FO, WDM, IPO, CD, SLBM, MF, RDM; any case); 0 if unknown.
uint16_t mkt_config_market_type_from_name(const char *name);
