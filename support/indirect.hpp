#pragma once
// A value kept on the heap with the semantics of a plain member: copies copy the value,
// comparisons compare it. Used for a large, rarely present alternative of a variant, so that
// the variant is sized for its usual alternatives.
//
// A box always holds a value, except after it was moved from: then it may only be assigned to
// or destroyed.

#include <memory>
#include <utility>

namespace support {

template <class T>
class Indirect {
public:
    using value_type = T;

    Indirect() : value_(std::make_unique<T>()) {}
    Indirect(const T& value) : value_(std::make_unique<T>(value)) {}              // NOLINT: implicit, as a member
    Indirect(T&& value) : value_(std::make_unique<T>(std::move(value))) {}        // NOLINT: implicit, as a member
    Indirect(const Indirect& other) : value_(std::make_unique<T>(*other.value_)) {}
    Indirect(Indirect&&) noexcept = default;
    Indirect& operator=(const Indirect& other) {
        if (this != &other) value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Indirect& operator=(Indirect&&) noexcept = default;
    ~Indirect() = default;

    [[nodiscard]] T& operator*() & noexcept { return *value_; }
    [[nodiscard]] const T& operator*() const& noexcept { return *value_; }
    [[nodiscard]] T&& operator*() && noexcept { return std::move(*value_); }
    [[nodiscard]] T* operator->() noexcept { return value_.get(); }
    [[nodiscard]] const T* operator->() const noexcept { return value_.get(); }

    friend bool operator==(const Indirect& a, const Indirect& b) { return *a.value_ == *b.value_; }
    friend bool operator==(const Indirect& a, const T& b) { return *a.value_ == b; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace support
