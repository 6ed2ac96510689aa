// ConfHolderShared: the General keys, on top of the Logging keys; the base of
// a program's configuration holder.
//
//   General/BaseDir                      string  "/var/quvex/"
//   General/ChDir                        string  ""    working directory of
//                                                      a daemonised process
//   General/RunForeground                bool    yes   no: daemonise
//   General/FilterAccount                string  ""    account to run as
//   General/MaxTimeoutForThreadActivity  time    120
//   General/IpcTimeout                   time    120
//   General/Hostname                     string  ""    stored only
//
// Validate, in order: a trailing '/' on the base directory, which must be a
// directory (else std::domain_error "Wrong General/BaseDir option '" + dir +
// "': Not a directory"; a status error other than absence throws the file
// system's error); negative timeouts become 0; the account switch when an
// account is set; daemonising (its first half, PrepareDaemon: the change to
// General/ChDir), after which the base directory is checked again from
// General/ChDir, where a relative one is used; then the Logging keys
// (ConfForLog::Validate).
//
// Daemonising happens only at the process's first validation (the start-up
// load), never in check-only mode, and at most once per process. Check-only
// mode takes General/ChDir all the same when RunForeground is off
// (TakeWorkingDirectory), so that a directory the start could not take fails
// the check, and checks the base directory from there. A reload never forks
// (the threads of a running daemon would not survive it) and logs a WARN line
// when it finds RunForeground off in a process that was not daemonised. The forks themselves come when the whole load has succeeded
// (ConfLoader::Load, daemonize.h), so that a configuration refused by any
// later check is reported by the process that was started; the loader
// closes its agent session before them and reopens it in the daemonised
// process.
//
// Thread-safety: as InterfaceConfHolder.
#ifndef QUVEX_FRAMEWORK_CONF_HOLDER_SHARED_H_
#define QUVEX_FRAMEWORK_CONF_HOLDER_SHARED_H_

#include <string>

#include "framework/conf_holder.h"
#include "framework/conf_holder_log.h"

namespace quvex {

class ConfHolderShared : public ConfForLog, public FrameworkParamsHolder {
 public:
  ConfHolderShared();
  ~ConfHolderShared() override;

  // The Logging keys, then the seven General keys with the built-in
  // defaults. False only when the Logging registration refuses.
  bool RegisterOptions(IfConfParserPtr parser) override;
  bool Validate(IfConfLoader* loader) override;
  int GetMaxTimeoutForThreadActivity() const override;

  bool m_run_foreground;
  std::string m_filter_account;
  std::string m_chdir;
  std::string m_base_dir;
  int m_max_timeout_for_thread_activity;
  int m_ipc_timeout;
  std::string m_hostname;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_HOLDER_SHARED_H_
