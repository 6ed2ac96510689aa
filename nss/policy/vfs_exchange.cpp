// The management-file exchange and the reply walk.
#include "nss/policy/vfs_exchange.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace quvex {
namespace nss {
namespace {

const char kDefaultManageDir[] = "/_admin/Manage_NSS";

// Puts the stream back at 0 with a clear state when an exchange step leaves
// by an exception, so that a failed request never fails the next one.
class StreamRewind {
 public:
  explicit StreamRewind(std::iostream& stream) : m_stream(stream) {}
  ~StreamRewind() {
    if (std::uncaught_exceptions() == m_exceptions) return;
    m_stream.clear();
    m_stream.seekp(0);
    m_stream.seekg(0);
    m_stream.clear();
  }
  StreamRewind(const StreamRewind&) = delete;
  StreamRewind& operator=(const StreamRewind&) = delete;

 private:
  std::iostream& m_stream;
  const int m_exceptions = std::uncaught_exceptions();
};

// Constant-initialised storage, so that `VfsLog` is bound before any dynamic
// initialiser runs; the channel is never destroyed (see the header).
union VfsLogStorage {
  constexpr VfsLogStorage() : unused(0) {}
  ~VfsLogStorage() {}
  char unused;
  base::LogClass log;
};

VfsLogStorage g_vfs_log_storage;

// After the base library's own channels (priority 101), before the program.
struct VfsLogInit {
  VfsLogInit() { new (&g_vfs_log_storage.log) base::LogClass(""); }
};

VfsLogInit g_vfs_log_init __attribute__((init_priority(102)));

}  // namespace

base::LogClass& VfsLog = g_vfs_log_storage.log;

base::LogClass& GetVfsLog() { return VfsLog; }

std::string GetNssManageDir() {
  const char* value = std::getenv("QX_NSS_MANAGE");
  return value ? value : kDefaultManageDir;
}

void RunVfsExchange(std::iostream& stream, const std::string& request,
                    VfsReply* reply) {
  StreamRewind rewind(stream);
  // The request reaches NSS only when the buffer is flushed; testing the state
  // before that would let a refused write surface later as a read error.
  errno = 0;
  stream.write(request.data(), static_cast<std::streamsize>(request.size()));
  stream.flush();
  if (stream.fail()) {
    throw std::domain_error(std::string("error with VFS communication: ") +
                            std::strerror(errno));
  }
  stream.seekp(0);
  stream.clear();
  if (VfsLog.IsDebugEnabled()) {
    VfsLog.Write(base::kLogDebug, ("<-- " + request).c_str());
  }
  reply->document.clear();
  ReadVfsReply(stream, reply->text);
  // rapidxml parses a zero-terminated buffer in place; c_str() guarantees the
  // terminator and the document points into text from here on.
  reply->document.parse<0>(&reply->text[0]);
}

void ReadVfsReply(std::iostream& stream, std::string& reply) {
  StreamRewind rewind(stream);
  errno = 0;
  std::getline(stream, reply, '\0');
  if (stream.fail()) {
    // A read that fails sets errno; a reply without a single byte leaves it
    // at 0, whose system text ("Success") would hide what happened.
    if (errno == 0) throw std::domain_error("error in read response from VFS: empty reply");
    throw boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()),
        "error in read response from VFS");
  }
  stream.seekg(0);
  stream.clear();
  if (VfsLog.IsDebugEnabled()) {
    VfsLog.Write(base::kLogDebug, ("--> " + reply).c_str());
  }
}

rapidxml::xml_node<>* FindVfsNode(const rapidxml::xml_document<>& document,
                                  const std::string& name) {
  return FindVfsNode(static_cast<const rapidxml::xml_node<>*>(&document), name);
}

rapidxml::xml_node<>* FindVfsNode(const rapidxml::xml_node<>* element,
                                  const std::string& name) {
  rapidxml::xml_node<>* found =
      element->first_node(name.data(), name.size(), true);
  if (found == nullptr) {
    throw std::domain_error("Can`t find " + name + " node in VFS xml answer");
  }
  return found;
}

rapidxml::xml_attribute<>* FirstVfsAttribute(
    const rapidxml::xml_node<>* element) {
  rapidxml::xml_attribute<>* attribute = element->first_attribute();
  if (attribute == nullptr) {
    throw std::domain_error("Can`t find any attribute of node " +
                            std::string(element->name(), element->name_size()) +
                            " in VFS xml answer");
  }
  return attribute;
}

void CheckVfsResult(const rapidxml::xml_node<>* result) {
  const rapidxml::xml_attribute<>* attribute = FirstVfsAttribute(result);
  const std::string value(attribute->value(), attribute->value_size());
  if (boost::lexical_cast<int>(value) == 0) return;
  const rapidxml::xml_node<>* description = FindVfsNode(result, "description");
  throw std::invalid_argument(
      "XML VFS response not successfully (" + value + "): " +
      std::string(description->value(), description->value_size()));
}

rapidxml::xml_node<>* CheckFileReply(const rapidxml::xml_document<>& document,
                                     const std::string& operation) {
  const rapidxml::xml_node<>* file_reply = FindVfsNode(document, "fileReply");
  CheckVfsResult(FindVfsNode(file_reply, "result"));
  rapidxml::xml_node<>* answer =
      FindVfsNode(FindVfsNode(file_reply, "fileInfo"), operation);
  CheckVfsResult(FindVfsNode(answer, "result"));
  return answer;
}

}  // namespace nss
}  // namespace quvex
