// PutToQuarantine: the daemon's side of the quarantine store.
//
// The original is a user's file that may change under us: everything (type,
// mode, metadata, bytes) is taken from the request's ScannedFile, the one
// descriptor the scan used, so a link or a swapped file cannot make the
// daemon copy another file than the one it checked, and no more bytes than
// were scanned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "nss/policy/attribute_before_action.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

namespace {

using base::Descriptor;
using base::Log;

// Removes the files of an entry that could not be completed, unless the put
// got through: a half entry would only make a later listing fail.
class PendingEntry {
 public:
  PendingEntry() = default;
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    if (m_done) return;
    if (!m_info_path.empty()) unlink(m_info_path.c_str());
    if (!m_data_path.empty()) unlink(m_data_path.c_str());
  }

  void SetDataPath(const std::string& path) { m_data_path = path; }
  void SetInfoPath(const std::string& path) { m_info_path = path; }
  void Done() { m_done = true; }

 private:
  std::string m_data_path;
  std::string m_info_path;
  bool m_done = false;
};

void SetMode(const Descriptor& file, const std::string& path, int mode) {
  if (fchmod(file.Get(), static_cast<mode_t>(mode)) != 0) {
    ThrowFileError("can`t change mode ", path, errno);
  }
}

// Closes a file that was written; a failed close may be a lost write.
void CloseWritten(Descriptor& file, const std::string& path,
                  const std::string& text) {
  if (const int error = file.CloseWritten()) ThrowFileError(text, path, error);
}

// The file name of the original, shortened to the store's limit.
std::string DataFileName(const std::string& path, const ConfHolder& conf) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug,
              ("filename=" + name + " left=" +
               std::to_string(name.size() + kQuarantineUniqueLength) +
               " right=" + std::to_string(conf.m_quarantine_name_max))
                  .c_str());
  }
  return QuarantineNamePrefix(name, conf.m_quarantine_name_max);
}

void WriteInfoFile(const std::string& info_path, const QuarantineInfo& info,
                   const ConfHolder& conf, PendingEntry& entry) {
  Descriptor file(open(info_path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!file.IsValid()) {
    ThrowFileError("can`t create info file ", info_path, errno);
  }
  entry.SetInfoPath(info_path);
  const std::string record = SaveQuarantineRecord(info);
  boost::system::error_code written =
      WriteFileBytes(file.Get(), record.data(), record.size());
  if (!written) written = SyncFile(file.Get());
  if (written) {
    ThrowFileError("can`t create info file ", info_path, written.value());
  }
  SetMode(file, info_path, conf.m_quarantine_files_mode);
  CloseWritten(file, info_path, "can`t create info file ");
}

// Makes the entry's names durable as well as its bytes.
void SyncStoreDirectory(const std::string& directory) {
  const boost::system::error_code synced = SyncDirectory(directory);
  if (synced) ThrowFileError("can`t sync quarantine directory ", directory, synced.value());
}

}  // namespace

void PutToQuarantine(request_t request, const ipc::ScanProto& reply,
                     const ConfHolder& conf) {
  const std::string& path = request->m_filename;
  const ScannedFile& original = ActionFile(*request, conf);
  const std::string refused = "can`t put file " + path + " to quarantine: ";
  // A file that changed since the scan is not the file the verdict is about
  // (and one grown to gigabytes would fill the store): it stays where it is,
  // and NSS records the change, so the next pass scans it again.
  original.CheckSize(refused);
  const std::string metadata = ReadNssMetadata(original.Get(), path);
  const auto recheck = [&original, &refused] { original.CheckPath(refused); };
  ClearAttrBeforeAction(path, kDeleteInhibit, recheck);
  ClearAttrBeforeAction(path, kCopyInhibit, recheck);

  PendingEntry entry;
  std::string data_path;
  Descriptor data;
  if (!base::CreateUniqueTempFile(conf.m_quarantine_path, base::kNamingStd,
                                  DataFileName(path, conf), 0600, data_path,
                                  &data)) {
    throw std::domain_error("Can`t create new empty file in quarantine");
  }
  entry.SetDataPath(data_path);
  // Taken after the attribute requests, which NSS is not known to leave
  // the modification time alone for: a later time is a write.
  const struct timespec copied_mtime = original.Modified(refused);
  // Read only now, because NSS refuses to read a file whose copyInhibit
  // attribute was set until it was cleared above. Such a file was not held
  // open for reading, so its owner may hold a write lease on it: this open
  // then fails (EWOULDBLOCK) rather than hold the worker for its break, and
  // its owner's file stays where it is with the ProcessingError action.
  const Descriptor source = original.Reopen(O_RDONLY);
  if (!source.IsValid()) {
    ThrowCopyError(path, data_path,
                   boost::system::error_code(errno,
                                             boost::system::system_category()));
  }
  uint64_t copied_bytes = 0;
  boost::system::error_code copied =
      CopyFileBytes(source.Get(), data.Get(), original.Size(), &copied_bytes);
  if (copied) ThrowCopyError(path, data_path, copied);
  // Shrunk, grown or saved again while it was copied: the copy is not the
  // scanned file, and may hold part of the save.
  original.CheckUnwrittenSince(copied_mtime, refused);
  // Reads that ended early while the size stayed (the file cut and grown
  // again under the copy, or a file system that lost part of a read): the
  // original is removed next, and a short copy would be all that is left.
  if (copied_bytes != original.Size()) {
    throw std::domain_error(refused + "only " + std::to_string(copied_bytes) + " of its " +
                            std::to_string(original.Size()) + " bytes could be read");
  }
  SetMode(data, data_path, conf.m_quarantine_files_mode);
  // On disk before the original goes: a write that fails only when the
  // kernel carries it out later (EIO, ENOSPC) would leave no copy at all.
  copied = SyncFile(data.Get());
  if (copied) ThrowCopyError(path, data_path, copied);
  CloseWritten(data, data_path, "can`t copy file");

  QuarantineInfo info;
  info.m_original_path = path;
  info.m_nss_metadata = metadata;
  info.m_code = reply.GetResultCode();
  info.m_viruses = reply.GetViruses();
  info.m_daemon_report = reply.GetReport();
  info.m_size = original.Size();
  info.m_put_time = static_cast<long>(time(nullptr));
  info.m_mode = original.Mode();
  WriteInfoFile(QuarantineInfoPath(data_path), info, conf, entry);
  SyncStoreDirectory(conf.m_quarantine_path);
  entry.Done();

  request->m_quarantine_path = data_path;
  request->m_copied_mtime = copied_mtime;
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug,
              (request->Describe(" success saved to ") + data_path).c_str());
  }
}

}  // namespace nss
}  // namespace quvex
