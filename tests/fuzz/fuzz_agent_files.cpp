// Fuzz target of the agent's file readers: the ZEM registry file (its section reader, the key
// reader over a section, and the installed-markets container built from them) and the
// enciphered session file. The first input byte picks the file; the rest is its content.
//
// Registry: "$DIR" in the text stands for the target's temporary directory, where two gateway
// configuration files lie, so that CONFIG_FILE_PATH can name them; the container is built only
// when every such path stays inside that directory. A section comes back NUL-terminated inside
// the buffer, header first, and the buffer size only decides whether it fits; a key's value fits
// its buffer and holds no line end or "="; the container marks exactly the markets whose
// sections were read and hold their keys, and fails only when one lacks them.
//
// Session file: the content is written as it is, or enciphered with the receive key so that the
// input chooses the deciphered text; the id read is the number at the start of that text, -1
// when the file is too large; a new id written is read back.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_require.h"
#include "fuzz_temp_dir.h"
#include "ki_status.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/encryption_util.h"
#include "zem_agent_processor/registry_section.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

constexpr const char *BROKER_ID = "12345";
constexpr const char *SEND_KEY = "quelm-send-key-of-the-fuzz-agent";
constexpr const char *RECEIVE_KEY = "quelm-receive-key-of-fuzz-agent!";
constexpr uint8_t SENTINEL = 0xA5;
constexpr size_t MAX_FILE_SIZE = 8192;

struct harness {
    harness() {
        const std::string &dir = fuzz_temp_dir();
        fuzz_require(setenv(ZEM_REGISTRY_DIRECTORY_VARIABLE, dir.c_str(), 1) == 0);
        registry = dir + "/" + BROKER_ID;
        session_file = dir + "/zem_agent_session.dat";
        std::ofstream(dir + "/zem_cm.cfg") << "LOG_FILE_PATH=./LOGS\nBOX_ID=11\nMACHINE_WAN_IP=127.0.0.1\nBROKER_ID="
                                           << BROKER_ID << "\n";
        std::ofstream(dir + "/zem_fo.cfg") << "LOG_FILE_PATH=/var/zem/LOGS\nBOX_ID=70000\n"
                                              "MACHINE_WAN_IP=a-name-of-twenty-chars\n";
    }
    std::string registry;
    std::string session_file;
};

harness &the_harness() {
    static harness *h = new harness;
    return *h;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    fuzz_require(file.good());
}

// A heap buffer of exactly size bytes, first filled with SENTINEL.
struct guarded_buffer {
    explicit guarded_buffer(size_t n) : size(n), bytes(new char[n]) { std::memset(bytes.get(), SENTINEL, n); }
    // Terminated inside; past the terminator the buffer is as it was, or cleared by a reader
    // that clears it first.
    size_t checked_length(char past_end = static_cast<char>(SENTINEL)) const {
        const size_t length = strnlen(bytes.get(), size);
        fuzz_require(length < size);
        for (size_t i = length + 1; i < size; ++i) fuzz_require(bytes[i] == past_end);
        return length;
    }
    size_t size;
    std::unique_ptr<char[]> bytes;
};

struct section_read {
    int status;
    std::string text;
};

// The section reader into a buffer of size bytes.
section_read read_section(const std::string &path, const std::string &name, size_t size) {
    guarded_buffer buffer(size);
    const int status = get_section_contents_into_string(path.c_str(), name.c_str(), buffer.bytes.get(),
                                                        static_cast<int>(size));
    fuzz_require(status == 0 || status == -1 || status == KI_BUFFER_TOO_SMALL);
    section_read result{status, {}};
    if (status == 0) {
        result.text.assign(buffer.bytes.get(), buffer.checked_length('\0'));
        // Header first, every line ended.
        const size_t end = result.text.find('\n');
        fuzz_require(end != std::string::npos && result.text.back() == '\n');
        std::string header = result.text.substr(0, end);
        if (!header.empty() && header.back() == '\r')
            header.pop_back();
        fuzz_require(header.size() == name.size() + 2 && header.front() == '[' && header.back() == ']');
        fuzz_require(strncasecmp(header.c_str() + 1, name.c_str(), name.size()) == 0);
    }
    return result;
}

