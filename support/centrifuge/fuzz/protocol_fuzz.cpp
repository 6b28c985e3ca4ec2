// libFuzzer entry: bytes as one frame of the real-time protocol, each line read as the server's
// reply (as the client reads it) and as a client's command (as the web service reads it; one that
// does not read, for the id it is answered under).
// Built only by scripts/fuzz-realtime, which defines VANTOREL_FUZZ_TARGET.
//
// What reads must write back to a text that reads as the same reply or command.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/centrifuge/protocol.hpp"

namespace rt = support::centrifuge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    rt::for_each_line(frame, [](std::string_view line) {
        if (auto reply = rt::decode_reply(line)) {
            std::string text;
            rt::append_reply(text, *reply);
            auto again = rt::decode_reply(text);
            if (!again || !(*again == *reply)) std::abort();
        }
        if (auto command = rt::decode_command(line)) {
            std::string text;
            rt::append_command(text, *command);
            auto again = rt::decode_command(text);
            if (!again || !(*again == *command)) std::abort();
        } else if (auto id = rt::command_id(line); id && *id == 0) {
            std::abort();  // an id to answer under is never 0
        }
    });
    return 0;
}

#endif
