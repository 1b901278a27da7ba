// Market configuration file: layout, the order of the checks, and the committed sample files.
#include <gtest/gtest.h>

#include <cstring>

#include "ki_status.h"
#include "zem_main/mkt_config.h"
#include "zem_main_test_support.h"

namespace {

using zem_test::mkt_config_image;

TEST(MktConfig, EncodedImageMatchesTheFileLayout) {
    // FO, box version 70202, program 7001, user ids of 4 bytes, transcode 7003, 2048 bytes,
    // then the digest of bytes 0..17.
    const uint8_t expected[MKT_CONFIG_FILE_SIZE] = {
        0x02, 0x00, 0x3a, 0x12, 0x01, 0x00, 0x59, 0x1b, 0x00, 0x00, 0x04, 0x00, 0x5b, 0x1b, 0x00, 0x08, 0x00,
        0x00, 0x83, 0xc5, 0x89, 0x0f, 0x4c, 0x56, 0xd5, 0x57, 0xe6, 0x7a, 0x62, 0x0e, 0x4c, 0xcd, 0x54, 0xb5,
    };
    // Arguments are market type, box version, user id size, transcode and maximum length; the
    // program version is left at the helper's own value, which the record shows as 7001.
    const std::string image = mkt_config_image(MARKET_FO, 70202, 4, 7003, 2048);
    ASSERT_EQ(image.size(), sizeof expected);
    EXPECT_EQ(0, std::memcmp(image.data(), expected, sizeof expected));

    mkt_config_info_struct record{};
    // A valid image fills every decoded field and keeps a copy of the raw bytes.
    ASSERT_EQ(mkt_config_info_check(expected, &record), MKT_CONFIG_OK);
    EXPECT_EQ(record.market_type, MARKET_FO);
    EXPECT_EQ(record.box_version, 70202);
    EXPECT_EQ(record.program_version, 7001);
    EXPECT_EQ(record.user_id_size, 4);
    EXPECT_EQ(record.secondary_jrnl_transcode, 7003);
    EXPECT_EQ(record.max_message_length, 2048);
    // record.bytes holds the whole image unchanged, digest included.
    EXPECT_EQ(0, std::memcmp(record.bytes, expected, sizeof expected));
}

struct check_case {
    const char *name;
    std::string image;
    int expected;
};

// Returns a copy with the byte at offset replaced; the caller's image is untouched.
std::string with_byte(std::string image, int offset, uint8_t value) {
    image[offset] = static_cast<char>(value);
    return image;
}

TEST(MktConfig, ChecksRunInTheFileOrder) {
    // The cases show the rules: CM needs 4-byte user ids, RDM needs 2, CD 70204 needs 2 and CD
    // 70205 needs 4; transcode 7001 is refused while 0, 7002 and 7003 pass; lengths below 1024 are
    // refused; program version 7000 is refused.
    const check_case cases[] = {
        {"valid", mkt_config_image(MARKET_CM, 70201, 4), MKT_CONFIG_OK},
        {"digest byte changed", with_byte(mkt_config_image(MARKET_CM, 70201, 4), 33, 0), MKT_CONFIG_BAD_CHECKSUM},
        {"data byte changed, digest kept", with_byte(mkt_config_image(MARKET_CM, 70201, 4), 16, 1),
         MKT_CONFIG_BAD_CHECKSUM},
        {"market type 0", mkt_config_image(0, 70201, 4), MKT_CONFIG_BAD_MARKET_TYPE},
        {"market type 9", mkt_config_image(9, 70201, 4), MKT_CONFIG_BAD_MARKET_TYPE},
        {"CM with 2-byte user ids", mkt_config_image(MARKET_CM, 70201, 2), MKT_CONFIG_BAD_USER_ID_SIZE},
        {"RDM with 4-byte user ids", mkt_config_image(MARKET_RDM, 70208, 4), MKT_CONFIG_BAD_USER_ID_SIZE},
        {"RDM with 2-byte user ids", mkt_config_image(MARKET_RDM, 70208, 2), MKT_CONFIG_OK},
        {"CD 70204 with 4-byte user ids", mkt_config_image(MARKET_CD, 70204, 4), MKT_CONFIG_BAD_USER_ID_SIZE},
        {"CD 70204 with 2-byte user ids", mkt_config_image(MARKET_CD, 70204, 2), MKT_CONFIG_OK},
        {"CD 70205 with 4-byte user ids", mkt_config_image(MARKET_CD, 70205, 4), MKT_CONFIG_OK},
        {"CD 70205 with 2-byte user ids", mkt_config_image(MARKET_CD, 70205, 2), MKT_CONFIG_BAD_USER_ID_SIZE},
        {"transcode 7001", mkt_config_image(MARKET_FO, 70202, 4, 7001), MKT_CONFIG_BAD_TRANSCODE},
        {"transcode 0", mkt_config_image(MARKET_FO, 70202, 4, 0), MKT_CONFIG_OK},
        {"transcode 7002", mkt_config_image(MARKET_FO, 70202, 4, 7002), MKT_CONFIG_OK},
        {"maximum length 1023", mkt_config_image(MARKET_FO, 70202, 4, 7003, 1023), MKT_CONFIG_BAD_MAX_LENGTH},
        {"maximum length 1024", mkt_config_image(MARKET_FO, 70202, 4, 7003, 1024), MKT_CONFIG_OK},
        {"program version 7000", mkt_config_image(MARKET_FO, 70202, 4, 7003, 2048, 7000),
         MKT_CONFIG_BAD_PROGRAM_VERSION},
        // Every earlier check wins over a wrong program version.
        {"bad length and version", mkt_config_image(MARKET_FO, 70202, 4, 7003, 100, 7000), MKT_CONFIG_BAD_MAX_LENGTH},
        {"bad transcode and length", mkt_config_image(MARKET_FO, 70202, 4, 1, 100), MKT_CONFIG_BAD_TRANSCODE},
        {"bad market and user id size", mkt_config_image(9, 70202, 3), MKT_CONFIG_BAD_MARKET_TYPE},
    };
    for (const auto &c : cases) {
        mkt_config_info_struct record{};
        EXPECT_EQ(mkt_config_info_check(reinterpret_cast<const uint8_t *>(c.image.data()), &record), c.expected)
            << c.name;
    }
}

TEST(MktConfig, LoaderReadsOnlyTheFirst34Bytes) {
    zem_test::GatewayDir dir;
    const std::string path = dir.root() + "/mkt.dat";
    mkt_config_info_struct record{};

    // A full image followed by 6 extra bytes still loads, since only the first 34 bytes are read.
    zem_test::write_file(path, mkt_config_image(MARKET_SLBM, 70206, 4) + std::string(6, '\x7f'));
    EXPECT_EQ(mkt_config_info_init(&record, path.c_str(), nullptr), KI_SUCCESS);
    EXPECT_EQ(record.market_type, MARKET_SLBM);

    // A 33-byte file is one byte short and fails, as does a missing file.
    zem_test::write_file(path, mkt_config_image(MARKET_SLBM, 70206, 4).substr(0, 33));
    EXPECT_EQ(mkt_config_info_init(&record, path.c_str(), nullptr), KI_ERROR);
    EXPECT_EQ(mkt_config_info_init(&record, (dir.root() + "/missing.dat").c_str(), nullptr), KI_ERROR);
}

TEST(MktConfig, SampleFilesAreValidForTheirMarkets) {
    const struct {
        const char *file;
        uint16_t market_type;
        uint16_t user_id_size;
    } samples[] = {
        {"config/mktconfig_cm.dat", MARKET_CM, 4},     {"config/mktconfig_fo.dat", MARKET_FO, 4},
        {"config/mktconfig_cd.dat", MARKET_CD, 4},     {"config/mktconfig_slbm.dat", MARKET_SLBM, 4},
        {"config/mktconfig_rdm.dat", MARKET_RDM, 2},
    };
    // The sample files are read from the source tree; only the RDM one uses 2-byte user ids.
    for (const auto &sample : samples) {
        mkt_config_info_struct record{};
        ASSERT_EQ(mkt_config_info_init(&record, zem_test::source_path(sample.file).c_str(), nullptr), KI_SUCCESS)
            << sample.file;
        EXPECT_EQ(record.market_type, sample.market_type) << sample.file;
        EXPECT_EQ(record.user_id_size, sample.user_id_size) << sample.file;
        // The console accepts a gateway whose box version ends in its market type.
        EXPECT_EQ(record.box_version % 100, sample.market_type) << sample.file;
    }
}

}  // namespace
