#include "exec-graph-runner/core/value.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace exec_graph_runner::core {

namespace {

using TextBox = Box<std::string>;

// The characters of a text in its block: right after the box.
char* chars_after(TextBox* box) noexcept { return reinterpret_cast<char*>(box + 1); }

// Whether the string of a box marked `text_in_block` still reads the characters after it (no writer has
// given it a buffer of its own).
bool reads_block(TextBox* box) noexcept { return box->value.data() == chars_after(box); }

// The longest text that fits in a string's own room, with no buffer of its own.
constexpr std::size_t string_room = std::string().capacity();

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
// libstdc++'s string is four words: the characters' address, the size, and either the capacity of a buffer
// of its own (then the fourth is unused) or its own room for a short text. A string whose words say that
// characters elsewhere are a buffer of its own reads them as any other; it must not free them, grow or be
// moved from: `destroy_text_box` and `own_text_buffer` see to that. (Other libraries: two allocations.)
constexpr bool text_words_known = true;
struct StringWords {
    char* chars;
    std::size_t size;
    std::size_t capacity;
    std::size_t unused;
};
static_assert(sizeof(StringWords) == sizeof(std::string));
void point_at(std::string& s, char* chars, std::size_t size) noexcept {
    const StringWords words{chars, size, size, 0};
    std::memcpy(static_cast<void*>(&s), &words, sizeof words);
}
#else
constexpr bool text_words_known = false;
void point_at(std::string&, char*, std::size_t) noexcept {}
#endif

}  // namespace

Value Value::make_text(std::string_view chars) {
    Value v;
    v.tagged_ = reinterpret_cast<std::uintptr_t>(&type_of<std::string>()) | heap_bit;
    const std::size_t n = chars.size();
    if (n <= string_room || !text_words_known) {
        v.payload_.heap = &(new TextBox(chars))->header;
        return v;
    }
    auto* box = ::new (::operator new(sizeof(TextBox) + n + 1)) TextBox();
    char* at = chars_after(box);
    std::memcpy(at, chars.data(), n);
    at[n] = '\0';
    point_at(box->value, at, n);  // the empty string's words owned nothing
    box->header.text_in_block = true;
    v.payload_.heap = &box->header;
    return v;
}

void Value::own_text_buffer() noexcept {
    if ((tagged_ & heap_bit) == 0 || !payload_.heap->text_in_block) return;
    auto* box = reinterpret_cast<TextBox*>(payload_.heap);
    if (!reads_block(box)) return;
    std::string own(box->value.data(), box->value.size());
    ::new (static_cast<void*>(&box->value)) std::string(std::move(own));  // the words replaced owned nothing
}

void destroy_text_box(HeapHeader* header) noexcept {
    auto* box = reinterpret_cast<TextBox*>(header);
    if (!header->text_in_block) {
        delete box;
        return;
    }
    if (!reads_block(box)) box->value.~basic_string();
    ::operator delete(static_cast<void*>(box));  // the block's size is the box's and its characters'
}

void Value::release_heap() noexcept {
    if (payload_.heap->count.fetch_sub(1, std::memory_order_acq_rel) == 1) type()->ops->destroy(payload_.heap);
}

MutRef Value::as_mut() noexcept {
    if (!has_value()) support::fatal("a writable view of an empty value");
    if ((tagged_ & heap_bit) != 0 && payload_.heap->count.load(std::memory_order_acquire) != 1)
        support::fatal("a writable view of a shared value of type " + std::string(type()->type_path));
    own_text_buffer();
    return {type(), const_cast<void*>(object())};
}

void Value::wrong_type_fatal(const TypeInfo& expected) noexcept {
    std::string text = "value is not of type ";
    text += expected.type_path;
    support::fatal(text);
}

std::vector<ValueSlot> value_slots_from_elem(ValueSlot slot, std::size_t n) {
    if (n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(ValueSlot))
        support::fatal("value table size overflows: " + std::to_string(n) + " slots");
    std::vector<ValueSlot> table;
    if (n == 0) return table;  // the given slot is released on return
    table.reserve(n);
    for (std::size_t i = 0; i + 1 < n; ++i) table.push_back(slot);
    table.push_back(std::move(slot));
    return table;
}

support::Error wrong_data_type(const TypeInfo& expected) {
    std::string text = "wrong data type, expected ";
    text += expected.type_path;
    return support::Error(std::move(text));
}

support::Result<const Value*> read_input(std::span<const ValueSlot> inputs, std::size_t index) {
    if (index >= inputs.size()) return support::fail("invalid input index");
    if (!inputs[index].has_value()) return support::fail("input is not set");
    return &inputs[index];
}

support::Result<const Value*> read_input(InputRefs inputs, std::size_t index) {
    if (index >= inputs.size()) return support::fail("invalid input index");
    if (!inputs[index].has_value()) return support::fail("input is not set");
    return &inputs[index];
}

}  // namespace exec_graph_runner::core
