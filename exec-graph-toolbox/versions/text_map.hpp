#pragma once
// The text-keyed maps of old graph nodes (`configuration`, `parameters`, `flows`).
//
// Their key order carries no meaning, but a map that keeps the order in which its keys were
// read writes documents back the way they came and gives the migrations one stable order to
// walk. Keys are unique; equality ignores the order.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {

template <class V>
class TextMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    TextMap() = default;
    TextMap(std::initializer_list<value_type> entries) {
        for (const auto& e : entries) insert_or_assign(e.first, e.second);
    }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }
    void reserve(std::size_t n) { entries_.reserve(n); }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    [[nodiscard]] V* find(std::string_view key) noexcept {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    [[nodiscard]] const V* find(std::string_view key) const noexcept {
        for (const auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }

    // A new key goes to the end; a known one keeps its place and takes the new value.
    V& insert_or_assign(std::string key, V value) {
        if (V* known = find(key)) {
            *known = std::move(value);
            return *known;
        }
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }

    // For keys known to be new (the entries of one JSON object): no search.
    V& append_new(std::string key, V value) { return entries_.emplace_back(std::move(key), std::move(value)).second; }

    friend bool operator==(const TextMap& a, const TextMap& b) {
        if (a.size() != b.size()) return false;
        return std::ranges::all_of(a.entries_, [&](const value_type& e) {
            const V* other = b.find(e.first);
            return other && *other == e.second;
        });
    }

private:
    std::vector<value_type> entries_;
};

// The JSON of a map of JSON values: an object whose entries are copied in the map's order.
boost::json::value map_to_value(const TextMap<boost::json::value>& map);

}  // namespace exec_graph_toolbox::versions

namespace support::json {

// A map is read from a JSON object only ("a map" otherwise); entries keep the object's order.
template <class V>
struct Kind<exec_graph_toolbox::versions::TextMap<V>> {
    using Map = exec_graph_toolbox::versions::TextMap<V>;
    static bool from_tree(TreeReader& r, boost::json::value& v, Map& out) {
        if (!v.is_object()) return r.invalid_type(v, "a map");
        auto& entries = v.get_object();
        out.clear();
        out.reserve(reserve_ahead<typename Map::value_type>(entries.size()));
        for (auto& entry : entries) {
            V value{};
            if (!Kind<V>::from_tree(r, entry.value(), value)) return false;
            // an object holds each key once
            out.append_new(std::string(std::string_view(entry.key())), std::move(value));
        }
        return true;
    }
    static bool from_text(TextReader& r, Map& out) {
        out.clear();
        return read_object_text(
            r, "a map",
            [](TextReader& rr, void* ctx, std::string_view key) {
                std::string k(key);  // the view does not outlive the value's reading
                V value{};
                if (!Kind<V>::from_text(rr, value)) return false;
                static_cast<Map*>(ctx)->insert_or_assign(std::move(k), std::move(value));
                return true;
            },
            &out);
    }
};

}  // namespace support::json
