#pragma once
// The real-time protocol's binary form, server side: the messages of support/centrifuge as
// Protocol Buffers, each preceded by its length as a varint, any number of them in one binary
// WebSocket message.
//
//   Command  id 1; connect 4 {token 1, data 2, name 4, version 5}; subscribe 5 {channel 1,
//            token 2, data 8}; unsubscribe 6 {channel 1}; publish 7 {channel 1, data 2};
//            send 12 {data 1}; rpc 13 {data 1, method 2}; refresh 14 {token 1}
//   Reply    id 1; error 2 {code 1, message 2, temporary 3}; push 4; connect 5 {client 1,
//            version 2, expires 3, ttl 4, data 5, ping 7, pong 8}; subscribe 6 {expires 1,
//            ttl 2, data 11}; unsubscribe 7 {}; publish 8 {}; rpc 13 {data 1}; refresh 14
//            {client 1, version 2, expires 3, ttl 4}
//   Push     channel 2; pub 4 {data 4, info 5, offset 6}; join 5 / leave 6 {info 1};
//            unsubscribe 7 {code 2, reason 3}; message 8 {data 1}; disconnect 11 {code 1,
//            reason 2, reconnect 3}
//   ClientInfo  user 1, client 2, conn_info 3, chan_info 4
//
// Application data travels as bytes; here it is the JSON text that the JSON form carries. The
// empty reply is the server's ping, the empty command the client's pong. A command of a kind
// read here as none of the above (presence 8, presence_stats 9, history 10, ping 11,
// sub_refresh 15) reads as a pong that keeps its id, which the server answers as not served.

#include <functional>
#include <string>
#include <string_view>

#include "support/centrifuge/protocol.hpp"
#include "support/error.hpp"

namespace exec_graph_proto::centrifuge {

// Appends one reply with its length in front.
void append_reply(std::string& out, const support::centrifuge::Reply& reply);

// Calls `command` with each command of a binary message, in order; the error of the first one
// that does not decode (those before it have been handed on).
[[nodiscard]] support::Result<void> for_each_command(
    std::string_view message, const std::function<void(support::centrifuge::Command&)>& command);

}  // namespace exec_graph_proto::centrifuge
