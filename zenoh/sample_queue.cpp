#include "zenoh/sample_queue.hpp"

#include "zenoh/core.hpp"
#include "support/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>

namespace zenoh::detail {

namespace asio = boost::asio;
namespace log = support::log;
using support::async::detail::park;
using support::async::detail::Waiter;
using support::async::detail::WaiterChain;

namespace {

// Closes the pass-on's way as the reader goes on from its wait, however it goes on (a cancelled wait too).
struct PassOnClosed {
    std::atomic<bool>& open;
    ~PassOnClosed() { open.store(false, std::memory_order_relaxed); }
};


// exchange_into, in line where the queue takes a sample.
[[gnu::always_inline]] inline void trade(Sample& slot, Sample& from) noexcept {
    // (a stream's spare mostly has its key already, and no schema nor attachment)
    if (slot.key != from.key) slot.key.swap(from.key);
    slot.payload.swap(from.payload);
    slot.encoding.id = from.encoding.id;
    if (!slot.encoding.schema.empty() || !from.encoding.schema.empty()) slot.encoding.schema.swap(from.encoding.schema);
    slot.kind = from.kind;
    slot.timestamp = from.timestamp;
    if (slot.attachment || from.attachment) slot.attachment.swap(from.attachment);
}

[[gnu::always_inline]] inline void trade(Sample& slot, Publication from) noexcept {
    if (slot.key != from.key) slot.key.swap(from.key);
    if (wire::Put* p = std::get_if<wire::Put>(&from.body)) [[likely]] {
        slot.kind = SampleKind::put;
        slot.payload.swap(p->payload);
        if (p->encoding) {
            slot.encoding.id = p->encoding->id;
            if (!slot.encoding.schema.empty() || !p->encoding->schema.empty())
                slot.encoding.schema.swap(p->encoding->schema);
        } else {
            slot.encoding.id = 0;
            slot.encoding.schema.clear();
        }
        slot.timestamp = p->timestamp;
        if (slot.attachment || p->attachment) slot.attachment.swap(p->attachment);
        return;
    }
    wire::Del& d = *std::get_if<wire::Del>(&from.body);
    slot.kind = SampleKind::del;
    slot.payload.clear();
    slot.encoding.id = 0;
    slot.encoding.schema.clear();
    slot.timestamp = d.timestamp;
    if (slot.attachment || d.attachment) slot.attachment.swap(d.attachment);
}

}  // namespace

void exchange_into(Sample& slot, Sample& from) noexcept { trade(slot, from); }
void exchange_into(Sample& slot, Publication from) noexcept { trade(slot, from); }

Sample& SampleQueue::grown_slot_locked() {
    // laid out from slot 0, and one more slot, with the buffers of a spare the queue gave up (see
    // keep_spares_locked) to trade
    if (head_ != 0) {
        std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
        head_ = 0;
    }
    Sample& slot = items_.emplace_back();
    if (!spare_buffers_.empty()) {
        SpareBuffers& b = spare_buffers_.back();
        slot.payload = std::move(b.payload);
        if (b.key.capacity() > short_key_room) slot.key = std::move(b.key);
        spare_buffers_.pop_back();
    }
    return slot;
}

template <typename From>
[[gnu::always_inline]] inline void SampleQueue::push_locked(From& from) {
    const std::size_t size = items_.size();
    const std::size_t at = head_ + count_;
    Sample& slot = count_ == size ? grown_slot_locked() : items_[at < size ? at : at - size];
    // the spare's buffers for the sample's: the delivery hands them back to the decoder, which reads over them
    trade(slot, from);
    ++count_;
}

template <typename From>
[[gnu::always_inline]] inline bool SampleQueue::queue_locked(From& from, support::async::HeldWakes& woken) {
    pass_open_.store(false, std::memory_order_relaxed);  // refused, or a sample behind one queued: queued
    if (queued_locked() >= capacity_) {
        std::size_t n = ++dropped_;
        if (n % 1000 == 1) log::warn(log_target, "queue of \"{}\" is full: {} sample(s) lost", key_, n);
        return false;
    }
    push_locked(from);
    if (!reader_.empty()) woken.push(reader_.pop_front());
    return !ignored_ && queued_locked() >= capacity_;
}

SampleQueue::SampleQueue(std::size_t capacity, std::string key)
    : capacity_(std::max<std::size_t>(capacity, 1)), low_water_(capacity_ / 2), key_(std::move(key)) {}

bool SampleQueue::offer(Sample&& sample, support::async::Wake wake) {
    WaiterChain woken;  // completed once the lock is released
    if (wake == support::async::Wake::after_this) woken.continue_here();
    return offer(std::move(sample), woken);
}

void HeldQueueLock::release() {
    passed_.release();
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->mutex_.unlock();
}

bool SampleQueue::offer(Sample&& sample, support::async::HeldWakes& woken) {
    // The reader is parked with nothing of its own, and only this delivery could change that: nothing
    // delivered before this one is still on its way, and no link waits for room.
    support::async::HeldLock passed;  // let go before the queue's lock is taken, or after it is let go
    const bool open = pass_open_.load(std::memory_order_acquire);
    if (open && pass_on_(sample, woken, passed)) return false;
    passed.release();
    std::lock_guard lock(mutex_);
    return offer_locked(std::move(sample), woken, open, passed);
}

bool SampleQueue::offer(Sample&& sample, support::async::HeldWakes& woken, HeldQueueLock& held) {
    // As above. While `held` holds the lock the way is closed: the reader opens it under the lock, and the
    // delivery that took the lock closed it or found it closed. The pass-on's lock is let go with the
    // queue's, so that no queue's lock is ever taken while it is held.
    const bool open = pass_open_.load(std::memory_order_acquire);
    if (open && pass_on_(sample, woken, held.passed_)) return false;
    if (held.queue_ != this) {
        held.release();
        mutex_.lock();
        held.queue_ = this;
    }
    return offer_locked(std::move(sample), woken, open, held.passed_);
}

bool SampleQueue::offer(Publication publication, support::async::HeldWakes& woken, HeldQueueLock& held) {
    // As above; what the pass-on is offered is the queue's incoming sample, made the publication (and queued
    // from there if refused).
    const bool open = pass_open_.load(std::memory_order_acquire);
    if (open) {
        trade(incoming_, publication);
        if (pass_on_(incoming_, woken, held.passed_)) return false;
    }
    if (held.queue_ != this) {
        held.release();
        mutex_.lock();
        held.queue_ = this;
    }
    if (open) return offer_locked(std::move(incoming_), woken, open, held.passed_);
    return offer_locked(publication, woken, held.passed_);
}

bool SampleQueue::offer_locked(Sample&& sample, support::async::HeldWakes& woken, bool open,
                               support::async::HeldLock& kept) {
    if (closed_) return false;
    // the reader waits with nothing of its own, and its way was not open (links are ignored): the lock's way
    if (!open && pass_on_ && queued_locked() == 0 && !reader_.empty() && pass_on_(sample, woken, kept)) {
        taken_locked(woken);
        return false;
    }
    return queue_locked(sample, woken);
}

[[gnu::always_inline]] inline bool SampleQueue::offer_locked(Publication publication,
                                                             support::async::HeldWakes& woken,
                                                             support::async::HeldLock& kept) {
    if (closed_) return false;
    if (pass_on_ && queued_locked() == 0 && !reader_.empty()) {  // as above
        trade(incoming_, publication);
        if (pass_on_(incoming_, woken, kept)) {
            taken_locked(woken);
            return false;
        }
        return queue_locked(incoming_, woken);
    }
    return queue_locked(publication, woken);
}

void SampleQueue::set_pass_on(PassOn pass_on) {
    std::lock_guard lock(mutex_);
    if (!closed_) pass_on_ = std::move(pass_on);
}

void SampleQueue::close() {
    PassOn gone;  // released after the lock: it may hold ends of the reader's own queue
    WaiterChain woken;
    std::lock_guard lock(mutex_);
    closed_ = true;
    pass_open_.store(false, std::memory_order_relaxed);
    gone.swap(pass_on_);
    while (Waiter* w = reader_.pop_front()) woken.push(w);
    while (Waiter* w = links_.pop_front()) woken.push(w);
}

Sample SampleQueue::take_locked(WaiterChain& woken) {
    Sample s = std::move(items_[head_]);  // the slot, moved from, is spare
    if (--count_ == 0 || ++head_ == items_.size()) head_ = 0;
    taken_locked(woken);
    return s;
}

void SampleQueue::keep_spares_locked(std::vector<Sample>& from, std::size_t first, std::size_t bound) {
    std::size_t i = first;
    // slots appended at the end are behind the queued ones only while those do not wrap
    if (head_ + count_ <= items_.size())
        for (; i < from.size() && items_.size() < bound; ++i) items_.push_back(std::move(from[i]));
    // The rest go, but their buffers (a payload's, a key's that does not fit inside its string) are kept for the
    // deliveries that find no spare: a batch shorter than the one before and a longer one after it cost no
    // payload freed and allocated again. A sample is far dearer to move than its two buffers.
    for (; i < from.size() && spare_buffers_.size() < capacity_; ++i) {
        Sample& s = from[i];
        if (s.payload.capacity() == 0 && s.key.capacity() <= short_key_room) continue;
        SpareBuffers& b = spare_buffers_.emplace_back();
        b.payload = std::move(s.payload);
        if (s.key.capacity() > short_key_room) b.key = std::move(s.key);
    }
}

void SampleQueue::take_many_locked(std::vector<Sample>& batch, std::size_t limit, bool given_back) {
    const std::size_t n = std::min(limit, count_);
    if (head_ == 0 && n == count_ && (given_back || batch.empty())) {
        // all of them, laid out from slot 0: the vector whole, ours the batch's room (and what it handed back,
        // spare); of the spares we had, as many stay ours as this batch took (the next is likely as long), the rest go
        batch.swap(items_);
        count_ = 0;
        keep_spares_locked(batch, n, n);
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(n), batch.end());
        return;
    }
    // The first n slots from head_, one by one: a handed-back sample takes a taken one's place, as a spare.
    // Invariant: `at` is head_ + i, wrapped.
    const std::size_t size = items_.size();
    const std::size_t handed = given_back ? batch.size() : 0;
    const std::size_t swapped = std::min(n, handed);
    std::size_t at = head_;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < swapped)
            trade(batch[i], items_[at]);  // the taken sample's fields for the spare's buffers
        else
            batch.push_back(std::move(items_[at]));
        if (++at == size) at = 0;
    }
    count_ -= n;
    head_ = count_ == 0 ? 0 : at;
    if (handed > n) {
        keep_spares_locked(batch, n, count_ + limit);
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(n), batch.end());
    }
}

