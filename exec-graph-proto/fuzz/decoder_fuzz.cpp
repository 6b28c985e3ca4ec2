// libFuzzer entry: bytes as one Command in the Protocol Buffers form and as one JSON text of its twin.
// Reading never fails other than with an error; a command that reads is written again, and what is
// written reads back to the same bytes. Built only by scripts/fuzz-proto, which defines
// VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include "exec-graph-proto/zenoh/command.hpp"
#include "support/text/debug.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using exec_graph_proto::zenoh::Command;

// What we write we must read, to the same bytes; the text form of anything read must print.
void check_round_trip(const Command& command) {
    const auto once = exec_graph_proto::zenoh::encode_command(command);
    auto again = exec_graph_proto::zenoh::decode_command(once);
    if (!again) std::abort();
    if (exec_graph_proto::zenoh::encode_command(*again) != once) std::abort();
    if (support::text::debug(command).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto command = exec_graph_proto::zenoh::decode_command({data, size})) {
        check_round_trip(*command);
    } else if (!command.error().message().starts_with("failed to decode Protobuf message: ")) {
        std::abort();
    }
    if (auto command = exec_graph_proto::zenoh::parse_command_json({reinterpret_cast<const char*>(data), size}))
        check_round_trip(*command);
    return 0;
}

#endif
