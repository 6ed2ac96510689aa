// NameLedToFile: whether the name a file was opened by has led to that very
// file from the open until now, told by the change times on its way.
//
// A scan that sends only a file's name has quvexd open that name itself, at
// some moment after the request has gone. The daemon holds the file it
// opened (ScannedFile), but quvexd reads whatever the name leads to then: a
// user who renames a directory on the way, or the file, in that moment (and
// back before the answer, if they like) has another file scanned in its
// place, and its verdict given to the held one. A user can see when to do
// it: the daemon's open shows in their own directory's inotify events, and
// the signal that starts a lease's break tells its holder. So an answer for
// the name counts for the held file only when this holds after it.
//
// The way is a chain of entries: the base (the volume's directory, or the
// directory of a file outside the volumes: the administrator's, taken as it
// is) holds the entry of the first directory below it, each directory the
// entry of the next, the last one the file's. On Linux file systems an entry
// comes to lead elsewhere only through a change of both its ends: a rename
// or a removal stamps the change time (ctime) of the directory it takes the
// entry from, and of the inode the entry led to (moved, or one link fewer).
// What is made or removed beside an inode changes only the directory, a
// write to the file or an entry made in a directory only that inode. So an
// entry leads where it led as long as one of its ends has not changed:
// through an unchanged directory, to the inode it led to before; to an
// unchanged inode found at the name, since before. Only a change at both
// ends, which a rename or removal on the way makes (there and back
// included), costs a scan with the contents; files made beside the file or
// beside a directory on its way cost none, at any depth.
//
// "Not changed" means not since the file's path was looked up: ScannedFile
// reads the change-time clock just before its open (ChangeMoment), and
// that lookup found each entry leading to a real directory, the last to the
// file. An entry through an unchanged directory leads there still, never to
// a link put there after the lookup. Nothing is looked at before the send.
//
// After the answer the ends are looked at from the file up, each directory
// by its path below the base without following a link at it (fstatat): a
// look resolves the path through the entries above it, which the looks
// taken later, higher up, show to have held until then, so the whole chain
// held from the lookup to the last look. The file is looked at through the
// descriptor held (fstat); one that changed only before its status was
// taken (within the clock's tick of the lookup, or at a lease's break) is
// looked for at its name as well. One directory's look serves the entry
// above it and the entry below it, so while the directories looked at are
// unchanged every other one is skipped (the file's own directory first);
// where one has changed, the one below it is looked at after it.
//
// Cost, for a file k directories below the base whose way is unchanged: no
// system call before the send; after the answer one fstat and ceil(k / 2)
// fstatat calls (none for a file right in the base, one for k = 1 or 2, two
// for k = 3 or 4). Each directory looked at that has changed, and a file
// written meanwhile, costs one fstatat more; a file changed just before its
// lookup, one more for its name. Nothing is opened.
//
// The change times are those the file system stamps, compared with the
// clock as ChangeMoment says: stamped by this machine's kernel, with the
// real-time clock not set back during the scan. A directory changed within
// the clock's tick before the lookup counts as changed since.
//
// Thread-safety: reads only; any thread may call it.
#ifndef QUVEX_NSS_POLICY_NAME_WAY_H_
#define QUVEX_NSS_POLICY_NAME_WAY_H_

namespace quvex {
namespace nss {

class ScannedFile;

// True when the path `file` was opened by (ScannedFile::Where) has led to
// that very file all the time from its lookup until this call, as above;
// false also when that cannot be told. The file's status (OpenedStatus) must
// have been taken before anything read its name.
bool NameLedToFile(const ScannedFile& file);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NAME_WAY_H_
