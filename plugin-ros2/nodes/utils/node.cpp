/*
 * Gives each graph instance one shared ROS 2 node and keeps that node announced to other ROS 2
 * programs. A build asks for the node under the map's lock and gets the stored one, or the names
 * are derived, the participant and announcement writer made, the spinner started and the node
 * stored last. Writers and readers made on the node later add their GUIDs to its endpoint lists
 * and signal the change. The spinner then wakes, copies the lists and writes the whole
 * announcement again.
 */
#include "plugin-ros2/nodes/utils/node.hpp"

#include <dds/dds.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "plugin-ros2/dds/cdr.hpp"
#include "plugin-ros2/dds/domain.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/dds/qos.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"

namespace plugin_ros2::nodes::utils::node {

namespace gr = exec_graph_runner::graph;
namespace agent = exec_graph_connector::agent;
using exec_graph_toolbox::error::GraphError;

namespace {

constexpr std::string_view discovery_topic = "ros_discovery_info";
constexpr std::string_view discovery_type = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// Unicode letters and digits, as the C library's UTF-8 tables class them.
locale_t utf8_locale() {
    // Made once, on first use, and kept for the life of the process. newlocale gives null where
    // the locale is not installed; then no character beyond ASCII counts as a letter or digit.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}
bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return utf8_locale() != nullptr && iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}
bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Alphanumeric but not alphabetic, because the C library's own digit test accepts only ASCII 0
    // to 9. What the tables class as a letter is thus never numeric here.
    return utf8_locale() != nullptr && iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0 &&
           iswalpha_l(static_cast<wint_t>(c), utf8_locale()) == 0;
}

// The graph's name: the project's active graph, or "unknown" outside a project.
std::string graph_name(const gr::GraphResources& resources) {
    // Either the resource or the connector inside it can be absent, and both cases give "unknown".
    auto link = resources.get_resource<exec_graph_connector::connector::ConnectorResource>();
    if (!link || !(*link)->connector) return "unknown";
    return exec_graph_connector::connector::active_graph_name(*(*link)->connector);
}

// What the spinner keeps. It may be the last holder of the node, and the participant must
// outlive the writer (CycloneDDS tears its domain down with the last participant; a topic type
// released after that aborts the process). g++ 12 destroys a coroutine's parameters first to
// last, so the two travel as one object, whose members go last to first.
struct Announcer {
    Ros2NodePtr node;  // first: the participant outlives the writer
    dds::Writer writer;
};

// Writes the node's announcement now and whenever its endpoints change.
agent::UserTask ros2_node_spinner(Announcer a) {
    // The loop has no exit: the task lasts until its owner destroys it. The write comes before the
    // wait, so the node is announced even while it has no endpoints.
    for (;;) {
        // The whole state is written, not the difference, so a failed write is only logged and the
        // next change carries everything again.
        auto written =
            a.writer.write(encode_participant_entities_info(a.node->endpoints(), a.node->ns(), a.node->name()));
        if (!written)
            support::log::warn("plugin_ros2::nodes::utils::node", "failed to announce ROS2 node {}: {}",
                               a.node->fully_qualified_name(), written.error().message());
        co_await a.node->endpoints_changed().notified();
    }
}

void put_gid(dds::CdrWriter& w, const Gid& gid) { w.put_array(gid.data(), gid.size()); }

}  // namespace

Ros2Node::Ros2Node(dds::Entity participant, std::string name, std::string ns)
    : participant_(std::move(participant)), name_(std::move(name)), namespace_(std::move(ns)) {
    // When the GUID cannot be read, the participant's GID stays all zeros. No lock is needed, as
    // no other thread has the object yet.
    if (auto guid = dds::entity_guid(participant_.get())) endpoints_.participant = *guid;
}

std::string Ros2Node::fully_qualified_name() const { return dds::node_fully_qualified_name(namespace_, name_); }

support::Result<dds::Topic> Ros2Node::topic(const std::string& dds_name, const std::string& dds_type) {
    return dds::create_topic(participant_.get(), dds_name, dds_type, nullptr);
}

support::Result<dds::Writer> Ros2Node::writer(dds::Topic topic, const std::string& dds_name,
                                              const types::QosPolicies& qos) {
    const dds::QosPtr q = dds::to_dds_qos(dds::with_ros2_defaults(qos));
    dds::Writer w = VR_TRY(dds::create_writer(participant_.get(), std::move(topic), dds_name, q.get()));
    // Reached only once the writer exists: VR_TRY returns early on failure, so a writer that was
    // not made is never announced.
    add_endpoint(w.handle(), false);
    return w;
}

support::Result<dds::Reader> Ros2Node::reader(dds::Topic topic, const std::string& dds_name,
                                              const types::QosPolicies& qos, dds::DataCallback on_data) {
    const dds::QosPtr q = dds::to_dds_qos(dds::with_ros2_defaults(qos));
    dds::Reader r =
        VR_TRY(dds::create_reader(participant_.get(), std::move(topic), dds_name, q.get(), std::move(on_data)));
    add_endpoint(r.handle(), true);
    return r;
}

void Ros2Node::add_endpoint(dds::Handle entity, bool is_reader) {
    auto guid = dds::entity_guid(entity);
    // Without a GUID the endpoint still works for its owner but is missing from the announcement.
    if (!guid) return;
    {
        std::lock_guard lock(endpoints_mutex_);
        (is_reader ? endpoints_.readers : endpoints_.writers).push_back(*guid);
    }
    // Signalled after the inner block has released the lock, so the woken spinner does not run
    // into it.
    changed_.notify_one();
}

