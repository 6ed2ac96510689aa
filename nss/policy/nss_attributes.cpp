// File attributes through "files.cmd", and the NSS metadata attribute.
#include "nss/policy/nss_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/qx_log.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace nss {
namespace {

using base::Log;

// Both reads of the metadata: the size, then the bytes. `get` is getxattr on
// a path or fgetxattr on a descriptor.
std::string ReadMetadata(
    const std::string& path,
    const std::function<ssize_t(void* buffer, size_t size)>& get) {
  const ssize_t size = get(nullptr, 0);
  if (size < 0) {
    if (Log.IsErrorEnabled()) {
      Log.Write(base::kLogError,
                ("can`t get size of netware.metadata attribute in file " +
                 path + ": " + std::strerror(errno)).c_str());
    }
    return std::string();
  }
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug, ("size of metadata in file '" + path + "' is " +
                                std::to_string(size)).c_str());
  }
  std::string metadata(static_cast<size_t>(size), '\0');
  // The attribute can change between the two calls: a larger value fails
  // with ERANGE, a smaller one reads fewer bytes than asked for.
  const ssize_t read = size ? get(&metadata[0], metadata.size()) : 0;
  if (read < 0) {
    if (Log.IsErrorEnabled()) {
      Log.Write(base::kLogError,
                ("can`t read netware.metadata attribute in file " + path +
                 ": " + std::strerror(errno)).c_str());
    }
    return std::string();
  }
  metadata.resize(static_cast<size_t>(read));
  return metadata;
}

}  // namespace

bool HasAttribute(const std::string& path, std::iostream& stream,
                  NssAttribute attribute) {
  const char* name = AttributeName(attribute);
  VfsReply reply;
  RunVfsExchange(stream, GetStandardInfoRequest(path), &reply);
  const rapidxml::xml_node<>* info = CheckFileReply(reply.document, "getFileInfo");
  const rapidxml::xml_node<>* attributes =
      FindVfsNode(FindVfsNode(info, "standardInfo"), "attributes");
  return attributes->first_node(name) != nullptr;
}

bool SetAttr(const std::string& path, NssAttribute attribute, bool on,
             const std::function<void()>& recheck) {
  const char* name = AttributeName(attribute);
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug, ("SetAttr: " + path + " attr=" + name +
                                " on=" + (on ? "1" : "0")).c_str());
  }
  recheck();
  const std::string file_name = GetNssManageDir() + "/files.cmd";
  std::fstream stream(file_name,
                      std::ios::in | std::ios::out | std::ios::binary);
  if (!stream.is_open()) {
    throw std::domain_error("can`t open file " + file_name + ": " +
                            std::strerror(errno));
  }
  const bool previous = HasAttribute(path, stream, attribute);
  if (previous != on) {
    recheck();
    VfsReply reply;
    RunVfsExchange(stream, SetAttributeRequest(path, attribute, on), &reply);
    CheckFileReply(reply.document, "setFileInfo");
  }
  return previous;
}

std::string ReadNssMetadata(const std::string& path) {
  return ReadMetadata(path, [&path](void* buffer, size_t size) {
    return getxattr(path.c_str(), kNssMetadataName, buffer, size);
  });
}

std::string ReadNssMetadata(int fd, const std::string& path) {
  // fgetxattr refuses O_PATH descriptors; the descriptor's /proc link names
  // the same inode for every kind of descriptor, without a path walk.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ReadMetadata(path, [&link](void* buffer, size_t size) {
    return getxattr(link.c_str(), kNssMetadataName, buffer, size);
  });
}

bool WriteNssMetadata(int fd, const std::string& metadata) {
  return fsetxattr(fd, kNssMetadataName, metadata.data(), metadata.size(), 0) == 0;
}

}  // namespace nss
}  // namespace quvex
