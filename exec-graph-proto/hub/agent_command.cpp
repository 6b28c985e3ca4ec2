/*
 * Describes AgentCommand to the JSON record reader as a table of three required fields, and reads
 * a command from text through that reader's generic entry point.
 */
#include "exec-graph-proto/hub/agent_command.hpp"

#include "exec-graph-proto/uuid_json.hpp"
#include "support/json/record.hpp"

namespace exec_graph_proto::hub {

namespace json = support::json;

const json::RecordSpec& json_record(std::type_identity<AgentCommand>) {
    using R = AgentCommand;
    // Built on the first call and kept for later ones. The fields stand in the order that the
    // array form uses.
    static const auto spec = json::record_spec<R>("AgentCommand", {
                                                                      json::required_field<&R::agent_id, json::Converted<UuidText>>("agent_id"),
                                                                      json::required_field<&R::tag>("tag"),
                                                                      json::required_field<&R::data>("data"),
                                                                  });
    return spec;
}

support::Result<AgentCommand> parse_agent_command(std::string_view text) { return json::from_text<AgentCommand>(text); }

}  // namespace exec_graph_proto::hub
