// LastPlaces: where the files that workers held may have been when their
// volume stopped following them.
//
// A worker may still hold a file when its volume's stop has followed the
// last renames (or when the volume has gone: the stop's end, a volume that
// left the configuration). Its action may then be refused because a rename
// took the file away: nobody checks it where it went any more, so the
// worker names it there, at the place of those the renames may have put it
// at where it finds the very file it holds; and the tree that knew those
// names may be gone by then. FollowedFiles notes them when it ends its
// following; the requests' origins keep this record alive as long as they
// need it. Where the stop looked and found the very file a worker holds,
// leaving it to the worker, that place comes first.
//
// What a file's places cost: every reading of its current name is searched
// (NameReadings: a backslash in a directory's name read otherwise is what a
// rename leaves a worker's file under), and the first reading of each of its
// other names taken; asked only by a worker whose action was refused once
// the following had ended.
//
// Thread-safety: safe for concurrent use; m_mutex guards m_names and
// m_standing. FollowedFiles notes under its own mutex, so m_mutex is taken
// under that one, never the other way round; PathsOf looks at the volume
// with neither held.
#ifndef QUVEX_NSS_DAEMON_LAST_PLACES_H_
#define QUVEX_NSS_DAEMON_LAST_PLACES_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quvex {
namespace nss {

class LastPlaces {
 public:
  // `volume_path`: the volume's directory.
  explicit LastPlaces(std::string volume_path) : m_volume_path(std::move(volume_path)) {}
  LastPlaces(const LastPlaces&) = delete;
  LastPlaces& operator=(const LastPlaces&) = delete;

  // The followed file `file` (a key only, never followed) had the NSS
  // names `names`, its current one first.
  void Note(const void* file, std::vector<std::string> names);
  // The file `device`:`inode`, which a worker holds, stands at `path`.
  void NoteStanding(dev_t device, ino_t inode, const std::string& path);
  // The paths on the volume where `file`, held as `device`:`inode`, may
  // stand (above): where it was found standing first.
  std::vector<std::string> PathsOf(const void* file, dev_t device, ino_t inode) const;

 private:
  const std::string m_volume_path;
  mutable std::mutex m_mutex;
  std::unordered_map<const void*, std::vector<std::string>> m_names;  // under m_mutex
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> m_standing;  // under m_mutex
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LAST_PLACES_H_
