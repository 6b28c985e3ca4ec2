#include "support/async/detail/waiter.hpp"

#include "support/async/local_first.hpp"

#include <boost/asio/strand.hpp>

#include <cstddef>
#include <new>
#include <utility>

#include "support/async/detail/runtime_strand.hpp"
#include "support/async/gate.hpp"

namespace support::async::detail {

namespace {

// The blocks a thread freed last, for the next of the same size it takes: a park and its wake-up
// free one waiter (and one piece of local-first work) and take the next, batch after batch. Kept
// apart from the memory the thread keeps for Asio's own handlers (two blocks for every kind of
// handler at once, which these and the handlers of a wake-up and a socket's read would take in
// turn, each evicting another).
class FreedBlocks {
public:
    FreedBlocks() = default;
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;
    ~FreedBlocks() {
        for (Kept& k : kept_)
            if (k.memory != nullptr) ::operator delete(k.memory, k.size);
        gone = true;
    }
    // The thread's are gone (it is ending): what it frees from here on is freed at once.
    static inline thread_local bool gone = false;

    void* take(std::size_t size) {
        for (Kept& k : kept_)
            if (k.size == size && k.memory != nullptr) return std::exchange(k.memory, nullptr);
        return ::operator new(size);
    }
    void give(void* p, std::size_t size) noexcept {
        for (Kept& k : kept_)
            if (k.memory == nullptr) {
                k = Kept{p, size};
                return;
            }
        ::operator delete(p, size);
    }

private:
    struct Kept {
        void* memory = nullptr;
        std::size_t size = 0;
    };
    Kept kept_[6];
};

thread_local FreedBlocks freed_blocks;

}  // namespace

void* take_block(std::size_t size) {
    if (FreedBlocks::gone) [[unlikely]]
        return ::operator new(size);
    return freed_blocks.take(size);
}

void give_block(void* p, std::size_t size) noexcept {
    if (FreedBlocks::gone) [[unlikely]] {
        ::operator delete(p, size);
        return;
    }
    freed_blocks.give(p, size);
}

void* Waiter::operator new(std::size_t size) { return take_block(size); }

void Waiter::operator delete(void* p, std::size_t size) { give_block(p, size); }

bool Waiter::unlink_if_linked() {
    std::lock_guard lock(*owner_mutex_);
    if (list_ == nullptr)
        return false;
    list_->erase(this);
    return true;
}

void WaitList::push_back(Waiter* w) {
    w->prev_ = tail_;
    w->next_ = nullptr;
    if (tail_ != nullptr)
        tail_->next_ = w;
    else
        head_ = w;
    tail_ = w;
    w->list_ = this;
    if (w->registry_ != nullptr)
        w->registry_->add(w);
}

void WaitList::erase(Waiter* w) {
    if (w->prev_ != nullptr)
        w->prev_->next_ = w->next_;
    else
        head_ = w->next_;
    if (w->next_ != nullptr)
        w->next_->prev_ = w->prev_;
    else
        tail_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->list_ = nullptr;
    // Whoever unlinks a waiter completes it (the registry's shutdown, which destroys it instead, unlinks
    // it with no registry): counted until its completion is posted.
    if (WaiterRegistry* r = w->registry_) {
        std::lock_guard lock(r->mutex_);
        r->unlink_locked(w);
        r->completing_.fetch_add(1, std::memory_order_relaxed);
    }
}

Waiter* WaitList::pop_front() {
    Waiter* w = head_;
    if (w != nullptr)
        erase(w);
    return w;
}

WaiterChain WaitList::take_all() {
    WaiterChain out;
    while (Waiter* w = pop_front())
        out.push(w);
    return out;
}

void WaiterChain::push(Waiter* w) {
    w->next_ = nullptr;
    if (tail_ != nullptr)
        tail_->next_ = w;
    else
        head_ = w;
    tail_ = w;
}

void WaiterChain::complete_all(error_code ec) {
    Waiter* w = std::exchange(head_, nullptr);
    tail_ = nullptr;
    while (w != nullptr) {
        Waiter* next = w->next_;
        w->next_ = nullptr;
        w->complete(ec, continuation_);
        w = next;
    }
}

// A context shuts its services down newest first. A strand that is shut down destroys what is posted to it at
// once, on the posting thread: a wake-up from another thread would then destroy the woken coroutine there, in the
// middle of the context's teardown. So the strand service must outlive the registry's shutdown, which waits for
// those wake-ups: it is made here, before the registry is added to the context, when it does not exist yet. A
// parked coroutine so looks up one service, not two.
WaiterRegistry::WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {
    (void)asio::use_service<asio::detail::strand_executor_service>(context);
}

// A context can only be made again at the address of one that is gone once that one's registry is
// destroyed, which a thread sees in `ended_` before it parks anything in the new context.
WaiterRegistry::~WaiterRegistry() { ended_.fetch_add(1, std::memory_order_release); }

WaiterRegistry& WaiterRegistry::of(asio::execution_context& context) {
    struct Last {
        asio::execution_context* context = nullptr;
        WaiterRegistry* registry = nullptr;
        std::uint64_t ended = 0;
    };
    thread_local Last last;
    const std::uint64_t ended = ended_.load(std::memory_order_acquire);
    if (last.context == &context && last.ended == ended)
        return *last.registry;
    WaiterRegistry& registry = asio::use_service<WaiterRegistry>(context);
    last = Last{&context, &registry, ended};
    return registry;
}

void WaiterRegistry::add(Waiter* w) {
    std::lock_guard lock(mutex_);
    w->reg_prev_ = nullptr;
    w->reg_next_ = head_;
    if (head_ != nullptr)
        head_->reg_prev_ = w;
    head_ = w;
    w->registered_ = true;
}

void WaiterRegistry::remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    unlink_locked(w);
}

