// GoneFiles: the bounded memory of files not found at their path, and the
// hand-over to it.
#include "nss/daemon/gone_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/qx_log.h"

namespace quvex {
namespace nss {

GoneFiles::GoneFiles(size_t limit, std::chrono::seconds lifetime,
                     std::function<Clock::time_point()> clock)
    : m_limit(limit), m_lifetime(lifetime), m_clock(std::move(clock)) {}

void GoneFiles::Add(const CheckRequest& request, const std::string& name, uint64_t position) {
  Entry entry;
  entry.name = name;
  entry.position = position;
  entry.size = request.m_size;
  entry.description = request.Describe();
  entry.since = m_clock();
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    entry.pass = m_passes;
    m_entries.push_back(std::move(entry));
    dropped = Bound();
  }
  ReportFull(dropped);
}

uint64_t GoneFiles::BeginPass() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ++m_passes;
}

std::vector<GoneFiles::Entry> GoneFiles::Take() {
  std::deque<Entry> taken;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_entries);
  }
  const Clock::time_point now = m_clock();
  std::vector<Entry> kept;
  kept.reserve(taken.size());
  for (Entry& entry : taken) {
    if (now - entry.since > m_lifetime) {
      Report(entry, base::kLogWarn,
             "no directory rename listed within " + std::to_string(m_lifetime.count()) +
                 " s moved it");
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

void GoneFiles::PutBack(std::vector<Entry> entries) {
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.insert(m_entries.begin(), std::make_move_iterator(entries.begin()),
                     std::make_move_iterator(entries.end()));
    dropped = Bound();
  }
  ReportFull(dropped);
}

size_t GoneFiles::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

std::vector<GoneFiles::Entry> GoneFiles::Bound() {
  std::vector<Entry> dropped;
  while (m_entries.size() > m_limit) {
    dropped.push_back(std::move(m_entries.front()));
    m_entries.pop_front();
  }
  return dropped;
}

void GoneFiles::ReportFull(const std::vector<Entry>& dropped) const {
  for (const Entry& entry : dropped) {
    Report(entry, base::kLogWarn,
           "more than " + std::to_string(m_limit) + " such files wait for a directory rename");
  }
}

void GoneFiles::Report(const Entry& entry, int level, const std::string& reason) {
  if (!base::Log.IsEnabled(level)) return;
  const std::string line = entry.description + " - not scanned: not found at its path, and " + reason;
  base::Log.Write(level, line.c_str());
}

ListedFile::ListedFile(const std::string& name, uint64_t position, std::weak_ptr<GoneFiles> gone)
    : m_name(name), m_position(position), m_gone(std::move(gone)) {}

void ListedFile::FileGone(const request_t& request) {
  if (const std::shared_ptr<GoneFiles> gone = m_gone.lock()) gone->Add(*request, m_name, m_position);
}

bool IsGoneFile(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void HandOverIfGone(const request_t& request) {
  if (request->m_origin && !request->m_file && IsGoneFile(request->m_filename)) {
    request->m_origin->FileGone(request);
  }
}

}  // namespace nss
}  // namespace quvex
