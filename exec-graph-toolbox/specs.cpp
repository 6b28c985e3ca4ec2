/*
 * Gives the catalogue enums their text names and implements the JSON box as a shared pointer to a
 * value that is copied only on change. Default-made and moved-from boxes point at one process-wide
 * null, so every box can be read without a null check.
 */
#include "exec-graph-toolbox/specs.hpp"

#include <boost/json/value.hpp>

namespace exec_graph_toolbox::specs {

std::string_view color_name(Color color) noexcept {
    switch (color) {
    case Color::Red: return "red";
    case Color::Green: return "green";
    case Color::Lime: return "lime";
    case Color::Purple: return "purple";
    case Color::Blue: return "blue";
    case Color::Gray: return "gray";
    case Color::White: return "white";
    }
    // Reached only by a value outside the enumerators, such as one cast from a stray integer.
    return "red";
}

std::string_view pin_container_name(PinContainer c) noexcept {
    switch (c) {
    case PinContainer::Single: return "single";
    case PinContainer::Option: return "option";
    case PinContainer::Array: return "array";
    case PinContainer::Any: return "any";
    }
    return "single";
}

std::string_view pin_count_name(PinCount c) noexcept { return c == PinCount::ZeroOrMore ? "zero_or_more" : "one"; }

namespace {
// The null that default-made boxes share.
const std::shared_ptr<const boost::json::value>& shared_null() {
    static const std::shared_ptr<const boost::json::value> null = std::make_shared<boost::json::value>();
    return null;
}
}  // namespace

JsonBox::JsonBox() : value_(shared_null()) {}
// Values are made non-const and held through a pointer to const: `mutate` may then change the
// value of a box that holds the only reference.
JsonBox::JsonBox(boost::json::value value) : value_(std::make_shared<boost::json::value>(std::move(value))) {}
// The source gets the shared null back, because get() dereferences without checking.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::move(other.value_)) { other.value_ = shared_null(); }
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    // Swapping leaves both boxes holding a value, and moving a box onto itself changes nothing.
    value_.swap(other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;

boost::json::value& JsonBox::mutate() {
    // The static null keeps a reference of its own, so a default-made box counts at least two here
    // and is copied before it changes.
    if (value_.use_count() != 1) value_ = std::make_shared<boost::json::value>(*value_);
    return const_cast<boost::json::value&>(*value_);
}

// Boxes sharing one value compare equal by pointer, which skips walking the JSON tree.
bool operator==(const JsonBox& a, const JsonBox& b) noexcept { return a.value_ == b.value_ || *a.value_ == *b.value_; }

}  // namespace exec_graph_toolbox::specs
