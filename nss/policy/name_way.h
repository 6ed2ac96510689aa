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
// directory it takes the entry from, of the one it puts it in, and of the
// inode it moves. So a way taken before the name is sent, whose directories
// and file have the same change times after the answer and whose name still
// leads to the held file, led to that file all the time in between: quvexd
// read the held file. Any other change on the way (a new entry in one of its
// directories, a change of the file's attributes or contents) fails the
// comparison too, and only costs a scan that carries the contents.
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
// from the one before (openat, O_PATH), each given one fstat when taken and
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
  std::vector<struct timespec> m_changed;  // one per directory, in their order
  struct stat m_entry;  // the file's entry when the way was taken
  bool m_leads_to_file = false;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NAME_WAY_H_
