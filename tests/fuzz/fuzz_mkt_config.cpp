// Fuzz target of the market configuration file check. The input (after a first byte whose low
// bit asks for a correct digest over bytes 0 to 17, so that the field checks are reached) is the
// file. A file is accepted exactly when it holds 34 bytes whose digest and fields follow the
// file's rules; an accepted record keeps those 34 bytes, a refused one is left as it was.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "ki_status.h"
#include "md5.h"
#include "zem_main/mkt_config.h"

namespace {

// The file's rules, read field by field from the layout table.
bool fields_valid(const uint8_t *image) {
    const uint16_t market = get_le16(image + MKT_CONFIG_MARKET_TYPE_OFFSET);
    const auto box_version = static_cast<int32_t>(get_le32(image + MKT_CONFIG_BOX_VERSION_OFFSET));
    const auto program_version = static_cast<int32_t>(get_le32(image + MKT_CONFIG_PROGRAM_VERSION_OFFSET));
    const uint16_t user_id_size = get_le16(image + MKT_CONFIG_USER_ID_SIZE_OFFSET);
    const uint16_t transcode = get_le16(image + MKT_CONFIG_SECONDARY_JRNL_OFFSET);
    const uint16_t max_length = get_le16(image + MKT_CONFIG_MAX_MESSAGE_LENGTH_OFFSET);
    if (market < 1 || market > 8)
        return false;
    const bool short_ids = market == 8 || (market == 5 && box_version <= 70204);
    if (user_id_size != (short_ids ? 2 : 4))
        return false;
    if (transcode != 7002 && transcode != 7003 && transcode != 0)
        return false;
    if (max_length != 1024 && max_length != 2048)
        return false;
    return program_version == 7001;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_temp_dir() + "/mktconfig.dat";
    if (size < 1)
        return 0;
    const bool fix_digest = (data[0] & 1) != 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (fix_digest && file.size() >= MKT_CONFIG_FILE_SIZE) {
        MD5_apply(file.data(), MKT_CONFIG_DIGESTED_BYTES, file.data() + MKT_CONFIG_DIGEST_OFFSET,
                  MD5_MODE_WRITE);
    }

    FILE *f = std::fopen(path.c_str(), "wb");
    fuzz_require(f != nullptr);
    if (!file.empty())
        fuzz_require(std::fwrite(file.data(), 1, file.size(), f) == file.size());
    fuzz_require(std::fclose(f) == 0);

    mkt_config_info_struct record;
    std::memset(&record, 0xA5, sizeof record);
    mkt_config_info_struct before;
    std::memcpy(&before, &record, sizeof record);

    const int status = mkt_config_info_init(&record, path.c_str(), nullptr);
    fuzz_require(status == KI_SUCCESS || status == KI_ERROR);

    bool acceptable = file.size() >= MKT_CONFIG_FILE_SIZE;
    if (acceptable) {
        uint8_t digest[MKT_CONFIG_DIGEST_SIZE];
        MD5_apply(file.data(), MKT_CONFIG_DIGESTED_BYTES, digest, MD5_MODE_WRITE);
        acceptable = std::memcmp(digest, file.data() + MKT_CONFIG_DIGEST_OFFSET, sizeof digest) == 0 &&
                     fields_valid(file.data());
    }
    fuzz_require((status == KI_SUCCESS) == acceptable);
    if (status == KI_SUCCESS) {
        // Only the first 34 bytes count, kept as read, with the fields decoded from them.
        fuzz_require(std::memcmp(record.bytes, file.data(), MKT_CONFIG_FILE_SIZE) == 0);
        fuzz_require(record.market_type == get_le16(file.data() + MKT_CONFIG_MARKET_TYPE_OFFSET));
        fuzz_require(record.box_version ==
                     static_cast<int32_t>(get_le32(file.data() + MKT_CONFIG_BOX_VERSION_OFFSET)));
        fuzz_require(record.program_version == MKT_CONFIG_PROGRAM_VERSION);
        fuzz_require(record.user_id_size == get_le16(file.data() + MKT_CONFIG_USER_ID_SIZE_OFFSET));
        fuzz_require(record.secondary_jrnl_transcode ==
                     get_le16(file.data() + MKT_CONFIG_SECONDARY_JRNL_OFFSET));
        fuzz_require(record.max_message_length ==
                     get_le16(file.data() + MKT_CONFIG_MAX_MESSAGE_LENGTH_OFFSET));
        // The generator writes the same image back.
        mkt_config_info_struct again = record;
        mkt_config_info_encode(&again);
        fuzz_require(std::memcmp(again.bytes, record.bytes, MKT_CONFIG_RESERVED_OFFSET) == 0);
        fuzz_require(std::memcmp(again.bytes + MKT_CONFIG_DIGEST_OFFSET,
                                 record.bytes + MKT_CONFIG_DIGEST_OFFSET, MKT_CONFIG_DIGEST_SIZE) == 0 ||
                     get_le16(record.bytes + MKT_CONFIG_RESERVED_OFFSET) != 0);
    } else {
        fuzz_require(std::memcmp(&record, &before, sizeof record) == 0);
    }
    return 0;
}
