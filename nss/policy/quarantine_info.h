// QuarantineInfo: the record that the info file of a quarantine entry holds,
// and its archive form.
//
// The record keeps what is needed to put a quarantined file back (its path,
// its NSS metadata, its mode) and what the tool shows about it (scan result,
// virus names, size, time of the put). Its info file is the text archive of
// boost.serialization written with the flags no_header and no_codecvt, at
// class version 0, members in the order below: the daemon writes the files
// and the tool reads them, so this layout is a file format shared by both
// programs and by every record already on disk. Strings are stored with their
// length, so metadata bytes of any value survive.
//
// Only the quarantine store uses the record; it is declared here so that its
// loader can hand it out and so that its format can be tested byte for byte.
//
// Thread-safety: plain data; the functions keep no state.
#ifndef QUVEX_NSS_POLICY_QUARANTINE_INFO_H_
#define QUVEX_NSS_POLICY_QUARANTINE_INFO_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace quvex {
namespace nss {

struct QuarantineInfo {
  // Absolute path of the file when it was put (the check request's path).
  std::string m_original_path;
  // The file's "netware.metadata" bytes; empty when they could not be read.
  std::string m_nss_metadata;
  // The scanning daemon's result code.
  int32_t m_code = 0;
  // Virus names and report lines, in the order of the scan reply.
  std::vector<std::string> m_viruses;
  std::vector<std::string> m_daemon_report;
  // Size as the check request carried it.
  uint64_t m_size = 0;
  // Time of the put, seconds since 1970-01-01 UTC.
  long m_put_time = 0;
  // st_mode of the original at the put, file-type bits included.
  uint32_t m_mode = 0;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

// The archive text of one record, as an info file holds it.
std::string SaveQuarantineRecord(const QuarantineInfo& info);

// Reads one record from `in`, whose readable bytes number `length`. The
// reader speaks the text archive's format, but refuses a string or list
// length that the input cannot hold before it allocates anything, so a
// damaged file cannot make it take arbitrary memory. A damaged or foreign
// record throws boost::archive::archive_exception ("input stream error");
// `info` may then hold part of the record.
void LoadQuarantineRecord(std::istream& in, uint64_t length,
                          QuarantineInfo& info);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QUARANTINE_INFO_H_
