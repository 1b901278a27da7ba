// AES-256 block by block through OpenSSL's libcrypto.
#include "zem_agent_processor/encryption_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ki_status.h"

namespace {

// Owner read and write only, used when the file is created and by the fchmod that follows.
constexpr mode_t KEY_FILE_MODE = 0600;

// Lets unique_ptr free the OpenSSL context on every return path, the early failure returns inside
// the loops included.
struct cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_deleter>;

// AES-256-ECB without padding for one direction; null when libcrypto refuses.
cipher_context cipher_open_key(const uint8_t *key, bool encrypt) {
    cipher_context context(EVP_CIPHER_CTX_new());
    // Padding is off, so each 16-byte update yields exactly 16 bytes at once and no final call is
    // needed; any failing step resets the pointer, so callers only test for null.
    if (context == nullptr ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        context.reset();
    }
    return context;
}

cipher_context cipher_open(const char *key_string, bool encrypt) {
    uint8_t key[ENCRYPTION_KEY_SIZE];
    encryption_key_from_string(key_string, key);
    cipher_context context = cipher_open_key(key, encrypt);
    // The raw key bytes are wiped from the stack once initialisation has run, whether or not it
    // succeeded.
    OPENSSL_cleanse(key, sizeof key);
    return context;
}

bool cipher_block(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out) {
    // Succeeds only when libcrypto reports success and exactly one block of output, so a short
    // result never counts as a block.
    int written = 0;
    return EVP_CipherUpdate(context, out, &written, in, ENCRYPTION_BLOCK_SIZE) == 1 &&
           written == ENCRYPTION_BLOCK_SIZE;
}

// The next plain block of input at offset, zero-padded past its end.
void plain_block(const uint8_t *input, int input_length, int offset, uint8_t *block) {
    std::memset(block, 0, ENCRYPTION_BLOCK_SIZE);
    // For input_length 20 and offset 16, n is 4: bytes 16 to 19 are copied and the last 12 bytes
    // of the block stay zero.
    const int n =
        input_length - offset < ENCRYPTION_BLOCK_SIZE ? input_length - offset : ENCRYPTION_BLOCK_SIZE;
    std::memcpy(block, input + offset, static_cast<size_t>(n));
}

bool write_all(int descriptor, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        // write may take fewer bytes than asked; the loop resumes at the first unwritten byte and
        // retries an interrupted call.
        const ssize_t n = write(descriptor, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly one block; false at the end of the file or on a short last block.
bool read_block(int descriptor, uint8_t *block) {
    size_t have = 0;
    while (have < ENCRYPTION_BLOCK_SIZE) {
        // Short reads are joined until the block is full; end of file or any error other than
        // EINTR gives false, and both end the caller's loop the same way.
        const ssize_t n = read(descriptor, block + have, ENCRYPTION_BLOCK_SIZE - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void encryption_key_from_string(const char *key_string, uint8_t *key) {
    std::memset(key, 0, ENCRYPTION_KEY_SIZE);
    if (key_string != nullptr) {
        // strnlen caps the copy at 32 bytes, so a longer string gives only its first 32 characters
        // and no terminator is copied.
        std::memcpy(key, key_string, strnlen(key_string, ENCRYPTION_KEY_SIZE));
    }
}

bool encryption_ecb_blocks(const uint8_t *key, bool encrypt, const uint8_t *in, uint8_t *out, int count) {
    // in and out each hold count times 16 bytes; with count 0 the context is still opened and true
    // is returned.
    cipher_context context = cipher_open_key(key, encrypt);
    if (context == nullptr)
        return false;
    for (int i = 0; i < count; ++i) {
        if (!cipher_block(context.get(), in + i * ENCRYPTION_BLOCK_SIZE, out + i * ENCRYPTION_BLOCK_SIZE))
            return false;
    }
    return true;
}

int encrypt_write_to_string(uint8_t *output, int output_size, const uint8_t *input, int input_length,
                            const char *key, int *output_length) {
    // For input_length 20: 20 / 16 * 16 is 16, plus 32 gives 48 needed, while the output written
    // is 32 bytes, two blocks.
    const int needed =
        (input_length > 0 ? input_length / ENCRYPTION_BLOCK_SIZE * ENCRYPTION_BLOCK_SIZE : 0) + 32;
    if (output == nullptr || output_size < needed) {
        return KI_ERROR;
    }
    cipher_context context = cipher_open(key, true);
    if (context == nullptr) {
        return KI_ERROR;
    }
    // The output is cleared only after both checks pass; a block failure midway leaves the earlier
    // blocks written and *output_length at their total.
    std::memset(output, 0, static_cast<size_t>(output_size));
    *output_length = 0;
    uint8_t block[ENCRYPTION_BLOCK_SIZE];
    for (int offset = 0; offset < input_length; offset += ENCRYPTION_BLOCK_SIZE) {
        plain_block(input, input_length, offset, block);
        if (!cipher_block(context.get(), block, output + offset)) {
            return KI_ERROR;
        }
        *output_length = offset + ENCRYPTION_BLOCK_SIZE;
    }
    return KI_SUCCESS;
}

int decrypt_get_from_string(uint8_t *output, int output_size, const uint8_t *input, int input_length,
                            const char *key) {
    // A zero-length input passes, and the output is just cleared; deciphered output keeps the zero
    // padding of its last block.
    if (output == nullptr || input_length < 0 || input_length % ENCRYPTION_BLOCK_SIZE != 0 ||
        input_length > output_size) {
        return KI_ERROR;
    }
    cipher_context context = cipher_open(key, false);
    if (context == nullptr) {
        return KI_ERROR;
    }
    std::memset(output, 0, static_cast<size_t>(output_size));
    for (int offset = 0; offset < input_length; offset += ENCRYPTION_BLOCK_SIZE) {
        if (!cipher_block(context.get(), input + offset, output + offset)) {
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

int encrypt_write_to_file(const char *path, const uint8_t *input, int input_length, const char *key) {
    int descriptor;
    do {
        // O_NOFOLLOW refuses a symbolic link as the last path component, O_TRUNC empties an
        // existing file, and an interrupted open is retried.
        descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, KEY_FILE_MODE);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        fputs("File write error", stderr);
        fflush(stderr);
        return KI_ERROR;
    }
    // An existing file keeps its mode through O_CREAT: narrow it.
    int status = fchmod(descriptor, KEY_FILE_MODE) == 0 ? KI_SUCCESS : KI_ERROR;
    // After a failed fchmod no context is opened and no block is written, though the file has
    // already been emptied.
    cipher_context context = status == KI_SUCCESS ? cipher_open(key, true) : nullptr;
    if (context == nullptr)
        status = KI_ERROR;
    uint8_t block[ENCRYPTION_BLOCK_SIZE];
    uint8_t enciphered[ENCRYPTION_BLOCK_SIZE];
    // An empty input writes no block and leaves an empty file with KI_SUCCESS.
    for (int offset = 0; status == KI_SUCCESS && offset < input_length; offset += ENCRYPTION_BLOCK_SIZE) {
        plain_block(input, input_length, offset, block);
        if (!cipher_block(context.get(), block, enciphered) ||
            !write_all(descriptor, enciphered, sizeof enciphered)) {
            status = KI_ERROR;
        }
    }
    if (close(descriptor) != 0)
        status = KI_ERROR;
    return status;
}

int decrypt_get_from_file(const char *path, uint8_t *output, int output_size, const char *key) {
    int descriptor;
    do {
        descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return KI_ERROR;
    }
    cipher_context context = cipher_open(key, false);
    int status = context != nullptr ? KI_SUCCESS : KI_ERROR;
    uint8_t block[ENCRYPTION_BLOCK_SIZE];
    // Ends at the first short or missing block; a read error ends it the same way and keeps the
    // status reached so far.
    for (int offset = 0; status == KI_SUCCESS && read_block(descriptor, block);
         offset += ENCRYPTION_BLOCK_SIZE) {
        // The bound is tested block by block: with output_size 40 the third block, at offset 32
        // and needing 48 bytes, fails, and earlier blocks stay in output.
        if (offset + ENCRYPTION_BLOCK_SIZE > output_size ||
            !cipher_block(context.get(), block, output + offset)) {
            status = KI_ERROR;
        }
    }
    close(descriptor);
    return status;
}
