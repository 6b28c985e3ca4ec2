#pragma once
// `Uuid`: a universally unique identifier, its 16 bytes in the order its text shows them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::core {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;

    // 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that
    // form after "urn:uuid:"; digits in either case. The error is the parser's detail.
    [[nodiscard]] static support::Result<Uuid> parse(std::string_view text);
    // Lower-case hyphenated form, 36 characters.
    [[nodiscard]] std::string to_string() const;
    void append_to(std::string& out) const;
};

template <>
struct TypeNames<Uuid> {
    static constexpr std::string_view path = "exec_graph_runner::core::Uuid";
    static constexpr std::string_view short_path = "Uuid";
    static constexpr std::string_view module = "exec_graph_runner::core";
};

}  // namespace exec_graph_runner::core
