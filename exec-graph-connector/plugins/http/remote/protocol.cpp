/*
 * Turns requests into compact JSON text, turns one line of JSON text from the server into a typed
 * response, and renders a reply as diagnostic text. The record and enum specs list the JSON keys
 * and names for the shared JSON reader; the pin kind and the response object are read by hand,
 * because there the key decides the type of the value. Reading a response runs one callback per
 * key, which gathers its results in a struct, and what must be present is checked only after the
 * object has ended. The order of the variants' alternatives ties the key table, the readers, the
 * writer and the diagnostic names together, so a change to one must be made in the others.
 */
#include "exec-graph-connector/plugins/http/remote/protocol.hpp"

#include <fmt/core.h>

#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_connector::plugins::http::remote {

// ---- reading the records ----

const support::json::RecordSpec& json_record(std::type_identity<DiscoveryOptions>) {
    namespace j = support::json;
    // Built by the first call and shared by later ones; C++ makes the initialisation of a local
    // static safe when several threads arrive at once. The specs below work the same way.
    static const auto spec = j::record_spec<DiscoveryOptions>(
        "DiscoveryOptions", {
                                j::defaulted_field<&DiscoveryOptions::init_timeout>("init_timeout"),
                                j::defaulted_field<&DiscoveryOptions::exec_timeout>("exec_timeout"),
                            });
    return spec;
}

const support::json::RecordSpec& json_record(std::type_identity<DiscoveryTypeSpec>) {
    namespace j = support::json;
    // The key "type" fills the member data_type, so renaming the member leaves the wire format
    // alone, while changing the string breaks it.
    static const auto spec = j::record_spec<DiscoveryTypeSpec>(
        "DiscoveryTypeSpec", {
                                 j::required_field<&DiscoveryTypeSpec::data_type>("type"),
                                 j::optional_field<&DiscoveryTypeSpec::description>("description"),
                                 j::optional_field<&DiscoveryTypeSpec::fields>("fields"),
                             });
    return spec;
}

const support::json::EnumSpec& json_enum(std::type_identity<DiscoveryContainer>) {
    // The names stand in the order of the enumerators and nothing else pairs them, so a new
    // container must take the same place in both lists.
    static const auto spec = support::json::unit_enum_spec<DiscoveryContainer>({"single", "option", "array", "any"});
    return spec;
}

const support::json::EnumSpec& json_enum(std::type_identity<DiscoveryCount>) {
    // In the order of the enumerators: "one" for One, "zero_or_more" for ZeroOrMore.
    static const auto spec = support::json::unit_enum_spec<DiscoveryCount>({"one", "zero_or_more"});
    return spec;
}

}  // namespace exec_graph_connector::plugins::http::remote

// A pin kind: the name of a kind without a value as a string, or as an object whose one key
// is the name and whose value is null or {}; "data" and "wildcard" as an object of one key
// holding their value.
template <>
struct support::json::Kind<exec_graph_connector::plugins::http::remote::DiscoveryPinType> {
    using PinType = exec_graph_connector::plugins::http::remote::DiscoveryPinType;
    // Becomes part of the text for an unknown name, so it has to list the same names as the table
    // in kind_of.
    static constexpr std::string_view expected = "`flow`, `data`, `wildcard`, `any` or `any_or_flow`";

    // Looks the name up by exact, case-sensitive comparison. Without a match it returns false and
    // leaves `out` as it was, so the caller has to report the error.
    static bool kind_of(std::string_view name, PinType::Kind& out) {
        static constexpr std::pair<std::string_view, PinType::Kind> names[] = {
            {"flow", PinType::Kind::Flow},         {"data", PinType::Kind::Data}, {"wildcard", PinType::Kind::Wildcard},
            {"any", PinType::Kind::Any},           {"any_or_flow", PinType::Kind::AnyOrFlow},
        };
        for (const auto& [text, kind] : names) {
            if (text == name) {
                out = kind;
                return true;
            }
        }
        return false;
    }
    // Splits the kinds into those that need the object form and those that may be a bare string;
    // both readers ask it to turn down a bare "data" or "wildcard".
    static bool has_value(PinType::Kind kind) { return kind == PinType::Kind::Data || kind == PinType::Kind::Wildcard; }
    static std::string unknown(std::string_view name) {
        return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
    }

