/*
 * Turns JSON text into the parameter records of the web calls and the token claims. Each record
 * type has a `json_record` overload, picked by its type_identity tag, that returns a table of its
 * fields; the table is built on the first call and kept in a function static. `read_record` hands
 * the text to the JSON reader for the wanted type. Graph names, macro names and session ids pass
 * through a converter during the read, so a bad one fails as a read error. A new record needs both
 * an overload and an instantiation at the end.
 */
#include "exec-graph-proto/web/params.hpp"

#include "exec-graph-proto/uuid_json.hpp"
#include "support/json/record.hpp"

namespace exec_graph_proto::web {

// The second argument is the one character allowed on top of those common to both kinds of name.
// Here it is the dot, so "a/b" is refused.
std::expected<void, IdentError> validate_graph_name(std::string_view name) {
    return exec_graph_toolbox::registry::validate_identifier(name, U'.');
}

// Takes `/` in place of the dot: "math/lerp" passes and "math.lerp" does not.
std::expected<void, IdentError> validate_macro_name(std::string_view name) {
    return exec_graph_toolbox::registry::validate_identifier(name, U'/');
}

namespace json = support::json;

namespace {

// A name read as text, then checked by its rule; a refusal is the rule's text.
template <std::expected<void, IdentError> (*Validate)(std::string_view)>
struct CheckedName {
    using type = std::string;
    // Ends the message when the value is no string at all: a name of 1.5 gives "invalid type:
    // floating point `1.5`, expected a string".
    static constexpr std::string_view expected = "a string";
    // Passes on the text of the rule unchanged; the line and column seen in the final message are
    // not added here.
    static support::Result<std::string> convert(std::string_view text) {
        auto ok = Validate(text);
        if (!ok) return support::fail(ok.error().message());
        // The input is only a view, so the record gets its own copy, made once the name has
        // passed.
        return std::string(text);
    }
};
using GraphName = json::Converted<CheckedName<validate_graph_name>>;
using MacroName = json::Converted<CheckedName<validate_macro_name>>;
using SessionId = json::Converted<UuidText>;

// Each R has its own static table. `name` is used only on the first call for that R, so a later
// call with another name would change nothing.
template <class R>
const json::RecordSpec& id_only(std::string_view name) {
    static const auto spec = json::record_spec<R>(name, {json::required_field<&R::id, SessionId>("id")});
    return spec;
}

// Works like `id_only`, for records whose single field is a graph name.
template <class R>
const json::RecordSpec& graph_name_only(std::string_view name) {
    static const auto spec = json::record_spec<R>(name, {json::required_field<&R::name, GraphName>("name")});
    return spec;
}

}  // namespace

const json::RecordSpec& json_record(std::type_identity<SessionCreateParams>) {
    using R = SessionCreateParams;
    // The string is the name shown in errors, as in "expected struct SessionCreateParams with 2
    // elements". The order of the fields is also the order of the array form, so swapping them
    // would change which texts are read: `["demo", true]` needs the name first.
    static const auto spec = json::record_spec<R>("SessionCreateParams", {
                                                                             json::required_field<&R::name, GraphName>("name"),
                                                                             json::required_field<&R::start_paused>("start_paused"),
                                                                         });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<SessionCreateRemoteParams>) {
    using R = SessionCreateRemoteParams;
    // The address is taken as a plain string with no rule applied. Both fields are required, so
    // leaving out `start_paused` is an error and not a false.
    static const auto spec = json::record_spec<R>("SessionCreateRemoteParams",
                                                  {
                                                      json::required_field<&R::project_uri>("project_uri"),
                                                      json::required_field<&R::start_paused>("start_paused"),
                                                  });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<SessionActionParams>) {
    using R = SessionActionParams;
    // In array form the id comes first, then the action. Only the id is converted; the action may
    // be any string.
    static const auto spec = json::record_spec<R>("SessionActionParams", {
                                                                             json::required_field<&R::id, SessionId>("id"),
                                                                             json::required_field<&R::action>("action"),
                                                                         });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<SessionDestroyParams>) {
    return id_only<SessionDestroyParams>("SessionDestroyParams");
}
const json::RecordSpec& json_record(std::type_identity<SessionPauseParams>) {
    return id_only<SessionPauseParams>("SessionPauseParams");
}
const json::RecordSpec& json_record(std::type_identity<SessionResumeParams>) {
    return id_only<SessionResumeParams>("SessionResumeParams");
}
const json::RecordSpec& json_record(std::type_identity<SessionStepParams>) {
    return id_only<SessionStepParams>("SessionStepParams");
}
const json::RecordSpec& json_record(std::type_identity<GraphLoadParams>) {
    return graph_name_only<GraphLoadParams>("GraphLoadParams");
}
const json::RecordSpec& json_record(std::type_identity<GraphDestroyParams>) {
    return graph_name_only<GraphDestroyParams>("GraphDestroyParams");
}

const json::RecordSpec& json_record(std::type_identity<GraphSaveParams>) {
    using R = GraphSaveParams;
    // Only the name is checked. The graph is taken as it comes, null included, but its key must be
    // there.
    static const auto spec = json::record_spec<R>("GraphSaveParams", {
                                                                         json::required_field<&R::name, GraphName>("name"),
                                                                         json::required_field<&R::graph>("graph"),
                                                                     });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<GraphSaveText>) {
    using R = GraphSaveText;
    // Carries the name GraphSaveParams on purpose of the message: with the same name, keys and
    // order, errors that name the struct read alike for both types.
    static const auto spec = json::record_spec<R>("GraphSaveParams", {
                                                                         json::required_field<&R::name, GraphName>("name"),
                                                                         json::required_field<&R::graph>("graph"),
                                                                     });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<MacroLoadParams>) {
    using R = MacroLoadParams;
    // Uses the macro rule, so it can't share `graph_name_only`, which is bound to the graph rule.
    static const auto spec =
        json::record_spec<R>("MacroLoadParams", {json::required_field<&R::name, MacroName>("name")});
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<JwtClaims>) {
    using R = JwtClaims;
    // Reads the two numbers only; nothing here compares them with a clock or with each other. The
    // array form is exp, then iat.
    static const auto spec = json::record_spec<R>("JwtClaims", {
                                                                   json::required_field<&R::exp>("exp"),
                                                                   json::required_field<&R::iat>("iat"),
                                                               });
    return spec;
}

// The body stands in this file, so other files can link only to the instantiations listed below.
template <class R>
support::Result<R> read_record(std::string_view text) {
    return json::from_text<R>(text);
}

// R is deduced from the return type in each of these lines. A record type left out here would
// still compile in its callers but fail at link time.
template support::Result<SessionCreateParams> read_record(std::string_view);
template support::Result<SessionCreateRemoteParams> read_record(std::string_view);
template support::Result<SessionActionParams> read_record(std::string_view);
template support::Result<SessionDestroyParams> read_record(std::string_view);
template support::Result<SessionPauseParams> read_record(std::string_view);
template support::Result<SessionResumeParams> read_record(std::string_view);
template support::Result<SessionStepParams> read_record(std::string_view);
template support::Result<GraphLoadParams> read_record(std::string_view);
template support::Result<GraphSaveParams> read_record(std::string_view);
template support::Result<GraphSaveText> read_record(std::string_view);
template support::Result<GraphDestroyParams> read_record(std::string_view);
template support::Result<MacroLoadParams> read_record(std::string_view);
template support::Result<JwtClaims> read_record(std::string_view);

}  // namespace exec_graph_proto::web
