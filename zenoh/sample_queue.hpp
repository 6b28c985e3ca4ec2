#pragma once
// A subscriber's queue of samples, between the links that deliver them and the subscriber's reader. Internal to
// zenoh/.
//
// A link whose delivery fills the queue reads nothing more until the reader has taken half of it: the link's
// socket then fills and the other side, which drops what a slow link cannot take, sheds the rest. Under a flood a
// subscriber so takes samples as fast as it takes them paced, and the session decodes none only to throw it away.
// A reader that takes nothing for the session's `reader_patience` is no longer waited for: what its full queue
// cannot take is dropped (and counted) until it has taken half a queue again, so that a paused or stuck reader
// never holds up the rest of its session. A put of the session's own into a full queue drops the sample too.
//
// A reader that passes its samples on to a queue of its own (the agent's subscriber node, into its graph's
// channel) may ask for them to be passed on at delivery: while it waits with nothing queued, `pass_on` is
// offered each sample first, on the delivering thread, and a sample it takes is never queued here, so the
// reader is not woken for it. Once it refuses one (its own queue full), samples queue here as before, and
// the reader (woken for them) waits for room with the queue's back-pressure on the link; order is kept,
// since nothing is passed on while a sample is queued or the reader holds some. The reader opens the way for
// the pass-on as it parks with nothing queued, and every delivery closes it that queues a sample; deliveries
// are one at a time (the core's lock) and none overlaps `close`, so a delivery that finds the way open passes
// its sample on without taking the queue's lock: nothing else changes the queue while the reader is parked.

#include "zenoh/types.hpp"
#include "zenoh/wire/messages.hpp"
#include "support/async/detail/waiter.hpp"
#include "support/async/held_lock.hpp"
#include "support/async/mpsc.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zenoh::detail {

class SampleQueue;

// A publication where a link's decoder read it: its key (the message's own, or the one resolved from an
// expression id) and the message's body. A queue takes it by trading fields with a spare slot, whose buffers the
// message is left holding, and the decoder reads the link's next publication over them: on its way from the wire
// to the reader the publication is copied once, by the decoder, and made into no sample of its own.
struct Publication {
    std::string& key;
    std::variant<wire::Put, wire::Del>& body;
};

// Makes `slot` the sample `from` carries and leaves `from` holding what of `slot` it may read its next one over
// (the key only where the two differ, the payload, schema and attachment buffers).
void exchange_into(Sample& slot, Publication from) noexcept;
void exchange_into(Sample& slot, Sample& from) noexcept;

// The lock of the queue that a link's delivery offered its last sample to, kept for the next one: the samples of
// a frame for one subscriber take its queue's lock once. Likewise the lock a pass-on keeps (its own queue's, see
// `SampleQueue::PassOn`), taken after the queue's where both are held. Both are let go once the delivery goes on
// to another queue or to anything but a sample, and as it ends (before what it woke is woken, and before the link
// waits).
class HeldQueueLock {
public:
    HeldQueueLock() = default;
    HeldQueueLock(const HeldQueueLock&) = delete;
    HeldQueueLock& operator=(const HeldQueueLock&) = delete;
    ~HeldQueueLock() { release(); }
    void release();

private:
    friend class SampleQueue;
    SampleQueue* queue_ = nullptr;  // whose mutex this holds
    support::async::HeldLock passed_;
};

class SampleQueue : public std::enable_shared_from_this<SampleQueue> {
public:
    // Takes the sample (true) or leaves it as it was (false); `wakes`: what its hand-over woke, woken once the
    // queue's lock is released. `kept`: where it may keep its own queue's lock for the next sample; let go before
    // `wakes` are woken, and before this queue's lock (or another queue's) is taken.
    using PassOn = std::function<bool(Sample& sample, support::async::HeldWakes& wakes, support::async::HeldLock& kept)>;

    SampleQueue(std::size_t capacity, std::string key);
    SampleQueue(const SampleQueue&) = delete;
    SampleQueue& operator=(const SampleQueue&) = delete;