void WaiterRegistry::last_completion_posted() {
    std::lock_guard lock(mutex_);
    drained_ = true;
    idle_.notify_all();
}

void WaiterRegistry::unlink_locked(Waiter* w) {
    if (!w->registered_)
        return;
    if (w->reg_prev_ != nullptr)
        w->reg_prev_->reg_next_ = w->reg_next_;
    else
        head_ = w->reg_next_;
    if (w->reg_next_ != nullptr)
        w->reg_next_->reg_prev_ = w->reg_prev_;
    w->reg_prev_ = w->reg_next_ = nullptr;
    w->registered_ = false;
}

// Runs when the context is destroyed, after its threads have left run(). Destroying one handler can wake or
// cancel other waiters, so the registry is consulted afresh for every waiter.
void WaiterRegistry::shutdown() {
    for (;;) {
        Waiter* w = nullptr;
        {
            std::unique_lock lock(mutex_);
            w = head_;
            if (w == nullptr) {
                // Wake-ups from other threads that unlinked their waiters before this point are still
                // posting into this context: it must outlive their posts. With no waiter parked, no more
                // are counted (an unlinking holds this lock), so the count only falls from here on; the
                // completion that ends it finds the bit and says so (see completing_).
                const std::size_t pending = completing_.fetch_or(draining, std::memory_order_acq_rel);
                if (pending != 0)
                    idle_.wait(lock, [this] { return drained_; });
                return;
            }
            head_ = w->reg_next_;
            if (head_ != nullptr)
                head_->reg_prev_ = nullptr;
            w->reg_prev_ = w->reg_next_ = nullptr;
            w->registered_ = false;
        }
        bool owned = false;
        {
            std::lock_guard lock(*w->owner_mutex_);
            if (w->list_ != nullptr) {
                WaiterRegistry* saved = std::exchange(w->registry_, nullptr);
                w->list_->erase(w);
                w->registry_ = saved;
                owned = true;
            }
        }
        if (owned)
            w->destroy();
    }
}

namespace {

// `ex` never blocking and holding work, as a parked handler's completion needs it.
template <typename Executor>
auto parked_executor(const Executor& ex) {
    return asio::prefer(asio::require(ex, asio::execution::blocking.never), asio::execution::outstanding_work.tracked);
}

// The waiter of one parked coroutine (or any Asio completion handler taking an error_code). `Work` is what
// the completion posts through: the handler's executor as `parked_executor` makes it, converted once, at the
// park, so the completion asks no property. Over a task's strand on the runtime, alone or behind a gate
// (where nearly every coroutine parks), that is the strand by its own type (see `park`): no property is asked
// through an erased executor's table, none makes a new erased executor (an allocation: the strand does not fit
// its small buffer), and the post is the strand's own call, with the completion in the strand's queued
// operation, not wrapped in an erased function first.
template <typename Handler, typename Work>
class HandlerWaiter final : public Waiter {
public:
    HandlerWaiter(Handler handler, Work work, std::mutex& owner_mutex, std::shared_ptr<void> keep)
        : handler_(std::move(handler)),
          work_(std::move(work)),
          keep_(std::move(keep)),
          slot_(asio::get_associated_cancellation_slot(handler_)) {
        owner_mutex_ = &owner_mutex;
        auto& context = asio::query(work_, asio::execution::context_as<asio::execution_context&>);
        registry_ = &WaiterRegistry::of(context);  // with the strand service before it
        if (slot_.is_connected())
            slot_.template emplace<Cancel>(this);
    }

