// Blocking socket operations with a deadline, built on asynchronous asio
// operations that complete on the I/O runner thread.
//
// run_op() has one asynchronous operation started (beside a deadline timer
// when the timeout is finite), sleeps until every completion handler of the
// call has run and been released, calls a periodical function after each
// period of sleep that ended without completion, and ends with one error code:
//   success (0), the operation's own error, operation_aborted (125: the item
//   was cancelled or closed from outside) or ETIMEDOUT (110: the deadline
//   passed first and the operation was cancelled).
// It never returns, and never lets an exception leave, before its last
// handler is gone: the handlers refer to the caller's frame.
//
// When the periodical function throws (or the wait is interrupted through
// boost.thread), the operation is not cancelled for it: the call waits for the
// completion (or the deadline) and then rethrows the same exception.
//
// Thread-safety: run_op may be called from any thread except the runner's own
// thread (and never from inside a completion handler), one call per socket at
// a time: a deadline cancels every pending operation of its socket.
#ifndef QUVEX_IPC_TRANSPORT_QX_ASIO_SYNC_H_
#define QUVEX_IPC_TRANSPORT_QX_ASIO_SYNC_H_

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/qx_posix_time.h"
#include "base/qx_timeout.h"

namespace quvex {
namespace ipc {
namespace asio_sync {

using quvex::base::timeout_duration_t;

// Called in the waiting thread between the slices of a wait; may block and may
// throw. An empty one means no periodical calls.
typedef std::function<void()> periodical_func_t;

// The deadline timer of run_op: asio's, on the same UTC wall clock, read
// without the C library's time-zone lock (base/qx_posix_time.h says why).
struct wall_clock_traits_t : boost::asio::time_traits<boost::posix_time::ptime> {
  static time_type now() { return base::UniversalTimeNow(); }
};
typedef boost::asio::basic_deadline_timer<boost::posix_time::ptime, wall_clock_traits_t> wall_clock_timer_t;

// A one-shot notifier that fires when the last handler reference to it is
// released. The caller holds its own reference until it first waits, so the
// notifier cannot fire before anybody waits; once fired it stays fired.
class zero_ref_notifier_t : public std::enable_shared_from_this<zero_ref_notifier_t> {
 public:
  struct notify_data_t {
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    bool m_notified = false;
    // The deleter of the self reference: frees nothing, wakes the waiter.
    static void notify(notify_data_t* data);
  };
  // Held by every handler of a call. The pair releases its second member (the
  // counted self reference) first, while the first keeps the notifier alive.
  typedef std::pair<std::shared_ptr<zero_ref_notifier_t>, std::shared_ptr<notify_data_t>> notify_ref_t;

  static std::shared_ptr<zero_ref_notifier_t> create();
  // Must be called before the first wait.
  notify_ref_t get_ref();
  // Drops the own reference, then blocks until notified (an interruption
  // point of boost.thread).
  void wait();
  // Drops the own reference, then waits at most `period`; returns the
  // notified flag.
  bool timed_wait(timeout_duration_t period);

 private:
  zero_ref_notifier_t() = default;

  notify_data_t m_data;
  std::shared_ptr<notify_data_t> m_self_ref;
};

namespace detail {

// Cancels every pending asynchronous operation of a timer, socket or
// descriptor; an error of the cancel itself is of no interest here.
template <class Item>
void cancel_quietly(Item& item) {
  try {
    item.cancel();
  } catch (const boost::system::system_error&) {
  }
}

// Posts `handler(ec)` through the handler's own executor (a strand when the
// call has a deadline), so that it never runs inside async_start.
template <class Handler, class Executor>
void post_result(const Executor& fallback, Handler handler, const boost::system::error_code& ec) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::post(executor, [handler = std::move(handler), ec]() mutable { handler(ec); });
}

// Runs the two start functions of a call with a deadline, in this order, on
// the strand.
template <class F1, class F2>
void run_2_func(F1& first, F2& second) {
  first();
  second();
}

}  // namespace detail

// Result slot writers, the completion handlers of a call.
inline void set_ec(std::optional<boost::system::error_code>& slot, const boost::system::error_code& ec) {
  slot = ec;
}

// Records the code of the first of the two handlers of a call and cancels the
// other party. A completion that was already queued when the other party
// cancelled it keeps its own code: a failure is never turned into success.
template <class Item>
void set_ec_and_cancel_item(std::optional<boost::system::error_code>& slot, const boost::system::error_code& ec,
                            Item& item, bool& item_cancelled) {
  slot = ec;
  if (!item_cancelled) {
    detail::cancel_quietly(item);
    item_cancelled = true;
  }
}

namespace detail {

struct set_ec_handler {
  std::optional<boost::system::error_code>* slot;
  zero_ref_notifier_t::notify_ref_t ref;
  void operator()(const boost::system::error_code& ec, std::size_t = 0) { set_ec(*slot, ec); }
};

template <class Item>
struct cancel_item_handler {
  std::optional<boost::system::error_code>* slot;
  Item* item;
  bool* item_cancelled;
  zero_ref_notifier_t::notify_ref_t ref;
  void operator()(const boost::system::error_code& ec, std::size_t = 0) {
    set_ec_and_cancel_item(*slot, ec, *item, *item_cancelled);
  }
};

// Opens an unopened socket object with the endpoint's protocol; a stream
// descriptor is always open already.
template <class Protocol, class Executor>
void ensure_open(boost::asio::basic_stream_socket<Protocol, Executor>& socket, const Protocol& protocol,
                 boost::system::error_code& ec) {
  if (!socket.is_open()) socket.open(protocol, ec);
}
template <class Protocol, class Executor>
void ensure_open(boost::asio::posix::basic_stream_descriptor<Executor>&, const Protocol&,
                 boost::system::error_code&) {}

}  // namespace detail

// Connect to a peer. Protocol is boost::asio::local::stream_protocol or
// boost::asio::ip::tcp. The start opens an unopened socket object, switches
// the descriptor to non-blocking mode and calls connect(); a connect that is
// under way (EINPROGRESS, EALREADY, EINTR) completes when the socket becomes
// writable, with the socket's pending error. EAGAIN (a UNIX listener whose
// backlog is full) is a failed connect. With `already_started` the connect()
// was issued by the caller and only its end is awaited.
template <class Protocol>
class op_connect {
 public:
  typedef typename Protocol::endpoint endpoint_type;

