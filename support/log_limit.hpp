#pragma once
// Log lines that a peer's input causes, limited per peer: at most `burst` lines about one peer
// in each `interval`. The lines held back are counted, and the count is written as one line
// ("{n} log lines about {peer} were suppressed", at the most severe level held back) before
// the next line about that peer that passes, when the peer is forgotten to make room for
// another, or when the limiter goes. A peer that sends junk thus makes the log grow by a few
// lines a second, however fast it sends.
//
//     support::log::PeerLimit limit(log_target);
//     if (limit.admit(Level::warn, peer)) log::warn(log_target, "failed to validate checksum: {}", why);
//
// Safe to share between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace support::log {

class PeerLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::size_t burst = 10;
        Clock::duration interval = std::chrono::seconds(1);
        std::size_t peers = 64;  // peers remembered at once
    };

    explicit PeerLimit(std::string_view target) : PeerLimit(target, Options{}) {}
    PeerLimit(std::string_view target, Options options);
    PeerLimit(const PeerLimit&) = delete;
    PeerLimit& operator=(const PeerLimit&) = delete;
    // Writes the counts still held.
    ~PeerLimit();

    // Whether a line of `level` about `peer` is to be written now. False, and nothing counted,
    // when the filter drops such lines; false, and counted, when the peer has used up its lines
    // of the current interval.
    [[nodiscard]] bool admit(Level level, std::string_view peer) { return admit(level, peer, Clock::now()); }
    [[nodiscard]] bool admit(Level level, std::string_view peer, Clock::time_point now);

    // Lines held back since the limiter was made.
    [[nodiscard]] std::uint64_t suppressed() const;

private:
    struct Peer {
        std::string name;
        Clock::time_point window;  // when its current interval began
        std::size_t written = 0;   // lines in the current interval
        std::uint64_t held = 0;    // held back and not yet reported
        Level worst = Level::trace;
    };

    void report(Peer& peer) const;

    std::string target_;
    Options options_;
    mutable std::mutex mutex_;
    std::vector<Peer> peers_;
    std::uint64_t suppressed_ = 0;
};

}  // namespace support::log