Ros2Node::Endpoints Ros2Node::endpoints() const {
    // Returns a copy, so encoding and writing happen outside the lock. This lock is separate from
    // `mutex`, which a build may hold much longer.
    std::lock_guard lock(endpoints_mutex_);
    return endpoints_;
}

std::string sanitize_ros2_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto c = support::text::decode_utf8(text, pos);
        // Counting from `start` moves on by exactly one byte wherever the failed decode left
        // `pos`, so the loop ends and two bytes of 0xFF give "__".
        if (!c) pos = start + 1;  // a byte that is not UTF-8: replaced like any other
        if (c && (is_alphabetic(*c) || is_numeric(*c)))
            out.append(text.substr(start, pos - start));
        else
            out += '_';
    }
    if (out.empty()) return "unnamed";
    std::size_t at = 0;
    const char32_t lead = support::text::decode_utf8(out, at).value_or(U'_');
    // "9 lives" has become "9_lives" and now gets "n9_lives"; "_a" becomes "u_a".
    if (is_numeric(lead)) return "n" + out;
    if (!is_alphabetic(lead)) return "u" + out;
    return out;
}

support::Result<Ros2NodePtr> get_or_create_ros2_node(const exec_graph_runner::node::BuildContext& ctx) {
    if (!ctx.resources) return support::fail(std::string(agent::tasks_not_available_text));
    std::shared_ptr<Ros2Nodes::Map> map = ctx.resources->resource<Ros2Nodes>()->map;
    // Held until the node is stored, so two builds of one instance cannot both create a
    // participant: the second waits, then finds the first one's node.
    std::lock_guard lock(map->mutex);
    // The channel key with bit 32 set: 5 becomes 4294967301. The spinner's state key below uses
    // the plain channel key.
    const std::uint64_t key = ctx.channel_key | (std::uint64_t{1} << 32);
    if (auto it = map->nodes.find(key); it != map->nodes.end()) return it->second;

    const std::string graph = sanitize_ros2_name(graph_name(*ctx.resources));
    // The process id tells apart the nodes of two processes that run the same graph:
    // "/my_graph/p4711" and "/my_graph/p4712".
    const std::string base = sanitize_ros2_name(fmt::format("p{}", ::getpid()));
    const std::string ns = "/" + graph;
    if (auto valid = dds::validate_node_name(base); !valid)
        return support::fail(fmt::format("invalid ROS2 node name `{}/{}`: {}", graph, base, valid.error().message()));
    if (auto valid = dds::validate_namespace(ns); !valid)
        return support::fail(fmt::format("invalid ROS2 node name `{}/{}`: {}", graph, base, valid.error().message()));
    auto domain = dds::ros2_domain_from_env();
    if (!domain) return support::fail(fmt::format("failed to create ROS2 node: {}", domain.error().message()));
    auto participant = dds::create_participant(*domain, base);
    if (!participant) return support::fail(fmt::format("failed to create ROS2 node: {}", participant.error().message()));
    auto node = std::make_shared<Ros2Node>(std::move(*participant), base, ns);

    // The announcement: reliable, kept for late joiners, the latest one only.
    dds::Writer announcer;
    {
        std::lock_guard node_lock(node->mutex);
        types::QosPolicies qos;
        qos.reliability = types::ReliabilityReliable{};
        qos.durability = types::Durability::TransientLocal;
        qos.history = types::HistoryKeepLast{1};
        // Converted without ROS 2's defaults, unlike the node's other endpoints; the topic and the
        // writer share this one profile.
        const dds::QosPtr dds_qos = dds::to_dds_qos(qos);
        auto topic = dds::create_topic(node->participant(), std::string(discovery_topic), std::string(discovery_type),
                                       dds_qos.get());
        if (!topic) return support::fail(fmt::format("failed to create ROS2 node: {}", topic.error().message()));
        // Made directly and not through Ros2Node::writer, so the announcement writer does not list
        // itself among the node's endpoints.
        auto writer = dds::create_writer(node->participant(), std::move(*topic), std::string(discovery_topic), dds_qos.get());
        if (!writer) return support::fail(fmt::format("failed to create ROS2 node: {}", writer.error().message()));
        announcer = std::move(*writer);
    }
    Announcer spinner{node, std::move(announcer)};
    // Started before the node goes into the map: if the task is refused, the map is unchanged and
    // a later build can try again.
    if (!agent::spawn_agent_task(*ctx.resources, gr::StateKey::from_word(ctx.channel_key),
                                 ros2_node_spinner(std::move(spinner))))
        return support::fail(std::string(agent::tasks_not_available_text));
    map->nodes.emplace(key, node);
    return node;
}

dds::SampleBytes encode_participant_entities_info(const Ros2Node::Endpoints& e, std::string_view ns,
                                                  std::string_view name) {
    // The order of the fields is the wire format. Each list has its count in front: one reader and
    // two writers give 1, one GID, 2, two GIDs, and an empty list is just a 0. Readers come before
    // writers; swapped, other programs would take publishers for subscriptions.
    dds::CdrWriter w;
    put_gid(w, e.participant);
    w.put(std::uint32_t{1});  // one node
    w.put_string(ns);
    w.put_string(name);
    w.put(static_cast<std::uint32_t>(e.readers.size()));
    for (const Gid& g : e.readers) put_gid(w, g);
    w.put(static_cast<std::uint32_t>(e.writers.size()));
    for (const Gid& g : e.writers) put_gid(w, g);
    return w.take();
}

}  // namespace plugin_ros2::nodes::utils::node
