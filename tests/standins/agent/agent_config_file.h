// AgentConfigFile: the configuration values the stand-in agent serves, read
// from a plain text file.
//
// Format, one value per line:  Section/Key=value
// The key is the text before the first '=', without surrounding blanks; the
// value is everything after it, passed through as text (only a CR before the
// line end is dropped). Empty lines and lines whose first non-blank character
// is '#' are skipped; a key given twice keeps the later value. A line without
// '=' or with an empty key is reported and skipped.
//
// Thread-safety: safe for concurrent use. Reload builds the new values aside
// and swaps them in under m_mutex; Values hands out the current snapshot,
// which stays valid and unchanged for its holder after a reload.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_CONFIG_FILE_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_CONFIG_FILE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/protocols/qx_config_protocol.h"

namespace quvex {
namespace agent {

class AgentConfigFile {
 public:
  typedef std::shared_ptr<const mobex::ConfigValues> Snapshot;

  // Starts with no values; call Reload to read the file.
  explicit AgentConfigFile(const std::string& path);

  // Reads the file again. On success the new values replace the old ones and
  // the skipped lines (if any) are described in `warnings`. When the file
  // cannot be read, the old values stay and the reason is returned in
  // `error` with false.
  bool Reload(std::vector<std::string>* warnings, std::string* error);

  Snapshot Values() const;
  const std::string& Path() const { return m_path; }

  // Parses the text of a whole file (the rules above); exposed for tests.
  static mobex::ConfigValues Parse(const std::string& text,
                                   std::vector<std::string>* warnings);

 private:
  const std::string m_path;
  mutable std::mutex m_mutex;
  Snapshot m_values;
};

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_CONFIG_FILE_H_
