// NameWay: the directories on a file's way beneath its volume, and the
// identities and change times they and the file had when the way was taken.
//
// A scan that sends only a file's name has quvexd open that name itself, at
// some moment after the request has gone. The daemon holds the file it
// opened (ScannedFile), but quvexd reads whatever the name leads to then: a
// user who renames a directory on the way, or the file, in that moment (and
// back before the answer, if they like) has another file scanned in its
// place, and its verdict given to the held one. A user can see when to do
// it: the daemon's open shows in their own directory's inotify events, and
// the signal that starts a lease's break tells its holder.
//
// On Linux file systems a rename changes the change time (ctime) of the
// inode it moves, as well as of the directories it takes the entry from and
// puts it in, and so does the removal of an entry (the inode's link count):
// an entry on the way can lead elsewhere only once the inode it led to has
// left it. So a rename of a directory on the way shows in the change time of
// the directory above it, or in its own, and a rename of the file in the
// file's. Each directory below the base but the file's own is looked at by
// its name from the base, without following a link at it, when the way is
// taken before the name is sent and again after the answer, and so is the
// file after the answer, whose status from its open (which comes first)
// stands for the first look; the file's own directory is looked at only
// when it lies right below the base. The same inodes with the same change
// times led to the held file all the time in between: quvexd read the held
// file. A directory that a rename has taken elsewhere is another inode at
// the name by then, or the same one changed.
//
// The base (the volume's directory, or the directory of a file outside the
// volumes) is the administrator's and is not compared: a volume's top
// directory changes all the time; nor is the file's own directory below
// another, where files come and go beside it all the time. Any other change
// of an inode looked at (an entry made or removed in a directory above the
// file's, a change of the file's attributes) fails the comparison too, and
// only costs a scan that carries the contents. A write to the file does not: it stamps
// the file's modification time with its change time, and NSS reports it, so
// the file's next request scans the new data. A rename of a file right in
// the base that such a write follows is hidden then; that request scans the
// file anew.
//
// The times compared are those the file system stamps. A kernel with
// multigrain timestamps (Linux 6.13 on ext4, XFS, Btrfs, tmpfs) stamps a
// change made after a time was read later than that time; an older one
// stamps with the clock's tick, so that two changes of a directory within
// one tick, the first before the way is taken, can share one time.
//
// Cost: every directory looked at twice (fstatat), when the way is taken and
// when it is compared, and the file once, when it is compared: for a file k
// directories below the base, 2(k - 1) + 1 calls (3 for k = 1); nothing is
// opened, and no descriptor held.
//
// Thread-safety: one thread uses an instance; the ScannedFile it was taken
// for must outlive it.
#ifndef QUVEX_NSS_POLICY_NAME_WAY_H_
#define QUVEX_NSS_POLICY_NAME_WAY_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

class ScannedFile;

class NameWay {
 public:
  // Takes the way to `file` by its path (ScannedFile::Where) now.
  explicit NameWay(const ScannedFile& file);
  NameWay(const NameWay&) = delete;
  NameWay& operator=(const NameWay&) = delete;

  // True when the name leads to the file now, every directory on its way
  // below the base the same inode with the change time it had when the way
  // was taken, and the file with the one it had when it was opened (a write
  // to it aside): then the name led to the file from the moment the way was
  // taken on.
  bool Unchanged() const;

 private:
  // A directory below the base: its path there and its status when taken.
  struct Directory {
    std::string path;
    struct stat status;
  };

  const UserFile& m_where;                // the file's, below its base
  const struct stat m_file;              // the file's status at its open
  std::vector<Directory> m_directories;  // from the base down to the file's
  bool m_taken = false;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NAME_WAY_H_
