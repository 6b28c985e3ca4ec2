#pragma once
// A UUID read from a JSON string, for the record readers of this component (support/json/record.hpp):
// `json::required_field<&R::id, json::Converted<UuidText>>("id")`. A value that is no string fails with
// "invalid type: ..., expected a UUID string"; a string in none of the four forms with
// "UUID parsing failed: " and the reason.

#include <string_view>

#include "exec-graph-runner/core/uuid.hpp"
#include "support/error.hpp"

namespace exec_graph_proto {

struct UuidText {
    using type = exec_graph_runner::core::Uuid;
    static constexpr std::string_view expected = "a UUID string";
    static support::Result<type> convert(std::string_view text) {
        auto uuid = type::parse(text);
        if (!uuid) return support::fail("UUID parsing failed: " + uuid.error().message());
        return *uuid;
    }
};

}  // namespace exec_graph_proto
