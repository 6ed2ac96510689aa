// The modifier lookup on "files.cmd" and the shortening of its answer.
#include "nss/daemon/modifier.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/qx_log.h"
#include "nss/daemon/gone_files.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"
#include "nss/policy/vfs_stream.h"

namespace quvex {
namespace nss {

namespace {

const char kDirectoryPrefix[] = ".CN=";

// The calling thread's stream on "files.cmd". Opening the file is a path
// walk through NSS for every event; kept open, a lookup costs one write and
// one read. The stream goes with its thread, and is replaced when the
// management directory has changed since it was opened.
thread_local std::unique_ptr<VfsStream> t_files_cmd;

VfsStream& FilesCmdStream() {
  const std::string file_name = GetNssManageDir() + "/files.cmd";
  if (!t_files_cmd || t_files_cmd->GetFileName() != file_name) {
    t_files_cmd.reset(new VfsStream(file_name));
  }
  return *t_files_cmd;
}

void OpenOrThrow(VfsStream& stream) {
  if (!stream.Open()) {
    throw std::invalid_argument("can`t open file " + stream.GetFileName() +
                                ": " + std::strerror(errno));
  }
}

// One idInfo exchange. A failure closes the stream (VfsStream), so the next
// lookup starts on a fresh one. A stream kept from earlier lookups can have
// gone stale meanwhile (NSS restarted, the management file system mounted
// anew) through no fault of this request, which a per-lookup open would
// have served: its failure is answered by sending the request once more on
// a fresh stream. The request only reads, so sending it twice changes
// nothing in NSS.
void ExchangeIdInfo(const std::string& request, VfsReply* reply) {
  VfsStream& stream = FilesCmdStream();
  const bool kept = stream.IsOpen();
  OpenOrThrow(stream);
  try {
    stream.Exchange(request, reply);
    return;
  } catch (const std::exception&) {
    if (!kept) throw;
  }
  OpenOrThrow(stream);
  stream.Exchange(request, reply);
}

// The file is checked all the same, without a modifier, so that neither its
// name nor a failure of NSS to name its user keeps a file from its scan.
std::string CheckedWithoutModifier(const std::string& path, const std::string& reason) {
  if (base::Log.IsErrorEnabled()) {
    base::Log.Write(base::kLogError, ("Can`t get the modifier of [" + path + "]: " + reason +
                                      "; the file is checked without it")
                                         .c_str());
  }
  return std::string();
}

}  // namespace

std::string GetModifierName(const std::string& path) {
  if (!XmlCanCarry(path)) {
    return CheckedWithoutModifier(path, "its name cannot travel in an NSS request");
  }
  VfsReply reply;
  ExchangeIdInfo(GetIdInfoRequest(path), &reply);
  const rapidxml::xml_node<>* info =
      CheckFileReply(reply.document, "getFileInfo");
  const rapidxml::xml_node<>* name = FindVfsNode(
      FindVfsNode(FindVfsNode(info, "idInfo"), "modifier"), "name");
  const rapidxml::xml_node<>* text = name->first_node();
  if (text == nullptr) throw std::invalid_argument("can`t get modifier name");
  return ParseModifierName(std::string(text->value(), text->value_size()));
}

std::string GetModifierNameForCheck(const std::string& path) {
  try {
    return GetModifierName(path);
  } catch (const std::exception& e) {
    // A file already gone has nothing left to check here: its event fails,
    // and where it went is for the renames listed next to tell.
    if (IsGoneFile(path)) throw FileGoneError(e.what());
    return CheckedWithoutModifier(path, e.what());
  }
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
