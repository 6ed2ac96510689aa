// The quarantine store: infected files kept out of the users' reach together
// with what is needed to put them back.
//
// The store is the flat directory Quarantine/Path. Each entry is two files:
// the data file, a byte copy of the original named after its file name and
// six characters that make it unique, and its info file, the data file's
// name followed by "-info", holding one QuarantineInfo record (see
// quarantine_info.h for the format, quarantine_name.h for the names). The
// daemon's quarantine action puts files in; the tool lists, restores and
// removes them. Neither program locks the directory.
//
// The originals and the restore targets are users' files, opened with the
// base layer's beneath-open helper: below NSS/NSSVolumesMountDir no symbolic
// link is followed under the volume's directory. An original is the
// request's ScannedFile, the descriptor its scan used; a restore target is
// created beneath the directory the tool opened and checked once
// (restore_target.h). So a link or a swapped directory cannot make the daemon
// or the tool (often root) read or create another file than the one named.
//
// Every failure is an exception for the caller; nothing is logged apart from
// the lines named below (on `Log`, each only when its level is enabled).
//
// Thread-safety: no state and no lock. Puts may run on many threads at once:
// mkstemp makes data file names unique and info names follow from them. The
// tool may meet a data file whose info file is not written yet; loading that
// entry then fails with "can`t open info file ".
#ifndef QUVEX_NSS_POLICY_QUARANTINE_H_
#define QUVEX_NSS_POLICY_QUARANTINE_H_

#include <sys/stat.h>

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "base/qx_descriptor.h"
#include "ipc/protocols/scan_proto.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/quarantine_info.h"
#include "nss/policy/quarantine_name.h"

