/*
 * Converts a QosPolicies value to a JSON tree and back, and writes the value types as diagnostic
 * text. Writing walks the optionals directly; reading goes through a table of fields, where plain
 * enums and records use the json_enum and json_record overloads and the tagged policies share one
 * template. A failed read leaves its message in the TreeReader and passes false up the call chain
 * until qos_from_json takes the message out. Enum names stand in several tables whose order
 * follows the enumerators, so a change to an enum must be carried through them all.
 */
#include "plugin-ros2/types.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "support/json/record.hpp"
#include "support/text/debug.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::types {

namespace sj = support::json;
using boost::json::value;
using support::text::Formatter;

namespace {

// ---- JSON writing ----

value duration_json(const QoSDuration& d) {
    // JSON has no notation for NaN or infinity, so a non-finite number is written as null, just
    // like an empty duration. Reading such a null back gives an empty duration, so these values do
    // not survive a round trip.
    if (!d.value || !std::isfinite(*d.value)) return value(nullptr);
    return value(*d.value);
}

// Widened to 64 bits, the signed integer type that a JSON value stores.
value int_json(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }

// Each name table is indexed by the enumerator's value: Durability::Transient is 2 and picks
// "transient". The spellings must also match those in the json_enum overloads below, or written
// output could not be read again.
constexpr std::array<std::string_view, 4> durability_names = {"volatile", "transient_local", "transient",
                                                              "persistent"};
constexpr std::array<std::string_view, 3> access_scope_names = {"instance", "topic", "group"};
// The two names split the last word differently, "timestamp" against "time_stamp". Both spellings
// are part of the JSON form and are repeated in the reader's table.
constexpr std::array<std::string_view, 2> destination_order_names = {"by_reception_timestamp",
                                                                     "by_source_time_stamp"};
// Used for the tag of a liveliness policy, so the order must also match the variant table in
// read_liveliness, which casts its index to LivelinessKind.
constexpr std::array<std::string_view, 3> liveliness_names = {"automatic", "manual_by_participant",
                                                              "manual_by_topic"};
constexpr std::array<std::string_view, 2> ownership_names = {"shared", "exclusive"};
constexpr std::array<std::string_view, 2> reliability_names = {"best_effort", "reliable"};
constexpr std::array<std::string_view, 2> history_names = {"keep_last", "keep_all"};

template <class E, std::size_t N>
value enum_json(E e, const std::array<std::string_view, N>& names) {
    // The index is not checked: `e` must be a declared enumerator and the table must have a name
    // for each one.
    return value(names[static_cast<std::size_t>(e)]);
}

// The form of a variant without data: tagged("keep_all") gives {"type":"keep_all"}.
value tagged(std::string_view tag) {
    boost::json::object o;
    o.emplace("type", tag);
    return value(std::move(o));
}

// The form of a variant with its one field: for a depth of 10, {"type":"keep_last","depth":10}. A
// JSON object keeps insertion order, so the tag comes first in the output, though the reader finds
// it at any position.
value tagged(std::string_view tag, std::string_view key, value field) {
    boost::json::object o;
    o.emplace("type", tag);
    o.emplace(key, std::move(field));
    return value(std::move(o));
}

// Wraps a value as a record of one field, the shape that the duration policies have in JSON, such
// as {"duration":1.5}.
value one_key(std::string_view key, value v) {
    boost::json::object o;
    o.emplace(key, std::move(v));
    return value(std::move(o));
}

// ---- JSON reading: records and plain enums through the record reader ----

// A 32-bit signed integer: an integer out of range is an invalid value, anything else that
// is no integer (5.0 included) an invalid type.
struct I32Kind {
    static bool from_tree(sj::TreeReader& r, value& v, std::int32_t& out) {
        const std::optional<sj::Integer> n = sj::integer_of(v);
        if (!n) return r.invalid_type(v, "i32");
        // The range is checked before the conversion, so nothing is ever truncated: 2147483647
        // passes, while 2147483648 fails with a message that names the value.
        if (!n->fits<std::int32_t>()) return r.fail(sj::invalid_value_message(sj::describe(v), "i32"));
        out = n->as<std::int32_t>();
        return true;
    }
    // Fails without touching the output. qos_from_json works on a parsed tree, so its integers
    // come through from_tree.
    static bool from_text(sj::TextReader& r, std::int32_t&) { return sj::invalid_type_at(r, "i32"); }
};

// null is the empty duration; a number, integer or float, a duration of that number.
struct DurationKind {
    // Reads straight into the wrapped optional, so QoSDuration adds no JSON level of its own: 1.5
    // is the whole form, not an object around it.
    static bool from_tree(sj::TreeReader& r, value& v, QoSDuration& out) {
        return sj::Kind<std::optional<double>>::from_tree(r, v, out.value);
    }
    static bool from_text(sj::TextReader& r, QoSDuration& out) {
        return sj::Kind<std::optional<double>>::from_text(r, out.value);
    }
};

}  // namespace

