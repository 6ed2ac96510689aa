// Faults of the volumes' files themselves, for the tests of what the daemon
// and the tool do when a copy of a file does not come out whole:
//   - a failed fsync: a write that the kernel could carry out only then
//     (EIO of the disk, ENOSPC or EDQUOT of delayed allocation), after
//     write() and close() have succeeded; of a file, or of a directory
//     (its new entries);
//   - reads cut at a length while the file keeps its size: a file truncated
//     and grown again under the reader, or a file system that loses the end
//     of a read.
// A fault hits the files whose path through the mount ("/volumes/VOL1/...")
// holds its text.
//
// Thread-safety: every member takes the object's mutex.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_FILE_FAULTS_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_FILE_FAULTS_H_

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace nss_standin {

class FileFaults {
 public:
  // The next `count` fsyncs of the files (or, with `directory`, of the
  // directories) whose path holds `text` fail with `error`.
  void AddSyncError(const std::string& text, bool directory, int count, int error);
  // Reads of the files whose path holds `text` see at most their first
  // `length` bytes, until Clear.
  void AddReadCut(const std::string& text, uint64_t length);

  // Takes one use of the first sync fault for `path`, a directory or not:
  // its errno, or 0.
  int TakeSyncError(const std::string& path, bool directory);
  // The length at which reads of `path` end; UINT64_MAX when they are whole.
  uint64_t ReadLimit(const std::string& path) const;

  void Clear();
  std::string Dump() const;

 private:
  struct SyncError {
    std::string text;
    bool directory;
    int count;
    int error;
  };
  struct ReadCut {
    std::string text;
    uint64_t length;
  };

  mutable std::mutex m_mutex;
  std::list<SyncError> m_sync_errors;
  std::list<ReadCut> m_read_cuts;
};

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_FILE_FAULTS_H_