void SampleQueue::taken_locked(WaiterChain& woken, std::size_t n) {
    taken_ += n;
    // Taking half a queue again shows the reader is back: links wait for it again.
    if (ignored_ && taken_ - taken_when_ignored_ >= std::max<std::size_t>(low_water_, 1)) ignored_ = false;
    if (!links_.empty() && room_locked())
        while (Waiter* w = links_.pop_front()) woken.push(w);
}

void SampleQueue::nudge(std::uint64_t wait) {
    WaiterChain woken;
    std::lock_guard lock(mutex_);
    if (wait != waits_) return;  // that wait is over
    nudged_ = wait;
    while (Waiter* w = links_.pop_front()) woken.push(w);
}

asio::awaitable<void> SampleQueue::wait_for_room(std::chrono::milliseconds patience) {
    std::shared_ptr<SampleQueue> self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::uint64_t wait = 0;
        std::size_t taken = 0;
        bool room = false;
        {
            std::lock_guard lock(mutex_);
            room = room_locked();
            wait = ++waits_;
            taken = taken_;
        }
        if (room) co_return;
        timer.expires_after(patience);
        timer.async_wait([self, wait](const boost::system::error_code& ec) {
            if (!ec) self->nudge(wait);
        });
        std::function<bool()> done = [this, wait] { return room_locked() || nudged_ == wait; };
        co_await park(mutex_, links_, self, std::move(done));
        timer.cancel();
        bool given_up = false;
        {
            std::lock_guard lock(mutex_);
            room = room_locked();
            if (!room && nudged_ == wait && taken_ == taken) {
                ignored_ = true;
                taken_when_ignored_ = taken_;
                given_up = true;
            }
        }
        if (given_up)
            log::warn(log_target, "the reader of \"{}\" took nothing for {} ms: what its full queue cannot take is dropped",
                      key_, patience.count());
        if (room || given_up) co_return;
    }
}

