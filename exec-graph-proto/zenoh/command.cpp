/*
 * Converts a `Command`, an optional choice of one message out of fourteen, between its Protocol
 * Buffers bytes, its JSON form and a debug text. In the binary form, `decode_command` sends each
 * top-level field through `merge_command_field` to the reader of that member, and `encode_command`
 * goes the other way through the `write_fields` overloads. The JSON form is described by static
 * specs that `json_record` and `json_enum` hand out by type. The variant's index ties the forms
 * together: it selects the member's name and its field number, so the order of the alternatives,
 * the name table and the field switch have to change together.
 */
#include "exec-graph-proto/zenoh/command.hpp"

#include <array>
#include <bit>

#include "exec-graph-proto/wire.hpp"
#include "support/json/record.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_proto::zenoh {

namespace {

using wire::Key;
using wire::Reader;
using wire::Writer;

constexpr std::array<std::string_view, std::variant_size_v<CommandMember>> member_names = {
    "SessionCreate",      "SessionCreateRemote", "SessionDestroy",      "SessionAction",
    "SessionDebugPause",  "SessionDebugResume",  "SessionDebugStep",    "ComponentArmDisarm",
    "NavTakeoff",         "NavLand",             "NavReturnToLaunch",   "DoReposition",
    "DoPause",            "DoOrbit",
};

}  // namespace

// The lookup has no bounds check: `index` has to be below 14, as the index of a variant that holds
// a value is.
std::string_view member_name(std::size_t index) noexcept { return member_names[index]; }

// Members 0 to 6 are fields 10 to 16, members 7 to 13 fields 20 to 26.
std::uint32_t member_field(std::size_t index) noexcept {
    // Index 6 gives 10 + 6 = 16 and index 7 gives 13 + 7 = 20, so 17 to 19 stay unused. The
    // results have to agree with the cases in `merge_command_field`, or encoded commands would
    // decode as another member or be skipped.
    return static_cast<std::uint32_t>(index < 7 ? 10 + index : 13 + index);
}

// ---------------------------------------------------------------------------------------
// Protocol Buffers form: one function per message reads one of its fields (a known number with its
// path part on failure, any other number skipped).

