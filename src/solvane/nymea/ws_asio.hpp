#pragma once
// Asio as both ends of the transport use it: one pending operation run to
// its end or its time-out. Only ws_client.cpp and ws_server.cpp include it.
#include <algorithm>
#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>

#include "solvane/nymea/ws_common.hpp"

namespace solvane::ws {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// One handler type for every operation, so that each is instantiated once.
struct Outcome {
  ErrorCode ec;
  std::size_t bytes = 0;
  bool done = false;
};
struct Complete {
  Outcome* out;
  void operator()(ErrorCode ec, std::size_t bytes = 0) const {
    out->ec = ec;
    out->bytes = bytes;
    out->done = true;
  }
};

// Runs the one pending operation to its end or the time-out; on the time-out
// `close_socket` ends the operation, which runs out, and false is returned.
template <typename CloseSocket>
bool run_operation(net::io_context& ioc, const Outcome& out, Timeout timeout, CloseSocket&& close_socket) {
  ioc.restart();
  if (timeout == kNoTimeout) {
    ioc.run();
  } else {
    ioc.run_for(std::max(timeout, Timeout::zero()));
  }
  if (out.done) return true;
  close_socket();
  ioc.restart();
  ioc.run();
  return false;
}

[[noreturn]] inline void fail(Step step, const ErrorCode& ec) {
  Failure failure = Failure::Failed;
  if (ec == boost::beast::websocket::error::closed || ec == net::error::eof) failure = Failure::Closed;
  if (ec == net::error::connection_refused) failure = Failure::Refused;
  if (step == Step::TlsHandshake) failure = Failure::Tls;
  fail(failure, step, ec.message());
}

}  // namespace solvane::ws
