// libFuzzer entry: bytes as one message of a remote node server, each line read as a reply (the
// discovery records included), shown in its diagnostic form and judged as each kind of answer.
// Built only by scripts/fuzz-remote, which defines VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "exec-graph-connector/plugins/http/remote/protocol.hpp"

namespace remote = exec_graph_connector::plugins::http::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    remote::for_each_line(message, [](std::string_view line) {
        auto response = remote::read_response(line);
        if (!response) {
            if (response.error().message().empty()) std::abort();
            return;
        }
        if (remote::reply_debug(response->reply).rfind("Reply { node: ", 0) != 0) std::abort();
        const std::optional<std::uint64_t> node = response->reply.node;
        // exactly the kind it is, for its own node, is accepted
        const std::size_t kind = response->reply.data.index();
        if (remote::accept_reply<0>(response->reply, node).has_value() != (kind == 0)) std::abort();
        if (remote::accept_reply<1>(response->reply, node).has_value() != (kind == 1)) std::abort();
        if (remote::accept_reply<2>(response->reply, node).has_value() != (kind == 2)) std::abort();
    });
    return 0;
}

#endif
