// Test support for the quarantine store: a scratch store directory, a holder
// that points at it, entries written from records, and the store's listing.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_QUARANTINE_STORE_H_
#define QUVEX_TESTS_POLICY_SUPPORT_QUARANTINE_STORE_H_

#include <string>
#include <vector>

#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_info.h"

namespace quvex {
namespace test_support {

// A store in a scratch directory. The holder has the store's path (with its
// '/'), Quarantine/FilesMode 0640, the directory's real name limit, and a
// mount directory that names nothing until a test sets one. `Log` writes
// every level into a syslog capture while the object lives.
class QuarantineStore {
 public:
  QuarantineStore();
  ~QuarantineStore();
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;

  // The store directory, ending with '/'.
  const std::string& Dir() const { return m_conf.m_quarantine_path; }
  // A scratch directory beside the store for originals and targets.
  std::string Outside(const std::string& name) const { return m_scratch / name; }
  nss::ConfHolder& Conf() { return m_conf; }
  SyslogCapture& LogLines() { return m_log; }
  // True when a captured line has the level label ("DEBUG", "WARN", ...)
  // followed by exactly `text`.
  bool Logged(const std::string& level, const std::string& text) const;

  // Writes an entry by hand: the data file `name` with `data`, and its info
  // file with the record's archive text. Returns the data file's path.
  std::string WriteEntry(const std::string& name, const nss::QuarantineInfo& info,
                         const std::string& data) const;
  // The names in the store directory, sorted.
  std::vector<std::string> Names() const;

 private:
  ScratchDir m_scratch;
  nss::ConfHolder m_conf;
  SyslogCapture m_log;
  int m_saved_level;
};

// st_mode of a path (not following a last symbolic link); 0 when absent.
unsigned ModeOf(const std::string& path);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_QUARANTINE_STORE_H_