namespace {

// `at` runs only when the read has failed and itself returns false, so each case yields true on
// success and otherwise false with the path extended. The other field readers below follow the
// same pattern.
bool merge_session_create_field(Reader& r, SessionCreate& m, Key k) {
    switch (k.field) {
    case 1: return r.read_string(k, m.graph) || r.at("SessionCreate", "graph");
    case 2: return r.read_bool(k, m.start_paused) || r.at("SessionCreate", "start_paused");
    default: return r.skip(k);
    }
}

// A field that does not appear leaves its member of `m` untouched, so the value the caller put
// there beforehand stays.
bool merge_session_create_remote_field(Reader& r, SessionCreateRemote& m, Key k) {
    switch (k.field) {
    case 1: return r.read_string(k, m.project_uri) || r.at("SessionCreateRemote", "project_uri");
    case 2: return r.read_bool(k, m.start_paused) || r.at("SessionCreateRemote", "start_paused");
    default: return r.skip(k);
    }
}

// The `uuid` is read as plain text: it has to be UTF-8, but its shape is not checked here.
bool merge_session_action_field(Reader& r, SessionAction& m, Key k) {
    switch (k.field) {
    case 1: return r.read_string(k, m.uuid) || r.at("SessionAction", "uuid");
    case 2: return r.read_string(k, m.action) || r.at("SessionAction", "action");
    default: return r.skip(k);
    }
}

// SessionDebugPause, SessionDebugResume and SessionDebugStep: one `uuid`.
template <class M>
bool merge_session_debug_field(Reader& r, M& m, Key k, std::string_view name) {
    // The message name comes in as an argument because the three types share this code and the
    // error path has to tell them apart.
    if (k.field == 1) return r.read_string(k, m.uuid) || r.at(name, "uuid");
    return r.skip(k);
}

// Any nonzero varint reads as true, so 2 arms just as 1 does.
bool merge_arm_disarm_field(Reader& r, CommandComponentArmDisarm& m, Key k) {
    if (k.field == 1) return r.read_bool(k, m.arm) || r.at("CommandComponentArmDisarm", "arm");
    return r.skip(k);
}

// The coordinates are taken as they come: no range is checked, and NaN or infinity passes through.
bool merge_reposition_field(Reader& r, CommandDoReposition& m, Key k) {
    switch (k.field) {
    case 1: return r.read_float(k, m.lat) || r.at("CommandDoReposition", "lat");
    case 2: return r.read_float(k, m.lon) || r.at("CommandDoReposition", "lon");
    case 3: return r.read_float(k, m.alt) || r.at("CommandDoReposition", "alt");
    default: return r.skip(k);
    }
}

// Fields 1 to 3 match those of the reposition message; `radius` is the additional field 4, and its
// sign is not checked either.
bool merge_orbit_field(Reader& r, CommandDoOrbit& m, Key k) {
    switch (k.field) {
    case 1: return r.read_float(k, m.lat) || r.at("CommandDoOrbit", "lat");
    case 2: return r.read_float(k, m.lon) || r.at("CommandDoOrbit", "lon");
    case 3: return r.read_float(k, m.alt) || r.at("CommandDoOrbit", "alt");
    case 4: return r.read_float(k, m.radius) || r.at("CommandDoOrbit", "radius");
    default: return r.skip(k);
    }
}

// Messages without fields skip whatever they hold.
template <class M>
bool merge_no_field(Reader& r, M&, Key k) {
    return r.skip(k);
}

// One member of the choice: merged into the member already held when it is the same one, else read
// into a fresh message that replaces whatever was held once it has been read whole.
template <class M, class Merge>
bool merge_member(Reader& r, Command& c, Key k, Merge merge) {
    // Reads the length and then the sub-message's fields into whichever object it is given, so
    // that both branches below share one reading path.
    const auto fields = [&](M& m) { return r.message(k, [&](Reader& rr, Key kk) { return merge(rr, m, kk); }); };
    bool ok;
    // The same member seen twice adds up: field 10 with only `graph`, then field 10 with only
    // `start_paused`, gives one SessionCreate with both. A failure here can leave the held message
    // half updated, which `decode_command` discards with the whole command.
    if (c.command && std::holds_alternative<M>(*c.command)) {
        ok = fields(std::get<M>(*c.command));
    } else {
        // Value-initialized, so that fields absent from the input have their defaults and nothing
        // carries over from a different member held before.
        M fresh{};
        ok = fields(fresh);
        // With two different members in the input the later one wins, but only after it has been
        // read without failure.
        if (ok) c.command.emplace(std::in_place_type<M>, std::move(fresh));
    }
    // The path names the choice, not the member: a truncated graph name reads
    // "SessionCreate.graph: Command.command: buffer underflow" after the common prefix.
    return ok || r.at("Command", "command");
}

bool merge_command_field(Reader& r, Command& c, Key k) {
    // Binds the message name to the shared reader. The inner lambda is a template because
    // `merge_member` passes a different message type each time; it copies the view, whose text is
    // a string literal and so outlives the call.
    const auto session_debug = [](std::string_view name) {
        return [name]<class M>(Reader& rr, M& m, Key kk) { return merge_session_debug_field(rr, m, kk, name); };
    };
    // These numbers are the wire contract and the counterpart of `member_field`: a new member
    // needs its case here, its place in the variant and its name in `member_names`.
    switch (k.field) {
    case 10: return merge_member<SessionCreate>(r, c, k, merge_session_create_field);
    case 11: return merge_member<SessionCreateRemote>(r, c, k, merge_session_create_remote_field);
    case 12: return merge_member<SessionDestroy>(r, c, k, merge_no_field<SessionDestroy>);
    case 13: return merge_member<SessionAction>(r, c, k, merge_session_action_field);
    case 14: return merge_member<SessionDebugPause>(r, c, k, session_debug("SessionDebugPause"));
    case 15: return merge_member<SessionDebugResume>(r, c, k, session_debug("SessionDebugResume"));
    case 16: return merge_member<SessionDebugStep>(r, c, k, session_debug("SessionDebugStep"));
    case 20: return merge_member<CommandComponentArmDisarm>(r, c, k, merge_arm_disarm_field);
    case 21: return merge_member<CommandNavTakeoff>(r, c, k, merge_no_field<CommandNavTakeoff>);
    case 22: return merge_member<CommandNavLand>(r, c, k, merge_no_field<CommandNavLand>);
    case 23: return merge_member<CommandNavReturnToLaunch>(r, c, k, merge_no_field<CommandNavReturnToLaunch>);
    case 24: return merge_member<CommandDoReposition>(r, c, k, merge_reposition_field);
    case 25: return merge_member<CommandDoPause>(r, c, k, merge_no_field<CommandDoPause>);
    case 26: return merge_member<CommandDoOrbit>(r, c, k, merge_orbit_field);
    // An unknown number, 17 to 19 included, is passed over and leaves the member already held as
    // it is.
    default: return r.skip(k);
    }
}

// --- writing: fields at their defaults are left out (a float only when it is +0.0, so that -0.0 and
// NaN payloads come back as they went)

void write_string(Writer& w, std::uint32_t field, const std::string& v) {
    // An absent field reads back as empty text, so leaving it out loses nothing.
    if (!v.empty()) w.string_field(field, v);
}
void write_bool(Writer& w, std::uint32_t field, bool v) {
    if (v) w.bool_field(field, v);
}
void write_float(Writer& w, std::uint32_t field, float v) {
    // The bits are compared because -0.0 == 0.0 is true: -0.0 has the bits 0x80000000 and is
    // written, while +0.0 is not.
    if (std::bit_cast<std::uint32_t>(v) != 0) w.float_field(field, v);
}

// The field numbers in these overloads have to match the merge function of the same message; the
// compiler does not connect the two.
void write_fields(Writer& w, const SessionCreate& m) {
    write_string(w, 1, m.graph);
    write_bool(w, 2, m.start_paused);
}
void write_fields(Writer& w, const SessionCreateRemote& m) {
    write_string(w, 1, m.project_uri);
    write_bool(w, 2, m.start_paused);
}
void write_fields(Writer& w, const SessionAction& m) {
    write_string(w, 1, m.uuid);
    write_string(w, 2, m.action);
}
// Serves the three debug messages. SessionAction has a `uuid` too, but overload resolution prefers
// its own non-template function above, so its `action` is still written.
template <class M>
    requires requires(M m) { m.uuid; }
void write_fields(Writer& w, const M& m) {
    write_string(w, 1, m.uuid);
}
// A disarm command has an empty body, because false is left out; the member's own key is what
// still tells the receiver which command it is.
void write_fields(Writer& w, const CommandComponentArmDisarm& m) { write_bool(w, 1, m.arm); }
void write_fields(Writer& w, const CommandDoReposition& m) {
    write_float(w, 1, m.lat);
    write_float(w, 2, m.lon);
    write_float(w, 3, m.alt);
}
// Each nonzero float takes five bytes, one for the key and four for the value, so a full orbit
// body is 20 bytes.
void write_fields(Writer& w, const CommandDoOrbit& m) {
    write_float(w, 1, m.lat);
    write_float(w, 2, m.lon);
    write_float(w, 3, m.alt);
    write_float(w, 4, m.radius);
}
// A message that gains a data member no longer matches here; unless another overload takes it, the
// visit in `encode_command` stops compiling, so the new field cannot be forgotten silently.
template <class M>
    requires std::is_empty_v<M>
void write_fields(Writer&, const M&) {}

}  // namespace

