/*
 * Holds a JSON tree on the heap with value semantics and prints it in a tagged debug form.
 * Constructors and copies allocate a tree of their own, while moves only pass pointers along. The
 * printer walks the tree by kind and calls itself for array items and object members, so its
 * recursion is as deep as the nesting of the document.
 */
#include "exec-graph-runner/nodes/json/json_value.hpp"

#include <boost/json/value.hpp>

#include "support/json/integer.hpp"
#include "support/json/write.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::nodes::json {

// Even JSON null gets an allocated tree, because get() dereferences the pointer without a check.
JsonValue::JsonValue() : tree_(std::make_unique<boost::json::value>()) {}
// make_unique constructs with parentheses, which moves the tree; brace initialization of a
// boost::json::value could wrap it in a one-element array instead.
JsonValue::JsonValue(boost::json::value tree) : tree_(std::make_unique<boost::json::value>(std::move(tree))) {}
JsonValue::JsonValue(const JsonValue& other) : tree_(std::make_unique<boost::json::value>(*other.tree_)) {}
// A moved-from value may only be assigned to or destroyed.
JsonValue::JsonValue(JsonValue&& other) noexcept : tree_(std::move(other.tree_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    // The copy is complete before the old tree is released, so a throwing allocation leaves this
    // value as it was. The source must not be moved-from, since its pointer is dereferenced.
    if (this != &other) tree_ = std::make_unique<boost::json::value>(*other.tree_);
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    // After the swap the source owns the old tree of this object and frees it later. Moving a
    // value onto itself changes nothing.
    tree_.swap(other.tree_);
    return *this;
}
// Defaulted here and not in the header, because unique_ptr needs the complete boost::json::value
// to delete it and the header only has a forward declaration.
JsonValue::~JsonValue() = default;

// The scalar tags stay on one line in the pretty form; arrays and objects follow it.
void json_tree_debug(const boost::json::value& v, support::text::Formatter& f) {
    std::string text;
    switch (v.kind()) {
        case boost::json::kind::null:
            f.write_str("Null");
            return;
        case boost::json::kind::bool_:
            f.write_str(v.get_bool() ? "Bool(true)" : "Bool(false)");
            return;
        case boost::json::kind::uint64:
        case boost::json::kind::int64:
        case boost::json::kind::double_:
            text = "Number(";
            if (v.is_uint64())
                support::json::append_u64(text, v.get_uint64());
            else if (v.is_int64())
                support::json::append_i64(text, v.get_int64());
            else
                support::json::append_f64(text, v.get_double());
            text += ')';
            f.write_str(text);
            return;
        case boost::json::kind::string:
            // Wide integers are stored in string nodes, so this test must come before the plain
            // string case; otherwise they would print as quoted String(...) and not as
            // Number(...).
            if (support::json::is_wide_integer(v)) {
                text = "Number(";
                text += support::json::wide_integer_digits(v.get_string());
                text += ')';
                f.write_str(text);
                return;
            }
            text = "String(";
            support::text::append_debug_str(text, std::string_view(v.get_string()));
            text += ')';
            f.write_str(text);
            return;
        case boost::json::kind::array: {
            f.write_str("Array ");
            auto list = f.debug_list();
            // Each item is printed through the formatter that the list helper hands in, not
            // through f. The array [1, null] gives the entries Number(1) and Null.
            for (const auto& item : v.get_array()) list.entry_with([&](support::text::Formatter& g) { json_tree_debug(item, g); });
            list.finish();
            return;
        }
        case boost::json::kind::object: {
            f.write_str("Object ");
            auto map = f.debug_map();
            // Keys are printed as quoted text without a String tag, while values keep theirs:
            // {"k": null} gives Object {"k": Null}.
            for (const auto& member : v.get_object())
                map.entry_with([&](support::text::Formatter& g) { g.write_str(support::text::debug_str(member.key())); },
                               [&](support::text::Formatter& g) { json_tree_debug(member.value(), g); });
            map.finish();
            return;
        }
    }
}

void json_value_debug(const JsonValue& value, support::text::Formatter& f) { json_tree_debug(value.get(), f); }

}  // namespace exec_graph_runner::nodes::json