// The type_identity argument carries no data and only selects the overload for the type. The spec
// is a function-local static: it is built once, on the first call, and the returned reference
// stays valid afterwards. The names are listed in enumerator order and equal those in
// durability_names.
const sj::EnumSpec& json_enum(std::type_identity<Durability>) {
    static const auto spec = sj::unit_enum_spec<Durability>({"volatile", "transient_local", "transient", "persistent"});
    return spec;
}
// Must list the same names, in the same order, as access_scope_names.
const sj::EnumSpec& json_enum(std::type_identity<PresentationAccessScope>) {
    static const auto spec = sj::unit_enum_spec<PresentationAccessScope>({"instance", "topic", "group"});
    return spec;
}
// Must list the same names, in the same order, as destination_order_names.
const sj::EnumSpec& json_enum(std::type_identity<DestinationOrder>) {
    static const auto spec =
        sj::unit_enum_spec<DestinationOrder>({"by_reception_timestamp", "by_source_time_stamp"});
    return spec;
}
// The names given here are the keys that qos_to_json writes for a presentation. A renamed key has
// to change in both places.
const sj::RecordSpec& json_record(std::type_identity<Presentation>) {
    static const auto spec = sj::record_spec<Presentation>(
        "Presentation", {sj::required_field<&Presentation::access_scope>("access_scope"),
                         sj::required_field<&Presentation::coherent_access>("coherent_access"),
                         sj::required_field<&Presentation::ordered_access>("ordered_access")});
    return spec;
}
// The field needs DurationKind because the member is a QoSDuration, not a bare optional.
// {"duration":null} therefore gives a deadline that is set but has an empty duration, which does
// not compare equal to an unset deadline.
const sj::RecordSpec& json_record(std::type_identity<Deadline>) {
    static const auto spec =
        sj::record_spec<Deadline>("Deadline", {sj::required_field<&Deadline::duration, DurationKind>("duration")});
    return spec;
}
const sj::RecordSpec& json_record(std::type_identity<LatencyBudget>) {
    static const auto spec = sj::record_spec<LatencyBudget>(
        "LatencyBudget", {sj::required_field<&LatencyBudget::duration, DurationKind>("duration")});
    return spec;
}
const sj::RecordSpec& json_record(std::type_identity<Lifespan>) {
    static const auto spec =
        sj::record_spec<Lifespan>("Lifespan", {sj::required_field<&Lifespan::duration, DurationKind>("duration")});
    return spec;
}
// The one duration policy whose key is not "duration"; qos_to_json and the diagnostic text use the
// same longer name.
const sj::RecordSpec& json_record(std::type_identity<TimeBasedFilter>) {
    static const auto spec = sj::record_spec<TimeBasedFilter>(
        "TimeBasedFilter",
        {sj::required_field<&TimeBasedFilter::minimum_separation, DurationKind>("minimum_separation")});
    return spec;
}
// Each limit goes through I32Kind and is checked for the 32-bit range only, so zero and negative
// numbers are read as they are.
const sj::RecordSpec& json_record(std::type_identity<ResourceLimits>) {
    static const auto spec = sj::record_spec<ResourceLimits>(
        "ResourceLimits", {sj::required_field<&ResourceLimits::max_samples, I32Kind>("max_samples"),
                           sj::required_field<&ResourceLimits::max_instances, I32Kind>("max_instances"),
                           sj::required_field<&ResourceLimits::max_samples_per_instance, I32Kind>(
                               "max_samples_per_instance")});
    return spec;
}

