/*
 * Hashes the whole input with a single OpenSSL call and turns the raw digest into text through
 * LowerHex.
 */
#include "serve/sha256.h"

#include <openssl/sha.h>

#include "serve/download_text.h"

namespace serve {

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return LowerHex(digest, sizeof digest);
}

} // namespace serve
