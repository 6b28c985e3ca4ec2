/*
 * Turns graph events and type listings into compact JSON text. Each serializer makes one writer
 * over a local string, opens the outer object, writes the `type` key first and lets the helpers
 * append the rest in place. The helpers share that writer and keep no state of their own, so keys
 * come out in the order of the calls, and whoever opens an object or array must also close it.
 */
#include "ros-monitor-lib/json.hpp"

#include "support/json/write.hpp"

namespace ros_monitor_lib::types {

namespace {

using support::json::Writer;

void write_texts(Writer& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const std::string& t : texts) w.string(t);
    w.end_array();
}

// Keys come out in the map's own iteration order; an empty map gives {}, so the field is still
// present.
void write_map(Writer& w, const TextMap& map) {
    w.begin_object();
    for (const auto& [key, value] : map) w.key(key).string(value);
    w.end_object();
}

// Seconds and nanoseconds stay two integers, so nothing is rounded: secs 1 with nanos 500000000
// gives {"secs":1,"nanos":500000000}.
void write_duration(Writer& w, const Duration& d) {
    w.begin_object().key("secs").u64(d.secs).key("nanos").u64(d.nanos).end_object();
}

void write_endpoints(Writer& w, const std::vector<EndpointInfo>& endpoints) {
    w.begin_array();
    for (const EndpointInfo& e : endpoints) {
        const QosProfile& q = e.qos_profile;
        w.begin_object();
        w.key("node_name").string(e.node_name);
        w.key("node_namespace").string(e.node_namespace);
        w.key("topic_type").string(e.topic_type);
        w.key("qos_profile").begin_object();
        w.key("history").string(name_of(q.history));
        w.key("depth").u64(q.depth);
        w.key("reliability").string(name_of(q.reliability));
        w.key("durability").string(name_of(q.durability));
        // A key written alone must get its value next, here from the helper; another key in
        // between would break the object.
        w.key("deadline");
        write_duration(w, q.deadline);
        w.key("lifespan");
        write_duration(w, q.lifespan);
        w.key("liveliness").string(name_of(q.liveliness));
        w.key("liveliness_lease_duration");
        write_duration(w, q.liveliness_lease_duration);
        w.end_object();
        w.end_object();
    }
    w.end_array();
}

// Visitor that adds an event's own keys to an object that the caller has opened and will close.
// `Reset` adds none, so it ends up as an object holding `type` alone. A new event kind needs an
// overload here before `std::visit` accepts it.
struct EventFields {
    Writer& w;
    void operator()(const Reset&) const {}
    void operator()(const NodeAdded& e) const {
        w.key("name").string(e.name).key("namespace").string(e.ns);
        const NodeProperties& p = e.properties;
        w.key("properties").begin_object().key("enclave").string(p.enclave);
        w.key("publishers");
        write_map(w, p.publishers);
        w.key("subscribers");
        write_map(w, p.subscribers);
        w.key("clients");
        write_map(w, p.clients);
        w.key("services");
        write_map(w, p.services);
        w.end_object();
    }
    void operator()(const NodeRemoved& e) const { w.key("name").string(e.name).key("namespace").string(e.ns); }
    void operator()(const TopicAdded& e) const {
        w.key("name").string(e.name);
        w.key("properties").begin_object().key("types");
        write_texts(w, e.properties.types);
        w.key("publishers");
        write_endpoints(w, e.properties.publishers);
        w.key("subscribers");
        write_endpoints(w, e.properties.subscribers);
        w.end_object();
    }
    void operator()(const TopicRemoved& e) const { w.key("name").string(e.name); }
    void operator()(const ServiceAdded& e) const {
        w.key("name").string(e.name);
        w.key("properties").begin_object().key("types");
        write_texts(w, e.properties.types);
        w.end_object();
    }
    void operator()(const ServiceRemoved& e) const { w.key("name").string(e.name); }
};

}  // namespace

std::string serialize_ros_graph_event(const RosGraphEvent& event) {
    std::string out;
    Writer w(out);
    w.begin_object().key("type").string(event_type_name(event));
    std::visit(EventFields{w}, event);
    w.end_object();
    return out;
}

std::string serialize_ros_types_record(const RosTypesRecord& record) {
    std::string out;
    Writer w(out);
    w.begin_object();
    // Any kind other than topic is written as "service".
    w.key("type").string(record.kind == RosTypesRecord::Kind::topic ? "topic" : "service");
    w.key("name").string(record.name);
    w.key("types");
    write_texts(w, record.types);
    w.end_object();
    return out;
}

}  // namespace ros_monitor_lib::types