  explicit op_connect(const endpoint_type& endpoint, bool already_started = false)
      : m_endpoint(endpoint), m_already_started(already_started) {}

  const endpoint_type& endpoint() const { return m_endpoint; }
  Protocol protocol() const { return m_endpoint.protocol(); }

  template <class Socket, class Handler>
  void async_start(Socket& socket, Handler handler) const {
    boost::system::error_code ec;
    detail::ensure_open(socket, protocol(), ec);
    if (ec) {
      detail::post_result(socket.get_executor(), std::move(handler), ec);
      return;
    }
    const int fd = socket.native_handle();
    bool pending = m_already_started;
    if (!pending) {
      ec = start_connect(fd, m_endpoint);
      pending = (ec == boost::asio::error::in_progress);
      if (!pending) {
        detail::post_result(socket.get_executor(), std::move(handler), ec);
        return;
      }
    }
    auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
    socket.async_wait(Socket::wait_write,
                      boost::asio::bind_executor(executor, [handler = std::move(handler), fd](
                                                               boost::system::error_code wait_ec) mutable {
                        if (!wait_ec) wait_ec = pending_error(fd);
                        handler(wait_ec);
                      }));
  }

  // One non-blocking connect() on fd: success, boost::asio::error::in_progress
  // when the connect goes on in the background, or the failure.
  static boost::system::error_code start_connect(int fd, const endpoint_type& endpoint) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 || errno == EISCONN) {
      return boost::system::error_code();
    }
    if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) return boost::asio::error::in_progress;
    return boost::system::error_code(errno, boost::system::system_category());
  }

  // The result of a finished background connect.
  static boost::system::error_code pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    return boost::system::error_code(err, boost::system::system_category());
  }

 private:
  endpoint_type m_endpoint;
  bool m_already_started;
};

// Read until the buffer is full (at most 65,536 bytes per read system call).
// End of stream first completes with boost::asio::error::eof (value 2 of the
// misc category); an empty buffer completes with success without a read.
class op_read {
 public:
  explicit op_read(const boost::asio::mutable_buffer& buffer) : m_buffer(buffer) {}
  template <class Socket, class Handler>
  void async_start(Socket& socket, Handler handler) const {
    if (m_buffer.size() == 0) {
      detail::post_result(socket.get_executor(), std::move(handler), boost::system::error_code());
      return;
    }
    boost::asio::async_read(socket, m_buffer, std::move(handler));
  }

 private:
  boost::asio::mutable_buffer m_buffer;
};

// Write the whole buffer (at most 65,536 bytes per write system call).
class op_write {
 public:
  explicit op_write(const boost::asio::const_buffer& buffer) : m_buffer(buffer) {}
  template <class Socket, class Handler>
  void async_start(Socket& socket, Handler handler) const {
    if (m_buffer.size() == 0) {
      detail::post_result(socket.get_executor(), std::move(handler), boost::system::error_code());
      return;
    }
    boost::asio::async_write(socket, m_buffer, std::move(handler));
  }

 private:
  boost::asio::const_buffer m_buffer;
};

