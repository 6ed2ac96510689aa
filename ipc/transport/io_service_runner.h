// The I/O runner: one boost.asio I/O context and the one thread that runs it.
//
// Every socket object of the transport lives on such a context, and every
// completion handler of every socket operation runs on the runner's thread.
// The process has exactly one runner (owned by the IPC factory); a standalone
// TCP connect may make a private one for a single call.
//
// The runner thread
//  - keeps running while no operation is pending (a work guard holds it);
//  - blocks SIGPIPE, so a write to a peer that has gone never ends the process;
//  - survives a handler that throws: the exception is logged at ERROR on the
//    "ipc" channel and the run loop is entered again;
//  - survives fork(): fork hooks park the thread before the fork and start it
//    again in the parent and in the child (where the reactor is re-created),
//    so a daemon that forks after its first connections exist keeps its IPC.
//
// Thread-safety: the context is safe to use from any thread. Construction and
// destroy() must not run on the runner's own thread.
#ifndef QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_
#define QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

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

  boost::asio::io_context& GetService() { return m_service; }

  // True when called on this runner's thread (where no caller may wait for a
  // socket operation).
  bool IsRunnerThread() const;

 private:
  ~io_service_runner_t() = default;

  void StartThread();
  void StopThreadForFork();
  void NotifyFork(boost::asio::execution_context::fork_event event);
  void ResumeAfterFork();
  static void* ThreadMain(void* self);

  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  boost::asio::io_context m_service;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  pthread_t m_thread{};
  bool m_threadRunning = false;
  bool m_parkedForFork = false;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_IO_SERVICE_RUNNER_H_
