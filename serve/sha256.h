#pragma once
// SHA-256 for the entity tags and the log's tag digests. Each host links one implementation
// (sha256_openssl.cpp natively), so that the core itself needs no crypto library.
#include <string>
#include <string_view>

namespace serve {

// SHA-256 in lower-case hexadecimal.
std::string Sha256Hex(std::string_view bytes);

} // namespace serve
