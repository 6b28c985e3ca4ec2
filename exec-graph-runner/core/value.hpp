#pragma once
// `Value`: the 16-byte handle of a run-time value, {descriptor, payload}. Trivially
// copyable objects of at most 8 bytes live inside the handle; every other object is an
// immutable heap block with an intrusive atomic count. An empty handle is an empty
// value slot.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::core {

struct alignas(16) HeapHeader {
    std::atomic<std::uint32_t> count{1};
    // Set by `Value::make_text` on a text whose characters follow its string in the block, which is then its
    // one allocation: the block goes back whole, and a writer gives the string a buffer of its own first.
    bool text_in_block = false;
};

template <class T>
struct Box {
    HeapHeader header;
    T value;
    template <class... A>
    explicit Box(A&&... args) : value(std::forward<A>(args)...) {}
};

template <class T>
inline constexpr bool stored_inline_v = std::is_trivially_copyable_v<T> && sizeof(T) <= 8 && alignof(T) <= 8;

class Value {
public:
    Value() noexcept = default;
    Value(const Value& other) noexcept : tagged_(other.tagged_), payload_(other.payload_) { retain(); }
    Value(Value&& other) noexcept : tagged_(std::exchange(other.tagged_, 0)), payload_(other.payload_) {}
    // Both take the new words before dropping the old value, so that assigning a value held
    // (directly or not) by the old one, or the value itself, is safe.
    Value& operator=(const Value& other) noexcept {
        other.retain();
        const Payload payload = other.payload_;
        const std::uintptr_t tagged = other.tagged_;
        release();
        tagged_ = tagged;
        payload_ = payload;
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        const Payload payload = other.payload_;
        const std::uintptr_t tagged = std::exchange(other.tagged_, 0);
        release();
        tagged_ = tagged;
        payload_ = payload;
        return *this;
    }
    ~Value() { release(); }

    void swap(Value& other) noexcept {
        std::swap(tagged_, other.tagged_);
        std::swap(payload_, other.payload_);
    }

    // A new value holding `object`, with the count 1.
    template <class T>
    [[nodiscard]] static Value make(T object) {
        using U = std::remove_cvref_t<T>;
        Value v;
        if constexpr (stored_inline_v<U>) {
            v.tagged_ = reinterpret_cast<std::uintptr_t>(&type_of<U>());
            ::new (static_cast<void*>(v.payload_.bytes)) U(std::move(object));
        } else {
            auto* box = new Box<U>(std::move(object));
            v.tagged_ = reinterpret_cast<std::uintptr_t>(&type_of<U>()) | heap_bit;
            v.payload_.heap = &box->header;
        }
        return v;
    }

    // A new text value (a std::string, as for any other text) holding a copy of `chars`, in one allocation:
    // a text longer than the string's own room has its characters in the value's block, after the string.
    // Readers see a std::string like any other; a writer that reaches the string other than through
    // `as_mut` (which does it itself) calls `own_text_buffer` before it changes, grows or moves it.
    [[nodiscard]] static Value make_text(std::string_view chars);
    // Gives a text made by `make_text` with its characters in the block a buffer of its own (a copy of the
    // characters), so that the string may grow or be moved out; every other value stays as it is. For the
    // value's only writer, as `as_mut`.
    void own_text_buffer() noexcept;

    [[nodiscard]] bool has_value() const noexcept { return tagged_ != 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] const TypeInfo* type() const noexcept {
        return reinterpret_cast<const TypeInfo*>(tagged_ & ~heap_bit);
    }

