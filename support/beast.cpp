// The compiled part of Boost.Beast (HTTP parser, WebSocket framing and handshake helpers, error
// categories), defined here once for every program; the other units see their declarations
// (BOOST_BEAST_SEPARATE_COMPILATION, defined by vantorel_flags). Apart from asio.cpp, so that a
// program that speaks no HTTP does not link it.
#include <boost/beast/src.hpp>
