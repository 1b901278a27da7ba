// AES-256 (FIPS-197) in ECB form for the QUELM logon, market list, logon answer and the session
// file: the plain bytes zero-padded to 16-byte blocks, each block enciphered on its own. The key is
// the first 32 characters of a key string (zero bytes when it is shorter). No state between calls.
#pragma once

#include <cstdint>

constexpr int ENCRYPTION_BLOCK_SIZE = 16;
constexpr int ENCRYPTION_KEY_SIZE = 32;

// The AES-256 key of a key string: its first 32 characters, zero bytes past its end.
void encryption_key_from_string(const char *key_string, uint8_t *key);
// count whole blocks enciphered (or deciphered) with a raw 32-byte key; false when libcrypto refuses.
bool encryption_ecb_blocks(const uint8_t *key, bool encrypt, const uint8_t *in, uint8_t *out, int count);

// Enciphers input into output (cleared first). KI_ERROR, nothing written, when output_size is below
// the input length rounded down to a block plus 32. *output_length: the padded length (0 for an
// empty input).
int encrypt_write_to_string(uint8_t *output, int output_size, const uint8_t *input, int input_length,
                            const char *key, int *output_length);
// Deciphers input into output (cleared first). KI_ERROR, nothing written, when the input length is
// not a multiple of 16 or is larger than output_size.
int decrypt_get_from_string(uint8_t *output, int output_size, const uint8_t *input, int input_length,
                            const char *key);
// Writes the enciphered blocks to path, created 0600 (or emptied and set to 0600), never through a
// symbolic link. KI_ERROR after "File write error" on standard error when it cannot be opened.
int encrypt_write_to_file(const char *path, const uint8_t *input, int input_length, const char *key);
// Deciphers the whole blocks of path into output (the caller clears it); trailing bytes are
// ignored. KI_ERROR when the file cannot be opened or holds more whole blocks than output_size.
int decrypt_get_from_file(const char *path, uint8_t *output, int output_size, const char *key);
