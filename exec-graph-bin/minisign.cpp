/*
 * Parses a minisign public key and checks a signature file against data with libsodium. Text is
 * cut into lines, the base64 lines are decoded to fixed sizes, and the raw bytes are then read by
 * offset: 2 bytes of algorithm, 8 of key id, then the key or signature. A check passes only when
 * both the data's signature and the global signature over the trusted comment verify under the
 * same key.
 */
#include "exec-graph-bin/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>

namespace vantorel_agent::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix because the global signature covers just the text after
// it.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Base64 (standard alphabet, padded) of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t length = 0;
    const char* end = nullptr;
    // Demanding the exact length and that all input was consumed lets callers index the result
    // without further bounds checks.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size)
        return std::nullopt;
    return out;
}

// The lines of a text, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line feed adds no
    // empty line: "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hex.
std::string key_id_text(const std::uint8_t* id) {
    std::string out;
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
    return out;
}

// The static runs sodium_init once per process, so a failure is remembered too.
bool init_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

support::Result<PublicKey> parse_public_key(std::string_view text) {
    std::string_view line;
    // The first line that is neither empty nor an untrusted comment is taken as the key; with
    // none, the empty line fails the size check.
    for (std::string_view l : lines_of(text))
        if (!l.empty() && !l.starts_with(untrusted_prefix)) {
            line = l;
            break;
        }
    auto bytes = decode_base64(line, 2 + 8 + 32);
    if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return support::fail("invalid public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

support::Result<void> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
    if (!init_sodium()) return support::fail("cannot initialise the signature library");
    auto lines = lines_of(signature_file);
    // Lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return support::fail("invalid signature file");
    auto signature = decode_base64(lines[1], 2 + 8 + 64);
    auto global = decode_base64(lines[3], 64);
    if (!signature || !global) return support::fail("invalid signature file");
    const std::uint8_t* s = signature->data();
    const bool hashed = s[0] == 'E' && s[1] == 'D';
    if (s[0] != 'E' || (s[1] != 'd' && !hashed)) return support::fail("invalid signature file");
    // Comparing ids first turns a wrong key into a specific error instead of a plain mismatch.
    if (std::memcmp(s + 2, key.key_id.data(), 8) != 0)
        return support::fail(fmt::format("signature key id {} does not match the public key's {}", key_id_text(s + 2),
                                         key_id_text(key.key_id.data())));

    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The hashed form signs the 64-byte digest, so message and size must switch together.
    if (hashed) {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(s + 10, message, message_size, key.key.data()) != 0)
        return support::fail("signature does not match the data");

    // The global signature covers the signature and the trusted comment's text.
    std::string_view comment = lines[2].substr(trusted_prefix.size());
    // Rebuilds the signed bytes: the 64 raw signature bytes, then the comment without prefix or
    // line ending.
    std::vector<unsigned char> signed_comment(s + 10, s + 10 + 64);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return support::fail("trusted comment does not match its signature");
    return {};
}

}  // namespace vantorel_agent::minisign
