// QuarantineCommands: the tool's show, restore, remove and rescan commands
// over the daemon's quarantine store (Quarantine/Path of the loaded
// configuration).
//
// Each command takes regular expressions (Perl syntax); an entry, a regular
// file of the store whose name does not end with "-info", is selected when an
// expression is found anywhere in its full path (the store directory, a
// separator and its name), so '^' anchors at the start of that path. The
// commands run in a fixed order whatever the order of the options: every show
// pattern, then every restore, remove and rescan pattern; an entry that
// matches several patterns is handled once per pattern, and one already
// restored or removed is not found again.
//
// Outputs (standard output unless said otherwise; quoted paths are written
// between double quotes with '"' and '&' preceded by '&'; every line in its
// display form, qx_log_escape.h, so one entry is one line):
//   show     <name>: <description>
//   remove   remove: <name> <description>
//   restore  restore: <name> to <quoted target>
//            refusal on standard error when the daemon would scan the
//            target, or when the record names no safe target (see
//            restore_target.h); the entry stays and the run goes on
//            the overwrite question for an existing regular file
//            (overwrite_question.h); a file that this run restored is
//            never replaced: "<name> not restored: <quoted target> holds
//            a file that this run restored" on standard error, and the
//            entry stays
//            a data file that does not hold as many bytes as its record
//            says is a failure (quarantine.h), found before the question
//            a store whose group or others may write it without the
//            sticky bit is a failure before anything else is done:
//            "can`t restore from quarantine directory " + quoted store +
//            ": it is writable by other users than its owner" (see
//            replaceable_entries.h); show and remove still work there
//   rescan   File <quoted path> is clear now. Try to restore it:
//            followed by the restore, without the refusal for a scanned
//            target; a file that is still not clean stays, silently. The
//            data file is opened as the record is (quarantine.h): a link,
//            a file of another user or anything but a regular file is
//            "can`t open file " + path + ": " + strerror(errno), and
//            nothing is sent; the scan reads that descriptor, and a clean
//            file's restore copies it
//            the store the restore refuses is refused here before the
//            scan, and nothing is sent: "can`t rescan from quarantine
//            directory " with the same end
// A store that cannot be read is "can`t read quarantine directory " + quoted
// store + " (Quarantine/Path): " + the system's text.
// Every failure (a bad pattern, an unreadable store or record, a failed copy,
// removal or scan, standard output that cannot be written) is an exception
// that ends the whole run. Each line of standard output is written before
// the removal it reports and after the restore it reports.
//
// The rescan's balanced connection set "quvexd" is made by the first rescan
// from DaemonCommunication/Address and kept, with its connections, for every
// later one until the object goes.
//
// Thread-safety: used on the main thread only; the connection set's sessions
// are maintained by the IPC threads.
#ifndef QUVEX_NSS_ROZODEVA_QUARANTINE_COMMANDS_H_
#define QUVEX_NSS_ROZODEVA_QUARANTINE_COMMANDS_H_

#include <sys/types.h>

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "base/qx_descriptor.h"
#include "ipc/protocols/balanced_connections.h"
#include "nss/policy/conf_holder.h"
#include "nss/rozodeva/overwrite_question.h"
#include "nss/rozodeva/tool_options.h"

namespace quvex {
namespace nss {

class QuarantineCommands {
 public:
  typedef std::function<void(const std::string& data_path)> Handler;

  // The options, the configuration and the streams must outlive the object.
  QuarantineCommands(const ToolOptions& options, const ConfHolder& conf,
                     std::istream& in, std::ostream& out, std::ostream& err);
  ~QuarantineCommands();
  QuarantineCommands(const QuarantineCommands&) = delete;
  QuarantineCommands& operator=(const QuarantineCommands&) = delete;

  // Every command for every pattern; with no command pattern at all, shows
  // every entry. The first exception ends the run.
  void RunCommands();

  // Calls `handler` with the data file path of every entry whose full path
  // matches `pattern`, in directory order.
  void ForEachMatchingEntry(const std::string& pattern, const Handler& handler);

  void ShowQuarantineEntry(const std::string& data_path);
  void RemoveQuarantineEntry(const std::string& data_path);
  void RestoreCommandHandler(const std::string& data_path);
  void RescanQuarantineEntry(const std::string& data_path);

  // Restores one entry, from a store that the caller has found safe to
  // restore from (replaceable_entries.h). `scanned` is the data file as the
  // rescan opened it and found it clean: that very file is restored, without
  // the refusal of a target that the daemon would scan. Null for the restore
  // command, which opens the data file here.
  void RestoreQuarantineEntry(const std::string& data_path,
                              const base::Descriptor* scanned);

 private:
  typedef std::pair<dev_t, ino_t> FileIdentity;

  ipc::BalancedConnections& RescanConnections();
  // One line on standard output, flushed at once. Output that cannot be
  // written (a full disk, a file-size limit) throws std::runtime_error
  // "can`t write to standard output": a listing cut short must not end with
  // success, and an entry whose remove line is lost is not removed.
  void Print(const std::string& line);
  void CheckOutput();
  void Refuse(const std::string& data_path, const std::string& text);

  const ToolOptions& m_options;
  const ConfHolder& m_conf;
  std::ostream& m_out;
  std::ostream& m_err;
  OverwriteQuestion m_question;
  std::unique_ptr<ipc::BalancedConnections> m_rescan_connections;
  bool m_rescan_connections_ready = false;
  // Device and inode of every file this run has restored: never replaced.
  std::set<FileIdentity> m_restored;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_QUARANTINE_COMMANDS_H_
