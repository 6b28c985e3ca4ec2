// The reflected and JSON forms of the plugin's two value types, instantiated here once with
// every form of the data type registration, and their registration.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "exec-graph-runner/registry/register_type_impl.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-mavlink/message.hpp"
#include "support/json/record.hpp"

namespace plugin_mavlink::message::json_forms {

// The frame library's records as JSON gives them: objects keyed by field name or arrays of
// the values in field order.

// "_marker_version": present and null.
struct VersionMarker {};

// Used for reading only; frame_json writes the same keys straight from a frame. The member order
// follows the record's field order.
struct FrameHeaderRecord {
    MavLinkVersion version = MavLinkVersion::V2;
    // Required in the input but not used by frame_of, which counts the payload's bytes instead.
    std::uint8_t payload_length = 0;
    std::uint8_t incompat_flags = 0;
    std::uint8_t compat_flags = 0;
    std::uint8_t sequence = 0;
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    std::uint32_t message_id = 0;
    // Holds no data; the member exists so that the record has a field for the key.
    VersionMarker marker;
};

// A record of its own because the timestamp is nested in the JSON, as an object with the single
// key "raw".
struct SigningTimestampRecord {
    std::uint64_t raw = 0;
};

struct SignatureRecord {
    std::uint8_t link_id = 0;
    SigningTimestampRecord timestamp;
    // Takes any number of bytes while reading; frame_of then insists on exactly 6.
    std::vector<std::uint8_t> value;
};

// The header and the payload record both carry an id, a length and a version. frame_of takes the
// id and version from the header and only the bytes from the payload.
struct FrameRecord {
    FrameHeaderRecord header;
    MavlinkPayload payload;
    std::uint16_t checksum = 0;
    // Empty for an unsigned frame, which frame_json writes as null.
    std::optional<SignatureRecord> signature;
};

using VariantRecord = std::variant<FrameRecord, FramePayload>;

}  // namespace plugin_mavlink::message::json_forms

namespace support::json {
// Lets the marker be read from a parsed tree or directly from text. Both ways accept null alone,
// and neither touches the output, as there is nothing to store.
template <>
struct Kind<plugin_mavlink::message::json_forms::VersionMarker> {
    using M = plugin_mavlink::message::json_forms::VersionMarker;
    static constexpr std::string_view expected = "unit struct MarkerVersion";
    static bool from_tree(TreeReader& r, boost::json::value& v, M&) {
        // For anything but null the reader records the error, and its return value becomes the
        // result.
        return v.is_null() || r.invalid_type(v, expected);
    }
    static bool from_text(TextReader& r, M&) {
        // The token is only peeked at, so that a value of another type is reported before any of
        // it is consumed. After the n, the rest must be "ull".
        if (r.peek_token() != 'n') return invalid_type_at(r, expected);
        r.bump();
        return r.expect_ident("ull");
    }
};
}  // namespace support::json

namespace mavlink_dialects {
// Internal to this file: found by argument-dependent lookup from the JSON reader.
[[maybe_unused]] static const support::json::EnumSpec& json_enum(std::type_identity<MavLinkVersion>) {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this initialization thread-safe. The record functions below work
    // the same way.
    static const auto spec = support::json::unit_enum_spec<MavLinkVersion>({"V1", "V2"});
    return spec;
}
}  // namespace mavlink_dialects

