// Directory trees nested deeper than one path can name. Every call that takes
// a path refuses one of PATH_MAX bytes or more, so these helpers make and
// remove such trees one component at a time, each call relative to the
// descriptor of the directory above.
//
// Thread-safety: no state; any thread.
#ifndef QUVEX_TESTS_BASE_SUPPORT_DEEP_TREE_H_
#define QUVEX_TESTS_BASE_SUPPORT_DEEP_TREE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace test_support {

// Directory names of 200 bytes each, as many as it takes for them to be at
// least `total` bytes long once joined with '/' (JoinedPath).
std::vector<std::string> DeepDirectoryNames(size_t total);
// The names joined with '/', without a leading or trailing one.
std::string JoinedPath(const std::vector<std::string>& names);

// Makes each directory of `names` inside the one before, the first inside
// `dir_fd`, with mkdirat, and returns the last one opened (O_PATH); an
// invalid Descriptor with errno set when a step fails.
base::Descriptor MakeNestedDirectories(int dir_fd, const std::vector<std::string>& names,
                                       mode_t mode = 0755);

// Removes `name` in `dir_fd` (AT_FDCWD: a path) and, for a directory, all
// it holds, however deep; a symbolic link is removed itself, never followed.
// What cannot be removed stays, silently.
void RemoveTreeAt(int dir_fd, const std::string& name);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_DEEP_TREE_H_
