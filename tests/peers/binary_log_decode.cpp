// binary_log_decode: reads binary logs of the gateway with the agent's log reader and prints one
// line per record, then the totals of each file:
//   record <n> source <s> transcode <t> user <u> error <e> reference <hex> number <order number>
//          machine <m> time <HH:MM:SS> packet <messages> batch <messages>
//   file <name> records <n> bytes <read>/<size> end <status>
//   binary_log_decode CM|FO|CD [--nnf] FILE...
// The exit status is 0 when every file was read to its last byte without a damaged record.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "analysis_module/analysis_market.h"
#include "analysis_module/log_record_reader.h"
#include "ki_status.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: binary_log_decode CM|FO|CD [--nnf] FILE...\n");
        return 2;
    }
    const std::string name = argv[1];
    const analysis_market_struct *market = name == "CM"   ? &ANALYSIS_MARKET_CM
                                           : name == "FO" ? &ANALYSIS_MARKET_FO
                                           : name == "CD" ? &ANALYSIS_MARKET_CD
                                                          : nullptr;
    if (market == nullptr) {
        std::fprintf(stderr, "binary_log_decode: unknown market [%s]\n", argv[1]);
        return 2;
    }
    int first = 2;
    int flavour = ANALYSIS_PLAIN;
    if (std::strcmp(argv[2], "--nnf") == 0) {
        flavour = ANALYSIS_NNF;
        ++first;
    }
    analysis_user_list_struct *users = analysis_user_list_create();
    bool whole = users != nullptr;
    for (int i = first; i < argc && users != nullptr; ++i) {
        FILE *file = std::fopen(argv[i], "rb");
        struct stat status {};
        uint8_t file_header[BINARY_LOG_FILE_HEADER_SIZE];
        if (file == nullptr || fstat(fileno(file), &status) != 0 ||
            std::fread(file_header, 1, sizeof file_header, file) != sizeof file_header) {
            std::printf("file %s unreadable\n", argv[i]);
            whole = false;
            if (file != nullptr)
                std::fclose(file);
            continue;
        }
        analysis_reader_struct reader = analysis_reader_make(*market, flavour, nullptr);
        analysis_record_struct record{};
        int records = 0;
        int result = KI_SUCCESS;
        while ((result = analysis_populate_record(&reader, file, &record, ANALYSIS_PACKET_DECODE,
                                                  ANALYSIS_RECORD_LOGINS, users, 1)) == KI_SUCCESS) {
            const analysis_message_header_struct &h =
                flavour == ANALYSIS_NNF ? record.nnf_message_header : record.plain_message_header;
            const analysis_log_fields_struct log =
                flavour == ANALYSIS_NNF ? analysis_nnf_log_fields(record) : analysis_plain_log_fields(record);
            uint32_t reference = 0;
            std::memcpy(&reference, &record.order_reference, 4);
            std::printf(
                "record %d source %u transcode %u user %d error %u reference %08x number %.0f machine %u time %s "
                "packet %u batch %u\n",
                ++records, static_cast<unsigned>(log.source), static_cast<unsigned>(h.transcode), h.user_id,
                static_cast<unsigned>(h.error_code), reference, record.order_number,
                static_cast<unsigned>(record.machine_number), record.host_time[0] != '\0' ? record.host_time : "-",
                static_cast<unsigned>(record.packet_messages), static_cast<unsigned>(record.batch_messages));
        }
        const long position = std::ftell(file);
        std::printf("file %s records %d bytes %ld/%lld end %d\n", argv[i], records, position,
                    static_cast<long long>(status.st_size), result);
        whole = whole && result == KI_END_OF_FILE && position == status.st_size;
        std::fclose(file);
    }
    if (users != nullptr) {
        for (const analysis_user_struct &user : users->users) {
            if (user.login_count > 0)
                std::printf("logins user %d count %d\n", user.user_id, user.login_count);
        }
    }
    analysis_user_list_destroy(users);
    return whole ? 0 : 1;
}
