/*
 * Collects what the agents publish one by one into summaries of all agents known at the moment,
 * and publishes each summary as protobuf and as JSON. The positions task and the states task share
 * one loop and differ in the leaves they read, the entry they keep per agent and the record they
 * build. Forwarding coroutines put samples and timer ticks into one channel; the loop takes them
 * in turn, updates its table, drops agents not heard from and publishes. The table belongs to that
 * loop alone, so it needs no lock. A task ends with an error when a subscription closes or a put
 * fails.
 */
#include "exec-graph-connector/zenoh/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/zenoh/forward.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"
#include "zenoh/session.hpp"
#include "support/async/root_strand.hpp"

namespace exec_graph_connector::zenoh {

namespace {

namespace proto = exec_graph_proto::zenoh;
using Clock = std::chrono::steady_clock;
using proto::Uuid;

// What an aggregation loop waits for: a sample of subscription `source`, a publish or expiry tick, or the
// end of a subscription.
struct HubEvent {
    // `source` means something for `sample` and `closed` only; ticks carry 0.
    enum class Kind : std::uint8_t { sample, publish, expire, closed };
    Kind kind;
    std::size_t source = 0;
    std::optional<::zenoh::Sample> sample;
};
using HubEvents = support::async::Mpsc<HubEvent>;

// Takes the subscriber by value, so the subscription lives in this coroutine's frame for as long
// as it forwards.
boost::asio::awaitable<void> forward_samples(::zenoh::Subscriber subscriber, std::size_t source, HubEvents::Sender out) {
    for (;;) {
        std::optional<::zenoh::Sample> sample = co_await subscriber.recv();
        // Braced initialisers are evaluated from left to right, so the kind is chosen before
        // `sample` is moved from.
        HubEvent event{sample ? HubEvent::Kind::sample : HubEvent::Kind::closed, source, std::move(sample)};
        // Noted before the send, which moves the event away. The closing event is still delivered,
        // and only then does the coroutine end.
        const bool closed = event.kind == HubEvent::Kind::closed;
        const bool sent = co_await out.send(std::move(event));
        if (!sent || closed) co_return;
    }
}

// One summary: its two map leaves, the agent leaves it reads (in the order of the events' `source`), how
// often it is published, and the log target of its warnings.
struct Summary {
    std::string_view leaf;
    std::string_view json_leaf;
    // The position in this list is the `source` of the events, so an `update` that tells sources
    // apart depends on this order.
    std::vector<std::string_view> read;
    Clock::duration publish_every;
    std::string_view target;
};

// The agent of a sample's key, or the warning that drops the sample.
std::optional<Uuid> agent_of(const ::zenoh::Sample& sample, std::string_view target) {
    auto agent = proto::sys_id_from_key(sample.key);
    if (!agent) support::log::warn(target, "unable to get sys_id from: {}", sample.key);
    return agent;
}

// The loop both tasks share. `Entry` has an `updated_at` (monotonic), which `update(table, agent, source,
// sample)` sets when it accepts the sample; it returns false when the payload does not decode (the table
// then unchanged). `build(table)` makes the published record.
template <class Entry, class Update, class Build>
boost::asio::awaitable<support::Result<void>> aggregate(::zenoh::Session& session, Summary summary, Expiry expiry,
                                                        Update update, Build build) {
    // Publishers and subscribers are declared before anything is spawned, so a failure here ends
    // the task with its error and no forwarding has begun.
    auto protobuf = session.declare_publisher(proto::map_key(proto::key_prefix, summary.leaf),
                                              ::zenoh::Encoding::application_protobuf());
    if (!protobuf) co_return std::unexpected(std::move(protobuf.error()));
    auto json = session.declare_publisher(proto::map_key(proto::key_prefix, summary.json_leaf),
                                          ::zenoh::Encoding::application_json());
    if (!json) co_return std::unexpected(std::move(json.error()));
    std::vector<::zenoh::Subscriber> subscribers;
    for (std::string_view leaf : summary.read) {
        // The `*` stands in the place of the agent id: one subscription per leaf covers every
        // agent, also those that appear later, and the id is read from the key of each sample.
        auto subscriber = session.declare_subscriber(proto::agent_key(proto::key_prefix, "*", leaf));
        if (!subscriber) co_return std::unexpected(std::move(subscriber.error()));
        subscribers.push_back(std::move(*subscriber));
    }

    support::async::TaskSet<void> tasks(co_await boost::asio::this_coro::executor);
    // With room for one event, the forwarding coroutines wait while the loop is busy instead of
    // piling up events here.
    auto [sender, events] = HubEvents::channel(1);
    for (std::size_t i = 0; i < subscribers.size(); ++i) tasks.spawn(forward_samples(std::move(subscribers[i]), i, sender));
    auto tick = [](HubEvent::Kind kind) { return [kind] { return HubEvent{kind, 0, std::nullopt}; }; };
    tasks.spawn(detail::forward_ticks<HubEvent>(summary.publish_every, tick(HubEvent::Kind::publish), sender));
    // The last sender is moved, not copied, so the loop keeps none itself and the senders belong
    // to the forwarding coroutines alone.
    tasks.spawn(detail::forward_ticks<HubEvent>(expiry.every, tick(HubEvent::Kind::expire), std::move(sender)));

    std::unordered_map<Uuid, Entry, connector::UuidHash> table;
    for (;;) {
        std::optional<HubEvent> event = co_await events.recv();
        if (!event) co_return support::fail("the subscription closed");  // not reached: the ticks go on
        switch (event->kind) {
            // One closed subscription ends the whole task, even if the others still deliver, since
            // a summary missing one of its sources would look complete.
            case HubEvent::Kind::closed: co_return support::fail("the subscription closed");
            case HubEvent::Kind::expire: {
                const auto now = Clock::now();
                // An entry goes at the first expiry tick that finds it at least `after` old, so it
                // can outlive `after` by up to one period. With `after` 10 s, ticks every 5 s and
                // an update at second 1, the tick at 10 sees an age of 9 s and keeps it; the one
                // at 15 removes it. The monotonic clock keeps changes of the system time out of
                // this.
                std::erase_if(table, [&](const auto& entry) { return now - entry.second.updated_at >= expiry.after; });
                break;
            }
            case HubEvent::Kind::publish: {
                // Built once for both encodings, so they cannot differ. An empty table is
                // published too, which tells readers that no agent is left.
                const auto record = build(table);
                if (auto put = protobuf->put(proto::encode(record)); !put) co_return put;
                if (auto put = json->put(::zenoh::to_bytes(proto::to_json(record))); !put) co_return put;
                break;
            }
            case HubEvent::Kind::sample: {
                const ::zenoh::Sample& sample = *event->sample;
                auto agent = agent_of(sample, summary.target);
                // A sample whose key gives no agent has already been warned about in `agent_of`;
                // the short circuit keeps it from `update` and from a second warning.
                if (agent && !update(table, *agent, event->source, sample))
                    support::log::warn(summary.target, "unable to decode data from: {}", sample.key);
                break;
            }
        }
    }
}

struct PositionEntry {
    Clock::time_point updated_at;
    proto::GlobalPosition position;
};

// The optional fields stay empty until their leaf has been received. Two clocks are kept: the
// monotonic time decides expiry, the wall time is what readers get as `last_seen`.
struct StateEntry {
    std::optional<proto::VehicleState> vehicle_state;
    std::optional<std::uint32_t> gps_sat;
    std::optional<std::uint32_t> battery;
    Clock::time_point updated_at;
    std::chrono::system_clock::time_point updated_wall;
};

}  // namespace

boost::asio::awaitable<support::Result<void>> task_positions(std::shared_ptr<::zenoh::Session> session, Expiry expiry) {
    using Table = std::unordered_map<Uuid, PositionEntry, connector::UuidHash>;
    Summary summary{proto::leaf::agent_positions, proto::leaf::agent_positions_json, {proto::leaf::global_position},
                    std::chrono::milliseconds(250), "vantorel_agent::zenoh::hub::task_positions"};
    // There is a single leaf, so the source is ignored. A position that does not decode leaves the
    // previous one in place and does not refresh its age.
    auto update = [](Table& table, const Uuid& agent, std::size_t, const ::zenoh::Sample& sample) {
        auto position = proto::decode_global_position(sample.payload);
        if (!position) return false;
        table[agent] = PositionEntry{Clock::now(), *position};
        return true;
    };
    auto build = [](const Table& table) {
        proto::AgentPositions record;
        // The order follows the hash table, so readers cannot rely on it.
        for (const auto& [agent, entry] : table) record.positions.emplace_back(agent, entry.position);
        return record;
    };
    // `aggregate` gets the session by reference. Awaiting it here, rather than returning its
    // awaitable, keeps this frame and its `shared_ptr` alive until the loop ends.
    co_return co_await aggregate<PositionEntry>(*session, std::move(summary), expiry, update, build);
}

boost::asio::awaitable<support::Result<void>> task_states(std::shared_ptr<::zenoh::Session> session, Expiry expiry) {
    using Table = std::unordered_map<Uuid, StateEntry, connector::UuidHash>;
    // Subscription order: the sources of the events.
    enum Source : std::size_t { heartbeat, status, gps, battery };
    // The leaves must stand in the order of `Source`: a sample of `gps_status` arrives with source
    // 2 and is decoded as `gps`.
    Summary summary{proto::leaf::agent_states, proto::leaf::agent_states_json,
                    {proto::leaf::heartbeat, proto::leaf::status, proto::leaf::gps_status, proto::leaf::battery_status},
                    std::chrono::seconds(1), "vantorel_agent::zenoh::hub::task_states"};
    // Decoded before the entry is touched: a record that does not decode changes nothing.
    auto update = [](Table& table, const Uuid& agent, std::size_t source, const ::zenoh::Sample& sample) {
        std::optional<proto::VehicleState> vehicle;
        // One variable serves both satellites and battery, because a sample comes from one source
        // only.
        std::optional<std::uint32_t> count;
        // A heartbeat matches none of the branches: its payload is not decoded, and it only
        // creates or refreshes the entry below.
        if (source == status) {
            auto r = proto::decode_vehicle_state(sample.payload);
            if (!r) return false;
            vehicle = *r;
        } else if (source == gps) {
            auto r = proto::decode_gps_status(sample.payload);
            if (!r) return false;
            count = r->satellites_visible;
        } else if (source == battery) {
            auto r = proto::decode_battery_status(sample.payload);
            if (!r) return false;
            count = r->battery_remaining;
        }
        // Creates the entry if the agent is new, so any of the four leaves is enough to make an
        // agent appear in the summary.
        StateEntry& entry = table[agent];
        entry.updated_at = Clock::now();
        entry.updated_wall = std::chrono::system_clock::now();
        // Only the field of this source is written. If the battery reported 80 and a status
        // follows, the entry still says 80.
        if (source == status) entry.vehicle_state = vehicle;
        if (source == gps) entry.gps_sat = count;
        if (source == battery) entry.battery = count;
        return true;
    };
    auto build = [](const Table& table) {
        proto::AgentStates record;
        for (const auto& [agent, entry] : table) {
            proto::AgentState s;
            if (entry.vehicle_state) {
                s.type = entry.vehicle_state->type;
                s.mode = entry.vehicle_state->mode;
                s.state = entry.vehicle_state->state;
            }
            const auto since_epoch = entry.updated_wall.time_since_epoch();
            // A clock set before 1970 gives a negative count, which would turn into a huge number
            // in the unsigned field; it becomes 0.
            s.last_seen = since_epoch.count() > 0
                              ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count())
                              : 0;
            // A value not yet received is published as 0, so readers cannot tell it from a
            // reported 0.
            s.gps_sat = entry.gps_sat.value_or(0);
            s.battery = entry.battery.value_or(0);
            record.states.emplace_back(agent, s);
        }
        return record;
    };
    co_return co_await aggregate<StateEntry>(*session, std::move(summary), expiry, update, build);
}

// Starts a task that nobody waits for: its end shows only in the log, and it is not started again.
void spawn_hub_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<support::Result<void>> task) {
    boost::asio::co_spawn(support::async::beneath_root(executor), std::move(task), [](std::exception_ptr error, support::Result<void> result) {
        // The exception has to be tested first: when the task throws, `result` is merely a default
        // value, which counts as success.
        if (error) {
            support::log::error(hub_log_target, "error running zenoh task: aborted");
            return;
        }
        if (!result) support::log::error(hub_log_target, "error running zenoh task: {}", result.error().message());
    });
}

}  // namespace exec_graph_connector::zenoh