namespace {

// ---- internally tagged enums ----

// One variant of a tagged policy: its JSON name, its field's name and reader (none for a
// variant without data), and the texts its failures name.
struct TaggedVariant {
    // Compared with the tag exactly, case included. The position of an entry in its table is the
    // `index` handed to the callbacks.
    std::string_view name;
    std::string_view field;  // empty: no data
    // Appears in the message for an array that has the tag but not the field: ["keep_last"] fails
    // with length 0 where "struct variant History::KeepLast with 1 element" is expected.
    std::string_view expected;  // "struct variant History::KeepLast" / "unit variant History::KeepAll"
};

// Reads a tagged policy: `read_field(index, value)` reads the field of variant `index`,
// `make_unit(index)` makes a variant without data.
template <class T, class ReadField, class MakeUnit>
bool read_tagged(sj::TreeReader& r, value& v, std::string_view expected, const sj::EnumSpec& names,
                 std::span<const TaggedVariant> variants, ReadField read_field, MakeUnit make_unit, T& out) {
    // Find the tag, then hand the rest to the variant.
    auto variant_of = [&](const value& tag) -> std::optional<std::size_t> {
        // The reader keeps the error message, so the empty result only tells the caller to stop
        // and return false.
        if (!tag.is_string()) {
            r.invalid_type(tag, "variant identifier");
            return std::nullopt;
        }
        const std::string_view name = tag.get_string();
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variants[i].name == name) return i;
        // `names` serves only this message, as the list of accepted tags; the matching itself runs
        // over `variants`.
        r.fail(fmt::format("unknown variant `{}`, expected {}", support::text::echo(name), names.alternatives));
        return std::nullopt;
    };
    // Object form. The tag is looked up by key, so it may stand before or after the field.
    if (v.is_object()) {
        boost::json::object& o = v.get_object();
        auto* tag = o.if_contains("type");
        if (tag == nullptr) return r.fail("missing field `type`");
        const auto index = variant_of(*tag);
        if (!index) return false;
        const TaggedVariant& variant = variants[*index];
        // A variant without data ignores whatever other keys the object has:
        // {"type":"keep_all","depth":3} is read as keep_all. The array form below is stricter.
        if (variant.field.empty()) {
            out = make_unit(*index);
            return true;
        }
        bool seen = false;
        // Keys other than the variant's field, the tag among them, are passed over, so unknown
        // keys cause no failure.
        for (auto& entry : o) {
            if (entry.key() != variant.field) continue;
            if (seen) return r.fail(fmt::format("duplicate field `{}`", variant.field));
            // `out` may be partly written when this fails, since read_liveliness stores the kind
            // before it reads the duration. Callers must not use it after a false.
            if (!read_field(*index, entry.value(), out)) return false;
            seen = true;
        }
        // A null field counts as present, because the loop goes by the key:
        // {"type":"reliable","max_blocking_time":null} is accepted, while {"type":"reliable"} ends
        // here.
        if (!seen) return r.fail(fmt::format("missing field `{}`", variant.field));
        return true;
    }
    // Array form: the tag first, then the field if the variant has one. ["keep_last",10] finds
    // index 0, leaves one element and reads 10 as the depth.
    if (v.is_array()) {
        boost::json::array& a = v.get_array();
        if (a.empty()) return r.fail("missing field `type`");
        const auto index = variant_of(a[0]);
        if (!index) return false;
        const TaggedVariant& variant = variants[*index];
        // Cannot wrap around, because the empty array has already been turned away.
        const std::size_t rest = a.size() - 1;
        if (variant.field.empty()) {
            // The lengths in these messages do not count the tag: ["keep_all",1] is reported as
            // length 1, not 2.
            if (rest != 0) return r.invalid_length(rest, "0 elements in sequence");
            out = make_unit(*index);
            return true;
        }
        if (rest == 0) return r.invalid_length(0, fmt::format("{} with 1 element", variant.expected));
        if (rest > 1) return r.invalid_length(rest, "1 element in sequence");
        return read_field(*index, a[1], out);
    }
    return r.invalid_type(v, expected);
}

