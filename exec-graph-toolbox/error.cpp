/*
 * Builds the location paths of graph errors, renders an error as report text and turns lower
 * errors into graph errors. A node id is split into one location per macro level, and a pin, if
 * given, is put on the innermost one. The report then walks those locations in the same order,
 * outermost first. Naming the file changes only the message and keeps the locations.
 */
#include "exec-graph-toolbox/error.hpp"

#include "exec-graph-toolbox/registry.hpp"
#include "support/file.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_toolbox::error {

StackTrace split_node_path(std::string_view node_id) {
    StackTrace path;
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = node_id.find("::", start);
        if (sep == std::string_view::npos) {
            path.push_back({std::string(node_id.substr(start)), std::nullopt});
            return path;
        }
        path.push_back({std::string(node_id.substr(start, sep - start)), std::nullopt});
        // Skips both colons, so pieces never overlap: "a:::b" gives "a" and ":b". After a trailing
        // "::" start equals the size, which substr accepts, and the last piece is empty.
        start = sep + 2;
    }
}

StackTrace node_path_with_pin(std::string_view node_id, PinDirection direction, std::string_view pin) {
    StackTrace path = split_node_path(node_id);
    // back() is valid even for an empty id, since the split always yields at least one piece.
    path.back().pin = PinLocation{direction, std::string(pin)};
    return path;
}

void format_graph_errors(const GraphError& error, std::string& out) {
    out += "Error: ";
    // Messages quote outside text (node types, a server's error text): control characters are
    // escaped, line breaks kept, since a message may hold a nested report.
    support::text::append_echo(out, error.message(),
                               support::text::EchoForm{.limit = support::text::EchoForm::unlimited, .multiline = true});
    out += '\n';
    for (const NodeLocation& location : error.locations()) {
        // Node ids and socket ids come from documents.
        out += "  ";
        support::text::append_echo(out, location.node);
        if (location.pin) {
            out += location.pin->direction == PinDirection::In ? " in@" : " out@";
            support::text::append_echo(out, location.pin->pin);
        }
        out += '\n';
    }
}

std::string GraphError::report() const {
    std::string out;
    format_graph_errors(*this, out);
    return out;
}

GraphError graph_error_from(registry::PathError lower) {
    return GraphError(std::string(registry::path_error_text(lower)));
}

GraphError graph_error_from(registry::TypeNameError lower) {
    return GraphError(std::string(registry::type_name_error_text(lower)));
}

GraphError in_file(GraphError error, std::string_view path) {
    std::string named = support::file_error_text(path, error.message());
    // What is left after cutting the message off the end is the file part: for "g.json" and "bad"
    // it is "g.json: ". This relies on file_error_text putting the message last. The view points
    // into named, so named may be moved only after the check below.
    const std::string_view prefix = std::string_view(named).substr(0, named.size() - error.message().size());
    if (error.message().starts_with(prefix)) return error;
    return GraphError(std::move(named), error.locations());
}

}  // namespace exec_graph_toolbox::error
