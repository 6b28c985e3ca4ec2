#pragma once
// The messages of the Zenoh 1.x wire protocol that this node speaks (TCP unicast subset), as plain structures.
// Decoding keeps the flag choices a sender made (suffix present, mapping) so that re-encoding a decoded message
// gives the same bytes.

#include "zenoh/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zenoh::wire {

inline constexpr std::uint8_t protocol_version = 0x09;

// ---- primitives -----------------------------------------------------------------------------------------------

// A key expression on the wire: an expression id (0: none) and a suffix.
struct WireExpr {
    std::uint16_t scope = 0;
    std::string suffix;
    bool has_suffix = false;      // N flag
    bool sender_mapping = false;  // M flag: scope refers to the sender's declarations

    static WireExpr full(std::string key) { return {0, std::move(key), true, false}; }
    friend bool operator==(const WireExpr&, const WireExpr&) = default;
};

struct SourceInfo {
    ZenohId zid;
    std::uint32_t eid = 0;
    std::uint32_t sn = 0;
    friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct EntityGlobalId {
    ZenohId zid;
    std::uint32_t eid = 0;
    friend bool operator==(const EntityGlobalId&, const EntityGlobalId&) = default;
};

// The extensions every network message may carry.
struct NetExt {
    std::optional<std::uint8_t> qos;  // absent: the default 0x05
    std::optional<Timestamp> timestamp;
    std::optional<std::uint64_t> node_id;
    friend bool operator==(const NetExt&, const NetExt&) = default;
};

// ---- data messages --------------------------------------------------------------------------------------------

struct Put {
    std::optional<Timestamp> timestamp;
    std::optional<Encoding> encoding;  // absent: id 0, no schema
    std::optional<SourceInfo> source;
    std::optional<Bytes> attachment;
    Bytes payload;
    friend bool operator==(const Put&, const Put&) = default;
};

struct Del {
    std::optional<Timestamp> timestamp;
    std::optional<SourceInfo> source;
    std::optional<Bytes> attachment;
    friend bool operator==(const Del&, const Del&) = default;
};

struct QueryBody {
    Encoding encoding;
    Bytes payload;
    friend bool operator==(const QueryBody&, const QueryBody&) = default;
};

struct Query {
    std::optional<std::uint64_t> consolidation;
    std::optional<std::string> parameters;
    std::optional<SourceInfo> source;
    std::optional<QueryBody> body;
    std::optional<Bytes> attachment;
    friend bool operator==(const Query&, const Query&) = default;
};

struct Reply {
    std::optional<std::uint64_t> consolidation;
    std::variant<Put, Del> body;
    friend bool operator==(const Reply&, const Reply&) = default;
};

struct Err {
    std::optional<Encoding> encoding;
    std::optional<SourceInfo> source;
    Bytes payload;
    friend bool operator==(const Err&, const Err&) = default;
};

// ---- declarations ---------------------------------------------------------------------------------------------

struct DeclKeyExpr { std::uint16_t id = 0; WireExpr key; friend bool operator==(const DeclKeyExpr&, const DeclKeyExpr&) = default; };
struct UndeclKeyExpr { std::uint16_t id = 0; friend bool operator==(const UndeclKeyExpr&, const UndeclKeyExpr&) = default; };
// Subscriber, queryable and token declarations share one shape.
enum class EntityKind : std::uint8_t { subscriber, queryable, token };
struct DeclEntity {
    EntityKind kind = EntityKind::subscriber;
    std::uint32_t id = 0;
    WireExpr key;
    std::optional<std::uint64_t> queryable_info;  // complete bit 0, distance bits 8..23
    friend bool operator==(const DeclEntity&, const DeclEntity&) = default;
};
struct UndeclEntity {
    EntityKind kind = EntityKind::subscriber;
    std::uint32_t id = 0;
    std::optional<Bytes> key_ext;  // the raw content of the optional key-expression extension
    friend bool operator==(const UndeclEntity&, const UndeclEntity&) = default;
};
struct DeclFinal { friend bool operator==(const DeclFinal&, const DeclFinal&) = default; };

using Declaration = std::variant<DeclKeyExpr, UndeclKeyExpr, DeclEntity, UndeclEntity, DeclFinal>;

// ---- network messages -----------------------------------------------------------------------------------------

struct Push {
    WireExpr key;
    NetExt ext;
    std::variant<Put, Del> body;
    friend bool operator==(const Push&, const Push&) = default;
};

enum class QueryTarget : std::uint8_t { best_matching = 0, all = 1, all_complete = 2 };

struct Request {
    std::uint32_t id = 0;
    WireExpr key;
    NetExt ext;
    std::optional<std::uint64_t> target;
    std::optional<std::uint64_t> budget;
    std::optional<std::uint64_t> timeout_ms;
    Query query;
    friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
    std::uint32_t id = 0;
    WireExpr key;
    NetExt ext;
    std::optional<EntityGlobalId> responder;
    std::variant<Reply, Err> body;
    friend bool operator==(const Response&, const Response&) = default;
};

struct ResponseFinal {
    std::uint32_t id = 0;
    NetExt ext;
    friend bool operator==(const ResponseFinal&, const ResponseFinal&) = default;
};

struct Declare {
    std::optional<std::uint32_t> interest_id;
    NetExt ext;
    Declaration decl;
    friend bool operator==(const Declare&, const Declare&) = default;
};

namespace interest {
inline constexpr std::uint8_t keyexprs = 0x01, subscribers = 0x02, queryables = 0x04, tokens = 0x08,
                              restricted = 0x10, suffix = 0x20, mapping = 0x40, aggregate = 0x80;
enum class Mode : std::uint8_t { final = 0, current = 1, future = 2, current_future = 3 };
}  // namespace interest

struct Interest {
    std::uint32_t id = 0;
    interest::Mode mode = interest::Mode::final;
    std::uint8_t options = 0;          // K S Q T R N M A; N and M follow `key` on encoding
    std::optional<WireExpr> key;       // present when the mode is not final and R is set
    NetExt ext;
    friend bool operator==(const Interest&, const Interest&) = default;
};

struct Oam {
    std::uint16_t id = 0;
    NetExt ext;
    friend bool operator==(const Oam&, const Oam&) = default;
};

using NetworkMessage = std::variant<Push, Request, Response, ResponseFinal, Declare, Interest, Oam>;

// ---- transport messages ---------------------------------------------------------------------------------------

struct Init {
    bool ack = false;
    WhatAmI whatami = WhatAmI::client;
    ZenohId zid;
    std::optional<std::uint8_t> resolution;  // S flag: resolution byte and batch size
    std::uint16_t batch_size = 65535;
    Bytes cookie;                            // InitAck only
    std::optional<std::uint64_t> patch;
    friend bool operator==(const Init&, const Init&) = default;
};

struct Open {
    bool ack = false;
    std::uint64_t lease_ms = 10000;  // sent in seconds when it is a whole number of seconds
    std::uint64_t initial_sn = 0;
    Bytes cookie;                    // OpenSyn only
    friend bool operator==(const Open&, const Open&) = default;
};

namespace close_reason {
inline constexpr std::uint8_t generic = 0, unsupported = 1, invalid = 2, max_sessions = 3, max_links = 4,
                              expired = 5;
}

struct Close {
    bool session = true;
    std::uint8_t reason = close_reason::generic;
    friend bool operator==(const Close&, const Close&) = default;
};

struct KeepAlive { friend bool operator==(const KeepAlive&, const KeepAlive&) = default; };

struct Frame {
    bool reliable = true;
    std::uint64_t sn = 0;
    std::vector<NetworkMessage> messages;
    friend bool operator==(const Frame&, const Frame&) = default;
};

struct Fragment {
    bool reliable = true;
    bool more = false;
    std::uint64_t sn = 0;
    bool first = false;  // First marker extension
    bool drop = false;   // Drop marker extension
    Bytes payload;
    friend bool operator==(const Fragment&, const Fragment&) = default;
};

// Transport OAM and JOIN are decoded and skipped.
struct Ignored { friend bool operator==(const Ignored&, const Ignored&) = default; };

using TransportMessage = std::variant<Init, Open, Close, KeepAlive, Frame, Fragment, Ignored>;

}  // namespace zenoh::wire
