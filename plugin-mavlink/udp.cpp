/*
 * Carries MAVLink over UDP for a graph: it binds one socket per local address text, turns arriving
 * datagrams into published items and sends datagrams through the same socket. start_udp_server
 * ties this together: under the table's lock it finds or builds a server, queues udp_receive_loop
 * for it and returns shared handles. In the loop a datagram goes through datagram_items, which
 * scans it into items, then publish_items, which must finish before the next read. The send side
 * is separate: remote_sequence_entry supplies a destination's ids and counter under the link's own
 * lock, and send_datagram takes finished bytes, suspending only to resolve a name.
 */
#include "plugin-mavlink/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-mavlink/message.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/text/echo.hpp"

namespace plugin_mavlink {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;
namespace log = support::log;
using asio::ip::udp;
using exec_graph_runner::core::Value;
using mavlink_dialects::MavLinkFrame;
using support::text::echo;

namespace {

std::string os_error(int error) { return support::os_error_text(error, support::OsErrorForm::plain); }

// The port stays text because getaddrinfo and the resolver take it that way; split_host_port has
// already checked that it is a number in range.
struct HostPort {
    std::string host;
    std::string port;
};

// "host:port", "[v6 address]:port"; none without a port.
std::optional<HostPort> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        // For "[::1]:14550" the "]:" is at index 4, so the host is the 3 characters from index 1,
        // "::1", and the port starts at index 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so "::1:14550" gives the host "::1"; the colon left in it shows
        // that the brackets are missing, and the text is refused below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare v6 address
    }
    // Parsed only as a check: "70000" overflows 16 bits and sets ec, while "80x" stops before the
    // end of the text. Digits alone pass, which send_datagram relies on when it converts the port
    // again.
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

// "host:port", "[v6 address]:port".
std::string address_text(const sockaddr* addr) {
    // INET6_ADDRSTRLEN covers the longest text of either family with its terminator. Any family
    // other than AF_INET6 is read as IPv4 below.
    char host[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

}  // namespace

std::string frame_header_text(const MavLinkFrame& f) {
    return fmt::format(
        "MavHeader {{ version: {}, payload_length: {}, incompat_flags: {}, compat_flags: {}, sequence: {}, "
        "system_id: {}, component_id: {}, message_id: {} }}",
        mavlink_dialects::version_name(f.version()), f.payload.length, f.incompat_flags, f.compat_flags, f.sequence,
        f.system_id, f.component_id, f.message_id());
}

namespace {

// The lookup in the plain function form that FrameScanner takes; context is the DialectCrcs handed
// over beside it, so that table must outlive the scanner.
std::optional<std::uint8_t> crc_of(const void* context, std::uint32_t id) {
    return static_cast<const DialectCrcs*>(context)->find(id);
}

using Items = std::vector<std::shared_ptr<const UdpReceived>>;

UdpReceived error_item(std::string text) {
    // Remote, header and frame keep their defaults, so a reader has to test `error` before using
    // them.
    UdpReceived item;
    item.error = std::move(text);
    return item;
}

// The frames of one datagram, each an item of its own; bytes that begin no valid frame and
// frames with unknown incompatibility flags are counted and reported in one error item after them.
void datagram_items(std::span<const std::uint8_t> bytes, const std::string& remote, const DialectCrcs* crcs,
                    UdpCounters& counters, support::log::PeerLimit& bad_input, Items& items) {
    // Without a dialect table the scanner gets a null lookup as well as a null context, so crc_of
    // never runs on a null pointer.
    mavlink_dialects::FrameScanner scanner(bytes, crcs ? &crc_of : nullptr, crcs);
    while (auto frame = scanner.next()) {
        // The level is tested first so that the header text is not formatted for every frame while
        // trace logging is off.
        if (log::enabled(log::Level::trace, log_target))
            log::trace(log_target, "received message: {}", frame_header_text(*frame));
        // Relaxed order is enough: the counters are plain totals, and no other data is handed
        // between threads through them.
        counters.frames.fetch_add(1, std::memory_order_relaxed);
        UdpReceived item;
        item.remote = remote;
        item.header = Value::make(message::header_of(*frame));
        item.frame = *frame;
        // Listeners share this one const item through its pointer, so the frame and header are not
        // copied for each of them.
        items.push_back(std::make_shared<const UdpReceived>(std::move(item)));
    }
    // Read only after next() has run out of frames, so that the totals cover the whole datagram.
    const std::size_t skipped = scanner.skipped_bytes();
    const std::size_t dropped = scanner.dropped_frames();
    if (skipped == 0 && dropped == 0) return;
    counters.dropped_bytes.fetch_add(skipped, std::memory_order_relaxed);
    counters.dropped_frames.fetch_add(dropped, std::memory_order_relaxed);
    std::string text = fmt::format("dropped {} bytes without a valid MAVLink frame", skipped);
    if (dropped != 0) text += fmt::format(" and {} frames with unknown incompatibility flags", dropped);
    text += fmt::format(" from {}", remote);
    // The limit holds back only the log line; the error item is published either way. Logging
    // comes first because the text is moved into the item next.
    if (bad_input.admit(log::Level::debug, remote)) log::debug(log_target, "{}", text);
    items.push_back(std::make_shared<const UdpReceived>(error_item(std::move(text))));
}

// Publishes the items in order. Before each one the loop waits until no listener would lose an
// item it has not read: a listener slower than the traffic holds the loop back, and what comes
// meanwhile waits in the socket's buffer (which drops what it cannot hold, as for any reader of
// UDP), instead of the listener lagging and its receive node ending. With no listener the items
// are dropped.
asio::awaitable<void> publish_items(UdpBroadcast::Sender& frames, Items& items) {
    for (std::shared_ptr<const UdpReceived>& item : items) {
        if (!frames.has_room()) co_await frames.wait_for_room();
        (void)frames.send(std::move(item));
    }
    // The pointers were moved out above; clearing leaves the vector empty for the next datagram
    // while keeping its storage.
    items.clear();
}

// The receive loop of a server: runs until its task is dropped. It reads through a duplicate
// of the socket, which it closes when it ends; senders keep using the socket itself.
exec_graph_connector::agent::UserTask udp_receive_loop(std::shared_ptr<UdpSocket> socket,
                                                       std::shared_ptr<UdpBroadcast::Sender> frames,
                                                       std::shared_ptr<const DialectCrcs> crcs,
                                                       std::shared_ptr<UdpCounters> counters) {
    using Done = std::expected<void, exec_graph_toolbox::error::GraphError>;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    udp::socket sock(ex);
    // The duplicate has a descriptor number of its own, so Asio can own and close it while the
    // UdpSocket's descriptor stays open for sends.
    const int fd = ::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(exec_graph_toolbox::error::GraphError(os_error(errno)));
    boost::system::error_code assigned;
    sock.assign(socket->family() == AF_INET6 ? udp::v6() : udp::v4(), fd, assigned);
    // Until assign succeeds the duplicate belongs to this function, so it is closed by hand here;
    // afterwards sock closes it.
    if (assigned) {
        ::close(fd);
        co_return std::unexpected(exec_graph_toolbox::error::GraphError(assigned.message()));
    }
    // A datagram longer than the buffer is cut to 1500 bytes, since a datagram read discards what
    // does not fit.
    std::array<std::uint8_t, udp_datagram_size> buffer;
    support::log::PeerLimit bad_input(log_target);  // per sender: junk datagrams log a few lines a second
    Items items;
    for (;;) {
        udp::endpoint from;
        auto [error, n] = co_await sock.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        // Cancellation is an ordinary end of the loop, not an error of the task.
        if (error == asio::error::operation_aborted) co_return Done{};
        // Other receive errors do not end the server: listeners get the text as an item and the
        // loop reads again.
        if (error) {
            counters->receive_errors.fetch_add(1, std::memory_order_relaxed);
            items.push_back(std::make_shared<const UdpReceived>(error_item(error.message())));
            co_await publish_items(*frames, items);
            continue;
        }
        counters->datagrams.fetch_add(1, std::memory_order_relaxed);
        const std::string remote = address_text(from.data());
        log::trace(log_target, "received {} bytes from {}", n, remote);
        datagram_items(std::span<const std::uint8_t>(buffer.data(), n), remote, crcs.get(), *counters, bad_input,
                       items);
        // Waiting here is what holds reading back for a slow listener: the next receive starts
        // only when all items of this datagram are out.
        co_await publish_items(*frames, items);
    }
}

}  // namespace

// ---- the socket ----

support::Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(std::string_view address) {
    const auto target = split_host_port(address);
    if (!target) return support::fail("invalid socket address");
    addrinfo hints{};
    // Either family may come back from the lookup; AI_NUMERICSERV keeps the port from being looked
    // up as a service name.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found); rc != 0)
        return support::fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
    // Owns the result list from here on, so that each return below frees it. It comes after the
    // check because a failed lookup yields no list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int last_error = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking from the start, and closed on exec so that child processes do not inherit
        // the port.
        const int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // On success the UdpSocket takes over the descriptor and closes it; on failure it is
        // closed in this pass and the next address is tried.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0) return std::make_shared<UdpSocket>(fd, a->ai_family);
        // Saved before close, which may overwrite errno.
        last_error = errno;
        ::close(fd);
    }
    // Each failed pass stores a nonzero errno, so zero here means that the list had no entries.
    if (last_error == 0) return support::fail("could not resolve to any addresses");
    return support::fail(os_error(last_error));
}

// The receive loop's duplicate refers to the same kernel socket, so the port is released only once
// that one is closed too.
UdpSocket::~UdpSocket() { ::close(fd_); }

support::Result<std::string> UdpSocket::local_address() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Asks the kernel rather than repeating the bind text: after binding to port 0 this gives the
    // port that was actually assigned.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return support::fail(os_error(errno));
    return address_text(reinterpret_cast<const sockaddr*>(&addr));
}

