// CheckQueue: the collector's pushes and the workers' waits for requests.
#include "nss/daemon/check_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/thread_time.hpp>

#include "base/qx_log.h"
#include "base/qx_posix_time.h"
#include "framework/threads_pool.h"
#include "nss/daemon/dropped_files.h"
#include "nss/daemon/gone_files.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

namespace {

// Whether the file of `request`, which nothing stands for at its path, is
// still there all the same: one already open (back from the lease waiter)
// is gone only when its last link is.
bool StillLinked(const CheckRequest& request) {
  struct stat status;
  return request.m_file && (::fstat(request.m_file->Get(), &status) != 0 || status.st_nlink > 0);
}

// Where the file of `request` is now: a request that moves with its file
// names it where its origin knows it is.
std::string PathNow(const CheckRequest& request) {
  return request.m_origin ? request.m_origin->CurrentPath(request) : request.m_filename;
}

// Whether `path` still leads to the file of `request`, which waits.
bool NamesItsFile(const CheckRequest& request, const std::string& path) {
  return !request.m_origin || PathNow(request) == path;
}

// Whether `request` may merge into `waiting`: the path still leads to the
// waiting request's file, and the two follow one file (a request that moves
// with its file would take the other's check with it).
bool MayMerge(const CheckRequest& waiting, const CheckRequest& request) {
  const void* waiting_key = waiting.m_origin ? waiting.m_origin->FollowedKey() : nullptr;
  const void* key = request.m_origin ? request.m_origin->FollowedKey() : nullptr;
  return NamesItsFile(waiting, request.m_filename) && (waiting_key == nullptr || key == nullptr || waiting_key == key);
}

}  // namespace

constexpr std::chrono::milliseconds CheckQueue::kExistenceCheckTime;

check_queue_t CheckQueue::Create(std::chrono::milliseconds existence_check_time) {
  return check_queue_t(new CheckQueue(std::make_shared<StopNaming>(existence_check_time)),
                       &CheckQueue::Destroy);
}

check_queue_t CheckQueue::CreateSharingChecks(const CheckQueue& queue) {
  return check_queue_t(new CheckQueue(queue.m_naming), &CheckQueue::Destroy);
}

CheckQueue::CheckQueue(std::shared_ptr<StopNaming> naming) : m_naming(std::move(naming)) {}

void CheckQueue::Destroy(CheckQueue* queue) { delete queue; }

CheckQueue::~CheckQueue() {
  // The collector has taken these files' events from NSS already: once the
  // queue is gone nothing records that they were never scanned but this line.
  // A file deleted since it was queued needs no scan: under churn (a build's
  // temporary files) naming those would bury the few that do. But asking
  // costs the volume's latency, and a supervisor that loses patience with
  // the stop ends it with SIGKILL, which names nothing: past the time for
  // the questions, a file gone is named too.
  if (m_requests.empty() || !base::Log.IsWarnEnabled()) return;
  DroppedFiles files(m_volumes_directory);
  for (const request_t& request : m_requests) {
    // A rename may have taken the file away from the path it was queued
    // with: asked about there, a file deleted since would pass for one that
    // exists wherever something else stands at the old path.
    files.Add(PathNow(*request));
  }
  files.Check(*m_naming);
  const char kDropped[] = " - not scanned: dropped from the queue at shutdown";
  bool told = false;
  // Two followed files may wait at one path (a rename took one of them
  // away, maybe): what stands there is named once, with the latest size.
  std::unordered_map<std::string, size_t> latest;
  for (size_t index = 0; index < m_requests.size(); ++index) latest[files.Path(index)] = index;
  std::unordered_set<std::string> named;
  for (size_t index = 0; index < m_requests.size(); ++index) {
    if (!named.insert(files.Path(index)).second) continue;
    const CheckRequest& request = *m_requests[latest[files.Path(index)]];
    const DroppedFiles::State state = files.StateOf(index);
    if (state == DroppedFiles::State::kUnchecked && !told) {
      const std::string unchecked = "no time left to check that the dropped files still exist: the next " +
                                    std::to_string(files.Unchecked()) + " are named without it";
      base::Log.Write(base::kLogWarn, unchecked.c_str());
      told = true;
    }
    const std::string& path = files.Path(index);
    if (state != DroppedFiles::State::kGone || StillLinked(request)) {
      base::Log.Write(base::kLogWarn, CheckRequest::Describe(path, request.m_size, kDropped).c_str());
    } else if (base::Log.IsDebugEnabled()) {
      base::Log.Write(base::kLogDebug,
                      CheckRequest::Describe(path, request.m_size, " - not scanned: gone before shutdown").c_str());
    }
  }
}

