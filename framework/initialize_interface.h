// InitializeInterface: the base of a daemon's initializer, the object that
// applies the loaded configuration at start-up and after every reload.
//
// Besides the daemon's own Initialize it holds what the framework must halt
// before a reload or a shutdown: the thread pools, whose workers have to
// become idle, and the blocking connections (the collectors), which have to be
// suspended. It keeps the configuration loader for the reloads.
//
// Creating one installs check_for_pause as the transport's periodical
// function: every blocking socket wait of every thread calls it once a second,
// and a pool worker whose pool is blocked for a reload is held there (marked
// idle) until the pools are released. The pause check stays installed after
// the initializer is gone; it refers to no initializer.
//
// A reload: BeforeRestart, BlockPools(false), StopConnections, ReloadConf,
// DoInitialize, UnblockPools, StartConnections. A shutdown: BeforeRestart,
// BlockPools(true), StopConnections; the work object then destroys pools and
// connections. The signal loop (ThreadsSignals) drives both.
//
// Thread-safety: everything but check_for_pause runs on the main thread, one
// call at a time; the lists are not changed after construction.
#ifndef QUVEX_FRAMEWORK_INITIALIZE_INTERFACE_H_
#define QUVEX_FRAMEWORK_INITIALIZE_INTERFACE_H_

#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/threads_pool.h"
#include "ipc/sessions/blocking_connection.h"

namespace quvex {

class ConfLoader;

class InitializeInterface {
 public:
  typedef boost::shared_ptr<Connection::BlockingConnection> connection_ptr;
  typedef boost::shared_ptr<BaseThreadsPool> pool_ptr;

  // Keeps the loader, installs the pause check, registers the pool (always
  // given) and the connection (an empty pointer adds none).
  InitializeInterface(const boost::shared_ptr<ConfLoader>& loader,
                      const connection_ptr& connection, const pool_ptr& pool);
  // Releases the loader, then the pools, then the connections.
  virtual ~InitializeInterface();

  InitializeInterface(const InitializeInterface&) = delete;
  InitializeInterface& operator=(const InitializeInterface&) = delete;

  // The first step of every reload and shutdown; does nothing here.
  virtual void BeforeRestart();
  // UnblockAfterRestart on every pool, first to last.
  virtual void UnblockPools();
  // With stop, sets the process-wide stop flag first (the pause check then
  // holds nobody). Then, last pool to first: BlockForRestart and the wait
  // until no worker is busy, bounded by the pool's stop timeout.
  virtual void BlockPools(bool stop);
  // Suspends every connection, first to last, and makes sure each has really
  // halted: a Suspend that reports it has not is repeated until `seconds` have
  // passed in all (0: without limit). False when one is still not halted, so
  // that a reload does not rewrite the configuration under a running
  // collector.
  virtual bool StopConnections(int seconds);
  // Resume on every connection, first to last.
  virtual void StartConnections();
  // The SIGUSR1 action; does nothing here.
  virtual void DumpThreads();
  // The SIGUSR2 action; does nothing here.
  virtual void OnSigUsr2();
  // Applies the current configuration; false (after logging why) or an
  // exception means failure.
  virtual bool Initialize() = 0;

  void AddPool(const pool_ptr& pool);
  void AddConnection(const connection_ptr& connection);
  // Loads the configuration again with what the loader remembered from the
  // first load; false when the load failed (the loader logged why).
  bool ReloadConf();
  // INFO "configuration success loaded from agent interface " + address, then
  // Initialize. Every std::exception (and a false result, as "see above")
  // becomes std::invalid_argument "error in program initializing: " + text; a
  // file-system error gives its text, its paths and " - " + its text again.
  void DoInitialize();

  // The pause point of the transport's waits (see the file comment).
  static void check_for_pause();

 protected:
  const std::vector<connection_ptr>& GetConnections() const { return m_connections; }
  const std::vector<pool_ptr>& GetPools() const { return m_pools; }
  const boost::shared_ptr<ConfLoader>& GetLoader() const { return m_loader; }

 private:
  std::vector<connection_ptr> m_connections;
  std::vector<pool_ptr> m_pools;
  boost::shared_ptr<ConfLoader> m_loader;
};

typedef boost::shared_ptr<InitializeInterface> InitializeInterfacePtr;

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_INITIALIZE_INTERFACE_H_
