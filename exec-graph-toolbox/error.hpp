#pragma once
// The graph toolbox's error: a message and the place in the graph where it arose, as a
// path of node locations from the outermost macro instance inward to a node and,
// where it matters, one of its pins.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::text {
class Formatter;
}

namespace exec_graph_toolbox::registry {
enum class PathError : std::uint8_t;
enum class TypeNameError : std::uint8_t;
}  // namespace exec_graph_toolbox::registry

namespace exec_graph_toolbox::error {

using support::text::Formatter;

enum class PinDirection : std::uint8_t { In, Out };

struct PinLocation {
    PinDirection direction = PinDirection::In;
    std::string pin;

    static PinLocation in(std::string pin) { return {PinDirection::In, std::move(pin)}; }
    static PinLocation out(std::string pin) { return {PinDirection::Out, std::move(pin)}; }

    friend bool operator==(const PinLocation&, const PinLocation&) = default;
};

// One segment of a node id; the last location of a path may name a pin.
struct NodeLocation {
    std::string node;
    std::optional<PinLocation> pin;

    friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

using StackTrace = std::vector<NodeLocation>;

// The id cut at every "::" (left to right, no overlap), one location per piece, empty
// pieces included; never empty.
StackTrace split_node_path(std::string_view node_id);
// The same, with the pin on the last location.
StackTrace node_path_with_pin(std::string_view node_id, PinDirection direction, std::string_view pin);

class GraphError {
public:
    explicit GraphError(std::string message, StackTrace locations = {})
        : message_(std::move(message)), locations_(std::move(locations)) {}

    static GraphError at_node(std::string message, std::string_view node_id) {
        return GraphError(std::move(message), split_node_path(node_id));
    }
    static GraphError at_pin(std::string message, std::string_view node_id, PinDirection direction,
                             std::string_view pin) {
        return GraphError(std::move(message), node_path_with_pin(node_id, direction, pin));
    }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const StackTrace& locations() const noexcept { return locations_; }

    // The report text; see `format_graph_errors`.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const GraphError&, const GraphError&) = default;

private:
    std::string message_;
    StackTrace locations_;
};

// "Error: {message}\n", then per location two blanks, the node, " in@{pin}" or
// " out@{pin}" or nothing, and a line break. Control characters of the message (but line
// breaks and tabs), the node and the pin are escaped; ordinary text reads as given.
void format_graph_errors(const GraphError& error, std::string& out);

// The error of loading the graph of file `path`, the file named first: "{path}: {message}"
// (the path's control characters escaped), unless the message names the file already.
[[nodiscard]] GraphError in_file(GraphError error, std::string_view path);

// What loading a graph fails with when memory runs out on its way (a document that asks for
// more than the machine has).
inline constexpr std::string_view out_of_memory_text = "out of memory while loading the graph";

// A lower error becomes a graph error by its text, with no locations. Every error type of
// the toolbox has a `message()`; so has `support::Error`.
template <class E>
    requires requires(const E& e) {
        { e.message() } -> std::convertible_to<std::string>;
    }
GraphError graph_error_from(const E& lower) {
    return GraphError(std::string(lower.message()));
}
GraphError graph_error_from(registry::PathError lower);
GraphError graph_error_from(registry::TypeNameError lower);

// Debug forms: `In("b")`, and the error as
// `Error { message: "m", backtrace: StackTrace([("m1", None), ("inner", Some(In("b")))]) }`.
void debug_fmt(Formatter& f, const PinLocation& pin);
void debug_fmt(Formatter& f, const NodeLocation& location);
void debug_fmt(Formatter& f, const GraphError& error);

}  // namespace exec_graph_toolbox::error