// ---- the send side ----

RemoteEntry remote_sequence_entry(UdpLink& link, std::string_view remote, std::chrono::steady_clock::time_point now) {
    // Lookup, renewal, insertion and eviction form one step under the lock. The returned copy
    // shares the atomic counter, so the counter can be advanced after the lock is released.
    std::lock_guard lock(link.mutex);
    auto it = std::find_if(link.remotes.begin(), link.remotes.end(), [&](const auto& e) { return e.first == remote; });
    // The limit is inclusive: an entry made at 0 s and looked up at 30 s keeps its counter and now
    // expires at 60 s; a next lookup at 61 s starts a new one.
    if (it != link.remotes.end() && now <= it->second.expires) {
        it->second.expires = now + remote_idle_limit;
        return it->second;
    }
    if (it != link.remotes.end()) link.remotes.erase(it);  // idle too long: a new counter, and last in order
    RemoteEntry entry{std::make_shared<std::atomic<std::uint8_t>>(link.sequence_seed), link.system_id,
                      link.component_id, now + remote_idle_limit};
    link.remotes.emplace_back(std::string(remote), entry);
    // Renewing does not move an entry, so the front is the one made longest ago. The 65th entry
    // pushes it out, and the new one at the back is never the one removed.
    if (link.remotes.size() > remote_table_capacity) link.remotes.erase(link.remotes.begin());
    return entry;
}

