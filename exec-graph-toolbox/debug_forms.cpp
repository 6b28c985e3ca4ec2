// Debug forms of the toolbox's identifiers and errors.

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"

#include "support/text/debug.hpp"

namespace exec_graph_toolbox::registry {

void debug_fmt(Formatter& f, ScalarDataTypeId id) { f.debug_tuple("ScalarDataTypeId").field(id.value).finish(); }

void debug_fmt(Formatter& f, ContainerKind kind) { f.write_str(container_name(kind)); }

void debug_fmt(Formatter& f, TypeNameError err) { f.write_str(type_name_error_debug(err)); }

// The accessors are read only under their own tag: wildcard_index() for Wildcard, scalar() for
// Concrete, container() for both. Flow has no parts to show and prints as a bare word. With no
// default branch, a tag outside these three would write nothing, so a new tag needs its own case
// here.
void debug_fmt(Formatter& f, DataTypeId id) {
    switch (id.tag()) {
    case DataTypeId::Tag::Flow: f.write_str("Flow"); return;
    case DataTypeId::Tag::Wildcard:
        f.debug_struct("Wildcard").field("idx", id.wildcard_index()).field("container", id.container()).finish();
        return;
    case DataTypeId::Tag::Concrete:
        f.debug_struct("Concrete").field("scalar", id.scalar()).field("container", id.container()).finish();
        return;
    }
}

void debug_fmt(Formatter& f, const InvalidDataType& err) { f.debug_tuple("InvalidDataType").field(err.text).finish(); }

void debug_fmt(Formatter& f, PathError err) { f.write_str(path_error_debug(err)); }

// err.len serves two kinds: it is the lower bound for TooShort and the upper bound for TooLong,
// and only the printed field name tells them apart.
void debug_fmt(Formatter& f, const IdentError& err) {
    switch (err.kind) {
    case IdentError::Kind::Empty: f.write_str("Empty"); return;
    case IdentError::Kind::TooShort: f.debug_struct("TooShort").field("min_len", err.len).finish(); return;
    case IdentError::Kind::TooLong: f.debug_struct("TooLong").field("max_len", err.len).finish(); return;
    case IdentError::Kind::InvalidFirstChar: f.debug_tuple("InvalidFirstChar").field(err.ch).finish(); return;
    // Unlike a bad first character, which prints alone, this kind also shows err.sep next to the
    // character.
    case IdentError::Kind::InvalidChar:
        f.debug_struct("InvalidChar").field("ch", err.ch).field("sep", err.sep).finish();
        return;
    }
}

// Only the members that belong to the kind are printed. Both naming kinds use the label "err", but
// InvalidName takes it from path_err and InvalidNodeName from ident_err, so the two must not be
// swapped.
void debug_fmt(Formatter& f, const RegistryError& err) {
    switch (err.kind) {
    case RegistryError::Kind::InvalidName:
        f.debug_struct("InvalidName").field("name", err.name).field("err", err.path_err).finish();
        return;
    case RegistryError::Kind::InvalidNodeName:
        f.debug_struct("InvalidNodeName").field("name", err.name).field("err", err.ident_err).finish();
        return;
    case RegistryError::Kind::DataAlreadyRegistered:
        f.debug_struct("DataAlreadyRegistered").field("id", err.id).field("name", err.name).finish();
        return;
    case RegistryError::Kind::NodeAlreadyRegistered:
        f.debug_struct("NodeAlreadyRegistered").field("name", err.name).finish();
        return;
    }
}

}  // namespace exec_graph_toolbox::registry

namespace exec_graph_toolbox::error {

void debug_fmt(Formatter& f, const PinLocation& pin) {
    f.debug_tuple(pin.direction == PinDirection::In ? "In" : "Out").field(pin.pin).finish();
}

// The empty tuple name leaves just the parentheses, so a location reads as a plain pair of node
// and optional pin.
void debug_fmt(Formatter& f, const NodeLocation& location) {
    f.debug_tuple("").field(location.node).field(location.pin).finish();
}

void debug_fmt(Formatter& f, const GraphError& error) {
    f.debug_struct("Error")
        .field("message", error.message())
        .field_with("backtrace", [&](Formatter& inner) {
            // StackTrace is only an alias of std::vector and has no debug form of its own, so the
            // wrapper's name is written here by hand.
            inner.debug_tuple("StackTrace").field(error.locations()).finish();
        })
        .finish();
}

}  // namespace exec_graph_toolbox::error
