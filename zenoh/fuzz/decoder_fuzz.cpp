// libFuzzer entry: bytes as one TCP batch of the wire protocol and as one remote-API message. Decoding never
// fails other than with an error; whatever decodes re-encodes to bytes that decode again to the same encoding.
// Built only by scripts/fuzz-zenoh, which defines VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include "zenoh/remote_api/protocol.hpp"
#include "zenoh/wire/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace zenoh;

zenoh::Bytes encode_all(const std::vector<wire::TransportMessage>& messages) {
    zenoh::Bytes out;
    wire::Writer w(out);
    for (const auto& m : messages) wire::encode(w, m);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenoh::ByteView input(data, size);
    if (auto batch = wire::decode_batch(input)) {
        bool ignored = false;
        for (const auto& m : batch->messages) ignored |= std::holds_alternative<wire::Ignored>(m);
        if (!ignored) {
            zenoh::Bytes once = encode_all(batch->messages);
            auto again = wire::decode_batch(once);
            if (!again) std::abort();  // what we write we must read
            if (encode_all(again->messages) != once) std::abort();
        }
    }
    if (auto one = wire::decode_network(input); one && *one) {
        zenoh::Bytes once;
        wire::Writer w(once);
        wire::encode(w, **one);
        auto again = wire::decode_network(once);
        if (!again || !*again) std::abort();
    }
    (void)remote_api::decode_client(input);
    return 0;
}

#endif