// Empty input succeeds and gives a default-constructed Command, since the field loop has nothing
// to read.
support::Result<Command> decode_command(std::span<const std::uint8_t> bytes) {
    support::Result<Command> out(std::in_place);  // read in place, returned as it is
    Reader r(bytes);
    // On failure the error takes the place of the partly filled Command, so a caller does not see
    // half-read data.
    if (!r.fields([&](Reader& rr, Key k) { return merge_command_field(rr, *out, k); })) out = support::fail(r.take_error());
    return out;
}

std::vector<std::uint8_t> encode_command(const Command& command) {
    std::vector<std::uint8_t> out;
    // No member held gives zero bytes, which `decode_command` accepts in turn.
    if (!command.command) return out;
    // A full orbit takes two key bytes, one length byte and 20 body bytes, 23 in all. Longer texts
    // just make the vector grow.
    out.reserve(64);  // a member without long texts fits: one allocation
    Writer w(out);
    // The key is written even when the body stays empty, or the choice would be lost:
    // CommandNavLand has index 9, field 22, key 22 << 3 | 2 = 178, and encodes as B2 01 00.
    const auto mark = w.begin(member_field(command.command->index()));
    std::visit([&](const auto& m) { write_fields(w, m); }, *command.command);
    // Sets the length once the body's size is known; without it the placeholder 0 would stay in
    // front of the body.
    w.end(mark);
    return out;
}

// ---------------------------------------------------------------------------------------
// JSON twin: every field of a message is required; `command` may be absent or null.

namespace json = support::json;

