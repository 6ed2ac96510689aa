// ConfHolder: the daemon's whole configuration, shared read-only by the
// daemon and the quarantine tool.
//
// It adds to the General and Logging keys of ConfHolderShared the
// DaemonCommunication, NSS, Actions, Quarantine, Stat and Notifications keys
// and Logging/LogProtocol. A load registers every key with a fresh parser
// (RegisterOptions), the parser writes the delivered values straight into the
// public fields below, and Validate then checks them and derives what the rest
// of the system reads. After a successful Validate:
//   - m_nss_volumes_mount_dir and m_quarantine_path end with '/';
//   - m_quarantine_files_mode holds only permission bits (mode & 0777) and
//     grants read to somebody;
//   - every check event holds the resolved action of its Actions/ key;
//   - the path-list entries are relative to the mount directory;
//   - m_quarantine_name_max is the name limit of the quarantine directory;
//   - m_mail_template holds the text of <Notifications/Templates>/email.templ;
//   - m_external_program has no white space at either end, and every macro
//     in it stands where its value can be quoted (template_parser.h).
// A Validate that fails or throws leaves the holder as far as it got. A holder
// that was never validated (the tool without an agent) holds the built-in
// defaults: no trailing '/', no template text.
//
// As ScanConf it answers heuristic analysis from NSS/HeuristicAnalysis and
// allows cure exactly when the Infected event's action is cure; the scan type
// stays Auto, the report unlimited and request bit 26 off. As
// FrameworkParamsHolder, GetPeriod is Stat/SendPeriod.
//
// Thread-safety: written only on the thread that loads the configuration (at
// start-up before other threads read it, at a reload while every reader is
// idle or held); read by any number of threads without locks otherwise.
#ifndef QUVEX_NSS_POLICY_CONF_HOLDER_H_
#define QUVEX_NSS_POLICY_CONF_HOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/conf_holder_shared.h"
#include "framework/conf_parser.h"
#include "ipc/protocols/scan_conf.h"
#include "nss/policy/qx_check_events.h"

namespace quvex {
namespace nss {

class ConfHolder : public ConfHolderShared, public ipc::ScanConf {
 public:
  // Every built-in default; the check events resolve their default actions.
  ConfHolder();
  ~ConfHolder() override;

  ConfHolder(const ConfHolder&) = delete;
  ConfHolder& operator=(const ConfHolder&) = delete;

  // The General and Logging keys, then this holder's keys; always true.
  bool RegisterOptions(IfConfParserPtr parser) override;

  // Validates and derives the values listed above. Returns false when the
  // base validation fails, when Quarantine/FilesMode grants no read bit (ERROR
  // "quaranine access mask <octal> is invalid") and when email.templ cannot be
  // loaded (ERROR "Can`t load template e-mail file " + quoted path). Throws
  // std::invalid_argument for a DaemonCommunication/Timeout of 0, a
  // General/IpcTimeout of 0 while Stat/SendToAgent is on ("Wrong <key>: '0'
  // leaves no time for a scan" / "... for an exchange with the agent"), a
  // mount, quarantine or template directory that
  // is not a directory, a refused action text, an empty or absolute
  // path-list entry and, last, a report command with a macro where the shell
  // cannot take it quoted ("Wrong Notifications/ExternalProgram: " + the
  // reason of CheckCommandTemplate); a failed directory test other than
  // absence throws the file-system error.
  bool Validate(IfConfLoader* loader) override;

  bool IsHeuristicAnalysis() const override;
  bool IsCureAllowed() const override;
  int GetPeriod() const override;

  // m_quarantine_name_max := pathconf(m_quarantine_path, _PC_NAME_MAX), or
  // 256 when the limit cannot be read.
  void UpdateNameMax();

  // DaemonCommunication/Address: quvexd address specifications.
  std::vector<std::string> m_daemon_address;
  // DaemonCommunication/Timeout: seconds per scan exchange.
  int m_daemon_timeout;
  // NSS/CheckPoolOptions: the worker pool settings string.
  std::string m_check_pool_options;
  // NSS/HeuristicAnalysis.
  bool m_heuristic_analysis;
  // NSS/NSSVolumesMountDir; ends with '/' after Validate.
  std::string m_nss_volumes_mount_dir;
  // NSS/ProtectedVolumes: volume names; empty means every volume.
  std::vector<std::string> m_protected_volumes;
  // NSS/MaxFileSizeToScan: bytes; 0 sets no limit.
  int64_t m_max_file_size_to_scan;
  // NSS/IncludedPaths and NSS/ExcludedPaths: relative to the mount directory.
  std::vector<std::string> m_included_paths;
  std::vector<std::string> m_excluded_paths;
  // Actions/<event name>: the check events.
  QxCheckEvents m_check_events;
  // Quarantine/Path; ends with '/' after Validate.
  std::string m_quarantine_path;
  // Quarantine/FilesMode; permission bits only after Validate.
  int m_quarantine_files_mode;
  // Logging/LogProtocol: log the NSS management-file exchanges.
  bool m_log_protocol;
  // NSS/RemoveAllEpochesAtStart.
  bool m_remove_all_epoches_at_start;
  // Stat/SendToAgent.
  bool m_send_to_agent;
  // Stat/SendPeriod: seconds.
  int m_send_period;
  // Notifications/ExternalProgram: the report command; trimmed by Validate.
  std::string m_external_program;
  // Notifications/SendMail.
  bool m_send_mail;
  // Notifications/Templates: the directory of email.templ.
  std::string m_templates;
  // Notifications/Hostmaster: the mail recipient.
  std::string m_hostmaster;
  // Notifications/MailCommand: "%s" stands for the recipient.
  std::string m_mail_command;

  // The section written in front of the NSS keys.
  std::string m_nss_section;
  // Longest file name the quarantine directory allows.
  int32_t m_quarantine_name_max;
  // Text of the notification template, loaded by Validate.
  std::string m_mail_template;
};

// Refuses (std::invalid_argument "invalid absolute path [" + entry + "].
// Please, use path relative to " + mount directory + " directory.") an entry
// of NSS/IncludedPaths or NSS/ExcludedPaths that is empty or begins with '/'.
void CheckRelativePath(const std::string& entry, const ConfHolder& conf);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_CONF_HOLDER_H_
