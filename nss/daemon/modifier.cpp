// The modifier lookup on "files.cmd" and the shortening of its answer.
#include "nss/daemon/modifier.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"
#include "nss/policy/vfs_stream.h"

namespace quvex {
namespace nss {

namespace {

const char kDirectoryPrefix[] = ".CN=";

}  // namespace

std::string GetModifierName(const std::string& path) {
  VfsStream stream(GetNssManageDir() + "/files.cmd");
  if (!stream.Open()) {
    throw std::invalid_argument("can`t open file " + stream.GetFileName() +
                                ": " + std::strerror(errno));
  }
  VfsReply reply;
  stream.Exchange(GetIdInfoRequest(path), &reply);
  const rapidxml::xml_node<>* info =
      CheckFileReply(reply.document, "getFileInfo");
  const rapidxml::xml_node<>* name = FindVfsNode(
      FindVfsNode(FindVfsNode(info, "idInfo"), "modifier"), "name");
  const rapidxml::xml_node<>* text = name->first_node();
  if (text == nullptr) throw std::invalid_argument("can`t get modifier name");
  return ParseModifierName(std::string(text->value(), text->value_size()));
}

std::string ParseModifierName(const std::string& text) {
  const size_t prefix_length = sizeof kDirectoryPrefix - 1;
  if (text.compare(0, prefix_length, kDirectoryPrefix) == 0) {
    const size_t end = text.find('.', prefix_length);
    return text.substr(prefix_length, end == std::string::npos
                                          ? std::string::npos
                                          : end - prefix_length);
  }
  const size_t first = text.find_first_not_of("[]");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of("[]") - first + 1);
}

}  // namespace nss
}  // namespace quvex