namespace plugin_mavlink::message {

namespace sj = support::json;

// The order listed here is the order of the values when a header is given as an array, so 1, 190,
// 0, 7 means system 1, component 190, message 0, sequence 7. It differs from the order of the
// struct's members; rearranging it would change the meaning of such input.
const sj::RecordSpec& json_record(std::type_identity<MavlinkHeader>) {
    static const auto spec = sj::record_spec<MavlinkHeader>(
        "MavlinkHeader", {sj::required_field<&MavlinkHeader::system_id>("system_id"),
                          sj::required_field<&MavlinkHeader::component_id>("component_id"),
                          sj::required_field<&MavlinkHeader::message_id>("message_id"),
                          sj::required_field<&MavlinkHeader::sequence>("sequence")});
    return spec;
}

// The member called bytes has the key "payload". All four fields are required, so the struct's
// default length of 255 does not stand in for a missing one.
const sj::RecordSpec& json_record(std::type_identity<MavlinkPayload>) {
    static const auto spec = sj::record_spec<MavlinkPayload>(
        "MavlinkPayload",
        {sj::required_field<&MavlinkPayload::id>("id"), sj::required_field<&MavlinkPayload::bytes>("payload"),
         sj::required_field<&MavlinkPayload::length>("length"),
         sj::required_field<&MavlinkPayload::version>("version")});
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<FramePayload>) {
    static const auto spec = sj::record_spec<FramePayload>(
        "FramePayload", {sj::required_field<&FramePayload::payload>("payload"),
                         sj::required_field<&FramePayload::crc_extra>("crc_extra")});
    return spec;
}

namespace json_forms {

// Keys and order match what frame_json writes for the header; a change to one needs the same
// change in the other, or written frames can no longer be read back.
const sj::RecordSpec& json_record(std::type_identity<FrameHeaderRecord>) {
    using H = FrameHeaderRecord;
    static const auto spec = sj::record_spec<H>(
        "MavLinkFrameHeader",
        {sj::required_field<&H::version>("version"), sj::required_field<&H::payload_length>("payload_length"),
         sj::required_field<&H::incompat_flags>("incompat_flags"),
         sj::required_field<&H::compat_flags>("compat_flags"), sj::required_field<&H::sequence>("sequence"),
         sj::required_field<&H::system_id>("system_id"), sj::required_field<&H::component_id>("component_id"),
         sj::required_field<&H::message_id>("message_id"), sj::required_field<&H::marker>("_marker_version")});
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<SigningTimestampRecord>) {
    static const auto spec =
        sj::record_spec<SigningTimestampRecord>("SigningTimestamp", {sj::required_field<&SigningTimestampRecord::raw>("raw")});
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<SignatureRecord>) {
    using S = SignatureRecord;
    static const auto spec = sj::record_spec<S>(
        "FrameSignature", {sj::required_field<&S::link_id>("link_id"), sj::required_field<&S::timestamp>("timestamp"),
                           sj::required_field<&S::value>("value")});
    return spec;
}

// The signature is the only field declared optional; header, payload and checksum must be given.
const sj::RecordSpec& json_record(std::type_identity<FrameRecord>) {
    using F = FrameRecord;
    static const auto spec = sj::record_spec<F>(
        "MavLinkFrame", {sj::required_field<&F::header>("header"), sj::required_field<&F::payload>("payload"),
                         sj::required_field<&F::checksum>("checksum"), sj::optional_field<&F::signature>("signature")});
    return spec;
}

// The names stand in the order of the alternatives of VariantRecord: Frame is index 0 and Payload
// index 1, as Form::read below expects. A Frame wraps one record as its value, while a Payload has
// the fields payload and crc_extra.
const sj::EnumSpec& json_enum(std::type_identity<VariantRecord>) {
    static const auto spec =
        sj::variant_enum_spec<VariantRecord>(sj::value_variant("Frame"), sj::fields_variant("Payload"));
    return spec;
}

namespace {

using boost::json::object;
using boost::json::value;

// The name must be one that json_enum above accepts, or a written value could not be read back.
value version_json(MavLinkVersion v) { return value(mavlink_dialects::version_name(v)); }

value bytes_json(std::span<const std::uint8_t> bytes) {
    boost::json::array out;
    out.reserve(bytes.size());
    // Widened so that each byte is stored as an unsigned JSON number: the bytes 6 and 8 give
    // [6,8].
    for (std::uint8_t b : bytes) out.emplace_back(std::uint64_t{b});
    return value(std::move(out));
}

// Shared by both variants. The length is written as declared and not derived from the bytes, so a
// record where the two differ keeps both through a write and a read.
value payload_json(std::uint32_t id, std::span<const std::uint8_t> bytes, std::uint64_t length, MavLinkVersion version) {
    object o;
    o.emplace("id", std::uint64_t{id});
    o.emplace("payload", bytes_json(bytes));
    o.emplace("length", length);
    o.emplace("version", version_json(version));
    return value(std::move(o));
}

// Builds the same shape that FrameRecord reads. The message id and the version appear twice, in
// the header and in the payload, each pair from one source, so the copies agree.
value frame_json(const MavLinkFrame& f) {
    object header;
    header.emplace("version", version_json(f.version()));
    header.emplace("payload_length", std::uint64_t{f.payload.length});
    header.emplace("incompat_flags", std::uint64_t{f.incompat_flags});
    header.emplace("compat_flags", std::uint64_t{f.compat_flags});
    header.emplace("sequence", std::uint64_t{f.sequence});
    header.emplace("system_id", std::uint64_t{f.system_id});
    header.emplace("component_id", std::uint64_t{f.component_id});
    header.emplace("message_id", std::uint64_t{f.message_id()});
    // The marker is written as an explicit null because the header record requires the key.
    header.emplace("_marker_version", nullptr);
    object o;
    o.emplace("header", std::move(header));
    o.emplace("payload", payload_json(f.payload.id, f.payload.data(), f.payload.length, f.version()));
    o.emplace("checksum", std::uint64_t{f.checksum});
    if (f.signature) {
        object timestamp;
        timestamp.emplace("raw", f.signature->timestamp);
        object sig;
        sig.emplace("link_id", std::uint64_t{f.signature->link_id});
        sig.emplace("timestamp", std::move(timestamp));
        sig.emplace("value", bytes_json(f.signature->signature));
        o.emplace("signature", std::move(sig));
    } else {
        // An unsigned frame still gets the key, with null, so every written frame has the same
        // four keys.
        o.emplace("signature", nullptr);
    }
    return value(std::move(o));
}

// A frame from its record: the header gives the version, ids and flags; the payload record
// gives the bytes, which the frame carries as its payload.
support::Result<MavLinkFrame> frame_of(FrameRecord r) {
    // Tested before anything is copied, because the copy into the frame's fixed payload storage
    // has no bounds check.
    if (r.payload.bytes.size() > mavlink_dialects::MessagePayload::max_length)
        return support::fail(sj::invalid_length_message(r.payload.bytes.size(), "at most 255 payload bytes"));
    MavLinkFrame f;
    f.incompat_flags = r.header.incompat_flags;
    f.compat_flags = r.header.compat_flags;
    f.sequence = r.header.sequence;
    f.system_id = r.header.system_id;
    f.component_id = r.header.component_id;
    // The header's message id decides; the id inside the payload record is ignored.
    f.payload.id = r.header.message_id;
    f.payload.version = r.header.version;
    // Counted from the bytes given: a record that declares 9 but lists two bytes becomes a frame
    // of length 2.
    f.payload.length = r.payload.bytes.size();
    std::copy(r.payload.bytes.begin(), r.payload.bytes.end(), f.payload.bytes.begin());
    // Taken over as given; nothing here compares it with the frame's content.
    f.checksum = r.checksum;
    if (r.signature) {
        // The signature array of the frame has a fixed size, so the count must be exact before the
        // copy below.
        if (r.signature->value.size() != 6)
            return support::fail(sj::invalid_length_message(r.signature->value.size(), "an array of length 6"));
        mavlink_dialects::FrameSignature s;
        s.link_id = r.signature->link_id;
        s.timestamp = r.signature->timestamp.raw;
        std::copy(r.signature->value.begin(), r.signature->value.end(), s.signature.begin());
        f.signature = s;
    }
    return f;
}

}  // namespace

}  // namespace json_forms

}  // namespace plugin_mavlink::message

