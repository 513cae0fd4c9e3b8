// Forward declarations of the Asio types that our headers name, so that a
// header can mention an io_context or an executor without paying for Asio.
// Files that use these types include the real Asio headers themselves.
#pragma once

namespace boost::asio {
class io_context;
class any_io_executor;
}  // namespace boost::asio