    void complete(error_code ec, bool continuation) override {
        // The handler may run, and its context be destroyed, before post() has returned on this thread: a work
        // count of our own keeps a running context from finishing, and the registry's count keeps one being
        // destroyed alive until then. `this` is not touched after the post.
        // What a post would do (the executor never blocking, a fork, the default allocator) with the
        // executor converted already; a continuation asks for that property alone. On a thread that runs
        // local-first (a LocalQueue in scope) the hint changes nothing: what goes through a local-first
        // executor waits in the queue behind the running handler anyway, and a pool keeps the continuations
        // of its own workers only, which this thread is not. There it would only cost a conversion of the
        // executor for every wake-up.
        WaiterRegistry* registry = registry_;
        {
            // Moved out, not copied: a copy is a second count of work (and, of an erased executor whose
            // target does not fit its small buffer, an allocation). Nothing reads `work_` after the completion.
            Work work = std::move(work_);
            if (continuation && LocalQueue::current() == nullptr)
                asio::execution::execute(asio::prefer(work, asio::execution::relationship.continuation),
                                         Finish{this, ec});
            else
                asio::execution::execute(work, Finish{this, ec});
        }
        registry->completion_posted();
    }

private:
    struct Cancel {
        HandlerWaiter* self;
        void operator()(asio::cancellation_type_t type) const {
            using asio::cancellation_type;
            if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
                cancellation_type::none)
                self->cancel();
        }
    };

    // Owns the waiter between its completion and the handler's invocation; if it is destroyed without being
    // run (its context shut down), the handler is dropped with it.
    struct Finish {
        HandlerWaiter* self;
        error_code ec;
        Finish(HandlerWaiter* s, error_code e) : self(s), ec(e) {}
        Finish(Finish&& other) noexcept : self(std::exchange(other.self, nullptr)), ec(other.ec) {}
        Finish& operator=(Finish&&) = delete;
        ~Finish() {
            if (self)
                self->destroy();
        }
        void operator()() {
            HandlerWaiter* w = std::exchange(self, nullptr);
            if (w->slot_.is_connected())
                w->slot_.clear();
            Handler h(std::move(w->handler_));
            delete w;
            std::move(h)(ec);
        }
    };

    void cancel() {
        if (unlink_if_linked())
            complete(asio::error::operation_aborted, false);
    }

    void destroy() noexcept override {
        if (slot_.is_connected())
            slot_.clear();
        delete this;
    }

    Handler handler_;
    Work work_;
    std::shared_ptr<void> keep_;
    asio::cancellation_slot slot_;
};

// The waiter of `handler`, whose executor is `ex`, with the executor its completion posts through.
template <typename Handler>
Waiter* handler_waiter(Handler handler, const asio::any_io_executor& ex, std::mutex& mutex, std::shared_ptr<void> keep) {
    if (const auto* s = ex.target<RuntimeStrand>()) {
        using Work = decltype(parked_executor(*s));
        return new HandlerWaiter<Handler, Work>(std::move(handler), parked_executor(*s), mutex, std::move(keep));
    }
    if (const auto* g = ex.target<GatedExecutor<RuntimeStrand>>()) {
        using Work = decltype(parked_executor(*g));
        return new HandlerWaiter<Handler, Work>(std::move(handler), parked_executor(*g), mutex, std::move(keep));
    }
    return new HandlerWaiter<Handler, asio::any_io_executor>(std::move(handler), parked_executor(ex), mutex,
                                                             std::move(keep));
}

}  // namespace

// Not a coroutine of its own: the caller awaits the initiation itself, so a park costs no coroutine frame of
// its own (its memory, and the resumption through it). The handler is the caller's, with its executor.
asio::awaitable<void> park(std::mutex& mutex, WaitList& list, std::shared_ptr<void> keep,
                           std::function<bool()> try_now, void* data) {
    auto initiate = [&mutex, &list, keep = std::move(keep), try_now = std::move(try_now), data](auto handler) mutable {
        const asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mutex);
        if (try_now()) {
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
        }
        Waiter* w = handler_waiter(std::move(handler), ex, mutex, std::move(keep));
        w->data = data;
        list.push_back(w);
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiate),
                                                                                   asio::use_awaitable);
}

}  // namespace support::async::detail
