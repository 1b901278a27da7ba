// binary_log_gen: writes a generated trading session of a market as the gateway's four binary
// logs into a directory, under the gateway's file names for the given date and time.
//   binary_log_gen CM|FO|CD DIRECTORY [YYYYMMDD [HHMMSS [ORDERS [SEED]]]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "binary_log_generator.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: binary_log_gen CM|FO|CD DIRECTORY [YYYYMMDD [HHMMSS [ORDERS [SEED]]]]\n");
        return 2;
    }
    const std::string name = argv[1];
    const int index = name == "CM" ? 0 : name == "FO" ? 1 : name == "CD" ? 4 : -1;
    if (index < 0) {
        std::fprintf(stderr, "binary_log_gen: unknown market [%s]\n", argv[1]);
        return 2;
    }
    const std::string date = argc > 3 ? argv[3] : "20240105";
    const std::string time = argc > 4 ? argv[4] : "091500";
    const int orders = argc > 5 ? std::atoi(argv[5]) : 10;
    const auto seed = static_cast<uint32_t>(argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1);
    const binlog_gen::session_logs logs = binlog_gen::session(binlog_gen::market(index), orders, seed);
    for (const auto &[file, bytes] : logs.files) {
        // "<logger>_<kind>" becomes "<logger>_<kind>.<date>.<time>.repository.dat".
        const std::string path = std::string(argv[2]) + "/" + file + "." + date + "." + time + ".repository.dat";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "binary_log_gen: cannot write [%s]\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    std::printf("%d records\n", logs.records);
    return 0;
}