namespace exec_graph_runner::core {

namespace json_detail {

// Connects the header to the JSON layer. Reading goes through the record above, writing builds the
// object by hand, with the same keys in the same order.
template <>
struct Form<plugin_mavlink::message::MavlinkHeader> {
    using H = plugin_mavlink::message::MavlinkHeader;
    static support::Result<H> read(value& v) {
        support::json::TreeReader r;
        H out{};
        // On failure the reader holds the reason, which is taken from it as the error; the partly
        // filled header is dropped.
        if (!support::json::Kind<H>::from_tree(r, v, out)) return support::fail(r.take_error());
        return out;
    }
    static support::Result<value> write(const H& h) {
        boost::json::object o;
        o.emplace("system_id", std::uint64_t{h.system_id});
        o.emplace("component_id", std::uint64_t{h.component_id});
        o.emplace("message_id", std::uint64_t{h.message_id});
        o.emplace("sequence", std::uint64_t{h.sequence});
        return value(std::move(o));
    }
};

// Reads into VariantRecord first and converts afterwards, because a frame needs the checks of
// frame_of before it can become a MavLinkFrame.
template <>
struct Form<plugin_mavlink::message::MavlinkFrameOrPayload> {
    using V = plugin_mavlink::message::MavlinkFrameOrPayload;
    static support::Result<V> read(value& v) {
        namespace jf = plugin_mavlink::message::json_forms;
        support::json::TreeReader r;
        jf::VariantRecord record;
        if (!support::json::Kind<jf::VariantRecord>::from_tree(r, v, record)) return support::fail(r.take_error());
        V out;
        // Index 1 is a payload, which has the same type on both sides and is moved over as it is.
        // Otherwise the record holds a frame, so the get below cannot throw.
        if (auto* payload = std::get_if<1>(&record)) {
            out.value.emplace<1>(std::move(*payload));
            return out;
        }
        auto frame = jf::frame_of(std::move(std::get<0>(record)));
        if (!frame) return std::unexpected(std::move(frame.error()));
        out.value.emplace<0>(*frame);
        return out;
    }
    // Writes an object with one key that names the variant, "Frame" or "Payload", by which the
    // reader tells them apart. Payload bytes are written in full, trailing zeros included, unlike
    // in the text form.
    static support::Result<value> write(const V& v) {
        namespace jf = plugin_mavlink::message::json_forms;
        boost::json::object o;
        if (const auto* frame = v.frame()) {
            o.emplace("Frame", jf::frame_json(*frame));
        } else {
            const auto& p = *v.payload();
            boost::json::object body;
            body.emplace("payload", jf::payload_json(p.payload.id, p.payload.bytes, p.payload.length, p.payload.version));
            body.emplace("crc_extra", std::uint64_t{p.crc_extra});
            o.emplace("Payload", std::move(body));
        }
        return value(std::move(o));
    }
};

}  // namespace json_detail

namespace detail {

// A struct of four named fields. Every operation goes by field name, so a dynamic struct with
// the same fields in another order is equal to, applies onto and converts into a header.
template <>
struct Impl<plugin_mavlink::message::MavlinkHeader> {
    using H = plugin_mavlink::message::MavlinkHeader;
    static constexpr Kind kind = Kind::struct_;
    // The position in this table is the index used by member, field_at, name_at and apply. Moving
    // a row means changing the switch in member and the test for index 2 in apply.
    static constexpr FieldInfo fields[] = {{"system_id", &type_of<std::uint8_t>()},
                                           {"component_id", &type_of<std::uint8_t>()},
                                           {"message_id", &type_of<std::uint32_t>()},
                                           {"sequence", &type_of<std::uint8_t>()}};
    static constexpr std::size_t count = std::size(fields);