// Complete when the descriptor is readable; nothing is read.
class op_wait_read {
 public:
  template <class Socket, class Handler>
  void async_start(Socket& socket, Handler handler) const {
    socket.async_wait(Socket::wait_read, std::move(handler));
  }
};

// Runs `op` on `socket` and waits for it; the outcome goes to `result`.
// A timeout that is a special value (infinity, not-a-date-time) arms no
// deadline. `period` is the length of one slice of the wait; the first slice
// lasts `first_period` (a caller that has already waited part of the first
// period itself passes what is left of it, so that the periodical calls keep
// their one-period rhythm from the start of the whole operation).
template <class Socket, class Op>
void run_op(boost::system::error_code& result, Socket& socket, const Op& op, timeout_duration_t timeout,
            const periodical_func_t& periodical, timeout_duration_t period, timeout_duration_t first_period) {
  typedef boost::asio::strand<typename Socket::executor_type> strand_t;
  std::shared_ptr<zero_ref_notifier_t> notifier = zero_ref_notifier_t::create();
  wall_clock_timer_t timer(socket.get_executor());
  std::optional<boost::system::error_code> ec_op;
  std::optional<boost::system::error_code> ec_tm;
  bool item_cancelled = false;
  const bool use_timer = !timeout.is_special();
  std::optional<strand_t> strand;

  try {
    if (!use_timer) {
      op.async_start(socket, detail::set_ec_handler{&ec_op, notifier->get_ref()});
    } else {
      // The deadline is fixed here, before anything starts: a busy runner
      // delays the start, not the deadline.
      timer.expires_at(base::UniversalTimeNow() + timeout);
      strand.emplace(socket.get_executor());
      auto on_deadline = boost::asio::bind_executor(
          *strand, detail::cancel_item_handler<Socket>{&ec_tm, &socket, &item_cancelled, notifier->get_ref()});
      auto on_complete = boost::asio::bind_executor(
          *strand, detail::cancel_item_handler<wall_clock_timer_t>{&ec_op, &timer, &item_cancelled,
                                                                   notifier->get_ref()});
      auto start_timer = [&timer, h = std::move(on_deadline)]() mutable { timer.async_wait(std::move(h)); };
      auto start_op = [&socket, &op, h = std::move(on_complete)]() mutable { op.async_start(socket, std::move(h)); };
      // Both handlers being wrapped by the strand, neither can run before both
      // starts are done, and they never run at the same time.
      boost::asio::post(*strand, [a = std::move(start_timer), b = std::move(start_op)]() mutable {
        detail::run_2_func(a, b);
      });
    }

    if (periodical) {
      if (first_period.is_negative()) first_period = boost::posix_time::microseconds(0);
      timeout_duration_t slice = first_period;
      while (!notifier->timed_wait(slice)) {
        slice = period;
        periodical();
      }
    } else {
      notifier->wait();
    }
  } catch (...) {
    // The handlers still refer to this frame: let them all finish first.
    boost::this_thread::disable_interruption no_interruption;
    notifier->wait();
    throw;
  }

  assert(ec_op.has_value());
  assert(!use_timer || ec_tm.has_value());
  if (use_timer && *ec_op == boost::asio::error::operation_aborted) {
    result = (ec_tm && ec_tm->value() != 0) ? *ec_tm
                                            : boost::system::error_code(ETIMEDOUT, boost::system::system_category());
  } else {
    result = ec_op.value_or(boost::system::error_code());
  }
}

// run_op with slices of `period` from the start.
template <class Socket, class Op>
void run_op(boost::system::error_code& result, Socket& socket, const Op& op, timeout_duration_t timeout,
            const periodical_func_t& periodical, timeout_duration_t period) {
  run_op(result, socket, op, timeout, periodical, period, period);
}

// Connects a stream descriptor through a socket object on a duplicate of its
// descriptor (the two share one open socket). A failed dup is the result
// (errno, system category) and nothing is attempted; a failed assignment
// closes the duplicate and throws boost::system::system_error ("assign").
template <class Protocol, class Executor>
void connect_descriptor(boost::system::error_code& result, boost::asio::posix::basic_stream_descriptor<Executor>& desc,
                        const op_connect<Protocol>& op, timeout_duration_t timeout,
                        const periodical_func_t& periodical, timeout_duration_t period) {
  typename Protocol::socket socket(desc.get_executor());
  const int duplicate = ::dup(desc.native_handle());
  if (duplicate < 0) {
    result = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  boost::system::error_code ec;
  socket.assign(op.protocol(), duplicate, ec);
  if (ec) {
    ::close(duplicate);
    throw boost::system::system_error(ec, "assign");
  }
  run_op(result, socket, op, timeout, periodical, period);
}

}  // namespace asio_sync
}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_ASIO_SYNC_H_
