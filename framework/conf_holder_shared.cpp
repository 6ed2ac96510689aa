// ConfHolderShared: registration and application of the General keys.
#include "framework/conf_holder_shared.h"

#include <atomic>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"
#include "framework/account_switch.h"
#include "framework/command_line.h"
#include "framework/conf_loader.h"
#include "framework/daemonize.h"

namespace quvex {

namespace {

// Set by the process's first validation of the General keys: that one
// belongs to the start-up load, every later one to a reload.
std::atomic<bool> g_general_keys_applied{false};

// status() reports a missing path as a status; other failures throw.
void RequireBaseDirectory(const std::string& directory) {
  if (!boost::filesystem::is_directory(boost::filesystem::status(directory))) {
    throw std::domain_error("Wrong General/BaseDir option '" + directory +
                            "': Not a directory");
  }
}

}  // namespace

ConfHolderShared::ConfHolderShared()
    : m_run_foreground(true),
      m_base_dir("/var/quvex/"),
      m_max_timeout_for_thread_activity(120),
      m_ipc_timeout(120) {}

ConfHolderShared::~ConfHolderShared() = default;

bool ConfHolderShared::RegisterOptions(IfConfParserPtr parser) {
  if (!ConfForLog::RegisterOptions(parser)) return false;
  static const ConfHolderShared defaults;
  parser->Register("General/BaseDir", &m_base_dir, kConfTypeString,
                   &defaults.m_base_dir);
  parser->Register("General/ChDir", &m_chdir, kConfTypeString,
                   &defaults.m_chdir);
  parser->Register("General/RunForeground", &m_run_foreground, kConfTypeBool,
                   &defaults.m_run_foreground);
  parser->Register("General/FilterAccount", &m_filter_account,
                   kConfTypeString, &defaults.m_filter_account);
  parser->Register("General/MaxTimeoutForThreadActivity",
                   &m_max_timeout_for_thread_activity, kConfTypeTime,
                   &defaults.m_max_timeout_for_thread_activity);
  parser->Register("General/IpcTimeout", &m_ipc_timeout, kConfTypeTime,
                   &defaults.m_ipc_timeout);
  parser->Register("General/Hostname", &m_hostname, kConfTypeString,
                   &defaults.m_hostname);
  return true;
}

bool ConfHolderShared::Validate(IfConfLoader* loader) {
  AddTrailingSlash(m_base_dir);
  RequireBaseDirectory(m_base_dir);
  if (m_max_timeout_for_thread_activity < 0) {
    m_max_timeout_for_thread_activity = 0;
  }
  if (m_ipc_timeout < 0) m_ipc_timeout = 0;
  if (!m_filter_account.empty()) SwitchAccount(m_filter_account);

  const bool start_up = !g_general_keys_applied.exchange(true);
  if (!m_run_foreground && start_up) {
    if (gCheckOnly) {
      // Check-only mode must report its verdict on the caller's terminal: it
      // takes the directory without daemonising, and a refusal is its
      // verdict.
      TakeWorkingDirectory(m_chdir);
    } else {
      // The forks come at the end of the load (the loader's CompleteDaemon),
      // once every other key has been checked in the foreground.
      PrepareDaemon(m_chdir, loader != nullptr ? loader->GetComponent() : std::string());
    }
    // The process now runs in General/ChDir, where a relative base
    // directory is used from now on (and checked at every reload).
    RequireBaseDirectory(m_base_dir);
  } else if (!m_run_foreground && !gCheckOnly && !IsDaemonized() && base::Log.IsWarnEnabled()) {
    // A fork now would leave the daemon without its collector and worker
    // threads: only the forking thread lives on in the child.
    base::Log.Write(base::kLogWarn,
                    "General/RunForeground=no takes effect at the next "
                    "start: a running process is not daemonised at a "
                    "reload");
  }
  return ConfForLog::Validate(loader);
}

int ConfHolderShared::GetMaxTimeoutForThreadActivity() const {
  return m_max_timeout_for_thread_activity;
}

}  // namespace quvex
