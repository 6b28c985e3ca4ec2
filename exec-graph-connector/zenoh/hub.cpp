#include "exec-graph-connector/zenoh/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "exec-graph-connector/connector.hpp"
#include "exec-graph-connector/zenoh/forward.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh {

namespace {

namespace proto = exec_graph_proto::zenoh;
using Clock = std::chrono::steady_clock;
using proto::Uuid;

inline constexpr auto expiry_period = std::chrono::seconds(3);
inline constexpr auto forgotten_after = std::chrono::seconds(10);

// What an aggregation loop waits for: a sample of subscription `source`, a publish or expiry tick, or the
// end of a subscription.
struct HubEvent {
    enum class Kind : std::uint8_t { sample, publish, expire, closed };
    Kind kind;
    std::size_t source = 0;
    std::optional<::zenoh::Sample> sample;
};
using HubEvents = support::async::Mpsc<HubEvent>;

boost::asio::awaitable<void> forward_samples(::zenoh::Subscriber subscriber, std::size_t source, HubEvents::Sender out) {
    for (;;) {
        std::optional<::zenoh::Sample> sample = co_await subscriber.recv();
        HubEvent event{sample ? HubEvent::Kind::sample : HubEvent::Kind::closed, source, std::move(sample)};
        const bool closed = event.kind == HubEvent::Kind::closed;
        const bool sent = co_await out.send(std::move(event));
        if (!sent || closed) co_return;
    }
}

// The publishers of a summary's two forms and the subscribers of the agent leaves it reads.
struct Aggregation {
    ::zenoh::Publisher protobuf;
    ::zenoh::Publisher json;
    std::vector<::zenoh::Subscriber> subscribers;
};

support::Result<Aggregation> declare(::zenoh::Session& session, std::string_view leaf, std::string_view json_leaf,
                                     std::initializer_list<std::string_view> read) {
    auto protobuf = VR_TRY(session.declare_publisher(proto::map_key(proto::key_prefix, leaf),
                                                     ::zenoh::Encoding::application_protobuf()));
    auto json = VR_TRY(session.declare_publisher(proto::map_key(proto::key_prefix, json_leaf),
                                                 ::zenoh::Encoding::application_json()));
    Aggregation out{std::move(protobuf), std::move(json), {}};
    for (std::string_view l : read)
        out.subscribers.push_back(VR_TRY(session.declare_subscriber(proto::agent_key(proto::key_prefix, "*", l))));
    return out;
}

// The events of `aggregation`'s subscribers and of the two timers; the aggregation's subscribers move
// into their forwarders, which `tasks` owns.
HubEvents::Receiver start_events(Aggregation& aggregation, Clock::duration publish_period,
                                 support::async::TaskSet<void>& tasks) {
    auto [sender, events] = HubEvents::channel(1);
    for (std::size_t i = 0; i < aggregation.subscribers.size(); ++i)
        tasks.spawn(forward_samples(std::move(aggregation.subscribers[i]), i, sender));
    aggregation.subscribers.clear();
    auto tick = [](HubEvent::Kind kind) { return [kind] { return HubEvent{kind, 0, std::nullopt}; }; };
    tasks.spawn(detail::forward_ticks<HubEvent>(publish_period, tick(HubEvent::Kind::publish), sender));
    tasks.spawn(detail::forward_ticks<HubEvent>(expiry_period, tick(HubEvent::Kind::expire), std::move(sender)));
    return std::move(events);
}

template <class Record>
support::Result<void> publish(Aggregation& aggregation, const Record& record) {
    VR_TRY(aggregation.protobuf.put(proto::encode(record)));
    return aggregation.json.put(::zenoh::to_bytes(proto::to_json(record)));
}

// Removes the entries last updated `forgotten_after` ago or earlier.
template <class Table>
void expire(Table& table) {
    const auto now = Clock::now();
    std::erase_if(table, [&](const auto& entry) { return now - entry.second.updated_at >= forgotten_after; });
}

// The agent of a sample's key, or the warning that drops the sample.
std::optional<Uuid> agent_of(const ::zenoh::Sample& sample, std::string_view target) {
    auto agent = proto::sys_id_from_key(sample.key);
    if (!agent) support::log::warn(target, "unable to get sys_id from: {}", sample.key);
    return agent;
}

}  // namespace

