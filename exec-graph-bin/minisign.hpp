#pragma once
// Ed25519 signatures in the minisign formats: a public key (the 56-character base64 line,
// alone or after its "untrusted comment:" line) and a signature file (untrusted comment,
// signature, trusted comment, global signature). Both the legacy form ("Ed", the message
// signed as it is) and the hashed one ("ED", its BLAKE2b-512 hash signed) are read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel_agent::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// "invalid public key".
[[nodiscard]] support::Result<PublicKey> parse_public_key(std::string_view text);

// Checks `data` against the signature file's text: the key id, the signature of the data
// and the global signature over it and the trusted comment. Errors: "invalid signature
// file", "signature key id {} does not match the public key's {}", "signature does not
// match the data", "trusted comment does not match its signature".
[[nodiscard]] support::Result<void> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

}  // namespace vantorel_agent::minisign
