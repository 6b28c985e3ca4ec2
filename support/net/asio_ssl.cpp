// The compiled part of Boost.Asio's TLS streams (context, engine, OpenSSL initialisation),
// defined here once; see support/asio.cpp.
#include <boost/asio/ssl/impl/src.hpp>
