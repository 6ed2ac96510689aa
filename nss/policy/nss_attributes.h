// The NSS file attributes readOnly, deleteInhibit and copyInhibit, read and
// changed through the management file "files.cmd", and the NSS metadata of a
// file, the extended attribute "netware.metadata".
//
// Thread-safety: no shared state. SetAttr opens its own "files.cmd" stream
// at every call, so any number of threads may call it at once; HasAttribute
// uses the caller's stream.
#ifndef QUVEX_NSS_POLICY_NSS_ATTRIBUTES_H_
#define QUVEX_NSS_POLICY_NSS_ATTRIBUTES_H_

#include <functional>
#include <iosfwd>
#include <string>

#include "nss/policy/nss_attribute_name.h"

namespace quvex {
namespace nss {

// The name of the extended attribute holding a file's NSS metadata.
constexpr const char kNssMetadataName[] = "netware.metadata";

// Whether NSS reports `attribute` as set on the file at `path`: one
// getFileInfo/standardInfo exchange on the given "files.cmd" stream; true
// when "fileReply"/"fileInfo"/"getFileInfo"/"standardInfo"/"attributes" has
// a child element of the attribute's name (its content is not read). Throws
// the exchange's and the reply walk's errors (vfs_exchange.h).
bool HasAttribute(const std::string& path, std::iostream& stream,
                  NssAttribute attribute);

// Sets or clears `attribute` on the file at `path` when its state differs,
// and returns the state it had before. Opens GetNssManageDir() + "/files.cmd"
// for this call only (closed on return, also when it throws); failing that:
// std::domain_error "can`t open file " + name + ": " + strerror(errno).
// DEBUG on Log "SetAttr: " + path + " attr=" + name + " on=" + "1"/"0".
//
// NSS takes the path as text and resolves it itself, following links, so a
// user who swaps a directory for a link could make it change another file of
// the same name. `recheck` runs immediately before each request (the read
// and, when due, the change) and throws when the path no longer leads to the
// file the caller acts on (ScannedFile::CheckPath); the request is then not
// sent. This shrinks the window to the moment between that check and NSS's
// own resolution, which no user can aim at; closing it would take a request
// that names the file by something other than its path, and NSS has none.
bool SetAttr(const std::string& path, NssAttribute attribute, bool on,
             const std::function<void()>& recheck);

// The file's NSS metadata, opaque bytes (zero bytes included). When its size
// cannot be read: ERROR on Log "can`t get size of netware.metadata attribute
// in file " + path + ": " + strerror(errno), and an empty string. When the
// second read fails (the attribute changed or vanished in between): ERROR
// "can`t read netware.metadata attribute in file " + path + ": " +
// strerror(errno), and an empty string. Otherwise exactly the bytes read.
std::string ReadNssMetadata(const std::string& path);
// The same through an open descriptor, an O_PATH one included (read through
// its /proc/self/fd link, which names the descriptor's own file without a
// path walk); `path` names the file in the log lines only.
std::string ReadNssMetadata(int fd, const std::string& path);

// Sets the NSS metadata of the open file `fd` (fsetxattr, flags 0, the
// bytes' full length even when zero). Returns false with errno set on
// failure; the caller logs it in its own words.
bool WriteNssMetadata(int fd, const std::string& metadata);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NSS_ATTRIBUTES_H_
