#pragma once
// A FIFO ring of items that grows by doubling, never shrinks, and so stops allocating once it has held as many
// items as it ever will at once.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace support::async::detail {

template <typename T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The `i`-th oldest item.
    T& operator[](std::size_t i) { return *slots_[(head_ + i) & mask_]; }

    // Destroys every item; the slots are kept.
    void clear() {
        for (; size_ > 0; --size_) {
            slots_[head_].reset();
            head_ = (head_ + 1) & mask_;
        }
        head_ = 0;
    }
    void swap(Ring& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(mask_, other.mask_);
    }

    // The slot count is always a power of two (4, doubled as it grows): an index wraps by a mask, kept
    // beside the slots (their count is a division of the vector's bounds by the slot's size).
    void push(T&& value) {
        if (size_ == mask_ + 1)
            grow();
        slots_[(head_ + size_) & mask_].emplace(std::move(value));
        ++size_;
    }
    void push(const T& value) { push(T(value)); }
    // A new last item, value-initialised in its slot, for the caller to fill in place.
    T& push_new() {
        if (size_ == mask_ + 1)
            grow();
        T& item = slots_[(head_ + size_) & mask_].emplace();
        ++size_;
        return item;
    }

    T pop() {
        std::optional<T>& slot = slots_[head_];
        T value = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) & mask_;
        --size_;
        return value;
    }

    // Moves the oldest item straight to the end of `out` (one move, where `out.push_back(pop())` takes two).
    void pop_into(std::vector<T>& out) {
        std::optional<T>& slot = slots_[head_];
        out.push_back(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) & mask_;
        --size_;
    }

    // Moves every item out, leaving the ring empty.
    std::vector<T> take_all() {
        std::vector<T> out;
        out.reserve(size_);
        while (size_ > 0)
            pop_into(out);
        return out;
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i)
            bigger[i].emplace(std::move(*slots_[(head_ + i) & mask_]));
        slots_ = std::move(bigger);
        mask_ = slots_.size() - 1;
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t mask_ = ~std::size_t{0};  // slots_.size() - 1 (wrapping to 0 + 1 when there are none)
};

}  // namespace support::async::detail