// Builds a spec for the sake of its list of alternatives, which read_tagged prints for an unknown
// tag. That is why each name is marked as a unit variant, even one that has a field, and why the
// callback has no object to return.
sj::EnumSpec names_spec(std::initializer_list<std::string_view> names) {
    std::vector<sj::VariantSpec> variants;
    for (auto n : names) variants.push_back(sj::VariantSpec{n, sj::VariantForm::unit});
    return sj::make_enum_spec(std::move(variants), [](void*, std::size_t) -> void* { return nullptr; });
}

// The field callback ignores the index because only "exclusive" has a field. A second variant with
// data would need the index to tell the two apart.
bool read_ownership(sj::TreeReader& r, value& v, Ownership& out) {
    static const sj::EnumSpec names = names_spec({"shared", "exclusive"});
    static constexpr TaggedVariant variants[] = {{"shared", "", "unit variant Ownership::Shared"},
                                                 {"exclusive", "strength", "struct variant Ownership::Exclusive"}};
    return read_tagged(
        r, v, "internally tagged enum Ownership", names, variants,
        [&](std::size_t, value& f, Ownership& o) {
            // Filled apart from the output and assigned on success, so a bad strength does not
            // switch the variant to exclusive.
            OwnershipExclusive e;
            if (!I32Kind::from_tree(r, f, e.strength)) return false;
            o = e;
            return true;
        },
        [](std::size_t) { return Ownership{OwnershipShared{}}; }, out);
}

// All three variants carry the same field, so Liveliness is a struct with a kind and not a
// std::variant.
bool read_liveliness(sj::TreeReader& r, value& v, Liveliness& out) {
    static const sj::EnumSpec names = names_spec({"automatic", "manual_by_participant", "manual_by_topic"});
    static constexpr TaggedVariant variants[] = {
        {"automatic", "lease_duration", "struct variant Liveliness::Automatic"},
        {"manual_by_participant", "lease_duration", "struct variant Liveliness::ManualByParticipant"},
        {"manual_by_topic", "lease_duration", "struct variant Liveliness::ManualByTopic"}};
    return read_tagged(
        r, v, "internally tagged enum Liveliness", names, variants,
        [&](std::size_t index, value& f, Liveliness& l) {
            // The table index is the enumerator's value: "manual_by_topic" is entry 2 and becomes
            // LivelinessKind::ManualByTopic. Reordering either one alone would silently swap the
            // kinds.
            l.kind = static_cast<LivelinessKind>(index);
            return DurationKind::from_tree(r, f, l.lease_duration);
        },
        [](std::size_t) { return Liveliness{}; }, out);
}

// A null blocking time still selects the reliable variant, with an empty duration; best effort has
// to be asked for by its tag.
bool read_reliability(sj::TreeReader& r, value& v, Reliability& out) {
    static const sj::EnumSpec names = names_spec({"best_effort", "reliable"});
    static constexpr TaggedVariant variants[] = {
        {"best_effort", "", "unit variant Reliability::BestEffort"},
        {"reliable", "max_blocking_time", "struct variant Reliability::Reliable"}};
    return read_tagged(
        r, v, "internally tagged enum Reliability", names, variants,
        [&](std::size_t, value& f, Reliability& o) {
            ReliabilityReliable rel;
            if (!DurationKind::from_tree(r, f, rel.max_blocking_time)) return false;
            o = rel;
            return true;
        },
        [](std::size_t) { return Reliability{ReliabilityBestEffort{}}; }, out);
}

