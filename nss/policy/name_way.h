// NameWay: the directories on a file's way beneath its volume, held open,
// and the change times they and the file had when the way was taken.
//
// A scan that sends only a file's name has quvexd open that name itself, at
// some moment after the request has gone. The daemon holds the file it
// opened (ScannedFile), but quvexd reads whatever the name leads to then: a
// user who renames a directory on the way, or the file, in that moment (and
// back before the answer, if they like) has another file scanned in its
// place, and its verdict given to the held one. A user can see when to do
// it: the daemon's open shows in their own directory's inotify events, and
// the end of a lease's break tells its holder.
//
// On Linux file systems a rename changes the change time (ctime) of the
// inode it moves, as well as of the directories it takes the entry from and
// puts it in, and so does the removal of an entry (the inode's link count).
// An entry on the way can lead elsewhere only once the inode it led to has
// left it. So a way taken before the name is sent, whose directories below
// the base and whose file have the same change times after the answer, and
// whose name still leads to the held file, led to that file all the time in
// between: quvexd read the held file. The base (the volume's directory, or
// the directory of a file outside the volumes) is the administrator's and
// is not compared: a volume's top directory changes all the time. Any other
// change of an inode on the way (an entry made or removed in one of the
// directories below the base, a change of the file's attributes) fails the
// comparison too, and only costs a scan that carries the contents. A write
// to the file does not: it stamps the file's modification time with its
// change time, and NSS reports it, so the file's next request scans the new
// data. A rename of a file right in the base that such a write follows is
// hidden then; that request scans the file as it is again.
//
// The times compared are those the file system stamps. A kernel with
// multigrain timestamps (Linux 6.13 on ext4, XFS, Btrfs, tmpfs) stamps a
// change made after a time was read later than that time; an older one
// stamps with the clock's tick, so that two changes of a directory within
// one tick, the first before the way is taken, can share one time.
//
// The comparison also resolves the name anew from the base, as quvexd does:
// a directory held here that a rename has taken elsewhere still holds the
// file, so only the name tells where it leads now, whatever the times.
//
// Cost: the base directory is opened by its path, every directory below it
// from the one before (openat, O_PATH) and given one fstat when taken and
// one more when compared, and the file's entry one fstatat each time; the
// descriptors are held only from the send to the answer.
//
// Thread-safety: one thread uses an instance; the ScannedFile it was taken
// for must outlive it.
#ifndef QUVEX_NSS_POLICY_NAME_WAY_H_
#define QUVEX_NSS_POLICY_NAME_WAY_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace nss {

class ScannedFile;

class NameWay {
 public:
  // Takes the way to `file` by its path (ScannedFile::Where) now.
  explicit NameWay(const ScannedFile& file);
  NameWay(const NameWay&) = delete;
  NameWay& operator=(const NameWay&) = delete;

  // True when the way was taken and its name led to the file then: a name
  // sent from now on names the held file.
  bool LeadsToFile() const { return m_leads_to_file; }
  // True when the way led to the file when it was taken and still does,
  // every directory on it and the file with the change time it had then.
  bool Unchanged() const;

 private:
  const std::string m_relative;  // the file's path below the first directory
  std::vector<base::Descriptor> m_directories;
  std::vector<struct timespec> m_changed;  // one per directory below the base, in order
  struct stat m_entry;  // the file's entry when the way was taken
  bool m_leads_to_file = false;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NAME_WAY_H_
