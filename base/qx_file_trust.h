// Whether a file that names a peer (a socket file, a pid file) can only have
// been put in place by a given user or by root.
//
// A file can be trusted to come from user U when U (or root) owns it and it
// lies in a directory that nobody but U and root can write: nobody else could
// have created, replaced or renamed it there. The directory must belong to
// root or to U and grant no write permission to its group or to others.
//
// Thread-safety: stateless functions; safe for concurrent use.
#ifndef QUVEX_BASE_QX_FILE_TRUST_H_
#define QUVEX_BASE_QX_FILE_TRUST_H_

#include <sys/types.h>

#include <string>

namespace quvex {
namespace base {

// The directory part of a path: "/a/b" for "/a/b/c", "/" for "/c", "." for a
// bare name.
std::string DirectoryOf(const std::string& path);

// True when the directory at `directory` can be written only by root or by
// `uid`: it exists, belongs to root or to `uid`, and neither its group nor
// others have write permission. Any failure to look at it gives false.
bool DirectoryWritableOnlyBy(const std::string& directory, uid_t uid);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_FILE_TRUST_H_
