// The standalone TCP connect.
#include "ipc/transport/connection.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/qx_log.h"
#include "ipc/transport/io_service_runner.h"

namespace quvex {
namespace ipc {
namespace Connection {

using base::Log;

namespace {

// Uses the endpoint's stream output, so IPv6 addresses appear in brackets in the log text.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;  // address:port, [address]:port for IPv6
  return text.str();
}

}  // namespace

int StreamConnectToInet(const boost::asio::ip::tcp::endpoint& endpoint, TimeoutIf* timeout,
                        periodically_call_t periodical, boost::asio::io_context* service) {
  assert(timeout != nullptr);
  // The assert only checks debug builds; in other builds a negative count also takes the early
  // return below.
  const int seconds = timeout->SecondsLeft();
  assert(seconds >= 0);
  if (seconds <= 0) {
    if (Log.IsWarnEnabled()) {
      Log.Write(base::kLogWarn, ("Skip connect to " + EndpointText(endpoint) + " due to timeout").c_str());
    }
    // No socket is created: the caller sees -1 with ETIMEDOUT, as for a timed-out connect.
    errno = ETIMEDOUT;
    return -1;
  }
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug, ("Connecting to " + EndpointText(endpoint) + " ...").c_str());
  }
  // With no io_context given, a runner is made for this call alone and is released only after the
  // socket's scope ends, so the socket is destroyed before its service.
  std::shared_ptr<io_service_runner_t> private_runner;
  if (service == nullptr) {
    private_runner = io_service_runner_t::Make();
    service = &private_runner->GetService();
  }
  int result = -1;
  // The error is kept apart from errno because logging and closing the socket may change errno; it
  // is put back just before returning.
  int saved_errno = 0;
  {
    boost::asio::ip::tcp::socket socket(*service);
    boost::system::error_code ec;
    // The whole seconds left become the time limit in microseconds, for example 5 s gives 5000000.
    // The int64_t cast keeps the product from overflowing int beyond about 2147 seconds.
    asio_sync::run_op(ec, socket, asio_sync::op_connect<boost::asio::ip::tcp>(endpoint),
                      boost::posix_time::microseconds(static_cast<int64_t>(seconds) * 1000000), periodical,
                      boost::posix_time::seconds(1));
    if (ec) {
      if (Log.IsErrorEnabled()) {
        Log.Write(base::kLogError, ("Error after asio_sync::run_op(op_connect): " + ec.message()).c_str());
      }
      // The boost error code's value is what the caller later reads from errno.
      saved_errno = ec.value();
    } else {
      // The caller gets a duplicate descriptor because the asio socket closes its own handle
      // below; the copy stays open and belongs to the caller.
      result = ::dup(socket.native_handle());
      if (result < 0) {
        saved_errno = errno;
        if (Log.IsErrorEnabled()) {
          Log.Write(base::kLogError, (std::string("Error in StreamConnectToInet::dup(): ") + strerror(saved_errno)).c_str());
        }
      }
    }
    // Errors from closing are ignored because the result has already been decided.
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  private_runner.reset();
  errno = saved_errno;
  return result;
}

}  // namespace Connection
}  // namespace ipc
}  // namespace quvex