    // Reads the pin kind from an already parsed tree. For example, {"wildcard": 2} sets kind to
    // Wildcard and wildcard to 2, "flow" sets only the kind, and "wildcard" as a bare string fails
    // because its index is missing.
    static bool from_tree(TreeReader& r, boost::json::value& v, PinType& out) {
        if (v.is_string()) {
            if (!kind_of(v.get_string(), out.kind)) return r.fail(unknown(v.get_string()));
            if (has_value(out.kind)) return r.fail(invalid_type_message("unit variant", "newtype variant"));
            return true;
        }
        if (!v.is_object()) return r.invalid_type(v, "string or map");
        auto& entries = v.get_object();
        // Must come before the first entry is touched: an empty object has none.
        if (entries.size() != 1) return r.fail("expected a map with a single key");
        const std::string_view name = entries.begin()->key();
        boost::json::value& payload = entries.begin()->value();
        if (!kind_of(name, out.kind)) return r.fail(unknown(name));
        if (out.kind == PinType::Kind::Data) return Kind<std::string>::from_tree(r, payload, out.data);
        if (out.kind == PinType::Kind::Wildcard) return Kind<std::uint8_t>::from_tree(r, payload, out.wildcard);
        // Only flow, any and any_or_flow get this far; they carry nothing, so {"flow": null} and
        // {"flow": {}} mean the same as "flow".
        if (payload.is_null() || (payload.is_object() && payload.get_object().empty())) return true;
        return r.invalid_type(payload, "unit");
    }

    // Accepts the same forms as from_tree, but straight from the text without building a tree. It
    // must be kept in step with from_tree, or a pin would be valid on one path and not on the
    // other.
    static bool from_text(TextReader& r, PinType& out) {
        const int c = r.peek_token();
        if (c == '"') {
            // Steps over the opening quote, since read_string is called with the reader already
            // inside the string.
            r.bump();
            std::string_view name;
            if (!r.read_string(name)) return false;
            if (!kind_of(name, out.kind)) return r.fail(unknown(name));
            if (has_value(out.kind)) return r.fail(invalid_type_message("unit variant", "newtype variant"));
            return true;
        }
        if (c != '{') return invalid_type_at(r, "string or map");
        // The keys arrive one at a time, so their number isn't known beforehand. In
        // {"flow":null,"any":null} the first key sets the kind and the second raises the count to
        // 2 and fails before its value is read; by then `out` has already been changed, so it
        // means nothing after a failure.
        std::size_t keys = 0;
        // The callback captures nothing and gets a single untyped pointer, so the pin and the
        // counter travel together in this pair, which outlives the call.
        std::pair<PinType*, std::size_t*> target{&out, &keys};
        const bool read = read_object_text(
            r, "string or map",
            [](TextReader& rr, void* ctx, std::string_view key) {
                auto& [pin, count] = *static_cast<std::pair<PinType*, std::size_t*>*>(ctx);
                if (++*count > 1) return rr.fail("expected a map with a single key");
                if (!kind_of(key, pin->kind)) return rr.fail(unknown(key));
                if (pin->kind == PinType::Kind::Data) return Kind<std::string>::from_text(rr, pin->data);
                if (pin->kind == PinType::Kind::Wildcard) return Kind<std::uint8_t>::from_text(rr, pin->wildcard);
                // null or {}
                if (rr.peek_token() == 'n') {
                    // The "n" has only been peeked at; it is consumed here and the rest of "null"
                    // is matched after it.
                    rr.bump();
                    return rr.expect_ident("ull");
                }
                if (rr.peek_token() != '{') return invalid_type_at(rr, "unit");
                // Pairs with the leave after the closing brace. The failing returns in between
                // skip the leave, as they end the whole read.
                if (!rr.enter()) return false;
                rr.bump();
                // The object must be empty: {"flow":{"x":1}} fails here at "x".
                if (rr.peek_token() != '}') return rr.fail_at_next("expected `}`");
                rr.bump();
                rr.leave();
                return true;
            },
            &target);
        if (!read) return false;
        // An empty object never runs the callback, so the missing key shows only in the count.
        if (keys == 0) return r.fail("expected a map with a single key");
        return true;
    }
};

