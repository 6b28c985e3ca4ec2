/*
 * Turns a node type's pin specifications into sockets. sockets_for_spec works out how many sockets
 * a pin gives and calls socket_for_pin for each, which makes the id, the type text and the
 * starting value. The data type names met on the way are added to the caller's set, which is not
 * cleared here, so one set can gather several lists.
 */
#include "exec-graph-toolbox/versions/v0_6_sockets.hpp"

#include <fmt/format.h>

namespace exec_graph_toolbox::versions {

Socket socket_for_pin(const specs::PinSpec& pin, std::uint32_t index, bool input, UsedTypes& used) {
    using Tag = signature::CatalogPinType::Tag;
    std::string base;
    switch (pin.type.tag) {
    case Tag::Flow: base = "flow"; break;
    case Tag::Data:
        base = pin.type.data;
        used.insert(base);
        break;
    case Tag::Wildcard: base = fmt::format("wildcard/{}", pin.type.index); break;
    case Tag::UserDefined:
    case Tag::UserDefinedOrFlow:
        base = "string";
        used.insert(base);
        break;
    }
    Socket socket;
    socket.id = fmt::format("{}-{}", input ? "in" : "out", index);
    socket.label = pin.label;
    switch (pin.container) {
    case specs::PinContainer::Option: socket.value_type = fmt::format("option<{}>", base); break;
    case specs::PinContainer::Array: socket.value_type = fmt::format("array<{}>", base); break;
    case specs::PinContainer::Single:
    // Moving is fine here because `used` took its own copy above.
    case specs::PinContainer::Any: socket.value_type = std::move(base); break;
    }
    if (pin.default_value) socket.value = *pin.default_value;
    return socket;
}

std::vector<Socket> sockets_for_spec(const std::vector<specs::PinSpec>& pins, bool input, UsedTypes& used) {
    std::vector<Socket> sockets;
    sockets.reserve(pins.size());
    for (const auto& pin : pins) {
        const std::uint32_t count =
            pin.count == specs::PinCount::ZeroOrMore ? pin.default_count.value_or(0) : std::uint32_t{1};
        // The index is the list's length before the push: one single pin, then a repeatable pin of
        // count 2, gives in-0, in-1 and in-2.
        for (std::uint32_t i = 0; i < count; ++i)
            sockets.push_back(socket_for_pin(pin, static_cast<std::uint32_t>(sockets.size()), input, used));
    }
    return sockets;
}

}  // namespace exec_graph_toolbox::versions