    // The type check: one compare of the tagged descriptor.
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return tagged_ == (reinterpret_cast<std::uintptr_t>(&type_of<T>()) | (stored_inline_v<T> ? 0 : heap_bit));
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return is<T>() ? object_as<T>() : nullptr;
    }
    // Programming error when the value is not a T.
    template <class T>
    [[nodiscard]] const T& get() const noexcept {
        if (!is<T>()) wrong_type_fatal(type_of<T>());
        return *object_as<T>();
    }

    [[nodiscard]] Ref ref() const noexcept { return has_value() ? Ref{type(), object()} : Ref{}; }

    // A writable view for a value that nothing else shares (a new, owned value);
    // a shared value is a programming error.
    [[nodiscard]] MutRef as_mut() noexcept;
    template <class T>
    [[nodiscard]] T& get_mut() noexcept {
        if (!is<T>()) wrong_type_fatal(type_of<T>());
        return *static_cast<T*>(as_mut().ptr);
    }

    // Holders of the shared block; 0 for an empty handle and for objects stored inline.
    [[nodiscard]] std::uint32_t ref_count() const noexcept {
        return (tagged_ & heap_bit) != 0 ? payload_.heap->count.load(std::memory_order_relaxed) : 0;
    }
    // Same object (or, for inline objects, same type and bytes).
    [[nodiscard]] bool same_object(const Value& other) const noexcept {
        return tagged_ == other.tagged_ && payload_.bits == other.payload_.bits;
    }

    // Access for a sequence lock, where a reader without the lock may read the value while
    // the writer replaces it: both words are read and written as single atomic words, so the
    // reader sees each word whole and finds out from the sequence whether they belong together.
    // The loads acquire and the stores release: a reader that sees a word of a write sees the
    // sequence that the writer made odd before it (on x86 both are plain moves).
    struct Words {
        std::uintptr_t tagged = 0;
        std::uint64_t bits = 0;
        [[nodiscard]] bool is_inline() const noexcept { return (tagged & heap_bit) == 0; }
    };
    [[nodiscard]] Words load_words() const noexcept {
        auto* self = const_cast<Value*>(this);
        return {std::atomic_ref<std::uintptr_t>(self->tagged_).load(std::memory_order_acquire),
                std::atomic_ref<std::uint64_t>(self->payload_.bits).load(std::memory_order_acquire)};
    }
    // The value of words read from an inline value (no count is taken; a heap value's words
    // are a programming error).
    [[nodiscard]] static Value from_inline_words(Words w) noexcept {
        Value v;
        v.tagged_ = w.tagged;
        v.payload_.bits = w.bits;
        return v;
    }
    // The value's own words, read by its only user.
    [[nodiscard]] Words words() const noexcept { return {tagged_, payload_.bits}; }
    // Puts the words of an inline value (from `load_words`) in place of this value.
    [[gnu::always_inline]] void assign_inline_words(Words w) noexcept {
        reset();
        tagged_ = w.tagged;
        payload_.bits = w.bits;
    }
    // Puts `words` in with single-word stores, without dropping what was there: the caller
    // is the only writer and has taken the previous words.
    void store_words(Words words) noexcept {
        std::atomic_ref<std::uintptr_t>(tagged_).store(words.tagged, std::memory_order_release);
        std::atomic_ref<std::uint64_t>(payload_.bits).store(words.bits, std::memory_order_release);
    }
    // Moves `next` in with single-word stores and hands back the previous value. The caller
    // is the only writer.
    [[nodiscard]] Value exchange_words(Value next) noexcept {
        Value previous;
        previous.tagged_ = tagged_;
        previous.payload_.bits = payload_.bits;
        store_words({std::exchange(next.tagged_, 0), next.payload_.bits});
        return previous;
    }
    // `*this = Value::make(object)` for an object stored inline, without the temporary.
    template <class T>
    [[gnu::always_inline]] void assign_inline(T object) noexcept {
        static_assert(stored_inline_v<T>);
        reset();
        tagged_ = reinterpret_cast<std::uintptr_t>(&type_of<T>());
        ::new (static_cast<void*>(payload_.bytes)) T(object);
    }
    // `assign_inline(object)` for a value that most often holds a T already: then only the
    // object's bytes are written.
    template <class T>
    [[gnu::always_inline]] void set_inline(T object) noexcept {
        static_assert(stored_inline_v<T>);
        if (tagged_ == reinterpret_cast<std::uintptr_t>(&type_of<T>())) [[likely]] {
            ::new (static_cast<void*>(payload_.bytes)) T(object);
            return;
        }
        assign_inline(object);
    }
    // `*this = Value()`; `release` kept inline where GCC would call it.
    [[gnu::always_inline]] void reset() noexcept {
        if ((tagged_ & heap_bit) != 0) [[unlikely]]
            release_heap();
        tagged_ = 0;
    }

    // The object of a value known to hold a T: where T is stored is known at compile time.
    template <class T>
    [[nodiscard]] const T* object_as() const noexcept {
        if constexpr (stored_inline_v<T>) {
            return reinterpret_cast<const T*>(payload_.bytes);
        } else {
            return reinterpret_cast<const T*>(reinterpret_cast<const char*>(payload_.heap) + sizeof(HeapHeader));
        }
    }

    [[nodiscard]] const void* object() const noexcept {
        if ((tagged_ & heap_bit) != 0) return reinterpret_cast<const char*>(payload_.heap) + sizeof(HeapHeader);
        return payload_.bytes;
    }