asio::awaitable<std::optional<Sample>> SampleQueue::recv() {
    std::shared_ptr<SampleQueue> self = shared_from_this();
    for (;;) {
        {
            WaiterChain woken;
            std::lock_guard lock(mutex_);
            if (queued_locked() > 0) co_return take_locked(woken);
            if (closed_) co_return std::nullopt;
        }
        std::function<bool()> ready = [this] { return ready_or_open_locked(); };
        const PassOnClosed closes{pass_open_};
        co_await park(mutex_, reader_, self, std::move(ready));
    }
}

asio::awaitable<std::vector<Sample>> SampleQueue::recv_many(std::vector<Sample> batch, std::size_t limit) {
    return take_many(std::move(batch), limit, false);
}

asio::awaitable<std::vector<Sample>> SampleQueue::refill(std::vector<Sample> batch, std::size_t limit) {
    return take_many(std::move(batch), limit, true);
}

asio::awaitable<std::vector<Sample>> SampleQueue::take_many(std::vector<Sample> batch, std::size_t limit,
                                                            bool given_back) {
    std::shared_ptr<SampleQueue> self = shared_from_this();
    limit = std::max<std::size_t>(limit, 1);
    for (;;) {
        {
            WaiterChain woken;
            std::lock_guard lock(mutex_);
            if (const std::size_t queued = queued_locked(); queued > 0) {
                take_many_locked(batch, limit, given_back);
                taken_locked(woken, std::min(limit, queued));
                co_return std::move(batch);
            }
            if (closed_) {
                if (given_back) batch.clear();
                co_return std::move(batch);
            }
        }
        std::function<bool()> ready = [this] { return ready_or_open_locked(); };
        const PassOnClosed closes{pass_open_};
        co_await park(mutex_, reader_, self, std::move(ready));
    }
}

bool SampleQueue::reader_waiting() const {
    std::lock_guard lock(mutex_);
    return !reader_.empty();
}

std::size_t SampleQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace zenoh::detail
