/*
 * Declares the byte-level Writer and Reader, the messages a client may send and the builders for
 * those the server sends. An incoming message goes through decode_client(), which yields a
 * ClientMessage whose id says what was asked and whose variant body holds the fields. Outgoing
 * messages are plain functions, each returning one complete buffer ready to be sent as a WebSocket
 * message. Numbers chosen for subscribers, queries and listeners travel inside the bodies, while
 * the sequence id in the header ties an answer to its request.
 */
#pragma once
// Messages of the remote-API WebSocket protocol (one binary WebSocket message each): a header byte with the
// message id and an optional sequence id, then fields in a compact little-endian serialization.

#include "zenoh/types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zenoh::remote_api {

using Zid16 = std::array<std::uint8_t, 16>;

// Time in NTP64 form relative to the Unix epoch, and the 16-byte id of the clock.
struct ApiTimestamp {
    // Whole seconds in the upper 32 bits, fractions of 1/2^32 second in the lower: 1.5 s is
    // 0x0000000180000000.
    std::uint64_t time = 0;
    Zid16 id{};
    friend bool operator==(const ApiTimestamp&, const ApiTimestamp&) = default;
};

// ---- serialization primitives -----------------------------------------------------------------------------------

class Writer {
public:
    // Keeps a reference and only appends, so the buffer must outlive the Writer. Several Writers
    // may be used on one buffer in turn, as the builders do after the header is in place.
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void varint(std::uint64_t v);
    void bytes(ByteView b);
    // Goes through bytes() and so gets a varint length in front: "put" becomes 03 70 75 74. There
    // is no terminating zero.
    void string(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
    // Written with its length even though that is fixed, so 16 bytes take 17 on the wire.
    void zid(const Zid16& z) { bytes(z); }
    // The protocol's encoding: u16 id and schema; a schema without a predefined id goes out as id 0xffff.
    void encoding(const Encoding& e);
    // Time first, then id, 25 bytes in total; Reader::timestamp() relies on this order.
    void timestamp(const ApiTimestamp& t) {
        u64(t.time);
        zid(t.id);
    }

private:
    Bytes& out_;
};

class Reader {
public:
    // Holds a view, so the data must stay alive while reading. What the public methods return is
    // copied and may outlive it.
    explicit Reader(ByteView data) : data_(data) {}
    // Must be checked before values are used, because a failed read returns zero or an empty value
    // instead of throwing.
    bool ok() const { return ok_; }
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    bool boolean();  // only 00 and 01 are valid
    std::uint64_t varint();
    Bytes bytes();
    std::string string();  // must be UTF-8
    Zid16 zid();           // exactly 16 bytes
    Encoding encoding();
    ApiTimestamp timestamp();
    template <typename F>
    auto option(F read) -> std::optional<decltype(read())> {
        // nullopt stands for both an absent field and a failed presence byte, and a value whose
        // own read failed still comes back as a filled optional. Only ok() separates these cases.
        if (!boolean() || !ok_) return std::nullopt;
        return read();
    }

private:
    ByteView take(std::size_t n);
    ByteView data_;
    // Never greater than data_.size(); take() depends on that for its bounds check and is the only
    // place that advances it.
    std::size_t pos_ = 0;
    // Changes from true to false once and is never reset, so an early failure cannot be hidden by
    // later reads.
    bool ok_ = true;
};

// ---- client -> server -----------------------------------------------------------------------------------------

namespace client_id {
// Ids run from 0 to 36 without gaps. decode_client() uses the last one as its upper limit, so an
// id added after it needs that limit moved as well as a case in read_body(). Values must stay
// below 128, since bit 7 of the header byte is taken.
inline constexpr std::uint8_t declare_publisher = 0, undeclare_publisher = 1, declare_subscriber = 2,
                              undeclare_subscriber = 3, declare_queryable = 4, undeclare_queryable = 5,
                              declare_querier = 6, undeclare_querier = 7, declare_liveliness_token = 8,
                              undeclare_liveliness_token = 9, declare_liveliness_subscriber = 10,
                              undeclare_liveliness_subscriber = 11, get_session_info = 12, get_timestamp = 13,
                              put = 14, del = 15, publisher_put = 16, publisher_delete = 17, get = 18,
                              querier_get = 19, liveliness_get = 20, reply_ok = 21, reply_del = 22, reply_err = 23,
                              query_response_final = 24, ping = 25, publisher_declare_matching_listener = 26,
                              undeclare_matching_listener = 27, publisher_get_matching_status = 28,
                              querier_declare_matching_listener = 29, querier_get_matching_status = 30,
                              get_transports = 31, get_links = 32, declare_transport_events_listener = 33,
                              undeclare_transport_events_listener = 34, declare_link_events_listener = 35,
                              undeclare_link_events_listener = 36;
}

// In these message structs the members stand in wire order. Integers have no default values, so an
// instance holds indeterminate numbers until read_body() has assigned each one.
struct DeclarePublisher { std::uint32_t id; std::string key; Encoding encoding; std::uint8_t qos; };
struct DeclareSubscriber { std::uint32_t id; std::string key; std::uint8_t origin; };
struct DeclareQueryable { std::uint32_t id; std::string key; bool complete; std::uint8_t origin; };
struct DeclareQuerier { std::uint32_t id; std::string key; std::uint8_t qos; std::uint8_t settings; std::uint32_t timeout_ms; };
struct DeclareToken { std::uint32_t id; std::string key; };
struct DeclareLivelinessSubscriber { std::uint32_t id; std::string key; bool history; };
// Every undeclaration and every request that names one entity (ids 1, 3, 5, 7, 9, 11, 24, 27, 28, 30, 34, 36).
struct ById { std::uint32_t id; };
// First alternative of ClientBody, so a default-constructed body is Empty. Requests made up of a
// header alone decode to it.
struct Empty {};
struct Put { std::string key; Bytes payload; Encoding encoding; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; std::uint8_t qos; };
struct Delete { std::string key; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; std::uint8_t qos; };
// The encoding is optional here but required in Put, which names a key instead of a publisher.
struct PublisherPut { std::uint32_t publisher; Bytes payload; std::optional<Encoding> encoding; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; };
struct PublisherDelete { std::uint32_t publisher; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; };
struct Get { std::uint32_t id; std::string key; std::string parameters; std::optional<Bytes> payload; std::optional<Encoding> encoding; std::optional<Bytes> attachment; std::uint8_t qos; std::uint8_t settings; std::uint32_t timeout_ms; };
// Refers to a declared querier by number, and has none of the key, qos, settings and timeout that
// Get carries itself.
struct QuerierGet { std::uint32_t id; std::uint32_t querier; std::string parameters; std::optional<Bytes> payload; std::optional<Encoding> encoding; std::optional<Bytes> attachment; };
struct LivelinessGet { std::uint32_t id; std::string key; std::uint32_t timeout_ms; };
struct ReplyOk { std::uint32_t query; std::string key; Bytes payload; Encoding encoding; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; std::uint8_t qos; };
struct ReplyDel { std::uint32_t query; std::string key; std::optional<Bytes> attachment; std::optional<ApiTimestamp> timestamp; std::uint8_t qos; };
struct ReplyErr { std::uint32_t query; Bytes payload; Encoding encoding; };
// The two numbers have the same type, so swapping them would compile; listener comes first on the
// wire.
struct MatchingListener { std::uint32_t listener; std::uint32_t target; };
struct EventsListener { std::uint32_t id; bool history; };

using ClientBody = std::variant<Empty, ById, DeclarePublisher, DeclareSubscriber, DeclareQueryable, DeclareQuerier,
                                DeclareToken, DeclareLivelinessSubscriber, Put, Delete, PublisherPut, PublisherDelete,
                                Get, QuerierGet, LivelinessGet, ReplyOk, ReplyDel, ReplyErr, MatchingListener,
                                EventsListener>;

// The id is needed to interpret the body, because several ids share ById, Empty, MatchingListener
// or EventsListener.
struct ClientMessage {
    // Already stripped of bit 7, so it compares directly with the client_id constants.
    std::uint8_t id = 0;
    // Empty when the client sent no sequence id, which is different from a sequence id of 0.
    std::optional<std::uint32_t> seq;
    std::optional<ClientBody> body;  // nullopt: the body did not decode ("deserialization error")
};

// nullopt: unknown message id or truncated header (dropped without an answer).
std::optional<ClientMessage> decode_client(ByteView message);

// ---- server -> client -----------------------------------------------------------------------------------------

struct SampleBody {
    // Used for both subscription samples and successful replies; the members are written in the
    // order they stand here.
    std::string key;
    Bytes payload;
    // Sent as one byte holding the enumerator's numeric value, so renumbering SampleKind would
    // change the wire format.
    SampleKind kind = SampleKind::put;
    Encoding encoding;
    std::optional<Bytes> attachment;
    std::optional<ApiTimestamp> timestamp;
    std::uint8_t qos = 0xa5;
};

// Builders that take seq put it in the header. The others send none and start their body with the
// number of the subscriber, queryable, get or listener concerned.
Bytes ping_ack(std::uint32_t seq, std::string_view session_id);
Bytes ok(std::uint32_t seq, std::uint8_t acknowledged_id);
Bytes error(std::uint32_t seq, std::string_view text);
Bytes response_timestamp(std::uint32_t seq, const ApiTimestamp& t);
Bytes response_session_info(std::uint32_t seq, const Zid16& zid, const std::vector<Zid16>& routers,
                            const std::vector<Zid16>& peers);
Bytes sample(std::uint32_t subscriber, const SampleBody& s);
// payload, encoding and attachment each go out as a presence byte, so an empty payload stays
// distinct from none.
Bytes query(std::uint32_t queryable, std::uint32_t query_id, std::string_view key, std::string_view parameters,
            const std::optional<Bytes>& payload, const std::optional<Encoding>& encoding,
            const std::optional<Bytes>& attachment, std::uint8_t accepted_replies);
// Both reply builders take the number of the get they belong to, and the client tells them apart
// by a flag after it.
Bytes reply_ok(std::uint32_t get, const SampleBody& s);
Bytes reply_err(std::uint32_t get, ByteView payload, const Encoding& encoding);
Bytes query_response_final(std::uint32_t get);
Bytes matching_status(std::uint32_t seq, bool matching);
// The counterpart of matching_status() without a sequence id: it is addressed to a listener and
// not to a request.
Bytes matching_status_update(std::uint32_t listener, bool matching);
Bytes response_transports(std::uint32_t seq);  // none
Bytes response_links(std::uint32_t seq);       // none

// NTP64 time conversions between the Unix epoch (this protocol) and the 1900 epoch (the Zenoh wire).
std::uint64_t unix_to_ntp1900(std::uint64_t t);
// Gives 0 for anything before 1970, so converting such a time back yields the start of 1970 and
// not the original value.
std::uint64_t ntp1900_to_unix(std::uint64_t t);

}  // namespace zenoh::remote_api