boost::asio::awaitable<support::Result<void>> task_positions(std::shared_ptr<::zenoh::Session> session) {
    constexpr std::string_view target = "vantorel_agent::zenoh::hub::task_positions";
    struct Entry {
        Clock::time_point updated_at;
        proto::GlobalPosition position;
    };
    auto declared = declare(*session, proto::leaf::agent_positions, proto::leaf::agent_positions_json,
                            {proto::leaf::global_position});
    if (!declared) co_return std::unexpected(std::move(declared.error()));
    support::async::TaskSet<void> tasks(co_await boost::asio::this_coro::executor);
    HubEvents::Receiver events = start_events(*declared, std::chrono::milliseconds(250), tasks);
    std::unordered_map<Uuid, Entry, connector::UuidHash> table;
    for (;;) {
        std::optional<HubEvent> event = co_await events.recv();
        if (!event || event->kind == HubEvent::Kind::closed) co_return support::fail("the subscription closed");
        if (event->kind == HubEvent::Kind::expire) {
            expire(table);
        } else if (event->kind == HubEvent::Kind::publish) {
            proto::AgentPositions record;
            for (const auto& [agent, entry] : table) record.positions.emplace_back(agent, entry.position);
            if (auto put = publish(*declared, record); !put) co_return put;
        } else if (auto agent = agent_of(*event->sample, target)) {
            auto position = proto::decode_global_position(event->sample->payload);
            if (!position)
                support::log::warn(target, "unable to decode data from: {}", event->sample->key);
            else
                table[*agent] = Entry{Clock::now(), *position};
        }
    }
}

boost::asio::awaitable<support::Result<void>> task_states(std::shared_ptr<::zenoh::Session> session) {
    constexpr std::string_view target = "vantorel_agent::zenoh::hub::task_states";
    struct Entry {
        std::optional<proto::VehicleState> vehicle_state;
        std::optional<std::uint32_t> gps_sat;
        std::optional<std::uint32_t> battery;
        Clock::time_point updated_at;
        std::chrono::system_clock::time_point updated_wall;
    };
    // Subscription order: the sources of the events.
    enum Source : std::size_t { heartbeat, status, gps, battery };
    auto declared = declare(*session, proto::leaf::agent_states, proto::leaf::agent_states_json,
                            {proto::leaf::heartbeat, proto::leaf::status, proto::leaf::gps_status,
                             proto::leaf::battery_status});
    if (!declared) co_return std::unexpected(std::move(declared.error()));
    support::async::TaskSet<void> tasks(co_await boost::asio::this_coro::executor);
    HubEvents::Receiver events = start_events(*declared, std::chrono::seconds(1), tasks);
    std::unordered_map<Uuid, Entry, connector::UuidHash> table;
    for (;;) {
        std::optional<HubEvent> event = co_await events.recv();
        if (!event || event->kind == HubEvent::Kind::closed) co_return support::fail("the subscription closed");
        if (event->kind == HubEvent::Kind::expire) {
            expire(table);
            continue;
        }
        if (event->kind == HubEvent::Kind::publish) {
            proto::AgentStates record;
            for (const auto& [agent, entry] : table) {
                proto::AgentState s;
                if (entry.vehicle_state) {
                    s.type = entry.vehicle_state->type;
                    s.mode = entry.vehicle_state->mode;
                    s.state = entry.vehicle_state->state;
                }
                const auto since_epoch = entry.updated_wall.time_since_epoch();
                s.last_seen = since_epoch.count() > 0
                                  ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count())
                                  : 0;
                s.gps_sat = entry.gps_sat.value_or(0);
                s.battery = entry.battery.value_or(0);
                record.states.emplace_back(agent, s);
            }
            if (auto put = publish(*declared, record); !put) co_return put;
            continue;
        }
        const ::zenoh::Sample& sample = *event->sample;
        auto agent = agent_of(sample, target);
        if (!agent) continue;
        // Decoded before the entry is touched: a record that does not decode changes nothing.
        std::optional<proto::VehicleState> vehicle;
        std::optional<std::uint32_t> count;
        bool decoded = true;
        if (event->source == status) {
            auto r = proto::decode_vehicle_state(sample.payload);
            decoded = r.has_value();
            if (r) vehicle = *r;
        } else if (event->source == gps) {
            auto r = proto::decode_gps_status(sample.payload);
            decoded = r.has_value();
            if (r) count = r->satellites_visible;
        } else if (event->source == battery) {
            auto r = proto::decode_battery_status(sample.payload);
            decoded = r.has_value();
            if (r) count = r->battery_remaining;
        }
        if (!decoded) {
            support::log::warn(target, "unable to decode data from: {}", sample.key);
            continue;
        }
        Entry& entry = table[*agent];
        entry.updated_at = Clock::now();
        entry.updated_wall = std::chrono::system_clock::now();
        if (event->source == status) entry.vehicle_state = vehicle;
        if (event->source == gps) entry.gps_sat = count;
        if (event->source == battery) entry.battery = count;
    }
}

void spawn_hub_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<support::Result<void>> task) {
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error, support::Result<void> result) {
        if (error) {
            support::log::error(hub_log_target, "error running zenoh task: aborted");
            return;
        }
        if (!result) support::log::error(hub_log_target, "error running zenoh task: {}", result.error().message());
    });
}

}  // namespace exec_graph_connector::zenoh
