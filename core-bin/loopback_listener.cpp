#include "core-bin/loopback_listener.h"

#include "core/log/log.h"

namespace kelvo::corebin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Result<tcp::acceptor> try_bind(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

}  // namespace

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t preferred) {
  std::optional<Error> preferred_failed;
  if (preferred != 0) {
    auto first = try_bind(ex, preferred);
    if (first) return std::move(*first);
    preferred_failed = std::move(first).error();
  }
  auto any = try_bind(ex, 0);
  if (!any) return std::move(any).error().context("binding loopback listener");
  if (preferred_failed) {
    // A busy preferred port is normal (another core, another program), and
    // clients learn the real port from the start-up line and core.json; but
    // whoever expected the preferred one is told why it is not there.
    boost::system::error_code ec;
    const std::uint16_t port = any->local_endpoint(ec).port();
    log::warn(log::kCore, "preferred port unavailable; listening on another",
              {{"preferred", preferred}, {"port", port}, {"error", preferred_failed->message()}});
  }
  return std::move(*any);
}

}  // namespace kelvo::corebin
