// The I/O runner thread, and the fork hooks that give a forked child a clean
// runner of its own.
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
// hook until the parent or child hook, so no runner is made or destroyed while
// a fork is under way and the child finds the set whole. It also serialises
// the start of a child's runner thread.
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

io_service_runner_t::io_service_runner_t()
    : m_service(new boost::asio::io_context), m_work(new WorkGuard(boost::asio::make_work_guard(*m_service))) {
  std::call_once(g_atforkOnce, [] {
    pthread_atfork(&io_service_runner_t::ForkPrepare, &io_service_runner_t::ForkParent,
                   &io_service_runner_t::ForkChild);
  });
  std::lock_guard<std::mutex> guard(RegistryLock());
  try {
    StartThread();
  } catch (...) {
    delete m_work;
    delete m_service;
    throw;
  }
  Registry().insert(this);
}

std::shared_ptr<io_service_runner_t> io_service_runner_t::Make() {
  return std::shared_ptr<io_service_runner_t>(new io_service_runner_t, &io_service_runner_t::destroy);
}

void io_service_runner_t::destroy(io_service_runner_t* runner) {
  if (runner == nullptr) return;
  bool running;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().erase(runner);
    running = runner->m_threadRunning;
  }
  // Without the guard the run loop ends once the last pending operation has
  // completed or been cancelled.
  delete runner->m_work;
  runner->m_work = nullptr;
  if (running) pthread_join(runner->m_thread, nullptr);
  delete runner->m_service;
  delete runner;
}

boost::asio::io_context& io_service_runner_t::GetService() {
  if (m_threadWanted.load(std::memory_order_acquire)) StartThreadInChild();
  return *m_service;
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

void io_service_runner_t::StartThreadInChild() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!m_threadWanted.load(std::memory_order_relaxed)) return;
  StartThread();
  m_threadWanted.store(false, std::memory_order_release);
}

void* io_service_runner_t::ThreadMain(void* self) {
  io_service_runner_t* runner = static_cast<io_service_runner_t*>(self);
  boost::asio::io_context& service = *runner->m_service;
  for (;;) {
    try {
      service.run();
      return nullptr;  // released by destroy()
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

// Runs inside fork(), in the child, while it has a single thread: allocates
// and nothing else (the thread starts on first use, so a child that goes on
// to exec never starts one).
void io_service_runner_t::ReplaceContextInChild() {
  m_service = new boost::asio::io_context;
  m_work = new WorkGuard(boost::asio::make_work_guard(*m_service));
  m_thread = pthread_t();
  m_threadRunning = false;
  m_threadWanted.store(true, std::memory_order_release);
}

void io_service_runner_t::ForkPrepare() { RegistryLock().lock(); }

void io_service_runner_t::ForkParent() { RegistryLock().unlock(); }

void io_service_runner_t::ForkChild() {
  for (io_service_runner_t* runner : Registry()) runner->ReplaceContextInChild();
  RegistryLock().unlock();
}

}  // namespace ipc
}  // namespace quvex
