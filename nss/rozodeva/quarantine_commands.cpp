// QuarantineCommands: the pattern loop and the four commands.
#include "nss/rozodeva/quarantine_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "base/qx_log_escape.h"
#include "base/qx_timeout.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/conn_settings.h"
#include "nss/policy/paths.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/quarantine_name.h"
#include "nss/rozodeva/replaceable_entries.h"
#include "nss/rozodeva/restore_target.h"

namespace quvex {
namespace nss {

namespace fs = boost::filesystem;

namespace {

// The scan options of every scan the system asks for.
constexpr int kRescanOptions = 30;

std::string FileName(const std::string& data_path) {
  return fs::path(data_path).filename().string();
}

// One line of output. Entry names, original paths and virus names are
// whatever a file's name and a scanner made them: shown in display form
// (qx_log_escape.h), each entry stays on its line and no terminal control
// reaches the administrator's screen.
void WriteLine(std::ostream& out, const std::string& line) {
  out << base::ForDisplay(line) << '\n';
}

}  // namespace

QuarantineCommands::QuarantineCommands(const ToolOptions& options,
                                       const ConfHolder& conf,
                                       std::istream& in, std::ostream& out,
                                       std::ostream& err)
    : m_options(options),
      m_conf(conf),
      m_out(out),
      m_err(err),
      m_question(options.answer, in, out, err) {}

QuarantineCommands::~QuarantineCommands() = default;

void QuarantineCommands::RunCommands() {
  typedef void (QuarantineCommands::*Command)(const std::string&);
  const auto run = [this](const std::vector<std::string>& patterns,
                          Command command) {
    for (const std::string& pattern : patterns) {
      ForEachMatchingEntry(pattern, [this, command](const std::string& path) {
        (this->*command)(path);
      });
    }
  };
  const bool no_command = m_options.show.empty() &&
                          m_options.restore.empty() &&
                          m_options.remove.empty() && m_options.rescan.empty();
  const std::vector<std::string> everything{".*"};
  run(no_command ? everything : m_options.show,
      &QuarantineCommands::ShowQuarantineEntry);
  run(m_options.restore, &QuarantineCommands::RestoreCommandHandler);
  run(m_options.remove, &QuarantineCommands::RemoveQuarantineEntry);
  run(m_options.rescan, &QuarantineCommands::RescanQuarantineEntry);
  // What the overwrite question wrote, which it flushed but did not check.
  CheckOutput();
}

void QuarantineCommands::ForEachMatchingEntry(const std::string& pattern,
                                              const Handler& handler) {
  const boost::regex expression(pattern);
  // The store is the first thing a command reads, and without a
  // configuration it is the built-in one, which may not exist: named in the
  // tool's words, with the key that sets it.
  boost::system::error_code error;
  fs::directory_iterator entry(m_conf.m_quarantine_path, error);
  if (error) {
    throw std::runtime_error("can`t read quarantine directory " +
                             base::QuotedPath(m_conf.m_quarantine_path) +
                             " (Quarantine/Path): " + error.message());
  }
  for (const fs::directory_iterator end; entry != end; ++entry) {
    const std::string path = entry->path().string();
    // A status that cannot be read is no regular file either.
    boost::system::error_code ignored;
    if (!fs::is_regular_file(fs::status(entry->path(), ignored))) continue;
    if (!boost::regex_search(path, expression)) continue;
    if (boost::algorithm::ends_with(path, QuarantineInfoSuffix())) continue;
    if (base::Log.IsDebugEnabled()) {
      base::Log.Write(base::kLogDebug,
                      ("match " + path + " with regex " + pattern).c_str());
    }
    handler(path);
  }
}

void QuarantineCommands::ShowQuarantineEntry(const std::string& data_path) {
  // Built whole first, so that a record that fails to load leaves no half line.
  std::ostringstream line;
  line << FileName(data_path) << ": ";
  PrintQuarantineInfo(line, data_path);
  Print(line.str());
}

void QuarantineCommands::RemoveQuarantineEntry(const std::string& data_path) {
  std::ostringstream line;
  line << "remove: " << FileName(data_path) << ' ';
  PrintQuarantineInfo(line, data_path);
  Print(line.str());
  RemoveFromQuarantine(data_path);
}

void QuarantineCommands::RestoreCommandHandler(const std::string& data_path) {
  // The size check cannot tell a same-size swap; the store's mode can.
  RefuseStoreWithReplaceableEntries(m_conf.m_quarantine_path, "restore");
  RestoreQuarantineEntry(data_path, nullptr);
}

void QuarantineCommands::RestoreQuarantineEntry(const std::string& data_path,
                                                const base::Descriptor* scanned) {
  const boost::shared_ptr<QuarantineInfo> info = LoadQuarantineInfo(data_path);
  const std::string& original = info->m_original_path;
  const std::string unsafe =
      UnsafeRestoreReason(original, m_options.restore_dir);
  if (!unsafe.empty()) {
    Refuse(data_path, " not restored: " + unsafe);
    return;
  }
  const std::string target = GetRestorePath(original, m_options.restore_dir);
  if (scanned == nullptr && !IsExcluded(target, m_conf)) {
    // A scanned target lies below the mount directory: show it from there.
    const size_t mount_length =
        std::min(m_conf.m_nss_volumes_mount_dir.size(), target.size());
    Refuse(data_path, " is infected! Please, add original path [" +
                          target.substr(mount_length) +
                          "] to ExcludedPaths (and remove from IncludedPaths) "
                          "before restore.");
    return;
  }
  const UserFile target_file =
      RestoreTargetFile(target, m_options.restore_dir, m_conf);
  const base::Descriptor opened =
      scanned == nullptr ? OpenDataForRestore(data_path, target) : base::Descriptor();
  const base::Descriptor& data = scanned == nullptr ? opened : *scanned;
  // The restore checks it too; here it comes before the question, so that
  // an entry that cannot be restored costs no file the answer would remove.
  CheckQuarantineData(data, *info, data_path);
  struct stat existing;
  if (IsExistingRegularFile(target_file, &existing)) {
    // Entries of one file name restored into one directory: the file there
    // is the only copy of an entry already removed, and the question (or
    // the answer option, given before anyone could know) would lose it.
    if (m_restored.count(FileIdentity(existing.st_dev, existing.st_ino)) != 0) {
      Refuse(data_path, " not restored: " + base::QuotedPath(target) +
                            " holds a file that this run restored");
      return;
    }
    if (!m_question.Ask(target)) return;
    RemoveExistingRegularFile(target_file, target, existing);
  }
  const struct stat restored =
      RestoreFromQuarantine(data_path, *info, data, target_file, target, m_conf);
  m_restored.insert(FileIdentity(restored.st_dev, restored.st_ino));
  Print("restore: " + FileName(data_path) + " to " + base::QuotedPath(target));
}

void QuarantineCommands::RescanQuarantineEntry(const std::string& data_path) {
  // Before anything is sent: a swapped data file is not even scanned.
  RefuseStoreWithReplaceableEntries(m_conf.m_quarantine_path, "rescan");
  ipc::BalancedConnections& connections = RescanConnections();
  struct stat status;
  const base::Descriptor data = OpenQuarantineData(data_path, &status);
  if (!data.IsValid()) {
    throw std::domain_error("can`t open file " + data_path + ": " + std::strerror(errno));
  }
  ipc::ScanProto scan(&m_conf, kRescanOptions);
  scan.SetFile(data_path.c_str(), data.Get(), static_cast<uint64_t>(status.st_size));
  connections.Send(scan,
                   base::QxTimeout(m_options.timeout, base::QxTimeout::Seconds));
  if (!scan.IsClean()) return;
  Print("File " + base::QuotedPath(data_path) + " is clear now. Try to restore it:");
  RestoreQuarantineEntry(data_path, &data);
}

ipc::BalancedConnections& QuarantineCommands::RescanConnections() {
  if (!m_rescan_connections) {
    m_rescan_connections.reset(new ipc::BalancedConnections("quvexd"));
  }
  // Marked only after a successful Init; a failure throws and ends the run.
  if (!m_rescan_connections_ready) {
    // One connection kept open, no upper limit, idle connections closed
    // after two minutes, no statistics.
    const ipc::ConnSettings settings(1, 0, 120, false);
    settings.Check();
    m_rescan_connections->Init(m_conf.m_daemon_address, settings);
    m_rescan_connections_ready = true;
  }
  return *m_rescan_connections;
}

void QuarantineCommands::Print(const std::string& line) {
  WriteLine(m_out, line);
  CheckOutput();
}

void QuarantineCommands::CheckOutput() {
  m_out.flush();
  if (!m_out) throw std::runtime_error("can`t write to standard output");
}

void QuarantineCommands::Refuse(const std::string& data_path,
                                const std::string& text) {
  m_out.flush();
  WriteLine(m_err, FileName(data_path) + text);
}

}  // namespace nss
}  // namespace quvex
