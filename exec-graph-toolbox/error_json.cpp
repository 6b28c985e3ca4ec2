/*
 * Turns an error's locations into a JSON array, outermost first, with one two-element array per
 * location.
 */
#include "exec-graph-toolbox/error_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace exec_graph_toolbox::error {

boost::json::array locations_to_json(const StackTrace& locations) {
    boost::json::array out;
    out.reserve(locations.size());
    for (const NodeLocation& location : locations) {
        boost::json::array entry;
        entry.reserve(2);
        entry.emplace_back(location.node);
        if (location.pin) {
            boost::json::object place;
            // The object has a single key, and that key itself carries the direction.
            place[location.pin->direction == PinDirection::In ? "in" : "out"] = location.pin->pin;
            entry.emplace_back(std::move(place));
        } else {
            // The explicit null keeps the entry at two elements, so a reader can index the pin's
            // place without checking the length.
            entry.emplace_back(nullptr);
        }
        out.emplace_back(std::move(entry));
    }
    return out;
}

}  // namespace exec_graph_toolbox::error
