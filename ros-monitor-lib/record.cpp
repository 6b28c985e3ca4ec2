/*
 * Writes graph events as binary update records and reads them back. A record is a 64-bit sequence
 * number, a 32-bit event index and the event's fields; integers are little-endian, and texts and
 * lists start with a 32-bit length or count. append_frame puts the record's length in front for a
 * stream, while decode_update_record expects a record without it. The put functions and Reader
 * have to name the same fields in the same order, since nothing in the bytes marks a field.
 */
#include "ros-monitor-lib/record.hpp"

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace ros_monitor_lib::record {

namespace t = types;

namespace {

// ---- writing ----

void put_u32(std::string& out, std::uint32_t v) {
    // Shifting gives the same bytes on any host: 0x01020304 is written as 04 03 02 01.
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}
void put_text(std::string& out, std::string_view text) {
    // The length counts bytes, not characters, and no terminator follows the text.
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}
void put_texts(std::string& out, const std::vector<std::string>& texts) {
    put_u32(out, static_cast<std::uint32_t>(texts.size()));
    for (const std::string& text : texts) put_text(out, text);
}
void put_map(std::string& out, const t::TextMap& map) {
    put_u32(out, static_cast<std::uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
        put_text(out, key);
        put_text(out, value);
    }
}
void put_duration(std::string& out, const t::Duration& d) {
    put_u64(out, d.secs);
    put_u32(out, d.nanos);
}
void put_endpoints(std::string& out, const std::vector<t::EndpointInfo>& endpoints) {
    put_u32(out, static_cast<std::uint32_t>(endpoints.size()));
    for (const t::EndpointInfo& e : endpoints) {
        put_text(out, e.node_name);
        put_text(out, e.node_namespace);
        put_text(out, e.topic_type);
        const t::QosProfile& q = e.qos_profile;
        // Enumerations travel as their numeric values, so renumbering the enumerators changes the
        // format for both sides.
        put_u32(out, static_cast<std::uint32_t>(q.history));
        put_u64(out, q.depth);
        put_u32(out, static_cast<std::uint32_t>(q.reliability));
        put_u32(out, static_cast<std::uint32_t>(q.durability));
        put_duration(out, q.deadline);
        put_duration(out, q.lifespan);
        put_u32(out, static_cast<std::uint32_t>(q.liveliness));
        put_duration(out, q.liveliness_lease_duration);
    }
}

// Writes the fields of one event, without its index. std::visit needs a call that accepts each
// alternative of RosGraphEvent, so Reset has an operator too, although it has no fields.
struct PutEvent {
    std::string& out;
    void operator()(const t::Reset&) const {}
    void operator()(const t::NodeAdded& e) const {
        put_text(out, e.name);
        put_text(out, e.ns);
        put_text(out, e.properties.enclave);
        put_map(out, e.properties.publishers);
        put_map(out, e.properties.subscribers);
        put_map(out, e.properties.clients);
        put_map(out, e.properties.services);
    }
    void operator()(const t::NodeRemoved& e) const {
        put_text(out, e.name);
        put_text(out, e.ns);
    }
    void operator()(const t::TopicAdded& e) const {
        put_text(out, e.name);
        put_texts(out, e.properties.types);
        put_endpoints(out, e.properties.publishers);
        put_endpoints(out, e.properties.subscribers);
    }
    void operator()(const t::TopicRemoved& e) const { put_text(out, e.name); }
    void operator()(const t::ServiceAdded& e) const {
        put_text(out, e.name);
        put_texts(out, e.properties.types);
    }
    void operator()(const t::ServiceRemoved& e) const { put_text(out, e.name); }
};

void put_record(std::string& out, std::uint64_t sequence, const t::RosGraphEvent& event) {
    put_u64(out, sequence);
    // The index is the alternative's position in the variant. The case labels in Reader::event
    // must follow that order, so moving an alternative changes the meaning of records.
    put_u32(out, static_cast<std::uint32_t>(event.index()));
    std::visit(PutEvent{out}, event);
}

// ---- reading ----

class Reader {
public:
    // Keeps only pointers into the bytes, which must outlive the Reader; the texts it returns are
    // copies.
    explicit Reader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    support::Result<std::uint32_t> u32() {
        VR_TRY_VOID(need(4));
        const std::uint32_t v = std::uint32_t{at_[0]} | std::uint32_t{at_[1]} << 8 | std::uint32_t{at_[2]} << 16 |
                                std::uint32_t{at_[3]} << 24;
        at_ += 4;
        return v;
    }
    support::Result<std::uint64_t> u64() {
        // The low half is first in the record, as put_u64 writes it, and separate statements fix
        // the order of the two reads.
        const std::uint64_t low = VR_TRY(u32());
        const std::uint64_t high = VR_TRY(u32());
        return low | high << 32;
    }
    // A count of items that take at least `min_item` bytes each: never more than the bytes
    // left allow, so a corrupt count cannot make a huge allocation.
    support::Result<std::uint32_t> count(std::size_t min_item) {
        const std::uint32_t n = VR_TRY(u32());
        // Dividing the bytes left avoids the overflow that n * min_item could have. With 100 bytes
        // left and items of at least 8, a count of 12 passes and 13 fails. min_item must not be 0.
        if (n > left() / min_item) return support::fail(fmt::format("count {} exceeds the record", n));
        return n;
    }
    support::Result<std::string> text() {
        const std::uint32_t n = VR_TRY(u32());
        // The check comes before the copy and the advance, so at_ never passes end_, even with a
        // corrupt length.
        VR_TRY_VOID(need(n));
        std::string out(reinterpret_cast<const char*>(at_), n);
        at_ += n;
        if (!support::text::is_valid_utf8(out)) return support::fail("text is not UTF-8");
        return out;
    }
    template <class E>
    support::Result<E> enumeration(std::uint32_t count) {
        // The cast is only meaningful below `count`, and it relies on enumerators numbered from 0
        // without gaps.
        const std::uint32_t v = VR_TRY(u32());
        if (v >= count) return support::fail(fmt::format("invalid enumeration index {}", v));
        return static_cast<E>(v);
    }
    support::Result<std::vector<std::string>> texts() {
        // An empty text still takes the 4 bytes of its length.
        const std::uint32_t n = VR_TRY(count(4));
        std::vector<std::string> out;
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(VR_TRY(text()));
        return out;
    }
    support::Result<t::TextMap> map() {
        // The smallest entry is two empty texts, 8 bytes.
        const std::uint32_t n = VR_TRY(count(8));
        t::TextMap out;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string key = VR_TRY(text());
            std::string value = VR_TRY(text());
            // If a key comes twice the later value stays, so the map can hold fewer than n
            // entries.
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return out;
    }
    support::Result<t::Duration> duration() {
        t::Duration d;
        d.secs = VR_TRY(u64());
        d.nanos = VR_TRY(u32());
        return d;
    }
    support::Result<std::vector<t::EndpointInfo>> endpoints() {
        // three empty texts and the QoS profile
        const std::uint32_t n = VR_TRY(count(12 + 4 + 8 + 4 + 4 + 12 + 12 + 4 + 12));
        std::vector<t::EndpointInfo> out;
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            t::EndpointInfo e;
            e.node_name = VR_TRY(text());
            e.node_namespace = VR_TRY(text());
            e.topic_type = VR_TRY(text());
            t::QosProfile& q = e.qos_profile;
            q.history = VR_TRY(enumeration<t::History>(t::history_count));
            q.depth = VR_TRY(u64());
            q.reliability = VR_TRY(enumeration<t::Reliability>(t::reliability_count));
            q.durability = VR_TRY(enumeration<t::Durability>(t::durability_count));
            q.deadline = VR_TRY(duration());
            q.lifespan = VR_TRY(duration());
            q.liveliness = VR_TRY(enumeration<t::Liveliness>(t::liveliness_count));
            q.liveliness_lease_duration = VR_TRY(duration());
            out.push_back(std::move(e));
        }
        return out;
    }

    // Reads the index and then the fields in the order in which PutEvent writes them. The first
    // failed read ends the call with its error, and the partly filled event is dropped.
    support::Result<t::RosGraphEvent> event() {
        const std::uint32_t index = VR_TRY(u32());
        switch (index) {
            case 0:
                return t::Reset{};
            case 1: {
                t::NodeAdded e;
                e.name = VR_TRY(text());
                e.ns = VR_TRY(text());
                e.properties.enclave = VR_TRY(text());
                e.properties.publishers = VR_TRY(map());
                e.properties.subscribers = VR_TRY(map());
                e.properties.clients = VR_TRY(map());
                e.properties.services = VR_TRY(map());
                return e;
            }
            case 2: {
                t::NodeRemoved e;
                e.name = VR_TRY(text());
                e.ns = VR_TRY(text());
                return e;
            }
            case 3: {
                t::TopicAdded e;
                e.name = VR_TRY(text());
                e.properties.types = VR_TRY(texts());
                e.properties.publishers = VR_TRY(endpoints());
                e.properties.subscribers = VR_TRY(endpoints());
                return e;
            }
            case 4:
                return t::TopicRemoved{VR_TRY(text())};
            case 5: {
                t::ServiceAdded e;
                e.name = VR_TRY(text());
                e.properties.types = VR_TRY(texts());
                return e;
            }
            case 6:
                return t::ServiceRemoved{VR_TRY(text())};
            // An unknown index cannot be skipped here, because the event itself does not say how
            // long its fields are.
            default:
                return support::fail(fmt::format("invalid event index {}", index));
        }
    }

    [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - at_); }

private:
    support::Result<void> need(std::size_t n) const {
        if (left() < n) return support::fail("record is truncated");
        return {};
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

}  // namespace

// Adds one frame to the end of `out`, so several frames can be gathered in one string before they
// are written.
void append_frame(std::string& out, std::uint64_t sequence, const t::RosGraphEvent& event) {
    const std::size_t at = out.size();
    // Holds the place of the length, which is known only once the record is written. The place is
    // kept as an offset because appending may move the string's memory.
    put_u32(out, 0);
    put_record(out, sequence, event);
    // The length leaves out its own 4 bytes. A Reset record has 8 + 4 = 12 bytes, so its frame
    // starts with 0c 00 00 00 and takes 16 bytes in all.
    const auto n = static_cast<std::uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(n >> (8 * i));
}

// The bare record, without the length that append_frame adds; this is the form that
// decode_update_record takes.
std::string encode_update_record(std::uint64_t sequence, const t::RosGraphEvent& event) {
    std::string out;
    put_record(out, sequence, event);
    return out;
}

support::Result<t::RosGraphEvent> decode_update_record(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // The number is read to step over it and to fail on a short record; the caller gets only the
    // event.
    VR_TRY_VOID(r.u64());  // the sequence number
    t::RosGraphEvent event = VR_TRY(r.event());
    // The bytes must hold exactly one record. Bytes left over mean that writer and reader disagree
    // about the fields, or that a frame was cut in the wrong place.
    if (r.left() != 0) return support::fail(fmt::format("{} bytes left after the record", r.left()));
    return event;
}

}  // namespace ros_monitor_lib::record
