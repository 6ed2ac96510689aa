// The I/O runner thread and the fork hooks that keep it alive across fork().
//
// Fork protocol: the prepare hook stops every runner's run loop and joins its
// thread, so that no thread is inside asio (holding its locks) at the moment
// of the fork. The parent hook starts the threads again. The child hook first
// lets asio re-create its reactor (epoll set and interrupter), then starts a
// fresh thread; pending operations survive, because io_context::stop() only
// makes run() return and keeps the queued work.
#include "ipc/transport/io_service_runner.h"

#include <signal.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/qx_log.h"

namespace quvex {
namespace ipc {

namespace {

using quvex::base::IpcLog;

// Every live runner, for the fork hooks. The mutex is held from the prepare
// hook until the parent or child hook, so no runner is made or destroyed
// while a fork is under way.
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::set<io_service_runner_t*>& Registry() {
  static std::set<io_service_runner_t*>* runners = new std::set<io_service_runner_t*>;
  return *runners;
}

std::once_flag g_atforkOnce;

}  // namespace

io_service_runner_t::io_service_runner_t() {
  std::call_once(g_atforkOnce, [] {
    pthread_atfork(&io_service_runner_t::ForkPrepare, &io_service_runner_t::ForkParent,
                   &io_service_runner_t::ForkChild);
  });
  m_work.emplace(boost::asio::make_work_guard(m_service));
  std::lock_guard<std::mutex> guard(RegistryLock());
  StartThread();
  Registry().insert(this);
}

std::shared_ptr<io_service_runner_t> io_service_runner_t::Make() {
  return std::shared_ptr<io_service_runner_t>(new io_service_runner_t, &io_service_runner_t::destroy);
}

void io_service_runner_t::destroy(io_service_runner_t* runner) {
  if (runner == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().erase(runner);
  }
  // Without the guard the run loop ends once the last pending operation has
  // completed or been cancelled.
  runner->m_work.reset();
  if (runner->m_threadRunning) {
    pthread_join(runner->m_thread, nullptr);
    runner->m_threadRunning = false;
  }
  delete runner;
}

bool io_service_runner_t::IsRunnerThread() const {
  return m_threadRunning && pthread_equal(m_thread, pthread_self());
}

void io_service_runner_t::StartThread() {
  // The thread inherits the signal mask of its creator: block SIGPIPE around
  // the creation so the runner never takes it, whatever the process does.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int rc = pthread_create(&m_thread, nullptr, &io_service_runner_t::ThreadMain, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    throw std::system_error(rc, std::system_category(), "io_service_runner_t: cannot start thread");
  }
  pthread_setname_np(m_thread, "qx-io-runner");
  m_threadRunning = true;
}

void* io_service_runner_t::ThreadMain(void* self) {
  io_service_runner_t* runner = static_cast<io_service_runner_t*>(self);
  for (;;) {
    try {
      runner->m_service.run();
      return nullptr;  // stopped for a fork, or released by destroy()
    } catch (const std::exception& e) {
      if (IpcLog().IsErrorEnabled()) {
        IpcLog().Write(base::kLogError,
                       (std::string("io_service_runner: exception in a completion handler: ") + e.what()).c_str());
      }
    } catch (...) {
      if (IpcLog().IsErrorEnabled()) {
        IpcLog().Write(base::kLogError, "io_service_runner: unknown exception in a completion handler");
      }
    }
  }
}

void io_service_runner_t::StopThreadForFork() {
  if (!m_threadRunning || IsRunnerThread()) return;
  m_service.stop();
  pthread_join(m_thread, nullptr);
  m_threadRunning = false;
  m_parkedForFork = true;
}

// The hooks run inside fork(): nothing may leave them by an exception.
void io_service_runner_t::NotifyFork(boost::asio::execution_context::fork_event event) {
  try {
    m_service.notify_fork(event);
  } catch (const std::exception& e) {
    if (IpcLog().IsErrorEnabled()) {
      IpcLog().Write(base::kLogError, (std::string("io_service_runner: after fork: ") + e.what()).c_str());
    }
  }
}

void io_service_runner_t::ResumeAfterFork() {
  if (!m_parkedForFork) return;
  m_parkedForFork = false;
  m_service.restart();
  try {
    StartThread();
  } catch (const std::exception& e) {
    if (IpcLog().IsErrorEnabled()) {
      IpcLog().Write(base::kLogError, (std::string("io_service_runner: after fork: ") + e.what()).c_str());
    }
  }
}

void io_service_runner_t::ForkPrepare() {
  RegistryLock().lock();
  for (io_service_runner_t* runner : Registry()) {
    runner->StopThreadForFork();
    runner->NotifyFork(boost::asio::execution_context::fork_prepare);
  }
}

void io_service_runner_t::ForkParent() {
  for (io_service_runner_t* runner : Registry()) {
    runner->NotifyFork(boost::asio::execution_context::fork_parent);
    runner->ResumeAfterFork();
  }
  RegistryLock().unlock();
}

void io_service_runner_t::ForkChild() {
  for (io_service_runner_t* runner : Registry()) {
    // A new reactor (epoll set, interrupter) for the child before its thread.
    runner->NotifyFork(boost::asio::execution_context::fork_child);
    runner->ResumeAfterFork();
  }
  RegistryLock().unlock();
}

}  // namespace ipc
}  // namespace quvex