    static std::optional<std::size_t> index_of(std::string_view name) {
        for (std::size_t i = 0; i < count; ++i)
            if (fields[i].name == name) return i;
        return std::nullopt;
    }
    // Gives the address without its type, which the caller takes from the same row of fields. The
    // default case stands for index 3, so callers must keep i below count.
    static void* member(H& h, std::size_t i) {
        switch (i) {
            case 0: return &h.system_id;
            case 1: return &h.component_id;
            case 2: return &h.message_id;
            default: return &h.sequence;
        }
    }
    static std::size_t field_count(const H&) { return count; }
    static Ref field_at(const H& h, std::size_t i) {
        // An index out of range gives an empty Ref. The const_cast only lets one member function
        // serve both accessors; the address is handed on as a Ref, not as a MutRef.
        return i < count ? Ref{fields[i].type, member(const_cast<H&>(h), i)} : Ref{};
    }
    static MutRef field_at_mut(H& h, std::size_t i) { return i < count ? MutRef{fields[i].type, member(h, i)} : MutRef{}; }
    static std::optional<std::string_view> name_at(const H&, std::size_t i) {
        if (i < count) return fields[i].name;
        return std::nullopt;
    }
    static void debug(const H& h, Formatter& f) { plugin_mavlink::message::debug_fmt(f, h); }
    // Fields are matched by name, so their order in the other struct does not matter. Another
    // kind, field count or an unknown name gives false.
    static std::optional<bool> eq(const H& h, Ref other) {
        if (other.kind() != Kind::struct_ || other.field_count() != count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            const auto name = other.name_at(i);
            if (!name) return false;
            const auto mine = index_of(*name);
            if (!mine) return false;
            const auto r = partial_eq(field_at(h, *mine), other.field(i));
            // Passes on both a false and a missing answer, so a field that cannot be compared
            // makes the whole comparison undecided, not unequal.
            if (!r || !*r) return r;
        }
        return true;
    }
    // No value means that hashing is not offered for this type.
    static std::optional<std::uint64_t> hash(const H&) { return std::nullopt; }
    static CloneResult clone(const H& h) { return Value::make(h); }
    // Each field is copied into a value of its own, and represented records which type the struct
    // stands for.
    static Value to_dynamic(const H& h) {
        DynamicStruct d;
        d.represented = &type_of<H>();
        d.fields.reserve(count);
        d.fields.emplace_back("system_id", Value::make(h.system_id));
        d.fields.emplace_back("component_id", Value::make(h.component_id));
        d.fields.emplace_back("message_id", Value::make(h.message_id));
        d.fields.emplace_back("sequence", Value::make(h.sequence));
        return Value::make(std::move(d));
    }
    // Field by field in the source's order; fields applied before a mismatch stay applied.
    static ApplyResult apply(H& h, Ref source) {
        if (source.kind() != Kind::struct_) return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::struct_));
        const std::size_t n = source.field_count();
        for (std::size_t i = 0; i < n; ++i) {
            const auto name = source.name_at(i);
            if (!name) broken_precondition("a struct field has no name");
            const auto mine = index_of(*name);
            // Fields the header does not know are skipped, and header fields absent from the
            // source keep their value. A source with only sequence 9 therefore changes the
            // sequence number and nothing else.
            if (!mine) continue;
            const Ref f = source.field(i);
            // The type must be exactly the field's own, with no widening: a 32-bit system_id is
            // refused. The downcasts below are dereferenced without a null test and rely on this
            // check.
            if (f.info != fields[*mine].type)
                return std::unexpected(ApplyError::type_mismatch(f.type_path(), fields[*mine].type->type_path));
            // Index 2 is message_id, the only 32-bit field. The other three are single bytes and
            // can share the cast in the else branch.
            if (*mine == 2)
                h.message_id = *f.downcast<std::uint32_t>();
            else
                *static_cast<std::uint8_t*>(member(h, *mine)) = *f.downcast<std::uint8_t>();
        }
        return {};
    }
    // Strict: all four fields, each of exactly its type; other fields are ignored.
    static std::optional<H> from_reflect(Ref source) {
        if (source.kind() != Kind::struct_) return std::nullopt;
        const auto* system_id = source.field("system_id").downcast<std::uint8_t>();
        const auto* component_id = source.field("component_id").downcast<std::uint8_t>();
        const auto* message_id = source.field("message_id").downcast<std::uint32_t>();
        const auto* sequence = source.field("sequence").downcast<std::uint8_t>();
        // All four are tested before a header is built, so no half-filled one is returned.
        if (!system_id || !component_id || !message_id || !sequence) return std::nullopt;
        H out;
        out.system_id = *system_id;
        out.component_id = *component_id;
        out.message_id = *message_id;
        out.sequence = *sequence;
        return out;
    }
};