std::optional<std::uint8_t> DialectCrcs::find(std::uint32_t id) const noexcept {
    // The binary search depends on by_id being sorted. With ids 0, 30 and 33, a search for 31
    // stops at 33, and the comparison below turns that into no result.
    const auto it = std::lower_bound(by_id.begin(), by_id.end(), id, [](const auto& e, std::uint32_t v) { return e.first < v; });
    if (it == by_id.end() || it->first != id) return std::nullopt;
    return it->second;
}

support::Result<std::pair<std::uint8_t, std::uint8_t>> read_mavlink_id_globals(gr::GraphResources& resources) {
    auto globals = resources.resource<exec_graph_runner::nodes::variables::GlobalVariables>();
    std::uint8_t ids[2] = {};
    const std::string_view names[2] = {"MAV_SYS_ID", "MAV_COMP_ID"};
    // The system id is read first, so when both globals are missing the error names MAV_SYS_ID.
    for (int i = 0; i < 2; ++i) {
        const std::optional<Value> value = globals->get(names[i]);
        if (!value) return support::fail(fmt::format("{} not set", names[i]));
        // The global must hold a std::uint8_t itself; a value of another type is reported as not
        // valid.
        const std::uint8_t* id = value->get_if<std::uint8_t>();
        if (id == nullptr) return support::fail(fmt::format("{} not valid", names[i]));
        ids[i] = *id;
    }
    return std::pair{ids[0], ids[1]};
}

