#include "support/async/detail/waiter.hpp"

namespace support::async::detail {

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
        ++r->completing_;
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
        w->complete(ec);
        w = next;
    }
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

void WaiterRegistry::completion_posted() {
    std::lock_guard lock(mutex_);
    if (--completing_ == 0)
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
                // posting into this context: it must outlive their posts.
                idle_.wait(lock, [this] { return completing_ == 0; });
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

}  // namespace support::async::detail
