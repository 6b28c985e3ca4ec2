#pragma once
// Reading ROS 2 interface packages: the directory scan and the archive scan find the
// packages (each marked by a `package.xml`), parse their `msg/*.msg` and `srv/*.srv` files and
// fill the message and service tables; the collection turns the tables into one
// `Ros2TypeSet` with the messages in dependency order.
//
// Nothing here fails the load: each unreadable manifest, file, definition or type is logged
// (target plugin_ros2::ext_types::ros2_read) and left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec-graph-agent/types/readers.hpp"
#include "rosmsg/lib.hpp"
#include "support/error.hpp"

namespace plugin_ros2::ext_types {

struct Ros2ConstantEntry {
    std::string owner;  // "pkg/Name", or "pkg/Srv_Request" / "pkg/Srv_Response"
    std::string name;
    std::string type;   // a primitive name as written
    std::string value;  // JSON text
    friend bool operator==(const Ros2ConstantEntry&, const Ros2ConstantEntry&) = default;
};

struct Ros2FieldEntry {
    std::string name;
    std::string type;  // "pkg/Name" for message references, else the primitive name
    bool is_array = false;
    // N of an array written "[N]": its elements go on the wire without a count. 0 otherwise.
    std::uint64_t fixed_size = 0;
    friend bool operator==(const Ros2FieldEntry&, const Ros2FieldEntry&) = default;
};

struct Ros2MessageEntry {
    std::string name;  // "pkg/Name"
    std::vector<Ros2FieldEntry> fields;
    friend bool operator==(const Ros2MessageEntry&, const Ros2MessageEntry&) = default;
};

struct Ros2ServiceEntry {
    std::string name;  // "pkg/Name"
    std::vector<Ros2FieldEntry> request;
    std::vector<Ros2FieldEntry> response;
    friend bool operator==(const Ros2ServiceEntry&, const Ros2ServiceEntry&) = default;
};

// The loaded definitions of one configured path: the product of a scan, the body of the
// type cache and the input of the import.
struct Ros2TypeSet {
    std::vector<Ros2ConstantEntry> constants;
    std::vector<Ros2MessageEntry> messages;  // a message after the messages its fields name
    std::vector<Ros2ServiceEntry> services;
    friend bool operator==(const Ros2TypeSet&, const Ros2TypeSet&) = default;
};

// ---- working records of one scan ----

struct PendingField {
    std::string name;
    std::string type_name;
    std::optional<std::string> package;
    bool is_array = false;
    std::uint64_t fixed_size = 0;
};

struct PendingMessage {
    std::vector<Ros2ConstantEntry> constants;  // owners still empty
    std::vector<PendingField> fields;
};

// An insertion-ordered map: a key inserted again gets the new value at its first position.
template <class V>
class OrderedTable {
public:
    void insert(std::string key, V value) {
        auto [it, fresh] = index_.try_emplace(key, entries_.size());
        if (fresh) entries_.emplace_back(std::move(key), std::move(value));
        else entries_[it->second].second = std::move(value);
    }
    [[nodiscard]] const std::pair<std::string, V>* find_entry(std::string_view key) const {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &entries_[it->second];
    }
    [[nodiscard]] const V* find(std::string_view key) const {
        const auto* entry = find_entry(key);
        return entry == nullptr ? nullptr : &entry->second;
    }
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    [[nodiscard]] const std::vector<std::pair<std::string, V>>& entries() const noexcept { return entries_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<std::pair<std::string, V>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct ServiceHalves {
    PendingMessage request;
    PendingMessage response;
};

struct Ros2Tables {
    OrderedTable<PendingMessage> messages;
    OrderedTable<ServiceHalves> services;
};

// Every package below a directory, parsed into the tables.
[[nodiscard]] Ros2Tables scan_directory(const std::filesystem::path& base);

// Every package inside an opened archive.
[[nodiscard]] Ros2Tables scan_archive(const exec_graph_connector::types::readers::ZipReader& archive);

// The package name of a manifest: the text of the root element's `name` child.
[[nodiscard]] support::Result<std::string> read_package_xml(std::string_view text);

[[nodiscard]] Ros2TypeSet collect_types_and_services(const Ros2Tables& tables);

// The value of a parsed constant as JSON text ("null" for a float that is not finite).
[[nodiscard]] std::string constant_value_json(const rosmsg::PrimitiveValue& value);

// A configured path: a directory is scanned, a path ending in ".zip" read through the type
// cache; anything else fails with "unsupported file type: {}".
[[nodiscard]] support::Result<Ros2TypeSet> read_ros2_packages(const std::filesystem::path& path);

}  // namespace plugin_ros2::ext_types
