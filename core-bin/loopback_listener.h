// The listener of the HTTP server, always on 127.0.0.1.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace kelvo::corebin {

// Binds 127.0.0.1:`preferred` (address reuse on, backlog 128); when that
// fails for any reason, or `preferred` is 0, binds 127.0.0.1:0 and lets the
// system choose. A preferred port given up is logged (warn: "preferred port
// unavailable; listening on another", with `preferred`, `port` and the
// system's `error`). Only the second failure is reported: "binding loopback
// listener" caused by the system error.
Result<boost::asio::ip::tcp::acceptor> bind_loopback(const boost::asio::any_io_executor& ex,
                                                      std::uint16_t preferred);

}  // namespace kelvo::corebin
