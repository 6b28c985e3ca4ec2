#pragma once
// `Command`: the agent and session command of the Zenoh agent service, in its Protocol Buffers form
// (`decode_command`, `encode_command`) and its JSON twin (`parse_command_json`), and its text form for
// the log (`debug_fmt`, through support::text::debug).
//
// The message has one field, the choice `command`, whose members are length-delimited sub-messages:
//
//   member (JSON key)     field  message                     fields (number, wire type)
//   SessionCreate          10    SessionCreate               graph 1 string, start_paused 2 bool
//   SessionCreateRemote    11    SessionCreateRemote         project_uri 1 string, start_paused 2 bool
//   SessionDestroy         12    SessionDestroy              -
//   SessionAction          13    SessionAction               uuid 1 string, action 2 string
//   SessionDebugPause      14    SessionDebugPause           uuid 1 string
//   SessionDebugResume     15    SessionDebugResume          uuid 1 string
//   SessionDebugStep       16    SessionDebugStep            uuid 1 string
//   ComponentArmDisarm     20    CommandComponentArmDisarm   arm 1 bool
//   NavTakeoff             21    CommandNavTakeoff           -
//   NavLand                22    CommandNavLand              -
//   NavReturnToLaunch      23    CommandNavReturnToLaunch    -
//   DoReposition           24    CommandDoReposition         lat 1, lon 2, alt 3: 32-bit floats
//   DoPause                25    CommandDoPause              -
//   DoOrbit                26    CommandDoOrbit              lat 1, lon 2, alt 3, radius 4: 32-bit floats
//
// Field numbers 1 to 9, 17 to 19 and above 26 carry nothing and are skipped. A field that is absent from
// the Protocol Buffers form reads as its default ("", false, 0.0); in the JSON form every field of a
// member's message is required. The session `uuid` fields are plain texts here: whoever acts on them
// parses them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_proto::zenoh {

struct SessionCreate {
    std::string graph;
    bool start_paused = false;
    friend bool operator==(const SessionCreate&, const SessionCreate&) = default;
};

struct SessionCreateRemote {
    std::string project_uri;
    bool start_paused = false;
    friend bool operator==(const SessionCreateRemote&, const SessionCreateRemote&) = default;
};

struct SessionDestroy {
    friend bool operator==(const SessionDestroy&, const SessionDestroy&) = default;
};

struct SessionAction {
    std::string uuid;
    std::string action;
    friend bool operator==(const SessionAction&, const SessionAction&) = default;
};

struct SessionDebugPause {
    std::string uuid;
    friend bool operator==(const SessionDebugPause&, const SessionDebugPause&) = default;
};

struct SessionDebugResume {
    std::string uuid;
    friend bool operator==(const SessionDebugResume&, const SessionDebugResume&) = default;
};

struct SessionDebugStep {
    std::string uuid;
    friend bool operator==(const SessionDebugStep&, const SessionDebugStep&) = default;
};

struct CommandComponentArmDisarm {
    bool arm = false;
    friend bool operator==(const CommandComponentArmDisarm&, const CommandComponentArmDisarm&) = default;
};

struct CommandNavTakeoff {
    friend bool operator==(const CommandNavTakeoff&, const CommandNavTakeoff&) = default;
};

struct CommandNavLand {
    friend bool operator==(const CommandNavLand&, const CommandNavLand&) = default;
};

struct CommandNavReturnToLaunch {
    friend bool operator==(const CommandNavReturnToLaunch&, const CommandNavReturnToLaunch&) = default;
};

// Floats compare by value here (NaN differs from itself); the codecs keep their bits.
struct CommandDoReposition {
    float lat = 0.0F;
    float lon = 0.0F;
    float alt = 0.0F;
    friend bool operator==(const CommandDoReposition&, const CommandDoReposition&) = default;
};

struct CommandDoPause {
    friend bool operator==(const CommandDoPause&, const CommandDoPause&) = default;
};

struct CommandDoOrbit {
    float lat = 0.0F;
    float lon = 0.0F;
    float alt = 0.0F;
    float radius = 0.0F;
    friend bool operator==(const CommandDoOrbit&, const CommandDoOrbit&) = default;
};

// The members of the choice, in the order of the table above (the order of `member_name`).
using CommandMember =
    std::variant<SessionCreate, SessionCreateRemote, SessionDestroy, SessionAction, SessionDebugPause,
                 SessionDebugResume, SessionDebugStep, CommandComponentArmDisarm, CommandNavTakeoff, CommandNavLand,
                 CommandNavReturnToLaunch, CommandDoReposition, CommandDoPause, CommandDoOrbit>;

struct Command {
    std::optional<CommandMember> command;  // none: a valid command that asks for nothing
    friend bool operator==(const Command&, const Command&) = default;
};

// The member's name ("SessionCreate", ..., "DoOrbit") and field number (10 to 16, 20 to 26), by its
// index in `CommandMember`.
[[nodiscard]] std::string_view member_name(std::size_t index) noexcept;
[[nodiscard]] std::uint32_t member_field(std::size_t index) noexcept;

// Reads the whole buffer as one `Command` in the Protocol Buffers form. The error's text is
// "failed to decode Protobuf message: ", the path of message fields to the failure ("SessionAction.uuid: 
// Command.command: "), then the description (exec-graph-proto/wire.hpp).
[[nodiscard]] support::Result<Command> decode_command(std::span<const std::uint8_t> bytes);

// The Protocol Buffers form: the member, when there is one, with its fields that are not at their
// defaults (a float is left out only when it is +0.0).
[[nodiscard]] std::vector<std::uint8_t> encode_command(const Command& command);

// Reads a whole JSON text as one `Command` of the JSON twin: {"command": null or {member: message}};
// `Command` and each message may also be an array of their field values in field order. Failures end in
// " at line L column C".
[[nodiscard]] support::Result<Command> parse_command_json(std::string_view text);

// The text form, as the agent service logs it: Command { command: None },
// Command { command: Some(DoReposition(CommandDoReposition { lat: 47.5, lon: 8.25, alt: 10.0 })) }.
void debug_fmt(support::text::Formatter& f, const Command& command);
void debug_fmt(support::text::Formatter& f, const CommandMember& member);
void debug_fmt(support::text::Formatter& f, const SessionCreate& m);
void debug_fmt(support::text::Formatter& f, const SessionCreateRemote& m);
void debug_fmt(support::text::Formatter& f, const SessionDestroy& m);
void debug_fmt(support::text::Formatter& f, const SessionAction& m);
void debug_fmt(support::text::Formatter& f, const SessionDebugPause& m);
void debug_fmt(support::text::Formatter& f, const SessionDebugResume& m);
void debug_fmt(support::text::Formatter& f, const SessionDebugStep& m);
void debug_fmt(support::text::Formatter& f, const CommandComponentArmDisarm& m);
void debug_fmt(support::text::Formatter& f, const CommandNavTakeoff& m);
void debug_fmt(support::text::Formatter& f, const CommandNavLand& m);
void debug_fmt(support::text::Formatter& f, const CommandNavReturnToLaunch& m);
void debug_fmt(support::text::Formatter& f, const CommandDoReposition& m);
void debug_fmt(support::text::Formatter& f, const CommandDoPause& m);
void debug_fmt(support::text::Formatter& f, const CommandDoOrbit& m);

}  // namespace exec_graph_proto::zenoh