// The key reader over a section's text: 0 with a value that fits and holds no line end or "=".
int read_key(const std::string &text, const char *key, size_t size, std::string *value) {
    guarded_buffer buffer(size);
    const int status = get_config_string_parameter_from_string(text.c_str(), key, buffer.bytes.get(),
                                                               static_cast<int>(size));
    fuzz_require(status == 0 || status == -1);
    if (status == 0) {
        value->assign(buffer.bytes.get(), buffer.checked_length());
        fuzz_require(!value->empty() && value->find_first_of("\n=") == std::string::npos);
        fuzz_require(text.find(*value) != std::string::npos);
    } else {
        for (size_t i = 0; i < size; ++i) fuzz_require(buffer.bytes[i] == static_cast<char>(SENTINEL));
    }
    return status;
}

void fuzz_registry(const harness &h, std::string text, size_t small_size) {
    for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + 1))
        text.replace(at, 4, fuzz_temp_dir());
    write_file(h.registry, text);

    constexpr const char *KEYS[] = {"CONFIG_FILE_PATH", "VERSION", "PATH"};
    constexpr int LIMITS[] = {ZEM_INFO_PATH_SIZE, ZEM_INFO_VERSION_SIZE, ZEM_INFO_PATH_SIZE};
    int statuses[ZEM_AGENT_MARKET_COUNT];
    bool keys_present[ZEM_AGENT_MARKET_COUNT] = {};
    bool safe = true;
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        const std::string name = std::to_string(i + 1);
        const section_read large = read_section(h.registry, name, ZEM_INFO_SECTION_SIZE);
        const section_read small = read_section(h.registry, name, small_size);
        // The buffer size only decides whether the section fits.
        if (large.status == 0 && large.text.size() < small_size) {
            fuzz_require(small.status == 0 && small.text == large.text);
        } else if (large.status == 0) {
            fuzz_require(small.status == KI_BUFFER_TOO_SMALL);
        } else {
            fuzz_require(small.status == large.status);
        }
        statuses[i] = large.status;
        if (large.status != 0)
            continue;
        keys_present[i] = true;
        for (int k = 0; k < 3 && keys_present[i]; ++k) {
            std::string value;
            keys_present[i] = read_key(large.text, KEYS[k], static_cast<size_t>(LIMITS[k]), &value) == 0;
            // The container reads only gateway files the target wrote.
            if (keys_present[i] && k == 0)
                safe = safe && value.rfind(fuzz_temp_dir() + "/", 0) == 0 && value.find("..") == std::string::npos;
        }
    }
    if (!safe)
        return;

    int32_t flags[ZEM_AGENT_MARKET_COUNT] = {};
    zem_info_container_struct *container = zem_info_container_create(flags, ZEM_AGENT_MARKET_COUNT, BROKER_ID, nullptr);
    // It fails only for an installed market that lacks a key (the first such one ends it).
    int first_lacking = ZEM_AGENT_MARKET_COUNT;
    for (int i = ZEM_AGENT_MARKET_COUNT - 1; i >= 0; --i)
        if (statuses[i] == 0 && !keys_present[i])
            first_lacking = i;
    fuzz_require((container == nullptr) == (first_lacking < ZEM_AGENT_MARKET_COUNT));
    for (int i = 0; i < first_lacking; ++i)
        fuzz_require(flags[i] == (statuses[i] == 0 ? 1 : statuses[i] == -1 ? -1 : 0));
    if (container == nullptr)
        return;
    int installed = 0;
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        const zem_info_struct &m = container->zem_info[i];
        fuzz_require((m.installed == 1) == (statuses[i] == 0));
        fuzz_require(m.market_index == (statuses[i] == 0 ? i : statuses[i] == -1 ? -1 : 0));
        installed += m.installed;
        fuzz_require(strnlen(m.machine_wan_ip, sizeof m.machine_wan_ip) < sizeof m.machine_wan_ip);
        fuzz_require(strnlen(m.broker_id, sizeof m.broker_id) < sizeof m.broker_id);
        fuzz_require(strnlen(m.version, sizeof m.version) < sizeof m.version);
        fuzz_require(strnlen(m.config_file_path, sizeof m.config_file_path) < sizeof m.config_file_path);
        fuzz_require(strnlen(m.log_file_path, sizeof m.log_file_path) < sizeof m.log_file_path);
    }
    fuzz_require(container->installed_market_count == installed);
    zem_info_container_destroy(container);
}