namespace quvex {
namespace nss {

// Copies the request's file into the store with its record, and sets the
// request's quarantine path to the new data file. In order:
//  - takes the request's ScannedFile (ActionFile: opened now when the worker
//    had not; a link or a non-regular file throws std::domain_error "can`t
//    open file "); a file whose size is no longer the scanned one throws
//    std::domain_error "can`t put file " + path + " to quarantine: it changed
//    since it was scanned"; nothing has been changed then;
//  - reads its NSS metadata through that descriptor, before the attributes
//    change, so that a restore gives them back;
//  - clears deleteInhibit, then copyInhibit (ClearAttrBeforeAction: not asked
//    for a name NSS requests cannot carry; each request preceded
//    by the check that the path still leads to that file, refused with the
//    same "can`t put file " text; their errors end the put);
//  - DEBUG "filename=" + name + " left=" + (name length + 6) + " right=" +
//    m_quarantine_name_max, and shortens the name (QuarantineNamePrefix);
//  - creates the data file (mode 0600) in m_quarantine_path; failing that,
//    std::domain_error "Can`t create new empty file in quarantine";
//  - reopens the scanned inode for reading (no path walk) and copies at most
//    the scanned size (filesystem_error "can`t copy file" with both paths on
//    failure); a size that changed meanwhile, or a write since the
//    modification time taken just before the copy (kept in the request for
//    the removal that follows), throws as above, and so do reads
//    that end before the scanned size (std::domain_error "can`t put file " +
//    path + " to quarantine: only " + N + " of its " + size + " bytes could
//    be read"); then sets the data file's mode to Quarantine/FilesMode
//    ("can`t change mode ") and syncs it to disk (a failed fsync:
//    "can`t copy file");
//  - creates the info file exclusively (mode 0600, no link followed; failing
//    that or failing to write or sync it, filesystem_error "can`t create info
//    file ") with the record (its size the bytes kept), then sets its mode to
//    Quarantine/FilesMode ("can`t change mode ");
//  - syncs the store directory, so that the entry's names are on disk too
//    (filesystem_error "can`t sync quarantine directory " with its path and
//    errno; a file system that cannot sync a directory, EINVAL, passes);
//    only then may the caller remove the original;
//  - DEBUG "[" + path + "] size=" + size + " success saved to " + data path.
// A put that fails after creating the data file removes the data file and
// any info file it created, so no half entry is left in the store; the
// attributes already cleared stay cleared and the original is untouched.
void PutToQuarantine(request_t request, const ipc::ScanProto& reply,
                     const ConfHolder& conf);

// The record of the entry whose data file is `data_path`. A missing data
// file throws std::invalid_argument "can`t find file " + path (even when the
// info file exists); an info file that cannot be opened throws
// boost::filesystem::filesystem_error "can`t open info file " with its path
// and errno; a damaged record throws boost::archive::archive_exception.
// The tool reads, rescans and restores only what the daemon can have
// written: an info or data file is refused as if it could not be opened when
// it is a symbolic link (ELOOP), not a regular file (EINVAL), or owned by
// another user than root, this process's user and the store directory's
// owner (EPERM). Otherwise a user who may add files to the store would
// choose, with a record of their own, a file for the tool to create with
// their bytes, or, with a link, a file of root's for it to send to quvexd.
boost::shared_ptr<QuarantineInfo> LoadQuarantineInfo(
    const boost::filesystem::path& data_path);

// m_original_path of the entry; throws as LoadQuarantineInfo.
std::string GetOriginalPath(const boost::filesystem::path& data_path);

// Writes the one-line description of the entry, without a line end:
// "original=[" path "] size=" decimal " put_time=" YYYY-Mon-DD HH:MM:SS (UTC)
// " viruses=[" names joined by ", " "] code=0x" lower-case hex " mode=0"
// octal. The stream's own formatting flags are neither used nor changed.
// Throws as LoadQuarantineInfo; nothing is written then.
void PrintQuarantineInfo(std::ostream& out,
                         const boost::filesystem::path& data_path);

// Opens the data file of an entry for reading, refused as LoadQuarantineInfo
// refuses an info file (ELOOP, EINVAL, EPERM), and puts its status into
// *status. An invalid Descriptor with errno set on failure. Whatever is
// scanned, checked or copied back is read from this one descriptor, never
// from the name again.
base::Descriptor OpenQuarantineData(const boost::filesystem::path& data_path,
                                    struct stat* status);

// OpenQuarantineData for the restore to `target`: a refused or failed open
// throws filesystem_error "can`t copy file" with both paths.
base::Descriptor OpenDataForRestore(const boost::filesystem::path& data_path,
                                    const boost::filesystem::path& target);

// Throws std::domain_error "can`t restore " + data path + ": the data file
// holds " + N + " bytes where its record says " + m_size unless `data` (from
// OpenQuarantineData) holds the number of bytes its record `info` says
// ("can`t restore " + data path + ": " + strerror(errno) when its status
// cannot be read). Whoever may write the store can rename the data file of
// one entry over another's: the record, read by its own name, then describes
// other bytes than the data file holds. A swap of the same size passes; a
// store that others than its owner may write so is the caller's to refuse.
void CheckQuarantineData(const base::Descriptor& data, const QuarantineInfo& info,
                         const boost::filesystem::path& data_path);

// Restores the entry whose record is `info` and whose data file is `data`
// (from OpenQuarantineData) to `target`, reached as `target_file` (the
// caller's checked directory, see restore_target.h), and removes it from the
// store:
//  - checks the data file against the record (CheckQuarantineData; nothing
//    changed);
//  - creates the target exclusively (O_EXCL, no link followed), copies the
//    data file into it and syncs it to disk; an existing target or any other
//    failure (a failed fsync included) throws filesystem_error "can`t copy
//    file" with both paths, and a partly written target is removed again, so
//    nothing is changed;
//  - sets the target's mode to the stored permission bits without the
//    setuid and setgid bits (WARN "setuid/setgid bits dropped from mode 0" +
//    stored mode in octal + " of restored file " + quoted target when there
//    were any); failing that, filesystem_error "can`t chmod file " with the
//    target and errno (the target stays, the entry too);
//  - when the target's text begins with NSS/NSSVolumesMountDir, writes the
//    stored metadata as its "netware.metadata" attribute (even when empty);
//    a failure logs ERROR "can`t restore netware.metadata attributes in file
//    " + target + ": " + strerror(errno) and the restore goes on; otherwise
//    DEBUG "skip restore NSS attributes: path prefix not equel to " + the
//    mount directory;
//  - syncs the directory that holds the target, so that the restored file
//    keeps its name after a crash; a failed sync throws filesystem_error
//    "can`t copy file" with both paths and removes the target again;
//  - INFO "success restore from quarantine file to " + quoted target;
//  - RemoveFromQuarantine(data_path).
// Returns the restored file's status, taken through its own descriptor.
struct stat RestoreFromQuarantine(const boost::filesystem::path& data_path,
                                  const QuarantineInfo& info,
                                  const base::Descriptor& data,
                                  const UserFile& target_file,
                                  const boost::filesystem::path& target,
                                  const ConfHolder& conf);

// The same with the record loaded (errors as LoadQuarantineInfo) and the
// data file opened (OpenDataForRestore) here.
struct stat RestoreFromQuarantine(const boost::filesystem::path& data_path,
                                  const UserFile& target_file,
                                  const boost::filesystem::path& target,
                                  const ConfHolder& conf);

// Deletes the data file, then its info file (a file that does not exist is
// no error; any other failure throws boost::filesystem::filesystem_error, and
// when the data file cannot be deleted the info file is not touched); then
// INFO "success remove from quarantine file " + data path.
void RemoveFromQuarantine(const boost::filesystem::path& data_path);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QUARANTINE_H_
