/*
 * Limits log lines per peer: each peer gets a burst of lines per interval, and lines beyond it are
 * only counted. The count is written as one summary when the peer's next line is admitted, when
 * its entry is evicted, or at destruction.
 */
#include "support/log_limit.hpp"

#include <algorithm>

#include "support/text/echo.hpp"

namespace support::log {

PeerLimit::PeerLimit(std::string_view target, Options options) : target_(target), options_(options) {
    // With zero peers, eviction would search an empty list and dereference its end.
    if (options_.peers == 0) options_.peers = 1;
}

PeerLimit::~PeerLimit() {
    for (Peer& peer : peers_) report(peer);
}

void PeerLimit::report(Peer& peer) const {
    if (peer.held == 0) return;
    if (peer.held == 1)
        log(peer.worst, target_, "1 log line about {} was suppressed", text::echo(peer.name));
    else
        log(peer.worst, target_, "{} log lines about {} were suppressed", peer.held, text::echo(peer.name));
    peer.held = 0;
    // Trace is the highest level value, so a more severe held line lowers it.
    peer.worst = Level::trace;
}

bool PeerLimit::admit(Level level, std::string_view peer, Clock::time_point now) {
    // Lines the filter drops use up no burst and are not counted.
    if (!enabled(level, target_)) return false;
    std::lock_guard lock(mutex_);
    auto found = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.name == peer; });
    if (found == peers_.end()) {
        if (peers_.size() >= options_.peers) {
            // The peer heard from least recently makes room, its count written first.
            found = std::min_element(peers_.begin(), peers_.end(),
                                     [](const Peer& a, const Peer& b) { return a.window < b.window; });
            report(*found);
            *found = Peer{std::string(peer), now};
        } else {
            found = peers_.insert(peers_.end(), Peer{std::string(peer), now});
        }
    }
    Peer& p = *found;
    if (now - p.window >= options_.interval) {
        p.window = now;
        p.written = 0;
    }
    // With a burst of 2, five quick lines give two admitted and three held.
    if (p.written >= options_.burst) {
        ++p.held;
        ++suppressed_;
        if (level < p.worst) p.worst = level;
        return false;
    }
    ++p.written;
    // Runs before the caller writes its line, so the summary precedes it.
    report(p);
    return true;
}

std::uint64_t PeerLimit::suppressed() const {
    std::lock_guard lock(mutex_);
    return suppressed_;
}

}  // namespace support::log
