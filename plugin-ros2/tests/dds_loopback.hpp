#pragma once
// CycloneDDS for tests and benchmarks: loopback only, no multicast, and a discovery tag that no
// other process (and no earlier call in this one) shares. Set before the first participant;
// children started afterwards inherit it and see this process and each other, nothing else.
//
// A peer on another DDS implementation knows no discovery tag: with it the traffic is kept apart
// by a domain of its own instead (`isolate_dds_domain`).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace plugin_ros2::testing {

inline void isolate_dds(std::string_view tag) {
    static std::atomic<int> counter{0};
    const std::string uri = fmt::format(
        "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
        "<AllowMulticast>false</AllowMulticast></General><Discovery><Tag>vantorel-{}-{}-{}</Tag>"
        "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>120</MaxAutoParticipantIndex>"
        "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>",
        tag, ::getpid(), counter++);
    ::setenv("CYCLONEDDS_URI", uri.c_str(), 1);
    ::unsetenv("ROS_DOMAIN_ID");  // domain 0, as the processes of this one make their participants
}

// A DDS domain that no other process of these tests uses while the object lives: the first of
// domains 1 to 100 (ports below the ephemeral range), from one that the process id picks, whose
// lock file this process can hold.
class DomainLock {
public:
    DomainLock() {
        for (int i = 0; i < 100 && fd_ < 0; ++i) {
            const int domain = 1 + static_cast<int>((static_cast<unsigned>(::getpid()) + static_cast<unsigned>(i)) % 100);
            const std::string path = fmt::format("/tmp/vantorel-dds-domain-{}.lock", domain);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                domain_ = domain;
            } else {
                ::close(fd);
            }
        }
        if (fd_ < 0) throw std::runtime_error("no free DDS domain for the test");
    }
    ~DomainLock() { ::close(fd_); }
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;
    [[nodiscard]] int domain() const noexcept { return domain_; }

private:
    int fd_ = -1;
    int domain_ = 0;
};

// CycloneDDS on loopback without multicast, without a discovery tag, on the domain of `lock`
// (ROS_DOMAIN_ID, which the agent, its monitor and the peers read).
inline void isolate_dds_domain(const DomainLock& lock) {
    ::setenv("ROS_DOMAIN_ID", std::to_string(lock.domain()).c_str(), 1);
    ::setenv("CYCLONEDDS_URI",
             "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
             "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
             "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>31</MaxAutoParticipantIndex>"
             "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>",
             1);
}

}  // namespace plugin_ros2::testing