// A History made by default is keep_last with depth 0, so keep_all has to be assigned explicitly,
// which the last callback does. The depth is checked for the 32-bit range only.
bool read_history(sj::TreeReader& r, value& v, History& out) {
    static const sj::EnumSpec names = names_spec({"keep_last", "keep_all"});
    static constexpr TaggedVariant variants[] = {{"keep_last", "depth", "struct variant History::KeepLast"},
                                                 {"keep_all", "", "unit variant History::KeepAll"}};
    return read_tagged(
        r, v, "internally tagged enum History", names, variants,
        [&](std::size_t, value& f, History& h) {
            HistoryKeepLast k;
            if (!I32Kind::from_tree(r, f, k.depth)) return false;
            h = k;
            return true;
        },
        [](std::size_t) { return History{HistoryKeepAll{}}; }, out);
}

template <class T, bool (*Read)(sj::TreeReader&, value&, T&)>
struct TaggedKind {
    // Adapts a tagged reader to an optional policy. Null is handled here and means unset; any
    // other value fills a fresh default through `Read`. After a failure the optional stays set
    // with that unfinished value, which is harmless only because qos_from_json drops the whole
    // record.
    static bool from_tree(sj::TreeReader& r, value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Read(r, v, out.emplace());
    }
    static bool from_text(sj::TextReader& r, std::optional<T>&) { return sj::invalid_type_at(r, "a JSON tree"); }
};

// The order of the entries gives the positions of the array form, so it must follow the
// declaration order of QosPolicies. The four tagged policies name their reader; the others depend
// on the json_enum and json_record overloads above.
const sj::RecordSpec& qos_spec() {
    static const auto spec = sj::record_spec<QosPolicies>(
        "QosPolicies",
        {
            sj::optional_field<&QosPolicies::durability>("durability"),
            sj::optional_field<&QosPolicies::presentation>("presentation"),
            sj::optional_field<&QosPolicies::deadline>("deadline"),
            sj::optional_field<&QosPolicies::latency_budget>("latency_budget"),
            sj::optional_field<&QosPolicies::ownership, TaggedKind<Ownership, &read_ownership>>("ownership"),
            sj::optional_field<&QosPolicies::liveliness, TaggedKind<Liveliness, &read_liveliness>>("liveliness"),
            sj::optional_field<&QosPolicies::time_based_filter>("time_based_filter"),
            sj::optional_field<&QosPolicies::reliability, TaggedKind<Reliability, &read_reliability>>(
                "reliability"),
            sj::optional_field<&QosPolicies::destination_order>("destination_order"),
            sj::optional_field<&QosPolicies::history, TaggedKind<History, &read_history>>("history"),
            sj::optional_field<&QosPolicies::resource_limits>("resource_limits"),
            sj::optional_field<&QosPolicies::lifespan>("lifespan"),
        });
    return spec;
}

// ---- diagnostic text ----

template <class T, class Fn>
void debug_optional(Formatter& f, const std::optional<T>& v, Fn write) {
    // Past this check the value is present, so the dereference below is valid. `write` gets the
    // inner formatter, not `f`, so that its text lands inside the "Some".
    if (!v) {
        f.write_str("None");
        return;
    }
    f.debug_tuple("Some").field_with([&](Formatter& inner) { write(inner, *v); }).finish();
}

// Like the JSON tables, these are indexed by enumerator value without a check, but they hold the
// enumerators' own spelling for the diagnostic text.
constexpr std::array<std::string_view, 4> durability_debug = {"Volatile", "TransientLocal", "Transient",
                                                              "Persistent"};
constexpr std::array<std::string_view, 3> access_scope_debug = {"Instance", "Topic", "Group"};
constexpr std::array<std::string_view, 2> destination_order_debug = {"ByReceptionTimestamp", "BySourceTimeStamp"};
constexpr std::array<std::string_view, 3> liveliness_debug = {"Automatic", "ManualByParticipant", "ManualByTopic"};

}  // namespace

