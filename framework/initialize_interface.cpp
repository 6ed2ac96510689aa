// InitializeInterface: pools and connections halted for a reload or a
// shutdown, the reload of the configuration, and the pause check.
#include "framework/initialize_interface.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/exception.hpp>

#include "base/qx_log.h"
#include "framework/conf_loader.h"
#include "ipc/transport/qx_socket.h"

namespace quvex {

using base::Log;

InitializeInterface::InitializeInterface(const boost::shared_ptr<ConfLoader>& loader,
                                         const connection_ptr& connection,
                                         const pool_ptr& pool)
    : m_loader(loader) {
  ipc::SetPeriodicalFunction(&InitializeInterface::check_for_pause);
  AddPool(pool);
  AddConnection(connection);
}

InitializeInterface::~InitializeInterface() {
  m_loader.reset();
  m_pools.clear();
  m_connections.clear();
}

void InitializeInterface::BeforeRestart() {}

void InitializeInterface::DumpThreads() {}

void InitializeInterface::OnSigUsr2() {}

void InitializeInterface::AddPool(const pool_ptr& pool) { m_pools.push_back(pool); }

void InitializeInterface::AddConnection(const connection_ptr& connection) {
  // An empty pointer is never stored, so StopConnections and StartConnections can call every entry
  // without checking it.
  if (connection) m_connections.push_back(connection);
}

void InitializeInterface::UnblockPools() {
  for (const pool_ptr& pool : m_pools) pool->UnblockAfterRestart();
}

void InitializeInterface::BlockPools(bool stop) {
  if (stop) BaseThreadsPool::SetStopProcess();
  // Blocks in reverse order of registration, while UnblockPools releases in registration order.
  // The first pool added is blocked last and released first.
  for (auto pool = m_pools.rbegin(); pool != m_pools.rend(); ++pool) {
    (*pool)->BlockForRestart();
    (*pool)->WaitOfIdleStateForAllThreads(stop);
  }
}

bool InitializeInterface::StopConnections(int seconds) {
  bool all_halted = true;
  for (const connection_ptr& connection : m_connections) {
    // The clock restarts for each connection, so `seconds` bounds each connection's retries
    // separately. Several stuck connections can take that long each.
    const auto start = std::chrono::steady_clock::now();
    bool halted = connection->Suspend(seconds);
    while (!halted) {
      // An object that gives up at once is not asked again in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Example with seconds 5: Suspend(5) fails, then after 100 ms with 0 s spent it retries
      // Suspend(5). Once 3 s have been spent, the retry is Suspend(2). When 5 s or more have been
      // spent, the loop breaks with halted still false.
      int attempt = 1;  // without a bound: one second at a time
      if (seconds > 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - start).count();
        if (spent >= seconds) break;
        attempt = seconds - static_cast<int>(spent);
      }
      halted = connection->Suspend(attempt);
    }
    if (!halted) all_halted = false;
  }
  return all_halted;
}

void InitializeInterface::StartConnections() {
  for (const connection_ptr& connection : m_connections) connection->Resume();
}

bool InitializeInterface::ReloadConf() {
  return m_loader->Load(0, std::string(), 0, std::string(), 0, nullptr, nullptr);
}

namespace {

template <class FileSystemError>
std::string FileSystemErrorText(const FileSystemError& e) {
  // Example: with what() "boom", path1 "/a" and an empty path2, the text is "error in program
  // initializing: boom /a - boom".
  std::string text = std::string("error in program initializing: ") + e.what() + " " +
                     e.path1().string();
  if (!e.path2().empty()) text += " " + e.path2().string();
  return text + " - " + e.what();
}

}  // namespace

void InitializeInterface::DoInitialize() {
  if (Log.IsInfoEnabled()) {
    const std::string text = "configuration success loaded from agent interface " + m_loader->GetAddress();
    Log.Write(base::kLogInfo, text.c_str());
  }
  try {
    // This "see above" exception is caught by the std::exception handler below and rewrapped as
    // "error in program initializing: see above". Both filesystem catches must come before that
    // handler, since both error kinds derive from std::exception.
    if (!Initialize()) throw std::invalid_argument("see above");
  } catch (const boost::filesystem::filesystem_error& e) {
    throw std::invalid_argument(FileSystemErrorText(e));
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::invalid_argument(FileSystemErrorText(e));
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("error in program initializing: ") + e.what());
  }
}

void InitializeInterface::check_for_pause() {
  BaseThreadsPool::Thread* record = BaseThreadsPool::MyThread();
  // A thread that no pool registered, or one whose record names no pool, returns here without
  // pausing.
  if (record == nullptr || record->m_pool == nullptr) return;
  record->m_pool->CheckForPause();
}

}  // namespace quvex
