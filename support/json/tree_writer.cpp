/*
 * Builds a Boost.JSON tree from a stream of calls, holding the containers still open on a stack.
 * Every finished value, scalar or container, goes through put(), which hands it to the innermost
 * open container or, with none open, keeps it in done_ for take(). A container joins its parent
 * only when it is closed, so opens and closes must pair up, and a member's key() must come before
 * its value or before the begin call of its container.
 */
#include "support/json/tree_writer.hpp"

#include <cmath>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "support/error.hpp"

namespace support::json {

void TreeWriter::put(boost::json::value v) {
    if (open_.empty()) {
        done_ = std::move(v);
        return;
    }
    Open& top = open_.back();
    if (auto* array = top.container.if_array()) {
        array->push_back(std::move(v));
    } else {
        // emplace() leaves an existing member alone, so the first value of a repeated key is the
        // one kept.
        top.container.get_object().emplace(top.key, std::move(v));
    }
}

TreeWriter& TreeWriter::null() {
    put(nullptr);
    return *this;
}
TreeWriter& TreeWriter::boolean(bool value) {
    put(value);
    return *this;
}
TreeWriter& TreeWriter::u64(std::uint64_t value) {
    put(value);
    return *this;
}
TreeWriter& TreeWriter::i64(std::int64_t value) {
    put(value);
    return *this;
}
TreeWriter& TreeWriter::f64(double value) {
    if (std::isfinite(value)) {
        put(value);
    } else {
        put(nullptr);
    }
    return *this;
}
TreeWriter& TreeWriter::string(std::string_view text) {
    put(boost::json::string(text));
    return *this;
}
TreeWriter& TreeWriter::value(const boost::json::value& tree) {
    put(tree);
    return *this;
}

TreeWriter& TreeWriter::begin_array() {
    open_.push_back(Open{boost::json::array(), {}});
    return *this;
}
TreeWriter& TreeWriter::begin_object() {
    open_.push_back(Open{boost::json::object(), {}});
    return *this;
}
TreeWriter& TreeWriter::end_array() {
    if (open_.empty() || !open_.back().container.is_array()) support::fatal("tree writer: no array to end");
    // Moved out and popped before put(), which must find the parent on top of the stack.
    boost::json::value done = std::move(open_.back().container);
    open_.pop_back();
    put(std::move(done));
    return *this;
}
TreeWriter& TreeWriter::end_object() {
    if (open_.empty() || !open_.back().container.is_object()) support::fatal("tree writer: no object to end");
    boost::json::value done = std::move(open_.back().container);
    open_.pop_back();
    put(std::move(done));
    return *this;
}
TreeWriter& TreeWriter::key(std::string_view key) {
    if (open_.empty() || !open_.back().container.is_object()) support::fatal("tree writer: a key outside an object");
    open_.back().key.assign(key);
    return *this;
}

boost::json::value TreeWriter::take() {
    if (!open_.empty()) support::fatal("tree writer: a container left open");
    // Leaves done_ null, so the writer can be used again.
    return std::exchange(done_, nullptr);
}

}  // namespace support::json
