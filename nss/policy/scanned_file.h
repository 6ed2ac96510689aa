// ScannedFile: the one descriptor through which the daemon reaches a user's
// file, from its scan to the last step of its action.
//
// The daemon runs as root and the files belong to the file server's users,
// who may rename a directory and put a symbolic link in its place, or swap
// the file for a FIFO, a device or another file, at any moment. A path
// resolved again at each step would then let a user choose what root reads,
// writes or changes. So the file is opened once, beneath its volume's
// directory without following any link (UserFile), and only a regular file
// is accepted. Its size, device and inode are taken from that descriptor;
// reads and writes reopen that very inode (never the path), and every step
// that must name the file by its path (an NSS request) first checks that the
// path still leads to it.
//
// The path is looked up once, beneath the volume as O_PATH (nothing read,
// no permission needed, no FIFO's or device's own open run), and only a
// regular file is accepted; its data is then opened for reading from that
// descriptor, without blocking, never by the path again. That descriptor
// keeps any new write lease off the file for as long as the daemon holds it
// (the kernel grants one only while nobody else has the file open), so that
// neither quvexd's own open of the name nor a later read here meets a lease;
// a read lease holds off only writers, so the cure holds the file open for
// writing as well (OpenForWriting) before its write, which keeps any new
// lease off.
//
// When the data's open is refused, the O_PATH descriptor stays, so that a
// file the daemon may not read (the volume's copyInhibit, the daemon's
// account) is still scanned by name. A refusal with EWOULDBLOCK means that a
// lease was on the file and the open has begun its break: the file then
// awaits that break (AwaitsLeaseBreak), and OpenAfterLeaseBreak gives it its
// data once the holder has given the lease up or the kernel has ended it
// (within /proc/sys/fs/lease-break-time). The break tells the holder the
// moment of the open, and they may rename the file's directories right then:
// the inode whose lease broke is the one held, whatever the name leads to
// afterwards.
//
// No open here but OpenAfterLeaseBreak ever waits for a lease: the check
// workers call the others, and a user's lease must not hold one of them
// (the daemon's lease waiter calls OpenAfterLeaseBreak off the workers).
//
// Thread-safety: immutable after construction; any thread may use it.
#ifndef QUVEX_NSS_POLICY_SCANNED_FILE_H_
#define QUVEX_NSS_POLICY_SCANNED_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/qx_change_moment.h"
#include "base/qx_descriptor.h"
#include "nss/policy/check_request.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

class ConfHolder;

// A refusal of a step that names the file by its path: the path no longer
// leads to the file scanned (a rename took it away, or put another file
// there). The held file may well be elsewhere on the volume.
class FileMovedError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

class ScannedFile {
 public:
  // Opens `path` as described above. A failed open or status throws
  // std::domain_error "can`t open file " + path + ": " + strerror(errno)
  // (a link, on the way or at the file, gives ELOOP); anything else but a
  // regular file throws
  // std::domain_error "can`t open file " + path + ": not a regular file".
  ScannedFile(const std::string& path, const ConfHolder& conf);
  // The same, for the file at `path` reached as `where` says (Where).
  ScannedFile(const std::string& path, const UserFile& where);
  ScannedFile(const ScannedFile&) = delete;
  ScannedFile& operator=(const ScannedFile&) = delete;

  const std::string& Path() const { return m_path; }
  // The descriptor: open for reading, or O_PATH when that open was refused.
  int Get() const { return m_file.Get(); }
  // The size when it was opened: the size that is scanned.
  uint64_t Size() const { return static_cast<uint64_t>(m_status.st_size); }
  // The mode bits when it was opened.
  mode_t Mode() const { return m_status.st_mode; }
  // Its whole status when it was opened (device, inode, size, times).
  const struct stat& OpenedStatus() const { return m_status; }

  // How the file is reached from its volume (no descriptor held), to open
  // it anew by its path.
  const UserFile& Where() const { return m_user_file; }
  // The change-time clock read just before the path was looked up (the
  // lookup that found every component a real directory and the file a
  // regular file): an inode on the way stamped before it has not changed
  // since that lookup. A file back from a lease's break keeps its first
  // lookup's.
  const base::ChangeMoment& LookedUpAfter() const { return m_looked_up_after; }

  // The same inode opened again with `flags`, for reading or writing,
  // without waiting for a lease: an invalid Descriptor with errno set on
  // failure, EWOULDBLOCK when a lease holds such an open off (the open has
  // begun its break). While HoldsWriter, no lease can be on the file.
  base::Descriptor Reopen(int flags) const;