support::Result<UdpServer> start_udp_server(const exec_graph_runner::node::BuildContext& ctx, std::string_view local) {
    if (!ctx.resources) return support::fail(std::string(exec_graph_connector::agent::tasks_not_available_text));
    gr::GraphResources& resources = *ctx.resources;
    // Copying the shared pointer keeps the table alive by itself, and the resource handle is let
    // go at the end of this statement.
    const std::shared_ptr<UdpSockets::Table> table = resources.resource<UdpSockets>()->table;
    // Held for the whole get-or-create; the resource store is not held meanwhile, so the task
    // table and the globals below can be reached.
    std::lock_guard lock(table->mutex);
    if (auto it = table->servers.find(std::string(local)); it != table->servers.end()) return it->second;

    std::shared_ptr<UdpSocket> socket = VR_TRY(UdpSocket::bind(local));
    if (log::enabled(log::Level::debug, log_target)) {
        const std::string bound = VR_TRY(socket->local_address());
        log::debug(log_target, "UDP server is listening on {}", bound);
    }
    // Only the sending half of the channel is kept.
    auto frames = std::make_shared<UdpBroadcast::Sender>(UdpBroadcast::channel(udp_broadcast_capacity).first);
    auto counters = std::make_shared<UdpCounters>();
    // Stays null when the frame type is not registered or carries no dialect data. What is found
    // is copied, so the loop does not depend on the registry's lifetime.
    std::shared_ptr<const DialectCrcs> crcs;
    if (const auto frame_type = ctx.registry.data_type_of(&exec_graph_runner::core::type_of<message::MavlinkFrameOrPayload>()))
        if (const auto* found = exec_graph_runner::registry::get_type_data<DialectCrcs>(ctx.registry, *frame_type))
            crcs = std::make_shared<const DialectCrcs>(*found);
    // The socket, sender and counters are passed by value, so the coroutine keeps them alive
    // whatever happens to the server's handles.
    auto loop = udp_receive_loop(socket, frames, std::move(crcs), counters);
    if (!exec_graph_connector::agent::spawn_agent_task(resources, gr::StateKey::from_word(ctx.channel_key),
                                                       std::move(loop)))
        return support::fail(std::string(exec_graph_connector::agent::tasks_not_available_text));
    const auto [system_id, component_id] = VR_TRY(read_mavlink_id_globals(resources));
    auto link = std::make_shared<UdpLink>();
    link->system_id = system_id;
    link->component_id = component_id;
    // One more than the capacity, because remote_sequence_entry appends before it evicts: the
    // table briefly holds 65 entries and need not reallocate.
    link->remotes.reserve(remote_table_capacity + 1);
    // `frames` turns into a weak pointer here. The local strong handle goes on return, so the
    // sender lives as long as the loop holds it, and locking the pointer later can give null.
    UdpServer server{std::move(socket), frames, std::move(link), std::move(counters)};
    // The table and the caller get copies of the same handles, so a later lookup shares this
    // socket, link and counters.
    table->servers.emplace(std::string(local), server);
    return server;
}

// Socket, text and bytes are taken by value because the coroutine may suspend during a name
// lookup, when references to the caller's data could dangle.
asio::awaitable<support::Result<void>> send_datagram(std::shared_ptr<UdpSocket> socket, std::string remote,
                                                     std::vector<std::uint8_t> bytes) {
    const std::optional<HostPort> target = split_host_port(remote);
    if (!target) co_return support::fail("invalid socket address");
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // stoul cannot throw here: split_host_port has accepted only digits with a value up to 65535,
    // so the cast loses nothing either.
    const auto port = static_cast<std::uint16_t>(std::stoul(target->port));
    if (::inet_pton(AF_INET, target->host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, target->host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        // a name: the system resolver, without holding the thread
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        udp::resolver resolver(ex);
        auto [error, results] =
            co_await resolver.async_resolve(target->host, target->port, asio::as_tuple(asio::use_awaitable));
        // Both not-found codes fall through to the next check, so an unknown name and an empty
        // result give the same message; other errors keep their own text.
        if (error && error != asio::error::host_not_found && error != asio::error::host_not_found_try_again)
            co_return support::fail(error.message());
        if (error || results.empty()) co_return support::fail("no addresses to send data to");
        const udp::endpoint ep = results.begin()->endpoint();
        // ep.size() is the length of the address for its actual family, and sockaddr_storage has
        // room for either.
        std::memcpy(&addr, ep.data(), ep.size());
        len = static_cast<socklen_t>(ep.size());
    }
    // MSG_DONTWAIT makes a full send buffer an error for the caller instead of blocking the
    // executor's thread. A datagram goes out whole or not at all, so only a negative result is
    // checked.
    const ssize_t sent = ::sendto(socket->fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), len);
    if (sent < 0) co_return support::fail(os_error(errno));
    co_return support::Result<void>{};
}

}  // namespace plugin_mavlink