namespace {

// Each message type gets its own instantiation and so its own static spec, built on the first
// call. `name` counts only on that call, so a type has to be passed the same name each time.
template <class M>
const json::RecordSpec& fieldless(std::string_view name) {
    static const auto spec = json::record_spec<M>(name, {});
    return spec;
}

// The same scheme for messages whose one field is `uuid`; a type without that member does not
// compile.
template <class M>
const json::RecordSpec& uuid_only(std::string_view name) {
    static const auto spec = json::record_spec<M>(name, {json::required_field<&M::uuid>("uuid")});
    return spec;
}

}  // namespace

// The `std::type_identity` argument carries only a type, so overload resolution finds the spec
// without a message object. The spec is built once and lives until the program ends, which keeps
// the returned reference valid.
const json::RecordSpec& json_record(std::type_identity<SessionCreate>) {
    using M = SessionCreate;
    // Stricter than the binary form: a missing `start_paused` is an error here, while
    // `merge_session_create_field` just leaves it at false.
    static const auto spec = json::record_spec<M>("SessionCreate", {
                                                                       json::required_field<&M::graph>("graph"),
                                                                       json::required_field<&M::start_paused>("start_paused"),
                                                                   });
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<SessionCreateRemote>) {
    using M = SessionCreateRemote;
    // The member pointers tie each JSON key to its struct member at compile time; only the quoted
    // key has to be kept right by hand.
    static const auto spec = json::record_spec<M>("SessionCreateRemote",
                                                  {
                                                      json::required_field<&M::project_uri>("project_uri"),
                                                      json::required_field<&M::start_paused>("start_paused"),
                                                  });
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<SessionAction>) {
    using M = SessionAction;
    // Both keys are required, although an empty `action` is simply left out of the binary form.
    static const auto spec = json::record_spec<M>("SessionAction", {
                                                                       json::required_field<&M::uuid>("uuid"),
                                                                       json::required_field<&M::action>("action"),
                                                                   });
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<CommandComponentArmDisarm>) {
    using M = CommandComponentArmDisarm;
    // The spec carries the message's full name, while the key inside `command` is the shorter
    // "ComponentArmDisarm" from `member_names`; the two are not interchangeable.
    static const auto spec = json::record_spec<M>("CommandComponentArmDisarm", {json::required_field<&M::arm>("arm")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<CommandDoReposition>) {
    using M = CommandDoReposition;
    // A sender has to spell out a coordinate of zero here, whereas in the binary form +0.0 is
    // expressed by absence.
    static const auto spec = json::record_spec<M>("CommandDoReposition", {
                                                                             json::required_field<&M::lat>("lat"),
                                                                             json::required_field<&M::lon>("lon"),
                                                                             json::required_field<&M::alt>("alt"),
                                                                         });
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<CommandDoOrbit>) {
    using M = CommandDoOrbit;
    // These keys are the same words that `merge_orbit_field` puts in its error paths, so both
    // forms name a field alike.
    static const auto spec = json::record_spec<M>("CommandDoOrbit", {
                                                                        json::required_field<&M::lat>("lat"),
                                                                        json::required_field<&M::lon>("lon"),
                                                                        json::required_field<&M::alt>("alt"),
                                                                        json::required_field<&M::radius>("radius"),
                                                                    });
    return spec;
}
// This and the next two overloads differ only in type and name; each type has its own spec inside
// `uuid_only`.
const json::RecordSpec& json_record(std::type_identity<SessionDebugPause>) {
    return uuid_only<SessionDebugPause>("SessionDebugPause");
}
const json::RecordSpec& json_record(std::type_identity<SessionDebugResume>) {
    return uuid_only<SessionDebugResume>("SessionDebugResume");
}
const json::RecordSpec& json_record(std::type_identity<SessionDebugStep>) {
    return uuid_only<SessionDebugStep>("SessionDebugStep");
}
// SessionDestroy carries no session id in this command, so it shares the spec shape of the
// commands without fields below.
const json::RecordSpec& json_record(std::type_identity<SessionDestroy>) {
    return fieldless<SessionDestroy>("SessionDestroy");
}
const json::RecordSpec& json_record(std::type_identity<CommandNavTakeoff>) {
    return fieldless<CommandNavTakeoff>("CommandNavTakeoff");
}
const json::RecordSpec& json_record(std::type_identity<CommandNavLand>) {
    return fieldless<CommandNavLand>("CommandNavLand");
}
const json::RecordSpec& json_record(std::type_identity<CommandNavReturnToLaunch>) {
    return fieldless<CommandNavReturnToLaunch>("CommandNavReturnToLaunch");
}
const json::RecordSpec& json_record(std::type_identity<CommandDoPause>) {
    return fieldless<CommandDoPause>("CommandDoPause");
}

namespace {

template <std::size_t... I>
json::EnumSpec member_enum_spec(std::index_sequence<I...>) {
    return json::variant_enum_spec<CommandMember>(json::value_variant(member_names[I])...);
}

}  // namespace

// The choice: {member: message}, each member a newtype variant holding its message.
const json::EnumSpec& json_enum(std::type_identity<CommandMember>) {
    // The sequence length comes from the variant, so a new alternative is covered here without a
    // change.
    static const auto spec = member_enum_spec(std::make_index_sequence<std::variant_size_v<CommandMember>>{});
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Command>) {
    // An arming command has the form {"command": {"ComponentArmDisarm": {"arm": true}}}.
    static const auto spec =
        json::record_spec<Command>("Command", {json::optional_field<&Command::command>("command")});
    return spec;
}

support::Result<Command> parse_command_json(std::string_view text) { return json::from_text<Command>(text); }

// ---------------------------------------------------------------------------------------
// Text form

using support::text::Formatter;

// Starts the debug text; the choice inside is printed by the overload for `CommandMember` below.
void debug_fmt(Formatter& f, const Command& command) {
    f.debug_struct("Command").field("command", command.command).finish();
}

void debug_fmt(Formatter& f, const CommandMember& member) {
    // Two names appear for a member: the table's name on the outside and the message's own inside,
    // as in NavLand around CommandNavLand. The callback lets `std::visit` pick the overload for
    // the held type.
    f.debug_tuple(member_names[member.index()])
        .field_with([&](Formatter& ff) { std::visit([&](const auto& m) { debug_fmt(ff, m); }, member); })
        .finish();
}

// Unlike the binary form, the debug text lists fields at their defaults too, so a false
// `start_paused` is still passed to the formatter.
void debug_fmt(Formatter& f, const SessionCreate& m) {
    f.debug_struct("SessionCreate").field("graph", m.graph).field("start_paused", m.start_paused).finish();
}
void debug_fmt(Formatter& f, const SessionCreateRemote& m) {
    f.debug_struct("SessionCreateRemote")
        .field("project_uri", m.project_uri)
        .field("start_paused", m.start_paused)
        .finish();
}
void debug_fmt(Formatter& f, const SessionDestroy&) { f.debug_struct("SessionDestroy").finish(); }
void debug_fmt(Formatter& f, const SessionAction& m) {
    f.debug_struct("SessionAction").field("uuid", m.uuid).field("action", m.action).finish();
}
// The three debug messages hold the same field, so the name written here is what tells their texts
// apart.
void debug_fmt(Formatter& f, const SessionDebugPause& m) {
    f.debug_struct("SessionDebugPause").field("uuid", m.uuid).finish();
}
void debug_fmt(Formatter& f, const SessionDebugResume& m) {
    f.debug_struct("SessionDebugResume").field("uuid", m.uuid).finish();
}
void debug_fmt(Formatter& f, const SessionDebugStep& m) {
    f.debug_struct("SessionDebugStep").field("uuid", m.uuid).finish();
}
void debug_fmt(Formatter& f, const CommandComponentArmDisarm& m) {
    f.debug_struct("CommandComponentArmDisarm").field("arm", m.arm).finish();
}
void debug_fmt(Formatter& f, const CommandNavTakeoff&) { f.debug_struct("CommandNavTakeoff").finish(); }
void debug_fmt(Formatter& f, const CommandNavLand&) { f.debug_struct("CommandNavLand").finish(); }
void debug_fmt(Formatter& f, const CommandNavReturnToLaunch&) { f.debug_struct("CommandNavReturnToLaunch").finish(); }
// Fields are given in field number order, so a text can be compared with the encoded bytes from
// left to right.
void debug_fmt(Formatter& f, const CommandDoReposition& m) {
    f.debug_struct("CommandDoReposition").field("lat", m.lat).field("lon", m.lon).field("alt", m.alt).finish();
}
void debug_fmt(Formatter& f, const CommandDoPause&) { f.debug_struct("CommandDoPause").finish(); }
void debug_fmt(Formatter& f, const CommandDoOrbit& m) {
    f.debug_struct("CommandDoOrbit")
        .field("lat", m.lat)
        .field("lon", m.lon)
        .field("alt", m.alt)
        .field("radius", m.radius)
        .finish();
}

}  // namespace exec_graph_proto::zenoh
