#pragma once
// The parameter records of the web server's calls (each read from the call's data) and the claims
// record of its access tokens, with their readers, and the two name rules the records apply.
//
//   record                     call                    fields (in order; the order of the array form)
//   SessionCreateParams        session.create          name graph name; start_paused flag
//   SessionCreateRemoteParams  session.create.remote   project_uri text; start_paused flag
//   SessionActionParams        session.action          id session UUID; action text
//   SessionDestroyParams       session.destroy         id
//   SessionPauseParams         session.debug.pause     id
//   SessionResumeParams        session.debug.resume    id
//   SessionStepParams          session.debug.step      id
//   GraphLoadParams            graph.load              name graph name
//   GraphSaveParams            graph.save              name graph name; graph any JSON value, null included
//   GraphDestroyParams         graph.destroy           name graph name
//   MacroLoadParams            macro.load              name macro name
//   JwtClaims                  a token's claims        exp, iat: whole seconds since 1970, u64
//
// `read_record<R>` reads a whole JSON text: an object keyed by field name (other keys are skipped, a
// repeated one fails, a missing one is named in field order) or an array of the field values; only
// whitespace may follow. Failures end in " at line L column C". A call with empty data reads "null".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace exec_graph_proto::web {

using exec_graph_runner::core::Uuid;
using exec_graph_toolbox::registry::IdentError;

struct SessionCreateParams {
    std::string name;
    bool start_paused = false;
};

struct SessionCreateRemoteParams {
    std::string project_uri;
    bool start_paused = false;
};

struct SessionActionParams {
    Uuid id;
    std::string action;
};

struct SessionDestroyParams {
    Uuid id;
};

struct SessionPauseParams {
    Uuid id;
};

struct SessionResumeParams {
    Uuid id;
};

struct SessionStepParams {
    Uuid id;
};

struct GraphLoadParams {
    std::string name;
};

struct GraphSaveParams {
    std::string name;
    boost::json::value graph;  // the document as the editor sent it; not looked into here
};

// graph.save's parameters with the document kept as its text, a view into the call's data: for
// a store that reads the document once, from that text. Read as `GraphSaveParams` is.
struct GraphSaveText {
    std::string name;
    support::json::RawJson graph;
};

struct GraphDestroyParams {
    std::string name;
};

struct MacroLoadParams {
    std::string name;
};

struct JwtClaims {
    std::uint64_t exp = 0;  // no longer valid from this instant on
    std::uint64_t iat = 0;  // issued at
};

// Defined for the twelve records above.
template <class R>
[[nodiscard]] support::Result<R> read_record(std::string_view text);

// Graph names: 1 to 128 bytes, an ASCII letter or digit first, then ASCII letters, digits, "-", "_" or
// "."; macro names the same with "/" in place of ".". The error is the first rule broken.
[[nodiscard]] std::expected<void, IdentError> validate_graph_name(std::string_view name);
[[nodiscard]] std::expected<void, IdentError> validate_macro_name(std::string_view name);

}  // namespace exec_graph_proto::web
