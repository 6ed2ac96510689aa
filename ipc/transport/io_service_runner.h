// The I/O runner: one boost.asio I/O context and the one thread that runs it.
//
// Every socket operation of the transport that has to wait is handed to such
// a context, and every completion handler runs on the runner's thread. The
// process has exactly one runner (owned by the IPC factory); a standalone TCP
// connect may make a private one for a single call.
//
// The runner thread
//  - keeps running while no operation is pending (a work guard holds it);
//  - blocks SIGPIPE, so a write to a peer that has gone never ends the process;
//  - survives a handler that throws: the exception is logged at ERROR on the
//    "ipc" channel and the run loop is entered again.
//
// fork(): the parent's runner goes on untouched. A forked child starts from a
// clean runner: a fork hook gives every runner a new, empty context in the
// child, whose thread starts on the child's first GetService. The parent's
// context is left alone there (its memory and descriptors stay, unused): it
// may hold locks of threads that do not exist in the child, work those
// threads posted (handlers that refer to their stacks), and registrations of
// descriptors the parent still reads, none of which may run or be touched in
// the child. Objects made on the parent's context before the fork are not
// usable in the child; the sockets of the transport make their asio objects
// anew for every wait, so a connection still works there.
//
// Thread-safety: GetService and the context are safe to use from any thread.
// Construction and destroy() must not run on the runner's own thread.
#ifndef QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_
#define QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace quvex {
namespace ipc {

class io_service_runner_t {
 public:
  // Starts the runner thread. Throws std::system_error when the thread
  // cannot be started.
  io_service_runner_t();
  io_service_runner_t(const io_service_runner_t&) = delete;
  io_service_runner_t& operator=(const io_service_runner_t&) = delete;

  // The deleter of every shared pointer to a runner: releases the work guard,
  // lets the pending operations finish, joins the thread and frees the runner.
  // A null runner does nothing.
  static void destroy(io_service_runner_t* runner);

  // Makes a runner owned by a shared pointer whose deleter is destroy().
  static std::shared_ptr<io_service_runner_t> Make();

  // The context; in a forked child the first call starts the child's runner
  // thread (std::system_error when it cannot be started).
  boost::asio::io_context& GetService();

  // True when called on this runner's thread (where no caller may wait for a
  // socket operation).
  bool IsRunnerThread() const;

 private:
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

  ~io_service_runner_t() = default;

  void StartThread();
  void StartThreadInChild();
  void ReplaceContextInChild();
  static void* ThreadMain(void* self);

  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // Owned, except that a forked child leaves the parent's context and guard
  // behind (never freed there) when it makes its own.
  boost::asio::io_context* m_service;
  WorkGuard* m_work;
  pthread_t m_thread{};
  bool m_threadRunning = false;
  // Set in a forked child until its thread has been started.
  std::atomic<bool> m_threadWanted{false};
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_
