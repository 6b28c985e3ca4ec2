/*
 * Makes and prints the small values the node's layers share: ids from random or received bytes,
 * encodings from and to text. Both encoding conversions go through one table in which a name's
 * position is its numeric id. Bad id bytes are refused with an error, while an unknown encoding
 * name is kept as the schema of id 0, so reading an encoding from text cannot fail.
 */
#include "zenoh/types.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>

namespace zenoh {

namespace {

// The order is the id numbering, so a name inserted or moved here would renumber the ones behind
// it; "text/plain" must stay at index 4 to match Encoding::text_plain().
constexpr std::array<std::string_view, 53> encoding_names = {
    "zenoh/bytes", "zenoh/string", "zenoh/serialized", "application/octet-stream", "text/plain",
    "application/json", "text/json", "application/cdr", "application/cbor", "application/yaml", "text/yaml",
    "text/json5", "application/python-serialized-object", "application/protobuf",
    "application/java-serialized-object", "application/openmetrics-text", "image/png", "image/jpeg", "image/gif",
    "image/bmp", "image/webp", "application/xml", "application/x-www-form-urlencoded", "text/html", "text/xml",
    "text/css", "text/javascript", "text/markdown", "text/csv", "application/sql", "application/coap-payload",
    "application/json-patch+json", "application/json-seq", "application/jsonpath", "application/jwt",
    "application/mp4", "application/soap+xml", "application/yang", "audio/aac", "audio/flac", "audio/mp4",
    "audio/ogg", "audio/vorbis", "video/h261", "video/h263", "video/h264", "video/h265", "video/h266", "video/mp4",
    "video/ogg", "video/raw", "video/vp8", "video/vp9"};

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string_view whatami_name(WhatAmI w) {
    switch (w) {
        case WhatAmI::router: return "router";
        case WhatAmI::peer: return "peer";
        case WhatAmI::client: return "client";
    }
    return "unknown";
}

ZenohId ZenohId::random() {
    ZenohId id;
    id.size_ = 16;
    std::random_device rd;  // the system's cryptographic source on Linux
    for (std::size_t i = 0; i < 16; i += 4) {
        std::uint32_t v = rd();
        for (std::size_t j = 0; j < 4; ++j) id.bytes_[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    if (id.bytes_[15] == 0) id.bytes_[15] = 1;
    return id;
}

support::Result<ZenohId> ZenohId::from_bytes(ByteView bytes) {
    if (bytes.empty() || bytes.size() > 16) return support::fail("a zenoh id has 1 to 16 bytes");
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        return support::fail("a zenoh id may not be all zeros");
    ZenohId id;
    // The bytes behind the copied ones stay zero from the member initialiser; padded() and the
    // defaulted comparison depend on that.
    std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
    id.size_ = static_cast<std::uint8_t>(bytes.size());
    return id;
}

std::string ZenohId::to_string() const {
    std::string out;
    // trailing zero bytes are not significant: print the number without leading zeros of its padding
    std::size_t n = size_;
    while (n > 1 && bytes_[n - 1] == 0) --n;
    // Counts down from n - 1 to 0: bytes 01 02 print as "0201".
    for (std::size_t i = n; i-- > 0;) fmt::format_to(std::back_inserter(out), "{:02x}", bytes_[i]);
    return out;
}

Encoding Encoding::from_string(std::string_view text) {
    std::string_view name = text.substr(0, text.find(';'));
    for (std::size_t i = 0; i < encoding_names.size(); ++i) {
        if (encoding_names[i] == name) {
            Encoding e{static_cast<std::uint16_t>(i), {}};
            // The + 1 skips the ';', so "text/plain;utf-8" gives id 4 and schema "utf-8". With
            // nothing behind the ';' the schema is empty and to_string() leaves the ';' out.
            if (name.size() < text.size()) e.schema = std::string(text.substr(name.size() + 1));
            return e;
        }
    }
    return Encoding{0, std::string(text)};
}

std::string Encoding::to_string() const {
    // An id past the table prints as its number, for example "60".
    std::string out = id < encoding_names.size() ? std::string(encoding_names[id]) : fmt::format("{}", id);
    if (!schema.empty()) {
        out += ';';
        out += schema;
    }
    return out;
}

}  // namespace zenoh
