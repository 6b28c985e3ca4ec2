#pragma once
// The agent main: --version, one subcommand, or the services.

#include <boost/asio/awaitable.hpp>

#include "exec-graph-bin/cli.hpp"
#include "exec-graph-bin/config.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

// Its error is shown as its outermost message.
boost::asio::awaitable<support::Result<void>> agent_main(Arguments args, Config config);

}  // namespace vantorel_agent