  // True when the open for reading found a lease on the file and began its
  // break: the descriptor is O_PATH and the data waits for that break.
  bool AwaitsLeaseBreak() const { return m_awaits_lease_break; }
  // For a file whose open with `flags` (O_RDONLY: the first open, which
  // AwaitsLeaseBreak; O_WRONLY: OpenForWriting) was refused for a lease:
  // waits for the break as every other opener does (the kernel ends it
  // within its lease-break time). O_RDONLY returns this very file with its
  // data open for reading, or null when that open fails; O_WRONLY returns it
  // held open for writing as well, or, when that open fails, without (then
  // WriteAwaited tells it was tried); null when the file's own descriptor
  // cannot be duplicated. The status is taken anew: the file is scanned
  // again after such a wait.
  std::shared_ptr<const ScannedFile> OpenAfterLeaseBreak(int flags) const;

  // This very file held open for writing as well, without waiting for a
  // lease: a step that must write it (the cure) takes this before it acts,
  // and the descriptor keeps any lease off the file from then on (the
  // kernel grants a read lease only while nobody has it open for writing).
  // The status stays the scanned one. Null with errno set on failure,
  // EWOULDBLOCK when a lease holds writers off (the open has begun its
  // break: OpenAfterLeaseBreak(O_WRONLY) waits for it).
  std::shared_ptr<const ScannedFile> OpenForWriting() const;
  // True when the file is held open for writing as well.
  bool HoldsWriter() const { return m_writer.IsValid(); }
  // True when this file came from OpenAfterLeaseBreak(O_WRONLY), whose
  // open for writing may have failed after the break (a readOnly file).
  bool WriteAwaited() const { return m_write_awaited; }

  // Throws std::domain_error(refused + "it changed since it was scanned")
  // unless the file still has the size it was opened with (refused +
  // strerror(errno) when its status cannot be read).
  void CheckSize(const std::string& refused) const;
  // As CheckSize, and refuses as well a file written since it was opened
  // (another modification time) whatever its size: for a step that would
  // undo a later save (the cure's overwrite, the removal). Only writes set
  // that time; an NSS attribute change is not known to leave it alone, so
  // this goes before the step's attribute requests, and CheckSize after them.
  void CheckUnwritten(const std::string& refused) const;
  // The modification time now, for a step that asks NSS to change the
  // file's attributes first and must later tell a write from them: taken
  // after those requests, it is what CheckUnwrittenSince compares with.
  // Throws std::domain_error(refused + strerror(errno)) when the status
  // cannot be read.
  struct timespec Modified(const std::string& refused) const;
  // As CheckUnwritten, with the modification time `since` (from Modified)
  // in place of the one the file was opened with.
  void CheckUnwrittenSince(const struct timespec& since, const std::string& refused) const;

  // Resolves the path again beneath the volume without following links and
  // throws std::domain_error(refused + reason) unless it leads to this very
  // file (same device and inode): reason is strerror(errno) when it cannot
  // be resolved, else "it is no longer the file that was scanned". The
  // error is a FileMovedError where nothing or another file stands there.
  void CheckPath(const std::string& refused) const;

  // Removes the path's entry beneath the volume (never a link's target)
  // when it is this very file: throws FileMovedError(refused + "it is no
  // longer the file that was scanned") when another entry stands there now.
  // False with errno set on any other failure.
  bool Unlink(const std::string& refused) const;

 private:
  // The file of `waited` with its data open as `data`, whose status is
  // `status`.
  ScannedFile(const ScannedFile& waited, base::Descriptor data, const struct stat& status);
  // This file, its descriptor duplicated, with `writer` (which may be
  // invalid) and the status taken anew when `status_anew`, else the
  // scanned one. Null with errno set on failure.
  std::shared_ptr<const ScannedFile> WithWriter(base::Descriptor writer, bool status_anew,
                                                bool write_awaited) const;

  std::string m_path;
  UserFile m_user_file;
  base::ChangeMoment m_looked_up_after;  // before m_file: its open is the lookup
  bool m_awaits_lease_break = false;
  bool m_write_awaited = false;
  base::Descriptor m_file;
  base::Descriptor m_writer;
  struct stat m_status;
};

// The file of the request's action: the one the worker opened for the scan,
// or, when the request failed before that, the file opened now (and kept in
// the request for the action's later steps). Throws as the constructor.
const ScannedFile& ActionFile(CheckRequest& request, const ConfHolder& conf);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_SCANNED_FILE_H_