private:
    static constexpr std::uintptr_t heap_bit = 1;

    void retain() const noexcept {
        if ((tagged_ & heap_bit) != 0) payload_.heap->count.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if ((tagged_ & heap_bit) != 0) release_heap();
        tagged_ = 0;
    }
    // Drops one count of the heap block, destroying it with the last; kept out of line so
    // that dropping an inline value stays a bit test wherever it is inlined.
    void release_heap() noexcept;
    [[noreturn]] static void wrong_type_fatal(const TypeInfo& expected) noexcept;

    std::uintptr_t tagged_ = 0;
    union Payload {
        std::uint64_t bits;
        HeapHeader* heap;
        alignas(8) unsigned char bytes[8];
    } payload_{.bits = 0};
};

static_assert(sizeof(Value) == 16);

// The destroy operation of text values: a text with its characters in its block goes back as the one
// block it is.
void destroy_text_box(HeapHeader* box) noexcept;

// A value slot: empty, or holding one `Value`. Copying it copies the value (count + 1).
using ValueSlot = Value;

// A value table of `n` slots, each a copy of `slot`; the slot itself moves into the last
// position, so a held value's count rises by n - 1 (and falls by one for n == 0).
[[nodiscard]] std::vector<ValueSlot> value_slots_from_elem(ValueSlot slot, std::size_t n);

// The three texts with which a type check fails.
inline constexpr std::string_view invalid_input_type_text = "invalid input type";
inline constexpr std::string_view invalid_type_text = "invalid type";
// "wrong data type, expected {type path}".
[[nodiscard]] support::Error wrong_data_type(const TypeInfo& expected);

// Turns the outcome of a type check into the typed view or "wrong data type, expected ...".
template <class T>
[[nodiscard]] support::Result<const T*> downcast_value_or_wrong_type(const T* checked) {
    if (checked != nullptr) return checked;
    return std::unexpected(wrong_data_type(type_of<T>()));
}
template <class T>
[[nodiscard]] support::Result<const T*> downcast_value_or_wrong_type(Ref object) {
    return downcast_value_or_wrong_type<T>(object.template downcast<T>());
}

// A node's inputs as its executor sees them: the values in pin order, read through an array of
// pointers (to fixed value slots, to constants kept in the graph), so gathering them copies
// nothing. Valid for one activation.
class InputRefs {
public:
    InputRefs() noexcept = default;
    InputRefs(const Value* const* refs, std::size_t count) noexcept : refs_(refs), count_(count) {}

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] const Value& operator[](std::size_t i) const noexcept { return *refs_[i]; }

private:
    const Value* const* refs_ = nullptr;
    std::size_t count_ = 0;
};

// The typed read of input `index` from a node's input window, checked in this order:
// "invalid input index", "input is not set", "invalid input type".
[[nodiscard]] support::Result<const Value*> read_input(std::span<const ValueSlot> inputs, std::size_t index);
[[nodiscard]] support::Result<const Value*> read_input(InputRefs inputs, std::size_t index);
template <class T>
[[nodiscard]] support::Result<const T*> read_input_as(std::span<const ValueSlot> inputs, std::size_t index) {
    auto slot = read_input(inputs, index);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (const T* typed = (*slot)->template get_if<T>(); typed != nullptr) return typed;
    return support::fail(std::string(invalid_input_type_text));
}
template <class T>
[[nodiscard]] support::Result<const T*> read_input_as(InputRefs inputs, std::size_t index) {
    auto slot = read_input(inputs, index);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (const T* typed = (*slot)->template get_if<T>(); typed != nullptr) return typed;
    return support::fail(std::string(invalid_input_type_text));
}

}  // namespace exec_graph_runner::core