void CheckQueue::SetVolumesDirectory(const std::string& directory) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_volumes_directory = directory;
}

std::unordered_map<const CheckRequest*, std::string> CheckQueue::PlacesMovedTo() {
  struct Staying {
    request_t request;  // keeps its address while asked about
    std::string path;
    std::string place;
  };
  std::vector<Staying> staying;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    for (const request_t& request : m_requests) {
      if (!request->m_origin || request->m_file) continue;
      std::string place = request->m_origin->PlaceMovedTo(*request);
      if (!place.empty()) staying.push_back(Staying{request, request->m_filename, std::move(place)});
    }
  }
  // Asked without m_mutex: the volume may be slow, and the workers pop.
  std::unordered_map<const CheckRequest*, std::string> moved;
  for (Staying& each : staying) {
    if (IsGoneFile(each.path) && !IsGoneFile(each.place)) moved.emplace(each.request.get(), std::move(each.place));
  }
  return moved;
}

void CheckQueue::TakeCurrentPaths() {
  // A request that stays at its path, where nothing stands any more, is
  // taken where the renames listed put its file's name if something stands
  // there, as a worker that missed it would have it looked for.
  const std::unordered_map<const CheckRequest*, std::string> moved = PlacesMovedTo();
  std::deque<request_t> checked;  // let go, and logged, once m_mutex is
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    std::deque<request_t> kept;
    for (request_t& request : m_requests) {
      if (!request->m_origin || request->m_file) {
        kept.push_back(std::move(request));
        continue;
      }
      const auto elsewhere = moved.find(request.get());
      std::string path =
          elsewhere != moved.end() ? elsewhere->second : request->m_origin->CurrentPath(*request);
      const auto indexed = m_waiting.find(request->m_filename);
      const bool owns_index = indexed != m_waiting.end() && indexed->second == request.get();
      // A request made for a write that another request's check read
      // already: it names nothing left unchecked.
      if (request->m_origin->CheckedAsItStands(path)) {
        if (owns_index) m_waiting.erase(indexed);
        request->m_filename = std::move(path);
        checked.push_back(std::move(request));
        continue;
      }
      // A request put back while a rename not listed yet left its path
      // unsure was queued unindexed: it is indexed where it stands now too.
      if (path != request->m_filename || !owns_index) {
        if (owns_index) m_waiting.erase(indexed);
        request->m_filename = std::move(path);
        // A request queued for the new path by itself keeps the index: the
        // later pushes of its path are its.
        m_waiting.emplace(request->m_filename, request.get());
      }
      kept.push_back(std::move(request));
    }
    m_requests.swap(kept);
    m_final_paths.clear();
    for (const request_t& request : m_requests) m_final_paths.insert(request->m_filename);
  }
  if (!base::Log.IsDebugEnabled()) return;
  for (const request_t& request : checked) {
    base::Log.Write(base::kLogDebug, request->Describe(" - not named at shutdown: checked as it stands").c_str());
  }
}

bool CheckQueue::Push(request_t request) {
  std::shared_ptr<RequestOrigin> replaced;  // let go once m_mutex is
  boost::lock_guard<boost::mutex> lock(m_mutex);
  auto [waiting, added] = m_waiting.emplace(request->m_filename, request.get());
  if (!added) {
    CheckRequest& queued = *waiting->second;
    if (MayMerge(queued, *request)) {
      replaced = Merge(*request, &queued);
      return false;
    }
    // A rename has taken the waiting request's file elsewhere, and it goes
    // there with it, or may: the path names another file now, queued by
    // itself.
    m_waiting.erase(waiting);
    waiting = m_waiting.emplace(request->m_filename, request.get()).first;
  }
  Insert(request, waiting, false);
  m_cond.notify_one();
  return true;
}

