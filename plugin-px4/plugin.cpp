#include "plugin-px4/plugin.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drone-emu/lib.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "plugin-px4/nodes.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_px4 {

namespace asio = boost::asio;
namespace reg = exec_graph_runner::registry;
using exec_graph_connector::plugins::PluginContext;
using exec_graph_connector::plugins::PluginLoad;
using exec_graph_connector::plugins::PluginPtr;
using exec_graph_runner::core::Value;

Px4Plugin::Px4Plugin(SocketAddress local, SocketAddress remote, Px4Link link,
                     support::async::JoinHandle<void> connector, std::optional<support::async::JoinHandle<void>> vehicle)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      link_(std::make_shared<const Px4Link>(std::move(link))),
      connector_(std::move(connector)),
      vehicle_(std::move(vehicle)) {}

Px4Plugin::~Px4Plugin() {
    // The registries' graph set-ups share the plugin's handle; dropping the plugin's own still
    // aborts the running command, as dropping any handle of the link does.
    link_->gcs()->abort_current_command();
    link_.reset();
    connector_.abort();
    if (vehicle_) vehicle_->abort();
}

support::Result<void> Px4Plugin::init(const reg::RegistryHandle& registry) {
    return register_px4_plugin(registry, local_, remote_, link_);
}

namespace {

namespace td = exec_graph_connector::time_driver;

// The emulated vehicle's time when the agent runs in simulated time: the agent's clock, which
// moves only when the agent's command advances it. Its timers are the clock's own, so that the
// vehicle's step and telemetry fall due exactly as the clock passes them.
class AgentModelClock final : public drone_emu::ModelClock {
public:
    explicit AgentModelClock(td::TimeDriver driver) : driver_(std::move(driver)) {}

    [[nodiscard]] Duration now() const override { return td::time_driver_now(driver_).as_chrono(); }

    [[nodiscard]] asio::awaitable<void> wait_until(Duration t) override {
        const Duration current = now();
        if (t <= current) co_return;
        td::DelayReceiver due = td::time_driver_delay(driver_, td::Duration::from_nanos(static_cast<std::uint64_t>((t - current).count())));
        // Cancelled, the wait ends with operation_aborted, as a timer's does.
        auto fired = co_await due.recv();
        (void)fired;
    }

private:
    td::TimeDriver driver_;
};

// Whether a datagram waits unread on `socket` (a closed one has none). For UDP the bytes
// available are the size of the next datagram.
bool has_unread_datagram(link::UdpSocket& socket) {
    boost::system::error_code ec;
    const std::size_t bytes = socket.available(ec);
    return !ec && bytes > 0;
}

// The emulated vehicle and the link reading it have caught up with the agent's clock once the
// vehicle has sent all that fell due up to the clock's time and neither socket holds a datagram
// not yet read. Nothing is held: the check stays with the clock after the plugin is gone.
void add_caught_up_check(const td::TimeDriver& driver, const std::shared_ptr<drone_emu::ModelClock>& clock,
                         const std::shared_ptr<std::atomic<std::int64_t>>& next_wake,
                         const std::shared_ptr<link::UdpSocket>& vehicle_socket,
                         const std::shared_ptr<link::UdpSocket>& link_socket) {
    td::time_driver_add_caught_up_check(
        driver, [clock = std::weak_ptr(clock), next_wake = std::weak_ptr(next_wake),
                 vehicle_socket = std::weak_ptr(vehicle_socket), link_socket = std::weak_ptr(link_socket)] {
            const auto c = clock.lock();
            const auto wake = next_wake.lock();
            const auto from_vehicle = link_socket.lock();
            const auto to_vehicle = vehicle_socket.lock();
            if (!c || !wake || !from_vehicle || !to_vehicle) return true;
            return wake->load(std::memory_order_acquire) > c->now().count() && !has_unread_datagram(*to_vehicle) &&
                   !has_unread_datagram(*from_vehicle);
        });
}

}  // namespace