namespace exec_graph_connector::plugins::http::remote {

const support::json::RecordSpec& json_record(std::type_identity<DiscoveryPinSpec>) {
    namespace j = support::json;
    // Stands below the Kind specialization for the pin type, because C++ wants a specialization
    // declared before the first use that would instantiate the template. That is why the namespace
    // is closed and opened again around it.
    static const auto spec = j::record_spec<DiscoveryPinSpec>(
        "DiscoveryPinSpec", {
                                j::required_field<&DiscoveryPinSpec::label>("label"),
                                j::optional_field<&DiscoveryPinSpec::description>("description"),
                                j::required_field<&DiscoveryPinSpec::pin_type>("type"),
                                j::optional_field<&DiscoveryPinSpec::container>("container"),
                                j::optional_field<&DiscoveryPinSpec::count>("count"),
                                j::optional_field<&DiscoveryPinSpec::default_count>("default_count"),
                                j::optional_field<&DiscoveryPinSpec::default_value>("default"),
                                j::optional_field<&DiscoveryPinSpec::is_const>("is_const"),
                            });
    return spec;
}

const support::json::RecordSpec& json_record(std::type_identity<DiscoveryNodeSpec>) {
    namespace j = support::json;
    // Inputs and outputs are optional lists, so a node type that leaves them out stays distinct
    // from one that gives an empty list.
    static const auto spec = j::record_spec<DiscoveryNodeSpec>(
        "DiscoveryNodeSpec", {
                                 j::required_field<&DiscoveryNodeSpec::node_type>("type"),
                                 j::required_field<&DiscoveryNodeSpec::label>("label"),
                                 j::optional_field<&DiscoveryNodeSpec::description>("description"),
                                 j::optional_field<&DiscoveryNodeSpec::inputs>("inputs"),
                                 j::optional_field<&DiscoveryNodeSpec::outputs>("outputs"),
                             });
    return spec;
}

const support::json::RecordSpec& json_record(std::type_identity<Discovery>) {
    namespace j = support::json;
    // Unlike the pin lists of a node, these members are plain values: nothing in a Discovery
    // records whether a key was there.
    static const auto spec = j::record_spec<Discovery>("Discovery", {
                                                                       j::defaulted_field<&Discovery::options>("options"),
                                                                       j::defaulted_field<&Discovery::types>("types"),
                                                                       j::defaulted_field<&Discovery::nodes>("nodes"),
                                                                   });
    return spec;
}

const support::json::RecordSpec& json_record(std::type_identity<ExecReply>) {
    namespace j = support::json;
    static const auto spec = j::record_spec<ExecReply>("ExecReply", {
                                                                       j::required_field<&ExecReply::exec_id>("exec_id"),
                                                                       j::required_field<&ExecReply::outputs>("outputs"),
                                                                   });
    return spec;
}

namespace {

namespace json = support::json;

// The position of a key is the index of its alternative in ReplyData: "error" is at 3, and so is
// ErrorReply. read_reply_data switches on that position, so reordering either list would read a
// value as the wrong type.
constexpr std::string_view reply_keys[] = {"discovery_ok", "init_ok", "exec_ok", "error", "debug_message"};

// `Empty`: {} or [] and nothing else.
bool read_empty(json::TextReader& r) {
    const int c = r.peek_token();
    if (c != '{' && c != '[') return json::invalid_type_at(r, "struct Empty");
    if (!r.enter()) return false;
    r.bump();
    // The closing sign has to match the opening one, so "[" followed by "}" fails.
    const int close = c == '{' ? '}' : ']';
    if (r.peek_token() != close) return r.fail_at_next("invalid length, expected an empty struct Empty");
    r.bump();
    r.leave();
    return true;
}

// Puts the alternative for `index` into `out` first and then reads straight into it. After a
// failure `out` holds a partly read value, which is why the caller passes a local. Any index above
// 3 is taken as a debug message, so `index` must be a position in reply_keys.
bool read_reply_data(json::TextReader& r, std::size_t index, ReplyData& out) {
    switch (index) {
        case 0: return json::Kind<Discovery>::from_text(r, out.emplace<Discovery>());
        case 1: out.emplace<Empty>(); return read_empty(r);
        case 2: return json::Kind<ExecReply>::from_text(r, out.emplace<ExecReply>());
        case 3: return json::Kind<std::string>::from_text(r, out.emplace<ErrorReply>().text);
        default: return json::Kind<std::string>::from_text(r, out.emplace<DebugMessage>().text);
    }
}

// What the callback has gathered so far, kept across its calls for one response. node_seen is
// separate because `node` may still be empty after its key was read, as with null; without it, a
// second "node" after a null one would pass as the first.
struct ResponseFields {
    std::optional<std::uint32_t> id;
    bool node_seen = false;
    std::optional<std::uint64_t> node;
    std::optional<ReplyData> data;
};

// Called once for each key, in whatever order the server wrote them; on success it must have
// consumed the key's value, or the reader would be out of step for the next key.
bool read_response_entry(json::TextReader& r, void* ctx, std::string_view key) {
    auto& fields = *static_cast<ResponseFields*>(ctx);
    if (key == "id") {
        if (fields.id) return r.fail("duplicate field `id`");
        std::uint32_t id = 0;
        if (!json::Kind<std::uint32_t>::from_text(r, id)) return false;
        fields.id = id;
        return true;
    }
    if (key == "node") {
        if (fields.node_seen) return r.fail("duplicate field `node`");
        // Set before the value is read, so it records the key and not the outcome.
        fields.node_seen = true;
        return json::Kind<std::optional<std::uint64_t>>::from_text(r, fields.node);
    }
    // The first reply key wins. In {"id":7,"error":"x","debug_message":"y"} the error is kept, and
    // the second key falls through to the skip below without its value being checked against a
    // type.
    if (!fields.data) {
        for (std::size_t i = 0; i < std::size(reply_keys); ++i) {
            if (key == reply_keys[i]) {
                ReplyData data;
                if (!read_reply_data(r, i, data)) return false;
                fields.data = std::move(data);
                return true;
            }
        }
    }
    // Unknown keys are passed over rather than refused, so a server may send additional ones.
    return r.skip_value();
}

// ---- writing ----

void write_exec_pins(json::Writer& w, std::string_view key, const std::vector<ExecPin>& pins) {
    // The key is written even for an empty list, which gives [] rather than leaving the key out.
    w.key(key).begin_array();
    for (const ExecPin& pin : pins) w.begin_object().key("label").string(pin.label).key("exec_id").u64(pin.exec_id).end_object();
    w.end_array();
}

// Each pin gets all three keys; "data" is written even when the value is null, as it is for a pin
// without a constant.
void write_data_pins(json::Writer& w, std::string_view key, const std::vector<DataPin>& pins) {
    w.key(key).begin_array();
    for (const DataPin& pin : pins)
        w.begin_object().key("label").string(pin.label).key("type").string(pin.type).key("data").value(pin.data).end_object();
    w.end_array();
}

// ---- the diagnostic form ----

struct JsonForm {
    // A reference, not a copy: the tree has to outlive the wrapper. The wrapper gives a JSON value
    // a type of its own, so the formatter picks the overload below for it.
    const boost::json::value& tree;
};
void debug_fmt(support::text::Formatter& f, const JsonForm& v) { exec_graph_runner::nodes::json::json_tree_debug(v.tree, f); }

// The same for a list of values, again by reference; each item is wrapped in a JsonForm as it is
// printed.
struct JsonList {
    const std::vector<boost::json::value>& items;
};
void debug_fmt(support::text::Formatter& f, const JsonList& v) {
    auto list = f.debug_list();
    for (const auto& item : v.items) list.entry(JsonForm{item});
    list.finish();
}

}  // namespace

void debug_fmt(support::text::Formatter& f, const DiscoveryOptions& o) {
    f.debug_struct("DiscoveryOptions").field("init_timeout", o.init_timeout).field("exec_timeout", o.exec_timeout).finish();
}

// Shows the member names rather than the JSON keys, so what the server sent as "type" appears as
// data_type.
void debug_fmt(support::text::Formatter& f, const DiscoveryTypeSpec& t) {
    f.debug_struct("DiscoveryTypeSpec")
        .field("data_type", t.data_type)
        .field("description", t.description)
        .field("fields", t.fields)
        .finish();
}

// Kinds without a value print as a bare name, the others with the value in parentheses, such as
// Wildcard(2). The switch has no default, so a compiler that warns about unhandled enumerators can
// point out a new kind.
void debug_fmt(support::text::Formatter& f, const DiscoveryPinType& p) {
    switch (p.kind) {
        case DiscoveryPinType::Kind::Flow: f.write_str("Flow"); return;
        case DiscoveryPinType::Kind::Data: f.debug_tuple("Data").field(p.data).finish(); return;
        case DiscoveryPinType::Kind::Wildcard: f.debug_tuple("Wildcard").field(p.wildcard).finish(); return;
        case DiscoveryPinType::Kind::Any: f.write_str("Any"); return;
        case DiscoveryPinType::Kind::AnyOrFlow: f.write_str("AnyOrFlow"); return;
    }
}

void debug_fmt(support::text::Formatter& f, DiscoveryContainer c) {
    // Indexed by the enumerator's value, so the names must keep the order of DiscoveryContainer.
    static constexpr std::string_view names[] = {"Single", "Option", "Array", "Any"};
    f.write_str(names[static_cast<std::size_t>(c)]);
}

void debug_fmt(support::text::Formatter& f, DiscoveryCount c) {
    f.write_str(c == DiscoveryCount::One ? "One" : "ZeroOrMore");
}

void debug_fmt(support::text::Formatter& f, const DiscoveryPinSpec& p) {
    // Wraps the tree only if there is one, so a pin without a default still prints as an empty
    // optional. The wrapper refers into `p` and copies nothing.
    std::optional<JsonForm> default_value;
    if (p.default_value) default_value.emplace(JsonForm{*p.default_value});
    f.debug_struct("DiscoveryPinSpec")
        .field("label", p.label)
        .field("description", p.description)
        .field("pin_type", p.pin_type)
        .field("container", p.container)
        .field("count", p.count)
        .field("default_count", p.default_count)
        .field("default", default_value)
        .field("is_const", p.is_const)
        .finish();
}

void debug_fmt(support::text::Formatter& f, const DiscoveryNodeSpec& n) {
    f.debug_struct("DiscoveryNodeSpec")
        .field("node_type", n.node_type)
        .field("label", n.label)
        .field("description", n.description)
        .field("inputs", n.inputs)
        .field("outputs", n.outputs)
        .finish();
}

void debug_fmt(support::text::Formatter& f, const Discovery& d) {
    f.debug_struct("Discovery").field("options", d.options).field("types", d.types).field("nodes", d.nodes).finish();
}

// A bare name, so a successful init prints as InitOk(Empty).
void debug_fmt(support::text::Formatter& f, const Empty&) { f.write_str("Empty"); }

void debug_fmt(support::text::Formatter& f, const ExecReply& e) {
    f.debug_struct("ExecReply").field("exec_id", e.exec_id).field("outputs", JsonList{e.outputs}).finish();
}

// Prints the name of the reply variant, not of the C++ type it holds: an ExecReply appears inside
// ExecOk. Errors and debug messages show their text directly, without the struct around it. The
// cases follow the order of ReplyData.
void debug_fmt(support::text::Formatter& f, const ReplyData& data) {
    switch (data.index()) {
        case 0: f.debug_tuple("DiscoveryOk").field(std::get<Discovery>(data)).finish(); return;
        case 1: f.debug_tuple("InitOk").field(std::get<Empty>(data)).finish(); return;
        case 2: f.debug_tuple("ExecOk").field(std::get<ExecReply>(data)).finish(); return;
        case 3: f.debug_tuple("Error").field(std::get<ErrorReply>(data).text).finish(); return;
        default: f.debug_tuple("DebugMessage").field(std::get<DebugMessage>(data).text).finish(); return;
    }
}

// The formatter appends to `out`, which must exist before it. accept_reply puts this text into its
// "unexpected reply" failure, so a change to the form shows in error messages.
std::string reply_debug(const Reply& reply) {
    std::string out;
    support::text::Formatter f(out);
    f.debug_struct("Reply").field("node", reply.node).field("data", reply.data).finish();
    return out;
}

// Writes the keys in a fixed order: id, node, then the one that names the request. A discovery
// with id 3 gives {"id":3,"discovery":{}}, and with node 5 it gives
// {"id":3,"node":5,"discovery":{}}. The id is written as given; keeping it unique among waiting
// requests is up to the caller.
std::string write_request(std::uint32_t id, const RemoteRequest& request) {
    std::string out;
    // Only a first guess that saves some reallocations; longer requests grow the string.
    out.reserve(128);
    json::Writer w(out);
    w.begin_object().key("id").u64(id);
    if (request.node) w.key("node").u64(*request.node);
    // Switches on the position in RequestData. A new alternative without a case of its own would
    // land in the default branch, where std::get throws because the variant holds something else.
    switch (request.data.index()) {
        case 0: w.key("discovery").begin_object().end_object(); break;
        case 1: {
            const InitRequest& init = std::get<InitRequest>(request.data);
            // The "init" object stays open across the four pin lists, which add their keys to it,
            // and is closed after the last one.
            w.key("init").begin_object().key("node_id").string(init.node_id).key("node_type").string(init.node_type);
            write_exec_pins(w, "exec_inputs", init.exec_inputs);
            write_exec_pins(w, "exec_outputs", init.exec_outputs);
            write_data_pins(w, "data_inputs", init.data_inputs);
            write_data_pins(w, "data_outputs", init.data_outputs);
            w.end_object();
            break;
        }
        default: {
            const ExecRequest& exec = std::get<ExecRequest>(request.data);
            // Leaves the "inputs" array open for the loop; the two calls after it close first the
            // array and then the "exec" object. The values carry no labels, so their order is all
            // that tells them apart.
            w.key("exec").begin_object().key("exec_id").u64(exec.exec_id).key("time").u64(exec.time).key("inputs").begin_array();
            for (const boost::json::value& input : exec.inputs) w.value(input);
            w.end_array().end_object();
            break;
        }
    }
    w.end_object();
    return out;
}

// Reads the object, then checks for the id, then for the reply data, and last that the text ends
// properly. The first failure decides the error, so a line lacking both is reported as missing its
// id.
support::Result<RemoteResponse> read_response(std::string_view line) {
    json::TextReader r(line);
    ResponseFields fields;
    if (!json::read_object_text(r, "struct RemoteResponse", read_response_entry, &fields)) return support::fail(r.take_error());
    // Can only be checked once the object has ended, since "id" may come after the reply data.
    // fail records the error in the reader and take_error hands it on.
    if (!fields.id) {
        r.fail("missing field `id`");
        return support::fail(r.take_error());
    }
    if (!fields.data) {
        r.fail("no variant of enum ReplyData found in flattened data");
        return support::fail(r.take_error());
    }
    // Comes after the checks for missing fields, so an incomplete object is reported as such even
    // when stray text follows it.
    if (!r.finish()) return support::fail(r.take_error());
    return RemoteResponse{*fields.id, Reply{fields.node, std::move(*fields.data)}};
}

}  // namespace exec_graph_connector::plugins::http::remote