bool CheckQueue::MergeIntoWaiting(const CheckRequest& request) {
  std::shared_ptr<RequestOrigin> replaced;  // let go once m_mutex is
  boost::lock_guard<boost::mutex> lock(m_mutex);
  const auto waiting = m_waiting.find(request.m_filename);
  if (waiting == m_waiting.end() || !MayMerge(*waiting->second, request)) {
    return m_final_paths.count(request.m_filename) != 0;
  }
  replaced = Merge(request, waiting->second);
  return true;
}

std::shared_ptr<RequestOrigin> CheckQueue::Merge(const CheckRequest& request, CheckRequest* waiting) {
  // Not yet any worker's: one that takes it does so under m_mutex.
  waiting->m_modifier = request.m_modifier;
  waiting->m_size = request.m_size;
  // Both follow one file, and the later one knows which file its lookup
  // found at the path now: the one a worker is to open there.
  std::shared_ptr<RequestOrigin> replaced;
  if (waiting->m_origin && request.m_origin && request.m_origin->LookedAfter(*waiting->m_origin)) {
    replaced = std::move(waiting->m_origin);
    waiting->m_origin = request.m_origin;
  }
  return replaced;
}

std::deque<request_t> CheckQueue::TakeAll() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_waiting.clear();
  std::deque<request_t> taken;
  taken.swap(m_requests);
  return taken;
}

void CheckQueue::PutBack(request_t request) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (request->m_file || !NamesItsFile(*request, request->m_filename)) {
    m_requests.push_front(request);
    m_cond.notify_one();
    return;
  }
  const auto [waiting, added] = m_waiting.emplace(request->m_filename, request.get());
  if (added) {
    Insert(request, waiting, true);
  } else {
    // The newer request holds the file's latest size and modifier; the place
    // is the older one's, which was queued first.
    const CheckRequest* const queued_again = waiting->second;
    const auto newer = std::find_if(m_requests.begin(), m_requests.end(),
                                    [queued_again](const request_t& queued) {
                                      return queued.get() == queued_again;
                                    });
    assert(newer != m_requests.end() && "a waiting request is queued");
    std::rotate(m_requests.begin(), newer, newer + 1);
  }
  m_cond.notify_one();
}

void CheckQueue::Insert(const request_t& request, WaitingIndex::iterator indexed, bool at_front) {
  try {
    if (at_front) {
      m_requests.push_front(request);
    } else {
      m_requests.push_back(request);
    }
  } catch (...) {
    m_waiting.erase(indexed);
    throw;
  }
}

request_t CheckQueue::Pop(BaseThreadsPool& pool) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  // A worker of a busy queue takes the next request at once; only one that
  // has to wait asks its pool for its idle time (under the pool's lock,
  // never while holding the queue's) and reads the clock.
  if (m_requests.empty()) {
    lock.unlock();
    WaitForRequest(pool, lock);
  }
  return TakeFront();
}

request_t CheckQueue::TakeFront() {
  request_t request = m_requests.front();
  const auto indexed = m_waiting.find(request->m_filename);
  // A request whose file was open when it was put back is not indexed, and
  // the entry of its name may be a newer request's.
  if (indexed != m_waiting.end() && indexed->second == request.get()) m_waiting.erase(indexed);
  m_requests.pop_front();
  return request;
}

void CheckQueue::WaitForRequest(BaseThreadsPool& pool, boost::unique_lock<boost::mutex>& lock) {
  int idle_seconds = pool.GetIdleTimeout();
  // Fixed once: wakes that bring nothing for this worker (requests taken by
  // others, the pool's notifications) must not extend its idle time.
  const boost::system_time deadline =
      base::UniversalTimeNow() + boost::posix_time::seconds(idle_seconds);

  lock.lock();
  while (m_requests.empty()) {
    pool.CheckForStop();
    if (idle_seconds == 0) {
      m_cond.wait(lock);
    } else if (!m_cond.timed_wait(lock, deadline) && m_requests.empty()) {
      lock.unlock();
      pool.ExitOnIdleTimeout();
      // Kept for the pool's minimum: from now on it waits without a limit.
      idle_seconds = 0;
      lock.lock();
    }
  }
}

size_t CheckQueue::Size() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_requests.size();
}

}  // namespace nss
}  // namespace quvex
