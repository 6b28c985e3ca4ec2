#pragma once
// Beast types shared by the HTTP layer and the real-time endpoint (included by their .cpp files only).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

#include "exec-graph-web/realtime.hpp"

namespace exec_graph_web::detail {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;  // no permessage-deflate

// Runs the protocol on an upgraded connection until it ends, in its JSON form or its binary one.
boost::asio::awaitable<void> serve_realtime(std::shared_ptr<const realtime::RealtimeServer> server,
                                            std::unique_ptr<WsStream> ws, realtime::Encoding encoding);

}  // namespace exec_graph_web::detail