// An unset policy is left out, not written as null, so an empty set becomes {}. Since the object
// keeps insertion order, the order of these statements is the order of the output.
value qos_to_json(const QosPolicies& q) {
    boost::json::object o;
    if (q.durability) o.emplace("durability", enum_json(*q.durability, durability_names));
    if (q.presentation) {
        boost::json::object p;
        p.emplace("access_scope", enum_json(q.presentation->access_scope, access_scope_names));
        p.emplace("coherent_access", q.presentation->coherent_access);
        p.emplace("ordered_access", q.presentation->ordered_access);
        o.emplace("presentation", std::move(p));
    }
    if (q.deadline) o.emplace("deadline", one_key("duration", duration_json(q.deadline->duration)));
    if (q.latency_budget) o.emplace("latency_budget", one_key("duration", duration_json(q.latency_budget->duration)));
    if (q.ownership) {
        // get_if yields a null pointer when the variant holds the other alternative, so the else
        // branch means shared.
        if (const auto* e = std::get_if<OwnershipExclusive>(&*q.ownership))
            o.emplace("ownership", tagged("exclusive", "strength", int_json(e->strength)));
        else
            o.emplace("ownership", tagged("shared"));
    }
    // The lease duration is written even when it is empty, as null: the reader fails on a
    // liveliness object without that key.
    if (q.liveliness)
        o.emplace("liveliness", tagged(liveliness_names[static_cast<std::size_t>(q.liveliness->kind)],
                                       "lease_duration", duration_json(q.liveliness->lease_duration)));
    if (q.time_based_filter)
        o.emplace("time_based_filter",
                  one_key("minimum_separation", duration_json(q.time_based_filter->minimum_separation)));
    if (q.reliability) {
        if (const auto* rel = std::get_if<ReliabilityReliable>(&*q.reliability))
            o.emplace("reliability", tagged("reliable", "max_blocking_time", duration_json(rel->max_blocking_time)));
        else
            o.emplace("reliability", tagged("best_effort"));
    }
    if (q.destination_order) o.emplace("destination_order", enum_json(*q.destination_order, destination_order_names));
    if (q.history) {
        if (const auto* k = std::get_if<HistoryKeepLast>(&*q.history))
            o.emplace("history", tagged("keep_last", "depth", int_json(k->depth)));
        else
            o.emplace("history", tagged("keep_all"));
    }
    if (q.resource_limits) {
        boost::json::object l;
        l.emplace("max_samples", int_json(q.resource_limits->max_samples));
        l.emplace("max_instances", int_json(q.resource_limits->max_instances));
        l.emplace("max_samples_per_instance", int_json(q.resource_limits->max_samples_per_instance));
        o.emplace("resource_limits", std::move(l));
    }
    if (q.lifespan) o.emplace("lifespan", one_key("duration", duration_json(q.lifespan->duration)));
    return value(std::move(o));
}

support::Result<QosPolicies> qos_from_json(const value& tree) {
    // The tree readers take a mutable value, while the caller's tree is const, so they work on a
    // deep copy.
    value copy = tree;
    sj::TreeReader r;
    QosPolicies out;
    // On failure only the message leaves this function; the partly filled record is discarded.
    if (!sj::read_record(r, copy, qos_spec(), &out)) return support::fail(r.take_error());
    return out;
}

// The number is passed on unchanged, without the JSON writer's replacement of non-finite numbers
// by null.
void debug_fmt(Formatter& f, const QoSDuration& v) {
    f.debug_tuple("QoSDuration").field(v.value).finish();
}