// Opaque: no fields, no equality, no clone; converts and applies only from itself.
template <>
struct Impl<plugin_mavlink::message::MavlinkFrameOrPayload> {
    using V = plugin_mavlink::message::MavlinkFrameOrPayload;
    static constexpr Kind kind = Kind::opaque;
    static void debug(const V& v, Formatter& f) { plugin_mavlink::message::debug_fmt(f, v); }
    // No value says that the comparison has no answer, which differs from saying that the values
    // are unequal.
    static std::optional<bool> eq(const V&, Ref) { return std::nullopt; }
    static std::optional<std::uint64_t> hash(const V&) { return std::nullopt; }
    static CloneResult clone(const V& v) { return clone_not_implemented(v); }
    // There are no fields to take apart, so the dynamic form is a copy of the value itself.
    static Value to_dynamic(const V& v) { return Value::make(v); }
    static ApplyResult apply(V& v, Ref source) { return apply_exact(v, source); }
    static std::optional<V> from_reflect(Ref source) { return from_reflect_exact<V>(source); }
};

}  // namespace detail

}  // namespace exec_graph_runner::core

// Must come after the specializations of Form and Impl above: the language requires a
// specialization to be declared before the first use that would instantiate the template.
EGR_INSTANTIATE_FORMS(plugin_mavlink::message::MavlinkHeader)
EGR_INSTANTIATE_FORMS(plugin_mavlink::message::MavlinkFrameOrPayload)

