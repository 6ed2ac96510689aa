// The exchange with the NSS management files and the reading of its replies.
//
// NSS is managed through pseudo-files: a request written at offset 0 of a
// management file is carried out by NSS, and its answer, an XML document
// ending at a zero byte, is read back from the same file. RunVfsExchange is
// the one sequence of steps by which every request of the system is sent and
// its reply parsed; the Find/First/Check functions walk the parsed reply.
// The request texts are built in vfs_requests.h.
//
// Every failure is an exception for the caller (texts below); nothing here
// catches, retries or logs errors.
//
// Thread-safety: a management stream and a VfsReply belong to one thread at a
// time; the functions keep no state. VfsLog may be written from any thread.
#ifndef QUVEX_NSS_POLICY_VFS_EXCHANGE_H_
#define QUVEX_NSS_POLICY_VFS_EXCHANGE_H_

#include <iosfwd>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "base/qx_log.h"

namespace quvex {
namespace nss {

// The channel of the "<-- " (request) and "--> " (reply) lines of every
// exchange. It has an empty name and the settings of a new channel until the
// daemon's initializer configures it. Like `Log`, it is built before any
// other static initialiser of the program runs and is never destroyed, so a
// thread still running at exit can log.
extern base::LogClass& VfsLog;
base::LogClass& GetVfsLog();
extern base::LogClass& VfsLog;

// The management directory: the value of QX_NSS_MANAGE when it is set (an
// empty value counts as set), else "/_admin/Manage_NSS". Read afresh at
// every call, so callers read it once per operation.
std::string GetNssManageDir();

// A parsed reply. The parser works in place: the document's elements point
// into `text`, so the two live and die together and the object never moves.
struct VfsReply {
  VfsReply() = default;
  VfsReply(const VfsReply&) = delete;
  VfsReply& operator=(const VfsReply&) = delete;

  std::string text;
  rapidxml::xml_document<> document;
};

// One exchange on a management stream (a file stream opened for reading and
// writing in binary mode, positioned at 0):
//  1. writes `request` and flushes it; a stream then failed or bad throws
//     std::domain_error "error with VFS communication: " + strerror(errno);
//  2. rewinds the stream and clears its state; DEBUG "<-- " + request on
//     VfsLog;
//  3. ReadVfsReply into reply->text;
//  4. parses reply->text in place with rapidxml's default flags into
//     reply->document (a malformed reply throws rapidxml::parse_error; an
//     empty one gives a document without elements).
// The stream is left at 0 with a clear state, ready for the next exchange,
// also when a step throws.
// `reply` may be reused: its previous document is cleared first.
void RunVfsExchange(std::iostream& stream, const std::string& request,
                    VfsReply* reply);

// Reads from the current position up to the first zero byte (consumed, not
// stored) or the end of the file into `reply`. When nothing could be read,
// throws boost::system::system_error(errno, system category, "error in read
// response from VFS"), or, when the reply was empty without an error,
// std::domain_error "error in read response from VFS: empty reply". Then
// rewinds the stream, clears its state and logs DEBUG "--> " + reply on
// VfsLog.
void ReadVfsReply(std::iostream& stream, std::string& reply);

// The first child element named exactly `name` (case-sensitive, document
// order) of the document's top level or of an element; never null. None:
// std::domain_error "Can`t find " + name + " node in VFS xml answer".
rapidxml::xml_node<>* FindVfsNode(const rapidxml::xml_document<>& document,
                                  const std::string& name);
rapidxml::xml_node<>* FindVfsNode(const rapidxml::xml_node<>* element,
                                  const std::string& name);

// The element's first attribute, whatever its name; never null. None:
// std::domain_error "Can`t find any attribute of node " + element name +
// " in VFS xml answer".
rapidxml::xml_attribute<>* FirstVfsAttribute(
    const rapidxml::xml_node<>* element);

// Checks a "result" element: its first attribute's value, read as a whole
// decimal int by boost::lexical_cast (else boost::bad_lexical_cast), must be
// 0. Any other number throws std::invalid_argument "XML VFS response not
// successfully (" + value + "): " + the value of the child "description"
// (FindVfsNode's error when that child is missing).
void CheckVfsResult(const rapidxml::xml_node<>* result);

// The walk shared by every reply on "files.cmd": "fileReply" at the top, its
// "result" checked; "fileReply"/"fileInfo"/<operation> ("getFileInfo" or
// "setFileInfo"), its "result" checked. Returns the <operation> element. All
// elements are required (FindVfsNode's and CheckVfsResult's errors).
rapidxml::xml_node<>* CheckFileReply(const rapidxml::xml_document<>& document,
                                     const std::string& operation);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_VFS_EXCHANGE_H_
