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

JsonBox::JsonBox() : value_(std::make_unique<boost::json::value>()) {}
JsonBox::JsonBox(boost::json::value value) : value_(std::make_unique<boost::json::value>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<boost::json::value>(*other.value_)) {}
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::make_unique<boost::json::value>()) {
    value_.swap(other.value_);
}
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    value_.swap(other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;

bool operator==(const JsonBox& a, const JsonBox& b) noexcept { return *a.value_ == *b.value_; }

}  // namespace exec_graph_toolbox::specs
