// The compiled part of Boost.Asio (its scheduler, reactor, socket and resolver operations that
// are no templates), defined here once for every program. Every other unit sees only their
// declarations: BOOST_ASIO_SEPARATE_COMPILATION, which vantorel_flags defines for every target.
#include <boost/asio/impl/src.hpp>