    // ---- delivery (any thread; the core calls it under its lock) ----
    // Queues `sample` or drops it (the queue full). True when the queue is full after it and a link that
    // delivered it should wait for room before it delivers more. `wake`: how the waiting reader is woken (a link's
    // reader, which goes back to its socket at once, hands it its thread). Deliveries are made one at a time
    // (the core makes them under its lock) and never while the queue is closed.
    bool offer(Sample&& sample, support::async::Wake wake);
    // The same, with what it wakes left in `wakes` for the caller to wake once it has delivered the rest of
    // what it has (a link, a batch's samples: the reader, or whatever the pass-on fed, is woken once for all of
    // them rather than for the first alone) and holds no lock. `wakes` must be woken before the caller waits.
    bool offer(Sample&& sample, support::async::HeldWakes& wakes);
    // The same, with this queue's lock taken into `held` (or found there) and kept after it.
    bool offer(Sample&& sample, support::async::HeldWakes& wakes, HeldQueueLock& held);
    // The same for a publication where the link's decoder read it: queued, it trades fields with a spare slot;
    // passed on, with the queue's own incoming sample; dropped, it is left as it was.
    bool offer(Publication publication, support::async::HeldWakes& wakes, HeldQueueLock& held);
    // No more deliveries: the reader gets the end once it has taken what is queued; a link waiting for room
    // goes on.
    void close();

    // ---- a link that got `true` from offer ----
    // Returns once the queue is half empty or closed, or once the reader has taken nothing for `patience`; the
    // queue then drops what it cannot take, and holds up no link, until the reader has taken half a queue.
    boost::asio::awaitable<void> wait_for_room(std::chrono::milliseconds patience);

    // ---- the one reader ----
    // The next sample; nullopt once closed and drained. Cancellable.
    boost::asio::awaitable<std::optional<Sample>> recv();
    // Waits for a sample, then moves up to `limit` (at least one) of the queued ones to the end of `batch`;
    // nothing only once closed and drained. Cancellable.
    boost::asio::awaitable<std::vector<Sample>> recv_many(std::vector<Sample> batch, std::size_t limit);
    // The same for a reader done with the samples of `batch`, its last receive's: they are handed back, and later
    // samples are read over their keys and payloads, and the batch comes back with only the next ones.
    boost::asio::awaitable<std::vector<Sample>> refill(std::vector<Sample> batch, std::size_t limit);
    std::size_t dropped() const;
    // Samples are offered to `pass_on` while the reader waits and nothing is queued (see above); it runs on the
    // delivering thread, must not wait nor call into the session, and is set before the reader first waits.
    // Dropped at close.
    void set_pass_on(PassOn pass_on);
    // Whether the reader waits in recv or recv_many.
    bool reader_waiting() const;

private:
    friend class HeldQueueLock;
    // `open`: the pass-on's way was open as the delivery came (and the pass-on refused the sample).
    bool offer_locked(Sample&& sample, support::async::HeldWakes& wakes, bool open, support::async::HeldLock& kept);
    // The way closed (`held`'s pass-on lock is `kept`).
    bool offer_locked(Publication publication, support::async::HeldWakes& wakes, support::async::HeldLock& kept);
    // Queues what `from` carries (a Sample or a Publication), or drops it when the queue is full; as offer.
    template <typename From>
    bool queue_locked(From& from, support::async::HeldWakes& wakes);
    std::size_t queued_locked() const { return count_; }
    bool room_locked() const { return closed_ || ignored_ || queued_locked() <= low_water_; }
    // Into the slot behind the queued ones (a spare, or one made when every slot is queued).
    template <typename From>
    void push_locked(From& from);
    // Every slot queued: the one made behind them.
    [[gnu::noinline]] Sample& grown_slot_locked();
    Sample take_locked(support::async::detail::WaiterChain& woken);
    boost::asio::awaitable<std::vector<Sample>> take_many(std::vector<Sample> batch, std::size_t limit,
                                                          bool given_back);
    // Moves up to `limit` queued samples (at least one queued) to `batch`, which is empty if `given_back`.
    void take_many_locked(std::vector<Sample>& batch, std::size_t limit, bool given_back);
    // Keeps `from[first..)` as spares, as slots while the ring does not wrap and it has fewer than `bound`, else
    // their buffers.
    void keep_spares_locked(std::vector<Sample>& from, std::size_t first, std::size_t bound);
    // The reader's bookkeeping after it took `n` samples: links waiting for room may go on.
    void taken_locked(support::async::detail::WaiterChain& woken, std::size_t n = 1);
    void nudge(std::uint64_t wait);
    // The reader's check before it parks: whether it has something to take (or the end); if not, and it has a
    // pass-on, deliveries pass their samples on unlocked from now on.
    bool ready_or_open_locked() {
        if (queued_locked() > 0 || closed_) return true;
        if (pass_on_ && !ignored_) pass_open_.store(true, std::memory_order_release);
        return false;
    }

