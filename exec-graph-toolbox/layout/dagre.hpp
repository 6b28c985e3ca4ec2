#pragma once
// Layered left-to-right layout computed by an outside program: the `deno` runtime running a
// small script that uses the dagre layout library. The script gets the node sizes and the
// edges as an object literal in place of its input placeholder and prints the marker line,
// {"positions": [[x, y, rank], ...]} and the marker line again on its standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.hpp"

namespace support::json {
struct RecordSpec;
}

namespace exec_graph_toolbox::layout {

struct NodeSize {
    double width = 0.0;
    double height = 0.0;
};

// Node numbers, from the order in which the nodes were given.
struct LayoutEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
};

struct LayoutPosition {
    double x = 0.0;
    double y = 0.0;
    std::uint32_t rank = 0;

    friend bool operator==(const LayoutPosition&, const LayoutPosition&) = default;
};

// What the script prints between the markers.
struct DagreOutput {
    std::vector<std::tuple<double, double, std::uint32_t>> positions;
};
const support::json::RecordSpec& json_record(std::type_identity<DagreOutput>);

// Reads the script's output object; failures end in " at line L column C".
[[nodiscard]] support::Result<DagreOutput> read_dagre_output(std::string_view text);

inline constexpr std::string_view layout_marker = ">>>>OUTPUT<<<<";

// The layout input, compact: {"armor":">>>>OUTPUT<<<<","nodes":[[w,h],...],"edges":[[s,t],...]}.
[[nodiscard]] std::string dagre_input_json(std::span<const NodeSize> sizes, std::span<const LayoutEdge> edges);

// The script as carried, with its input placeholder.
[[nodiscard]] std::string_view dagre_script() noexcept;

// The lines after the first marker line up to the next one (or the end), joined with "\n";
// "\r" before a line end is dropped. Empty when there is no marker.
[[nodiscard]] std::string text_between_markers(std::string_view output);

// How the outside program is started: `program run --node-modules-dir=manual --cached-only -`
// (the script's packages come from the working directory's node_modules, never from the
// network), `program` looked up on the search path unless it holds a "/"; the child is ended
// (killed and reaped) when it runs past `timeout`, whether or not it still holds its pipes. Of
// its standard output at most `output_limit` bytes are taken (more fails the layout and ends
// the child); of its standard error the first `error_limit` bytes are kept and shown, cut with
// an ellipsis.
struct DagreRunner {
    std::string program = "deno";
    std::optional<std::string> working_directory;
    std::chrono::milliseconds timeout{120'000};
    std::size_t output_limit = std::size_t{64} << 20;
    std::size_t error_limit = std::size_t{64} << 10;
};

// The runner of the installed layout package (the directory that scripts/setup fills with npm:
// VANTOREL_LAYOUT_DIR, else the one of this source tree): run in that directory, by the runtime
// installed there when there is one, else by `deno` on the search path.
[[nodiscard]] DagreRunner installed_layout_runner();

// Runs the layout: exactly one position per node, in node order.
[[nodiscard]] support::Result<std::vector<LayoutPosition>> run_dagre(std::span<const NodeSize> sizes,
                                                                     std::span<const LayoutEdge> edges,
                                                                     const DagreRunner& runner = {});

}  // namespace exec_graph_toolbox::layout