PluginLoad px4_plugin_run(Px4Source source, PluginContext context) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<support::async::JoinHandle<void>> vehicle;
    std::shared_ptr<std::atomic<std::int64_t>> next_wake;  // the emulated vehicle's, in simulated time
    std::shared_ptr<link::UdpSocket> vehicle_socket;
    // In simulated time the emulated vehicle flies in the agent's time, and the link's step
    // limits count in it.
    std::shared_ptr<drone_emu::ModelClock> clock;
    if (context.simulated_clock) clock = std::make_shared<AgentModelClock>(*context.simulated_clock);
    if (source.mock) {
        auto socket = std::make_shared<link::UdpSocket>(ex);
        const SocketAddress bind_to(asio::ip::address_v4::loopback(), 0);
        boost::system::error_code ec;
        if (socket->open(bind_to.protocol(), ec); !ec) socket->bind(bind_to, ec);
        SocketAddress bound;
        if (!ec) bound = socket->local_endpoint(ec);
        if (ec) {
            support::log::error(drone_emu::log_target, "failed to bind to udp://{}:{}", bind_to.address().to_string(),
                                bind_to.port());
            support::log::error(drone_emu::log_target, "error: {}", ec.message());
            co_return support::fail(fmt::format("{}: {}", support::text::echo(source.name), ec.message()));
        }
        support::log::info(drone_emu::log_target, "mavlink listening on udp://{}", link::address_text(bound));
        drone_emu::VehicleLoopOptions options;
        options.clock = clock;
        if (clock) options.next_wake = std::make_shared<std::atomic<std::int64_t>>(-1);
        next_wake = options.next_wake;
        vehicle_socket = socket;
        vehicle = support::async::spawn(ex, drone_emu::vehicle_loop(std::move(socket), mock_home_latitude,
                                                                    mock_home_longitude, mock_home_altitude,
                                                                    mock_system_id, std::move(options)));
        source.remote = bound;
    }
    // A failed connect drops `vehicle`, which aborts the emulated vehicle.
    auto connected = link::px4_connect(source.local, source.remote, context.zenoh_session, context.agent_id, ex);
    if (!connected)
        co_return support::fail(fmt::format("{}: {}", support::text::echo(source.name), connected.error().message()));
    if (clock && source.mock) {
        connected->link.gcs()->set_clock(clock);
        add_caught_up_check(*context.simulated_clock, clock, next_wake, vehicle_socket,
                            connected->link.gcs()->endpoint().socket());
    }
    auto connector = support::async::spawn(ex, std::move(connected->loop));
    PluginPtr plugin = std::make_unique<Px4Plugin>(source.local, source.remote, std::move(connected->link),
                                                   std::move(connector), std::move(vehicle));
    co_return plugin;
}

support::Result<void> register_px4_plugin(const reg::RegistryHandle& registry, const SocketAddress& local,
                                          const SocketAddress& remote, std::shared_ptr<const Px4Link> link) {
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(reg::poisoned_lock_text));
    reg::Registry& r = **guard;
    if (r.has_node("px4/initialize")) return support::fail("node with name `px4/initialize` already registered");
    r.add_graph_initializer([local, remote, link = std::move(link)](exec_graph_runner::graph::GraphResources& resources) {
        px4_graph_init_hook(local, remote, link.get(), resources);
    });
    nodes::register_px4_nodes(r);
    return {};
}

void px4_graph_init_hook(const SocketAddress& local, const SocketAddress& remote, const Px4Link* link,
                         exec_graph_runner::graph::GraphResources& resources) {
    {
        auto globals = resources.resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        globals->set(link::src_addr_variable, Value::make(link::address_text(local)));
        globals->set(link::dst_addr_variable, Value::make(link::address_text(remote)));
    }
    if (link != nullptr) resources.insert(Px4Link(*link));
}

}  // namespace plugin_px4
