// Binary log files read back by the whole-program tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binary_log_layout.h"
#include "ki_status.h"
#include "zem_main_test_support.h"

// The records of one binary log file, or why it is not whole.
struct binary_log {
    std::string name;
    int kind = 0;  // LOG_KIND_REQUEST or LOG_KIND_RESPONSE
    std::vector<binary_log_record_header_struct> headers;
    std::vector<std::string> data;
    std::string fault;
};

// Parses the file header, then records up to the last byte; a short or torn record is a fault.
inline binary_log read_binary_log(const std::string &path, const std::string &name, int kind) {
    binary_log log;
    log.name = name;
    log.kind = kind;
    const std::string bytes = zem_test::read_file(path);
    const auto *in = reinterpret_cast<const uint8_t *>(bytes.data());
    binary_log_file_header_struct file_header{};
    if (binary_log_file_header_decode(in, bytes.size(), &file_header) != KI_SUCCESS) {
        log.fault = "no file header in " + std::to_string(bytes.size()) + " bytes";
        return log;
    }
    size_t at = BINARY_LOG_FILE_HEADER_SIZE;
    while (at < bytes.size()) {
        binary_log_record_header_struct header{};
        const int status = binary_log_record_header_decode(in + at, bytes.size() - at, &header);
        if (status != KI_SUCCESS || at + header.length > bytes.size()) {
            log.fault = "torn record at byte " + std::to_string(at) + " of " + std::to_string(bytes.size());
            return log;
        }
        log.headers.push_back(header);
        log.data.emplace_back(bytes, at + BINARY_LOG_RECORD_HEADER_SIZE,
                              binary_log_record_data_length(header));
        at += header.length;
    }
    return log;
}