// The id the session file's reader must find: the number at the start of the deciphered whole
// blocks, -1 when they do not fit its buffer.
int32_t expected_session_id(const std::string &file) {
    const size_t blocks = file.size() / ENCRYPTION_BLOCK_SIZE;
    if (blocks * ENCRYPTION_BLOCK_SIZE > static_cast<size_t>(SESSION_CIPHER_BUFFER_SIZE))
        return -1;
    std::vector<uint8_t> plain(blocks * ENCRYPTION_BLOCK_SIZE + 1, 0);
    uint8_t key[ENCRYPTION_KEY_SIZE];
    encryption_key_from_string(RECEIVE_KEY, key);
    fuzz_require(encryption_ecb_blocks(key, false, reinterpret_cast<const uint8_t *>(file.data()), plain.data(),
                                       static_cast<int>(blocks)));
    return static_cast<int32_t>(std::strtol(reinterpret_cast<const char *>(plain.data()), nullptr, 10));
}

void fuzz_session_file(const harness &h, const uint8_t *data, size_t size, bool encipher) {
    std::string file(reinterpret_cast<const char *>(data), size);
    if (encipher) {
        std::vector<uint8_t> out(size / ENCRYPTION_BLOCK_SIZE * ENCRYPTION_BLOCK_SIZE + 32);
        int length = 0;
        fuzz_require(encrypt_write_to_string(out.data(), static_cast<int>(out.size()), data, static_cast<int>(size),
                                             RECEIVE_KEY, &length) == KI_SUCCESS);
        file.assign(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(length));
    }
    write_file(h.session_file, file);
    zem_agent_session_info_struct *session =
        zem_agent_session_info_create(SEND_KEY, RECEIVE_KEY, h.session_file.c_str(), nullptr);
    fuzz_require(session != nullptr);
    fuzz_require(session->session_id == expected_session_id(file));

    // A new id is written and read back; the same id is not written.
    const int32_t read = session->session_id;
    const int32_t next = read ^ static_cast<int32_t>(size * 2654435761u);
    const int status = zem_agent_session_info_update_session(session, &next, nullptr);
    fuzz_require(status == (next == read ? KI_INCOMPLETE : KI_SUCCESS) && session->session_id == next);
    zem_agent_session_info_struct *reread =
        zem_agent_session_info_create(SEND_KEY, RECEIVE_KEY, h.session_file.c_str(), nullptr);
    fuzz_require(reread != nullptr);
    fuzz_require(reread->session_id == (status == KI_SUCCESS ? next : expected_session_id(file)));
    zem_agent_session_info_destroy(reread);
    zem_agent_session_info_destroy(session);
}

}  // namespace

// Input: form byte (bit 0 the session file, else the registry; bit 1 the session file's content
// enciphered by the target; bits 2-7 the small section buffer's size, 1 to 64 times 16 bytes),
// then the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = the_harness();
    if (size < 1 || size > MAX_FILE_SIZE)
        return 0;
    const uint8_t form = data[0];
    if ((form & 1) != 0) {
        fuzz_session_file(h, data + 1, size - 1, (form & 2) != 0);
    } else {
        fuzz_registry(h, std::string(reinterpret_cast<const char *>(data + 1), size - 1),
                      static_cast<size_t>((form >> 2) + 1) * 16);
    }
    return 0;
}