// Writes every policy, unlike the JSON form: an unset one appears as None, so the text has all
// twelve fields each time.
void debug_fmt(Formatter& f, const QosPolicies& q) {
    auto s = f.debug_struct("QosPolicies");
    s.field_with("durability", [&](Formatter& x) {
        debug_optional(x, q.durability, [](Formatter& y, Durability d) {
            y.write_str(durability_debug[static_cast<std::size_t>(d)]);
        });
    });
    s.field_with("presentation", [&](Formatter& x) {
        debug_optional(x, q.presentation, [](Formatter& y, const Presentation& p) {
            y.debug_struct("Presentation")
                .field_with("access_scope",
                            [&](Formatter& z) { z.write_str(access_scope_debug[static_cast<std::size_t>(p.access_scope)]); })
                .field("coherent_access", p.coherent_access)
                .field("ordered_access", p.ordered_access)
                .finish();
        });
    });
    // Makes a writer for a record whose one field is a duration. The returned lambda captures the
    // two names by value, because the parameters of the outer lambda are gone by the time it runs.
    auto duration_record = [](std::string_view name, std::string_view field) {
        return [name, field](Formatter& y, const QoSDuration& d) {
            y.debug_struct(name).field_with(field, [&](Formatter& z) { debug_fmt(z, d); }).finish();
        };
    };
    s.field_with("deadline", [&](Formatter& x) {
        debug_optional(x, q.deadline,
                       [&](Formatter& y, const Deadline& d) { duration_record("Deadline", "duration")(y, d.duration); });
    });
    s.field_with("latency_budget", [&](Formatter& x) {
        debug_optional(x, q.latency_budget, [&](Formatter& y, const LatencyBudget& d) {
            duration_record("LatencyBudget", "duration")(y, d.duration);
        });
    });
    s.field_with("ownership", [&](Formatter& x) {
        debug_optional(x, q.ownership, [](Formatter& y, const Ownership& o) {
            if (const auto* e = std::get_if<OwnershipExclusive>(&o))
                y.debug_struct("Exclusive").field("strength", e->strength).finish();
            else
                y.write_str("Shared");
        });
    });
    s.field_with("liveliness", [&](Formatter& x) {
        debug_optional(x, q.liveliness, [](Formatter& y, const Liveliness& l) {
            // The kind serves as the struct's name, so the text shows the variant without a
            // separate field for it.
            y.debug_struct(liveliness_debug[static_cast<std::size_t>(l.kind)])
                .field_with("lease_duration", [&](Formatter& z) { debug_fmt(z, l.lease_duration); })
                .finish();
        });
    });
    s.field_with("time_based_filter", [&](Formatter& x) {
        debug_optional(x, q.time_based_filter, [&](Formatter& y, const TimeBasedFilter& t) {
            duration_record("TimeBasedFilter", "minimum_separation")(y, t.minimum_separation);
        });
    });
    s.field_with("reliability", [&](Formatter& x) {
        debug_optional(x, q.reliability, [](Formatter& y, const Reliability& r) {
            // The same pattern as in the JSON writer: a null pointer means the alternative without
            // data, which is written as a bare name.
            if (const auto* rel = std::get_if<ReliabilityReliable>(&r))
                y.debug_struct("Reliable")
                    .field_with("max_blocking_time", [&](Formatter& z) { debug_fmt(z, rel->max_blocking_time); })
                    .finish();
            else
                y.write_str("BestEffort");
        });
    });
    s.field_with("destination_order", [&](Formatter& x) {
        debug_optional(x, q.destination_order, [](Formatter& y, DestinationOrder d) {
            y.write_str(destination_order_debug[static_cast<std::size_t>(d)]);
        });
    });
    s.field_with("history", [&](Formatter& x) {
        debug_optional(x, q.history, [](Formatter& y, const History& h) {
            if (const auto* k = std::get_if<HistoryKeepLast>(&h))
                y.debug_struct("KeepLast").field("depth", k->depth).finish();
            else
                y.write_str("KeepAll");
        });
    });
    s.field_with("resource_limits", [&](Formatter& x) {
        debug_optional(x, q.resource_limits, [](Formatter& y, const ResourceLimits& l) {
            y.debug_struct("ResourceLimits")
                .field("max_samples", l.max_samples)
                .field("max_instances", l.max_instances)
                .field("max_samples_per_instance", l.max_samples_per_instance)
                .finish();
        });
    });
    s.field_with("lifespan", [&](Formatter& x) {
        debug_optional(x, q.lifespan,
                       [&](Formatter& y, const Lifespan& d) { duration_record("Lifespan", "duration")(y, d.duration); });
    });
    s.finish();
}

void debug_fmt(Formatter& f, const RosTopic& v) { f.debug_tuple("RosTopic").field(v.value).finish(); }
void debug_fmt(Formatter& f, const RosService& v) { f.debug_tuple("RosService").field(v.value).finish(); }

}  // namespace plugin_ros2::types
