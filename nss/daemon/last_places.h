// LastPlaces: where the files that workers held were when their volume
// stopped following them.
//
// A worker may still hold a file when its volume's stop has followed the
// last renames (or when the volume has gone: the stop's end, a volume that
// left the configuration). Its action may then be refused because a rename
// took the file away: nobody checks it where it went any more, so the
// worker names it there, and the tree that knew that place may be gone by
// then. FollowedFiles notes those places when it ends its following; the
// requests' origins keep this record alive as long as they need it.
//
// Thread-safety: safe for concurrent use; m_mutex guards m_paths.
#ifndef QUVEX_NSS_DAEMON_LAST_PLACES_H_
#define QUVEX_NSS_DAEMON_LAST_PLACES_H_

#include <mutex>
#include <string>
#include <unordered_map>

namespace quvex {
namespace nss {

class LastPlaces {
 public:
  LastPlaces() = default;
  LastPlaces(const LastPlaces&) = delete;
  LastPlaces& operator=(const LastPlaces&) = delete;

  // The followed file `file` (a key only, never followed) was at `path`.
  void Note(const void* file, std::string path);
  // Where `file` was, or `fallback` where nothing was noted.
  std::string PathOf(const void* file, const std::string& fallback) const;

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<const void*, std::string> m_paths;  // under m_mutex
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LAST_PLACES_H_