    const std::size_t capacity_;
    const std::size_t low_water_;  // a waiting link goes on at this many queued samples
    const std::string key_;

    mutable std::mutex mutex_;
    // A ring: the queued samples, oldest first, are the `count_` slots from `head_` on (wrapping at the end); the
    // other slots are spare: samples a reader handed back (refill) or moved from, whose key and payload buffers a
    // delivery takes in exchange for its own, which go back to the link's decoder; so a stream whose samples the
    // reader keeps until its next receive does not allocate a payload for each one and free it in the reader. A
    // reader that takes everything into an empty batch of its own (or hands its batch back) takes the vector itself
    // and leaves its batch's in its place, so that a sample is moved once on its way through (into the queue), and
    // the two vectors' room is kept; a refill of part of the queue swaps each sample it takes with one it hands
    // back, which is spare where the taken one was, and the untaken stay in place. The ring grows (laid out from
    // slot 0 first) only when every slot is queued.
    std::vector<Sample> items_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
    bool ignored_ = false;            // the reader let a wait run out: links do not wait for it
    std::size_t taken_ = 0;           // samples the reader has taken
    std::size_t taken_when_ignored_ = 0;
    std::size_t dropped_ = 0;
    std::uint64_t waits_ = 0;         // waits for room begun; a nudge names the one it ends
    std::uint64_t nudged_ = 0;
    support::async::detail::WaitList reader_;
    support::async::detail::WaitList links_;
    PassOn pass_on_;
    // Buffers of spares given up for want of room behind the queued samples (at most `capacity_`); a delivery that
    // finds no spare takes one's in exchange for its sample's, which go back to the link's decoder.
    struct SpareBuffers {
        std::string key;  // one that did not fit inside its string, or empty
        Bytes payload;
    };
    static constexpr std::size_t short_key_room = std::string().capacity();  // what fits inside a string
    std::vector<SpareBuffers> spare_buffers_;
    // What a publication is made into to be offered to the pass-on (deliveries only, one at a time: the core's
    // lock): its buffers trade places with each publication's, and it is queued from here when refused.
    Sample incoming_;
    // The reader is parked with nothing queued and a pass-on: opened by the reader under the lock, closed by
    // the delivery that queues a sample, by close and as the reader goes on; read by deliveries unlocked.
    std::atomic<bool> pass_open_{false};
};

// The delivering end of a queue: closes it when it goes.
class SampleQueueEnd {
public:
    explicit SampleQueueEnd(std::shared_ptr<SampleQueue> queue) : queue_(std::move(queue)) {}
    SampleQueueEnd(SampleQueueEnd&& other) noexcept = default;
    SampleQueueEnd& operator=(SampleQueueEnd&& other) noexcept {
        if (this != &other) {
            if (queue_) queue_->close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~SampleQueueEnd() {
        if (queue_) queue_->close();
    }
    SampleQueue* get() const { return queue_.get(); }
    const std::shared_ptr<SampleQueue>& shared() const { return queue_; }

private:
    std::shared_ptr<SampleQueue> queue_;
};

}  // namespace zenoh::detail
