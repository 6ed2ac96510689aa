// AgentRecordFile: the file in which the stand-in agent records every
// exchange it serves, one line each, for tests and demos to read.
//
// Lines are appended with one write() each on a descriptor opened with
// O_APPEND, so a reader never sees half a line and concurrent exchanges never
// interleave. Peer strings are written quoted (Quote), so a line break or a
// blank inside a name cannot forge or split a record.
//
// Thread-safety: safe for concurrent use.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_RECORD_FILE_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_RECORD_FILE_H_

#include <string>

namespace quvex {
namespace agent {

class AgentRecordFile {
 public:
  // Opens (creating, mode 0644) the file for appending; an empty path records
  // nothing. A file that cannot be opened throws QxSystemError.
  explicit AgentRecordFile(const std::string& path);
  ~AgentRecordFile();

  AgentRecordFile(const AgentRecordFile&) = delete;
  AgentRecordFile& operator=(const AgentRecordFile&) = delete;

  // Appends the line and a newline. A failed write is reported on the main
  // log; the exchange goes on.
  void Write(const std::string& line);

  // The text between double quotes, with '"' and '\' preceded by '\' and every
  // byte below 0x20 or 0x7f written as \n, \r, \t or \xNN.
  static std::string Quote(const std::string& text);

 private:
  int m_fd;
};

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_RECORD_FILE_H_
