#pragma once
// Byte layouts of the wire messages: variable-length integers, extension chains, transport, network and data
// messages, and the 2-byte length prefix of TCP batches.

#include "zenoh/wire/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zenoh::wire {

// ---- writing --------------------------------------------------------------------------------------------------

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    // Shortest form: 7 bits per byte, at most 9 bytes (the 9th carries 8 bits).
    void zint(std::uint64_t v);
    void raw(ByteView data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void bytes(ByteView data) { zint(data.size()); raw(data); }
    void string(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
    std::size_t size() const { return out_.size(); }
    Bytes& buffer() { return out_; }

private:
    Bytes& out_;
};

// Appends network messages and transport messages (a Frame with its messages).
void encode(Writer& w, const NetworkMessage& m);
void encode(Writer& w, const TransportMessage& m);

// One TCP batch: the u16 little-endian length, then the message.
Bytes encode_batch(const TransportMessage& m);

// ---- reading --------------------------------------------------------------------------------------------------

// A cursor with a sticky failure: after the first error every read returns zero and ok() is false.
class Reader {
public:
    explicit Reader(ByteView data) : p_(data.data()), end_(data.data() + data.size()) {}
    bool ok() const { return error_ == nullptr; }
    const char* error() const { return error_; }
    void fail(const char* why) {
        if (!error_) error_ = why;
        p_ = end_;
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    std::uint8_t peek() const { return *p_; }  // requires !empty()

    std::uint8_t u8() {
        if (p_ == end_) {
            fail("truncated message");
            return 0;
        }
        return *p_++;
    }
    // Most integers (lengths, ids, small sequence numbers) fit one byte: read here, the rest out of line.
    std::uint64_t zint() {
        if (p_ != end_ && *p_ < 0x80) return *p_++;
        return zint_long();
    }
    // Fails with "integer out of range" when the value exceeds `max`.
    std::uint64_t zint_max(std::uint64_t max) {
        const std::uint64_t v = zint();
        if (v > max) [[unlikely]] return out_of_range();
        return v;
    }
    ByteView take(std::size_t n) {
        if (n > remaining()) [[unlikely]] return truncated();
        ByteView out(p_, n);
        p_ += n;
        return out;
    }
    ByteView bytes() { return take(static_cast<std::size_t>(zint())); }
    std::string string();

private:
    std::uint64_t zint_long();
    std::uint64_t out_of_range();
    ByteView truncated();
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const char* error_ = nullptr;
};

struct DecodedBatch {
    std::vector<TransportMessage> messages;
    std::size_t dropped = 0;  // network messages dropped for carrying an unknown mandatory extension
    // Room kept from the last batch's largest frame for the next one's messages (decode_batch_into).
    std::vector<NetworkMessage> spare;
};

// Decodes one batch (without its length prefix): transport messages back to back; a FRAME takes the network
// messages that follow it as long as the next byte is a network message id. INIT/OPEN with the Z flag but no
// bytes left are taken as having no extension.
support::Result<DecodedBatch> decode_batch(ByteView batch);
// The same into `out`, whose earlier messages it replaces: a frame's messages are read over those of an earlier
// frame in place (a publication over a publication sets each of its fields, and its strings keep their room), so
// that a reader that decodes each batch into the same `out` neither allocates message storage once its frames
// have reached their size, nor destroys and makes again each message of a steady stream. A consumer may move
// what it likes out of the messages (a key, a payload) before the next batch.
support::Result<void> decode_batch_into(ByteView batch, DecodedBatch& out);

// Decodes one network message that fills `data` (a reassembled fragment). nullopt: dropped for an unknown
// mandatory extension.
support::Result<std::optional<NetworkMessage>> decode_network(ByteView data);

}  // namespace zenoh::wire
