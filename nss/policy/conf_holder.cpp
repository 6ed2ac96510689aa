// The daemon's configuration: defaults, key registration and validation.
#include "nss/policy/conf_holder.h"

#include <unistd.h>

#include <cstdio>
#include <locale>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "nss/policy/template_parser.h"

namespace quvex {
namespace nss {

namespace {

constexpr int kDefaultNameMax = 256;
constexpr const char kMailTemplateName[] = "email.templ";

// Follows symbolic links; absence is "not a directory", any other failure of
// the status call throws the file-system error.
bool IsDirectory(const std::string& path) {
  return boost::filesystem::is_directory(boost::filesystem::status(path));
}

void RequireDirectory(const std::string& path, const std::string& what) {
  if (!IsDirectory(path)) {
    throw std::invalid_argument("Wrong " + what + ": '" + path +
                                "' not a directory");
  }
}

// The volume of the protected volumes (`volumes`, every volume when empty)
// that `path` lies inside, both texts ending with '/' and written alike;
// "" for none. The test on the names is the collector's plain prefix test.
std::string ProtectedVolumeHolding(const std::string& path,
                                   const std::string& mount,
                                   const std::vector<std::string>& volumes) {
  if (path.compare(0, mount.size(), mount) != 0) return "";
  const std::string::size_type start = path.find_first_not_of('/', mount.size());
  if (start == std::string::npos) return "";  // the mount directory is in no volume
  const std::string rel = path.substr(start);
  bool is_protected = volumes.empty();
  for (const std::string& volume : volumes) {
    if (rel.compare(0, volume.size(), volume) == 0) is_protected = true;
  }
  return is_protected ? mount + rel.substr(0, rel.find('/')) : "";
}

// The daemon scans what is written inside a protected volume: a quarantine
// there would have its own entries quarantined again, pass after pass. The
// paths are compared as written and as resolved (links, "..").
void RequireQuarantineOutsideVolumes(const std::string& quarantine,
                                     const std::string& mount,
                                     const std::vector<std::string>& volumes) {
  std::string volume = ProtectedVolumeHolding(quarantine, mount, volumes);
  boost::system::error_code failed_q, failed_m;
  const boost::filesystem::path real_q = boost::filesystem::canonical(quarantine, failed_q);
  const boost::filesystem::path real_m = boost::filesystem::canonical(mount, failed_m);
  if (volume.empty() && !failed_q && !failed_m) {
    std::string real_mount = real_m.string();
    AddTrailingSlash(real_mount);
    std::string real_quarantine = real_q.string();
    AddTrailingSlash(real_quarantine);
    volume = ProtectedVolumeHolding(real_quarantine, real_mount, volumes);
  }
  if (!volume.empty()) {
    throw std::invalid_argument("Wrong Quarantine/Path: '" + quarantine +
                                "' lies inside the protected volume '" +
                                volume + "'");
  }
}

std::string Octal(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(value));
  return text;
}

void LogError(const std::string& line) {
  if (base::Log.IsErrorEnabled())
    base::Log.Write(base::kLogError, line.c_str());
}

// White space as the default-constructed locale classifies it, from the end
// first, then from the start.
void Trim(std::string& text) {
  const std::locale locale;
  std::string::size_type end = text.size();
  while (end > 0 && std::isspace(text[end - 1], locale)) --end;
  text.erase(end);
  std::string::size_type start = 0;
  while (start < text.size() && std::isspace(text[start], locale)) ++start;
  text.erase(0, start);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// A time of 0 is a deadline that has passed when the exchange starts: every
// scan, or every report to the agent, would fail, and the daemon would run
// without checking a single file.
void RequireSomeTime(int seconds, const std::string& key,
                     const std::string& what) {
  if (seconds == 0) {
    throw std::invalid_argument("Wrong " + key + ": '0' leaves no time for " +
                                what);
  }
}

// A report command that could never run is refused with the configuration,
// not found out at the first infected file.
void CheckReportCommand(const std::string& command) {
  try {
    CheckCommandTemplate(command);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("Wrong Notifications/ExternalProgram: " +
                                std::string(e.what()));
  }
}

}  // namespace

ConfHolder::ConfHolder()
    : m_daemon_address{"pid:/var/quvex/run/quvexd.pid"},
      m_daemon_timeout(120),
      m_check_pool_options("2-20"),
      m_heuristic_analysis(true),
      m_nss_volumes_mount_dir("/media/nss"),
      m_max_file_size_to_scan(0),
      m_quarantine_path("/var/quvex/infected/nss"),
      m_quarantine_files_mode(0660),
      m_log_protocol(false),
      m_remove_all_epoches_at_start(false),
      m_send_to_agent(true),
      m_send_period(300),
      m_send_mail(true),
      m_templates("/etc/quvex/templates/nss"),
      m_hostmaster("root@localhost"),
      m_mail_command("/usr/sbin/sendmail -i -bm -f quvex-nss -- %s"),
      m_nss_section("NSS"),
      m_quarantine_name_max(kDefaultNameMax) {
  UpdateNameMax();
}

ConfHolder::~ConfHolder() = default;

bool ConfHolder::RegisterOptions(IfConfParserPtr parser) {
  ConfHolderShared::RegisterOptions(parser);
  // The defaults handed to the parser are always the built-in ones, whatever
  // this holder holds now.
  static const ConfHolder defaults;
  const std::string& nss = m_nss_section;

  parser->Register("DaemonCommunication/Address", &m_daemon_address,
                   kConfTypeStringList, &defaults.m_daemon_address);
  parser->Register("DaemonCommunication/Timeout", &m_daemon_timeout,
                   kConfTypeTime, &defaults.m_daemon_timeout);
  parser->Register(nss + "/CheckPoolOptions", &m_check_pool_options,
                   kConfTypeString, &defaults.m_check_pool_options);
  parser->Register(nss + "/HeuristicAnalysis", &m_heuristic_analysis,
                   kConfTypeBool, &defaults.m_heuristic_analysis);
  parser->Register(nss + "/NSSVolumesMountDir", &m_nss_volumes_mount_dir,
                   kConfTypeString, &defaults.m_nss_volumes_mount_dir);
  parser->Register(nss + "/ProtectedVolumes", &m_protected_volumes,
                   kConfTypeStringList, &defaults.m_protected_volumes);
  parser->Register(nss + "/MaxFileSizeToScan", &m_max_file_size_to_scan,
                   kConfTypeSize, &defaults.m_max_file_size_to_scan);
  parser->Register(nss + "/IncludedPaths", &m_included_paths,
                   kConfTypeStringList, &defaults.m_included_paths);
  parser->Register(nss + "/ExcludedPaths", &m_excluded_paths,
                   kConfTypeStringList, &defaults.m_excluded_paths);
  m_check_events.RegisterOptions(parser);
  parser->Register("Quarantine/Path", &m_quarantine_path, kConfTypeString,
                   &defaults.m_quarantine_path);
  parser->Register("Quarantine/FilesMode", &m_quarantine_files_mode,
                   kConfTypeInt, &defaults.m_quarantine_files_mode);
  parser->Register("Logging/LogProtocol", &m_log_protocol, kConfTypeBool,
                   &defaults.m_log_protocol);
  parser->Register(nss + "/RemoveAllEpochesAtStart",
                   &m_remove_all_epoches_at_start, kConfTypeBool,
                   &defaults.m_remove_all_epoches_at_start);
  parser->Register("Stat/SendToAgent", &m_send_to_agent, kConfTypeBool,
                   &defaults.m_send_to_agent);
  parser->Register("Stat/SendPeriod", &m_send_period, kConfTypeTime,
                   &defaults.m_send_period);
  parser->Register("Notifications/ExternalProgram", &m_external_program,
                   kConfTypeString, &defaults.m_external_program);
  parser->Register("Notifications/SendMail", &m_send_mail, kConfTypeBool,
                   &defaults.m_send_mail);
  parser->Register("Notifications/Templates", &m_templates, kConfTypeString,
                   &defaults.m_templates);
  parser->Register("Notifications/Hostmaster", &m_hostmaster, kConfTypeString,
                   &defaults.m_hostmaster);
  parser->Register("Notifications/MailCommand", &m_mail_command,
                   kConfTypeString, &defaults.m_mail_command);
  return true;
}

bool ConfHolder::Validate(IfConfLoader* loader) {
  if (!ConfHolderShared::Validate(loader)) return false;

  RequireSomeTime(m_daemon_timeout, "DaemonCommunication/Timeout", "a scan");
  // Without statistics the agent is never sent anything under this limit.
  if (m_send_to_agent) {
    RequireSomeTime(m_ipc_timeout, "General/IpcTimeout",
                    "an exchange with the agent");
  }

  RequireDirectory(m_nss_volumes_mount_dir, "NSSVolumesMountDir");
  AddTrailingSlash(m_nss_volumes_mount_dir);
  AddTrailingSlash(m_quarantine_path);
  RequireDirectory(m_quarantine_path, "Quarantine/Path");
  RequireQuarantineOutsideVolumes(m_quarantine_path, m_nss_volumes_mount_dir,
                                  m_protected_volumes);

  const int mode = m_quarantine_files_mode;
  m_quarantine_files_mode = mode & 0777;
  if ((mode & 0444) == 0) {
    LogError("quaranine access mask " + Octal(m_quarantine_files_mode) +
             " is invalid");
    return false;
  }

  m_check_events.ApplyActions();
  for (const std::string& entry : m_included_paths)
    CheckRelativePath(entry, *this);
  for (const std::string& entry : m_excluded_paths)
    CheckRelativePath(entry, *this);
  UpdateNameMax();

  RequireDirectory(m_templates, "Templates");
  const std::string template_path = JoinPath(m_templates, kMailTemplateName);
  if (!base::LoadFileToString(template_path, m_mail_template,
                              base::kLogError)) {
    LogError("Can`t load template e-mail file " +
             base::QuotedPath(template_path));
    return false;
  }

  Trim(m_external_program);
  CheckReportCommand(m_external_program);
  return true;
}

bool ConfHolder::IsHeuristicAnalysis() const { return m_heuristic_analysis; }

bool ConfHolder::IsCureAllowed() const {
  return dynamic_cast<const QxCureAction*>(
             m_check_events.Infected()->m_action.get()) != nullptr;
}

int ConfHolder::GetPeriod() const { return m_send_period; }

void ConfHolder::UpdateNameMax() {
  const long limit = ::pathconf(m_quarantine_path.c_str(), _PC_NAME_MAX);
  m_quarantine_name_max =
      limit == -1 ? kDefaultNameMax : static_cast<int32_t>(limit);
}

void CheckRelativePath(const std::string& entry, const ConfHolder& conf) {
  if (entry.empty() || entry[0] == '/') {
    throw std::invalid_argument("invalid absolute path [" + entry +
                                "]. Please, use path relative to " +
                                conf.m_nss_volumes_mount_dir + " directory.");
  }
}

}  // namespace nss
}  // namespace quvex
