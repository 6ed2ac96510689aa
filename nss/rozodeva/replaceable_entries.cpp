// The refusal of directories whose entries others than the owner may replace.
#include "nss/rozodeva/replaceable_entries.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/qx_file_utils.h"

namespace quvex {
namespace nss {

void RefuseReplaceableEntries(const struct stat& directory, const std::string& refused) {
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (directory.st_mode & S_ISVTX) == 0) {
    throw std::domain_error(refused + "it is writable by other users than its owner");
  }
}

void RefuseStoreWithReplaceableEntries(const std::string& store, const std::string& command) {
  const std::string refused =
      "can`t " + command + " from quarantine directory " + base::QuotedPath(store) + ": ";
  // Followed like the configuration's path: a link there is the
  // administrator's, and the store's own files are opened without links.
  const base::Descriptor directory = base::OpenBaseDirectory(store);
  struct stat status;
  if (!directory.IsValid() || fstat(directory.Get(), &status) != 0) {
    throw std::domain_error(refused + std::strerror(errno));
  }
  RefuseReplaceableEntries(status, refused);
}

}  // namespace nss
}  // namespace quvex
