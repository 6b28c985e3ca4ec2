/*
 * Turns the graph's enumerations and events into the words of their JSON form, and cuts added
 * topics and services down to the short types record. The name tables are indexed by enumeration
 * value or variant index, so their order must match the declarations in types.hpp. Nothing here
 * keeps state between calls.
 */
#include "ros-monitor-lib/types.hpp"

#include <array>

namespace ros_monitor_lib::types {

namespace {

// A value outside the table, such as one cast from a raw number, reads as "Unknown" instead of
// indexing past the end.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view("Unknown");
}

}  // namespace

std::string_view name_of(History v) noexcept {
    // A count larger than the list would leave empty names at the end, while a list longer than
    // the count does not compile.
    static constexpr std::array<std::string_view, history_count> names = {"KeepAll", "KeepLast", "SystemDefault",
                                                                           "Unknown"};
    return pick(names, v);
}

std::string_view name_of(Reliability v) noexcept {
    static constexpr std::array<std::string_view, reliability_count> names = {"BestEffort", "Reliable", "SystemDefault",
                                                                              "BestAvailable", "Unknown"};
    return pick(names, v);
}

std::string_view name_of(Durability v) noexcept {
    static constexpr std::array<std::string_view, durability_count> names = {"TransientLocal", "Volatile",
                                                                             "SystemDefault", "BestAvailable", "Unknown"};
    return pick(names, v);
}

std::string_view name_of(Liveliness v) noexcept {
    static constexpr std::array<std::string_view, liveliness_count> names = {
        "Automatic", "ManualByNode", "ManualByTopic", "SystemDefault", "BestAvailable", "Unknown"};
    return pick(names, v);
}

std::string_view event_type_name(const RosGraphEvent& event) noexcept {
    static constexpr std::array<std::string_view, std::variant_size_v<RosGraphEvent>> names = {
        "reset", "node_added", "node_removed", "topic_added", "topic_removed", "service_added", "service_removed"};
    return names[event.index()];
}

// The name and the types are copied, so the record stays valid after the event is gone.
std::optional<RosTypesRecord> ros_types_record_of(const RosGraphEvent& event) {
    if (const auto* t = std::get_if<TopicAdded>(&event))
        return RosTypesRecord{RosTypesRecord::Kind::topic, t->name, t->properties.types};
    if (const auto* s = std::get_if<ServiceAdded>(&event))
        return RosTypesRecord{RosTypesRecord::Kind::service, s->name, s->properties.types};
    return std::nullopt;
}

}  // namespace ros_monitor_lib::types
