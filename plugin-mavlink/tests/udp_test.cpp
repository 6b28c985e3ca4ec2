// The UDP server's parts without a graph: per-destination sequence entries and their expiry,
// the id globals, and binding.

#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"
#include "plugin-mavlink/udp.hpp"

namespace plugin_mavlink::testing {
namespace {

using Clock = std::chrono::steady_clock;
using exec_graph_runner::core::Value;
using std::chrono::seconds;

// Gives the sequence number the next frame to `remote` would carry: fetch_add returns the count
// before the increment, so a new entry gives 0. The call also counts as traffic at `now`, which
// the expiry test builds on.
std::uint8_t take(UdpLink& link, std::string_view remote, Clock::time_point now) {
    return remote_sequence_entry(link, remote, now).sequence->fetch_add(1);
}

TEST(RemoteEntries, CountPerDestinationTextAndWrap) {
    UdpLink link;
    link.system_id = 7;
    const Clock::time_point t0{};
    EXPECT_EQ(take(link, "127.0.0.1:14550", t0), 0);
    EXPECT_EQ(take(link, "127.0.0.1:14550", t0), 1);
    EXPECT_EQ(take(link, "localhost:14550", t0), 0);  // another text, another counter
    const RemoteEntry entry = remote_sequence_entry(link, "127.0.0.1:14550", t0);
    EXPECT_EQ(entry.system_id, 7);
    // The entry shares its counter with the table, so the next take sees this store; from 255 the
    // count wraps to 0.
    entry.sequence->store(255);
    EXPECT_EQ(take(link, "127.0.0.1:14550", t0), 255);
    EXPECT_EQ(take(link, "127.0.0.1:14550", t0), 0);
}

TEST(RemoteEntries, RestartAfterThirtySecondsWithoutTrafficNotEveryThirtySeconds) {
    UdpLink link;
    const Clock::time_point t0{};
    EXPECT_EQ(take(link, "a", t0), 0);
    // steady traffic keeps the counter going past 30 s from the first frame
    for (int s = 10; s <= 60; s += 10) EXPECT_EQ(take(link, "a", t0 + seconds(s)), s / 10);
    // The loop's last take was at 60 s and returned 6. Idle time runs from the latest take, so it
    // is 90 - 60 = 30 s here and 121 - 90 = 31 s on the next line.
    EXPECT_EQ(take(link, "a", t0 + seconds(90)), 7);   // exactly 30 s idle: still the entry
    EXPECT_EQ(take(link, "a", t0 + seconds(121)), 0);  // more than 30 s idle: a new counter
    EXPECT_EQ(take(link, "a", t0 + seconds(122)), 1);
}

TEST(RemoteEntries, TheTableKeepsTheSixtyFourMadeLast) {
    UdpLink link;
    const Clock::time_point t0{};
    for (int i = 0; i < 64; ++i) (void)take(link, "r" + std::to_string(i), t0);
    EXPECT_EQ(take(link, "r0", t0), 1);  // a lookup does not move it
    (void)take(link, "r64", t0);
    EXPECT_EQ(link.remotes.size(), 64u);
    EXPECT_EQ(take(link, "r0", t0), 0);  // dropped for room, so new again (and r1 goes)
    // r2 has to be looked up before r1: making r1 anew drops the oldest entry, which by then is
    // r2, and its count would restart at 0.
    EXPECT_EQ(take(link, "r2", t0), 1);
    EXPECT_EQ(take(link, "r1", t0), 0);
}

TEST(IdGlobals, MustBeSetAndBeBytes) {
    using exec_graph_runner::nodes::variables::GlobalVariables;
    auto resources = exec_graph_runner::graph::GraphResources::make();
    // Both globals are missing here, so the message also shows that MAV_SYS_ID is looked at first.
    EXPECT_EQ(read_mavlink_id_globals(*resources).error().message(), "MAV_SYS_ID not set");
    // The number 1 would fit a byte; it is the 64-bit type of the value that is refused.
    resources->resource<GlobalVariables>()->set("MAV_SYS_ID", Value::make(std::int64_t{1}));
    EXPECT_EQ(read_mavlink_id_globals(*resources).error().message(), "MAV_SYS_ID not valid");
    resources->resource<GlobalVariables>()->set("MAV_SYS_ID", Value::make(std::uint8_t{1}));
    EXPECT_EQ(read_mavlink_id_globals(*resources).error().message(), "MAV_COMP_ID not set");
    resources->resource<GlobalVariables>()->set("MAV_COMP_ID", Value::make(std::uint8_t{2}));
    EXPECT_EQ(*read_mavlink_id_globals(*resources), (std::pair<std::uint8_t, std::uint8_t>{1, 2}));
}

TEST(Binding, AddressesAndTheirErrors) {
    // Port 0 lets the system pick a free port. The socket stays open in `any` until the test ends,
    // which is what makes the second bind to the same address fail.
    auto any = UdpSocket::bind("127.0.0.1:0");
    ASSERT_TRUE(any) << any.error().message();
    const std::string bound = *(*any)->local_address();
    EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
    EXPECT_NE(bound, "127.0.0.1:0");
    auto taken = UdpSocket::bind(bound);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "Address already in use");
    EXPECT_EQ(UdpSocket::bind("127.0.0.1").error().message(), "invalid socket address");
    // Ports end at 65535.
    EXPECT_EQ(UdpSocket::bind("127.0.0.1:70000").error().message(), "invalid socket address");
    // A host may have no IPv6 loopback, so a failed bind is accepted here.
    auto v6 = UdpSocket::bind("[::1]:0");
    if (v6) {
        EXPECT_TRUE((*v6)->local_address()->starts_with("[::1]:"));
    }
    // The .invalid domain is reserved and never resolves.
    EXPECT_FALSE(UdpSocket::bind("no-such-host.invalid:1"));
}

}  // namespace
}  // namespace plugin_mavlink::testing
