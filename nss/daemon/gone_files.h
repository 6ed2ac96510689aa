// GoneFiles: the files of one volume that were not where their request
// named them, kept until the directory renames NSS lists next show where
// they went; and ListedFile, the origin (request_origin.h) of every request
// the NSS collector makes, which hands such a request over.
//
// Between the listing that names a file, the collector's modifier lookup and
// a worker's open, a user may rename a directory above the file. The lookup
// and the open then find nothing at the path, and that rename is an event of
// an epoch that is listed later. So each of them hands the file over (Add);
// after each pass the volume takes every entry (Take), maps its name through
// the renames listed since it was listed and queues the file anew where a
// rename moved it (VolumeFiles). An entry that no rename moved once a pass
// has listed every event NSS recorded before the entry came is gone for good
// (deleted, or moved by itself, which is an event of its own): it is
// forgotten with a DEBUG line.
//
// Bounded by count and by time: at most `limit` entries (a full memory drops
// its oldest entry for a new one), each kept at most `lifetime` (passes that
// keep failing settle nothing). Every entry a bound drops gets one WARN line,
// its request's Describe prefix + " - not scanned: not found at its path,
// and " + the reason.
//
// Thread-safety: GoneFiles is safe for concurrent use (m_mutex guards the
// entries and the pass count): workers add, the collector thread takes and
// puts back. ListedFile is immutable.
#ifndef QUVEX_NSS_DAEMON_GONE_FILES_H_
#define QUVEX_NSS_DAEMON_GONE_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nss/policy/check_request.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

class GoneFiles {
 public:
  typedef std::chrono::steady_clock Clock;

  struct Entry {
    std::string name;         // the file's NSS name where it was listed
    uint64_t position = 0;    // in the volume's DirectoryRenames
    uint64_t size = 0;
    std::string description;  // the request's Describe()
    uint64_t pass = 0;        // the passes begun before it came
    Clock::time_point since;
  };

  explicit GoneFiles(size_t limit, std::chrono::seconds lifetime,
                     std::function<Clock::time_point()> clock = Clock::now);

  // Keeps the file of `request`, listed as `name` at `position`.
  void Add(const CheckRequest& request, const std::string& name, uint64_t position);
  // A pass begins: its number. Entries that came before have a lower pass.
  uint64_t BeginPass();
  // Every entry, oldest first, except those kept longer than the lifetime,
  // which are dropped (WARN).
  std::vector<Entry> Take();
  // Entries taken that still wait, oldest first: they go before those that
  // came meanwhile, and the limit drops the oldest of all (WARN).
  void PutBack(std::vector<Entry> entries);
  size_t Size() const;

  // The line about a file that is not followed any more, at `level`:
  // description + " - not scanned: not found at its path, and " + reason.
  static void Report(const Entry& entry, int level, const std::string& reason);

 private:
  // Takes out the oldest entries beyond the limit. Needs m_mutex.
  std::vector<Entry> Bound();
  // The WARN lines of the entries Bound dropped, written without m_mutex.
  void ReportFull(const std::vector<Entry>& dropped) const;

  const size_t m_limit;
  const std::chrono::seconds m_lifetime;
  const std::function<Clock::time_point()> m_clock;
  mutable std::mutex m_mutex;
  std::deque<Entry> m_entries;  // under m_mutex, oldest first
  uint64_t m_passes = 0;        // under m_mutex
};

class ListedFile : public RequestOrigin {
 public:
  // `gone` is held weakly: a request may outlive a volume that left the
  // configuration, and its file is then nobody's to follow.
  ListedFile(const std::string& name, uint64_t position, std::weak_ptr<GoneFiles> gone);

  // Add to the volume's GoneFiles, when the volume is still there.
  void FileGone(const request_t& request) override;

 private:
  const std::string m_name;
  const uint64_t m_position;
  const std::weak_ptr<GoneFiles> m_gone;
};

// Whether nothing stands at `path` any more: its lstat fails with ENOENT or
// ENOTDIR (a directory on the way is gone, or is a file now).
bool IsGoneFile(const std::string& path);

// After a request failed: when its file was never opened (no ScannedFile)
// and is gone (IsGoneFile), hands it to its origin, if it has one.
void HandOverIfGone(const request_t& request);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_GONE_FILES_H_
