#pragma once
// Response bodies made while they are sent: the editor's stored gzip files inflated piece by
// piece for clients that do not take gzip, and any such body compressed on the way by the
// response compression layer. A body is pulled one piece at a time; nothing holds the whole of
// it in memory.

#include <cstddef>
#include <memory>
#include <string_view>

#include "support/error.hpp"

namespace exec_graph_web::body {

// Inflated pieces hold at most this many bytes.
inline constexpr std::size_t inflate_piece = 4096;

class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece, valid until the next call; empty once the body is complete. An error
    // leaves the body cut short.
    [[nodiscard]] virtual support::Result<std::string_view> next() = 0;
};

// The content of one gzip member, which must outlive the source.
[[nodiscard]] std::unique_ptr<BodySource> inflating_source(std::string_view gzip_member);

enum class Coding : unsigned char { gzip, deflate, br, zstd };
// `inner` compressed with `coding` at its default level (deflate: the zlib wrapping).
[[nodiscard]] std::unique_ptr<BodySource> compressing_source(std::unique_ptr<BodySource> inner, Coding coding);

}  // namespace exec_graph_web::body
