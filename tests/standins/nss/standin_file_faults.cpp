/*
 * Holds two fault lists under one mutex, each matched against a file's path through the mount by
 * substring. Sync errors are used up one at a time by TakeSyncError, which the fsync handlers call
 * before syncing. Read cuts stay in place until Clear and are folded by ReadLimit into the
 * smallest length that applies. Dump prints both lists.
 */
#include "standin_file_faults.h"

#include <algorithm>

namespace nss_standin {

void FileFaults::AddSyncError(const std::string& text, bool directory, int count, int error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sync_errors.push_back(SyncError{text, directory, count, error});
}

void FileFaults::AddReadCut(const std::string& text, uint64_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_read_cuts.push_back(ReadCut{text, length});
}

// The first matching fault in insertion order wins. Its count is decremented, and the fault is
// erased once the count reaches 0; the return right after the erase keeps the invalidated iterator
// unused. A fault added with count 2 fails two fsyncs, then 0 is returned.
int FileFaults::TakeSyncError(const std::string& path, bool directory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto fault = m_sync_errors.begin(); fault != m_sync_errors.end(); ++fault) {
    if (fault->directory != directory || path.find(fault->text) == std::string::npos) continue;
    const int error = fault->error;
    if (--fault->count <= 0) m_sync_errors.erase(fault);
    return error;
  }
  return 0;
}

// With cuts of 100 and 40 bytes both matching a path, reads stop at 40; with none matching, the
// UINT64_MAX result leaves reads whole.
uint64_t FileFaults::ReadLimit(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t limit = UINT64_MAX;
  for (const ReadCut& cut : m_read_cuts) {
    if (path.find(cut.text) != std::string::npos) limit = std::min(limit, cut.length);
  }
  return limit;
}

void FileFaults::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sync_errors.clear();
  m_read_cuts.clear();
}

std::string FileFaults::Dump() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  for (const SyncError& fault : m_sync_errors) {
    text += std::string(fault.directory ? "fsyncdir-errno " : "fsync-errno ") +
            std::to_string(fault.error) + " count=" +
            std::to_string(fault.count) + " on " + fault.text + "\n";
  }
  for (const ReadCut& cut : m_read_cuts) {
    text += "cut-reads at " + std::to_string(cut.length) + " on " + cut.text + "\n";
  }
  return text;
}

}  // namespace nss_standin
