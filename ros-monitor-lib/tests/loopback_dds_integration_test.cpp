// The ROS monitor that a test starts (as the web service does, in the test program's environment)
// keeps its DDS traffic on loopback: it sends from a loopback address and stays out of domain 0's
// multicast discovery, whose fixed ports every DDS program on the host shares (the tests of
// another run beside this one among them).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ros-monitor-lib/child.hpp"
#include "ros-monitor-lib/tests/dds_peer_support.hpp"

namespace ros_monitor_lib {
namespace {

namespace fs = std::filesystem;

struct BoundUdp {
    std::string address;  // "127.0.0.1", "0.0.0.0"
    unsigned port = 0;
};

// The IPv4 UDP sockets that process `pid` holds, with the address and port each is bound to.
std::vector<BoundUdp> udp_sockets_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<BoundUdp> out;
    std::ifstream table(fmt::format("/proc/{}/net/udp", pid));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "  12: 0100007F:95C2 00000000:0000 07 00000000:00000000 00:00000000 00000000  0  0 123456 ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.contains(inode) || local.size() != 13) continue;
        const std::uint32_t a = std::stoul(local.substr(0, 8), nullptr, 16);  // in the host's (little-endian) order
        out.push_back({fmt::format("{}.{}.{}.{}", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24),
                       static_cast<unsigned>(std::stoul(local.substr(9), nullptr, 16))});
    }
    return out;
}

std::string listed(const std::vector<BoundUdp>& sockets) {
    std::string text;
    for (const BoundUdp& s : sockets) text += fmt::format(" {}:{}", s.address, s.port);
    return text;
}

TEST(MonitorOfATest, SendsFromLoopbackAndStaysOutOfTheSharedDiscoveryPorts) {
    const fs::path program = testing::monitor_program();
    ASSERT_TRUE(fs::exists(program)) << program << " missing: build vantorel-ros-monitor";
    const std::array<std::string, 2> args{"-f", "compact"};
    auto spawned = child::spawn(program, args);
    ASSERT_TRUE(spawned) << spawned.error().message();
    // Its participant binds its sockets at once; the one it sends from is bound to the address of
    // the interface it uses, the others to any address.
    std::vector<BoundUdp> sockets;
    const auto specific = [](const BoundUdp& s) { return s.address != "0.0.0.0"; };
    for (int i = 0; i < 3000 && std::none_of(sockets.begin(), sockets.end(), specific); ++i) {
        if (::waitpid(spawned->pid, nullptr, WNOHANG) == spawned->pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sockets = udp_sockets_of(spawned->pid);
    }
    ::kill(spawned->pid, SIGTERM);
    while (::waitpid(spawned->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(spawned->out);
    ::close(spawned->err);

    ASSERT_TRUE(std::any_of(sockets.begin(), sockets.end(), specific)) << "sockets:" << listed(sockets);
    // The domain's multicast discovery and data ports: 7400 + 250 * domain, and the next.
    const char* domain_text = std::getenv("ROS_DOMAIN_ID");
    const unsigned shared = 7400 + 250 * (domain_text != nullptr ? static_cast<unsigned>(std::atoi(domain_text)) : 0u);
    for (const BoundUdp& s : sockets) {
        EXPECT_TRUE(s.address == "0.0.0.0" || s.address.starts_with("127.")) << "sockets:" << listed(sockets);
        EXPECT_TRUE(s.port != shared && s.port != shared + 1) << "sockets:" << listed(sockets);
    }
}

}  // namespace
}  // namespace ros_monitor_lib