namespace plugin_mavlink::message {

namespace reg = exec_graph_runner::registry;

namespace {

// An empty reference is caught before the downcast and gives the same error as a value of another
// type. The pointer refers to the operand's own header, so it is valid only as long as that value.
support::Result<const MavlinkHeader*> header_operand(exec_graph_runner::core::Ref v) {
    const MavlinkHeader* h = v ? v.downcast<MavlinkHeader>() : nullptr;
    if (h == nullptr) return support::fail(std::string(exec_graph_runner::core::invalid_type_text));
    return h;
}

// One body serves both operators: Equal true gives ==, false gives !=. For two equal headers the
// second returns true == false, which is false. If both operands are invalid, the error of the
// left one is returned.
template <bool Equal>
support::Result<bool> header_compare(exec_graph_runner::core::Ref a, exec_graph_runner::core::Ref b) {
    auto x = header_operand(a);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = header_operand(b);
    if (!y) return std::unexpected(std::move(y.error()));
    return (**x == **y) == Equal;
}

}  // namespace

// The header type is registered before its comparison is attached to it.
void register_message_types(reg::Registry& registry) {
    reg::register_type<MavlinkFrameOrPayload>(registry, "mavlink_frame", "Opaque MAVLink message.", reg::Color::Gray, 3);
    reg::register_type<MavlinkHeader>(registry, "mavlink_header", "Header of a received MAVLink message.",
                                      reg::Color::Red, 3);
    // Only the header gets comparison functions. The opaque message has none, in keeping with its
    // eq above, which gives no answer.
    reg::register_trait_impl<MavlinkHeader>(registry, reg::ReflectEq{&header_compare<true>, &header_compare<false>});
}

}  // namespace plugin_mavlink::message
