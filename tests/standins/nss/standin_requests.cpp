// Parsing of the management requests, and the answers of "files.cmd" and of
// the volumes' "FileEvents.xml".
#include "standin_requests.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "standin_service.h"
#include "standin_xml.h"

namespace nss_standin {
namespace {

typedef rapidxml::xml_node<> Node;

// Takes the length from name_size() rather than scanning for a terminator.
std::string NameOf(const Node* node) {
  return std::string(node->name(), node->name_size());
}

// The element's character data, CDATA sections included.
std::string TextOf(const Node* node) {
  // Joins only the direct data and CDATA children, so <fileName>a<![CDATA[b]]>c</fileName> gives
  // "abc"; text inside nested elements is left out.
  std::string text;
  for (const Node* child = node->first_node(); child; child = child->next_sibling()) {
    if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
      text.append(child->value(), child->value_size());
    }
  }
  return text;
}

// Returns the first child that is an element, passing over text and other nodes; null when there
// is none.
const Node* FirstElement(const Node* parent) {
  for (const Node* child = parent->first_node(); child; child = child->next_sibling()) {
    if (child->type() == rapidxml::node_element) return child;
  }
  return nullptr;
}

// Sets the description and returns false, so that a caller can fail in a single return statement.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// The request must carry both <virtualIO><datastream name="command"> and
// <fileRequest><fileInfo><operation> as top-level elements of the document.
bool ParseFileRequest(const Node* document, ParsedRequest* request,
                      std::string* error) {
  const Node* io = document->first_node("virtualIO");
  const Node* stream = io ? io->first_node("datastream") : nullptr;
  const rapidxml::xml_attribute<>* stream_name =
      stream ? stream->first_attribute("name") : nullptr;
  if (!stream_name || std::string(stream_name->value()) != "command") {
    return Fail(error, "missing virtualIO/datastream name=\"command\"");
  }
  const Node* info = document->first_node("fileRequest");
  info = info ? info->first_node("fileInfo") : nullptr;
  // The first element under fileInfo is taken as the operation whatever its name, so an unknown
  // operation parses and is refused later by AnswerFileRequest.
  const Node* operation = info ? FirstElement(info) : nullptr;
  if (!operation) return Fail(error, "missing fileRequest/fileInfo operation");
  request->kind = ParsedRequest::kFileRequest;
  request->operation = NameOf(operation);
  // has_file_name tells an absent fileName apart from an empty one, which AnswerFileRequest treats
  // differently.
  if (const Node* name = operation->first_node("fileName")) {
    request->has_file_name = true;
    request->file_name = TextOf(name);
  }
  if (request->operation == "getFileInfo") {
    const Node* type = operation->first_node("typeOfInfo");
    const Node* wanted = type ? FirstElement(type) : nullptr;
    // For <typeOfInfo><standardInfo/></typeOfInfo> this gives "standardInfo"; when absent it stays
    // empty, and AnswerFileRequest answers "unknown typeOfInfo ''".
    if (wanted) request->info_type = NameOf(wanted);
  } else if (request->operation == "setFileInfo") {
    const Node* attributes = operation->first_node("attributes");
    // Walks the first element under attributes and its siblings; non-element nodes are skipped
    // below.
    for (const Node* attribute = attributes ? FirstElement(attributes) : nullptr;
         attribute; attribute = attribute->next_sibling()) {
      if (attribute->type() != rapidxml::node_element) continue;
      const rapidxml::xml_attribute<>* enabled = attribute->first_attribute("enabled");
      // <readOnly enabled="yes"/> becomes ("readOnly", "yes"); a missing enabled attribute becomes
      // "", which AnswerFileRequest refuses.
      request->attributes.emplace_back(NameOf(attribute),
                                       enabled ? enabled->value() : "");
    }
  }
  return true;
}

// The operation is the first element under fileEventList. Each of its XML attributes is copied
// into arguments; when a name repeats, the last value wins.
bool ParseEventRequest(const Node* root, ParsedRequest* request,
                       std::string* error) {
  const Node* list = root->first_node("fileEventList");
  const Node* operation = list ? FirstElement(list) : nullptr;
  if (!operation) return Fail(error, "missing fileEventList operation");
  request->kind = ParsedRequest::kEventRequest;
  request->operation = NameOf(operation);
  for (const rapidxml::xml_attribute<>* attribute = operation->first_attribute();
       attribute; attribute = attribute->next_attribute()) {
    request->arguments[std::string(attribute->name(), attribute->name_size())] =
        std::string(attribute->value(), attribute->value_size());
  }
  return true;
}

// ---- answers of "files.cmd" ----------------------------------------------

std::string FileReply(const std::string& operation, int code,
                      const std::string& description, const std::string& body) {
  // The outer result is always 0, meaning the request was understood, and the inner result under
  // the operation carries the outcome, e.g. <fileReply><result 0/><fileInfo><getFileInfo><result
  // code/>body</getFileInfo></fileInfo></fileReply>.
  return "<fileReply>" + ResultElement(0, "") + "<fileInfo><" + operation + ">" +
         ResultElement(code, description) + body + "</" + operation +
         "></fileInfo></fileReply>";
}

// Carries only the top-level result with no fileInfo element; used when no valid operation can be
// named.
std::string FileFailure(int code, const std::string& description) {
  return "<fileReply>" + ResultElement(code, description) + "</fileReply>";
}

// ---- answers of "FileEvents.xml" -----------------------------------------

std::string EventReply(const std::string& operation, int code,
                       const std::string& description, const std::string& body) {
  // Uses the same two-level layout as FileReply: an outer result of 0 under fileEventList, with
  // the operation's own result and body inside the operation element.
  return "<nssReply><fileEventList>" + ResultElement(0, "") + "<" + operation +
         ">" + ResultElement(code, description) + body + "</" + operation +
         "></fileEventList></nssReply>";
}

std::string EventFailure(int code, const std::string& description) {
  return "<nssReply><fileEventList>" + ResultElement(code, description) +
         "</fileEventList></nssReply>";
}

// The epoch id is escaped, since it is placed in an attribute value.
std::string EpochElement(const std::string& id) {
  return "<epoch number=\"" + XmlText(id) + "\"/>";
}

}  // namespace

bool ParseRequest(const std::string& text, ParsedRequest* request,
                  std::string* error) {
  // A conforming XML parser reads a raw CR LF or CR as LF before anything
  // else (rapidxml does not), while &#13; stays a CR: so does NSS here.
  std::vector<char> buffer;
  // Each CR LF pair and each lone CR become one LF: "a\r\nb\rc" becomes "a\nb\nc". The CR of a
  // pair is dropped and its LF is copied on the next pass.
  for (size_t i = 0; i < text.size(); ++i) {
    const bool line_end = text[i] == '\r';
    if (line_end && i + 1 < text.size() && text[i + 1] == '\n') continue;
    buffer.push_back(line_end ? '\n' : text[i]);
  }
  // rapidxml parses in place and needs a mutable, zero-terminated buffer. Every string is copied
  // out of the nodes before the buffer goes away.
  buffer.push_back('\0');
  rapidxml::xml_document<> document;
  try {
    // With flags 0, entities are decoded and data nodes are kept, which TextOf relies on.
    document.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error& e) {
    return Fail(error, std::string("malformed request: ") + e.what());
  }
  // The root element decides the kind of request; nssRequest is checked first, and a document with
  // neither root fails as unknown.
  if (const Node* root = document.first_node("nssRequest")) {
    return ParseEventRequest(root, request, error);
  }
  if (document.first_node("fileRequest")) {
    // The whole document is passed, not the fileRequest element, because virtualIO and fileRequest
    // are looked up as top-level siblings.
    return ParseFileRequest(&document, request, error);
  }
  return Fail(error, "unknown request");
}

std::string FailureReply(bool file_request, const std::string& operation,
                         int code, const std::string& description) {
  // With no operation name the failure goes at the top level; otherwise it is nested under the
  // operation, like a real answer to that operation.
  if (operation.empty()) {
    return file_request ? FileFailure(code, description)
                        : EventFailure(code, description);
  }
  return file_request ? FileReply(operation, code, description, "")
                      : EventReply(operation, code, description, "");
}

std::string Service::AnswerFileRequest(const std::string& text) {
  ParsedRequest request;
  std::string error;
  // Parse errors and requests of the wrong kind or operation get a top-level -1; from the fileName
  // check on, errors are nested under the operation.
  if (!ParseRequest(text, &request, &error)) return FileFailure(-1, error);
  if (request.kind != ParsedRequest::kFileRequest) {
    return FileFailure(-1, "not a file request: " + request.operation);
  }
  const std::string& operation = request.operation;
  if (operation != "getFileInfo" && operation != "setFileInfo") {
    return FileFailure(-1, "unknown file request " + operation);
  }
  if (!request.has_file_name) return FileReply(operation, -1, "missing fileName", "");
  VolumeFile file;
  FileKey key;
  struct stat st;
  // The key comes from lstat's device and inode, so the attributes belong to the file itself and
  // follow it across a rename. Path resolution and stat failures both answer -2.
  if (!FindByFullPath(request.file_name, &file) || !KeyOf(file, &key, &st)) {
    return FileReply(operation, -2, "no such file: " + request.file_name, "");
  }
  if (operation == "getFileInfo") {
    if (request.info_type == "standardInfo") {
      std::string attributes;
      const unsigned bits = m_facts.Attributes(key);
      // Each set bit is written as an empty element, in the order of kAttributeNames.
      for (const auto& entry : kAttributeNames) {
        if (bits & entry.first) attributes += "<" + std::string(entry.second) + "/>";
      }
      return FileReply(operation, 0, "",
                       "<standardInfo><attributes>" + attributes +
                           "</attributes></standardInfo>");
    }
    if (request.info_type == "idInfo") {
      return FileReply(operation, 0, "",
                       "<idInfo><modifier><name>" +
                           XmlText(m_facts.Modifier(key, st.st_uid)) +
                           "</name></modifier></idInfo>");
    }
    return FileReply(operation, -1, "unknown typeOfInfo '" + request.info_type + "'", "");
  }
  // The changes are applied to a copy; every error below returns before SetAttributes, so a
  // request with one bad entry changes nothing.
  unsigned bits = m_facts.Attributes(key);
  const unsigned before = bits;
  if (request.attributes.empty()) return FileReply(operation, -1, "no attributes", "");
  for (const auto& attribute : request.attributes) {
    const unsigned bit = AttributeBitOf(attribute.first);
    if (bit == 0) return FileReply(operation, -1, "unknown attribute " + attribute.first, "");
    // Entries apply in order, so readOnly yes followed by readOnly no leaves the bit as it was,
    // and no event is recorded.
    if (attribute.second == "yes") {
      bits |= bit;
    } else if (attribute.second == "no") {
      bits &= ~bit;
    } else {
      return FileReply(operation, -1, "enabled must be yes or no", "");
    }
  }
  m_facts.SetAttributes(key, bits);
  // An event is recorded only when some bit actually changed; whether it is a directory comes from
  // the stat mode.
  if (bits != before) Record(file, kActionMetadata, &st, S_ISDIR(st.st_mode));
  return FileReply(operation, 0, "", "");
}

std::string Service::AnswerEventRequest(Volume* volume, const std::string& text) {
  ParsedRequest request;
  std::string error;
  if (!ParseRequest(text, &request, &error)) return EventFailure(-1, error);
  if (request.kind != ParsedRequest::kEventRequest) {
    return EventFailure(-1, "not a file-event request: " + request.operation);
  }
  const std::string& operation = request.operation;
  EventEpochs& epochs = volume->epochs;
  // Yields "" for an argument the request does not carry.
  const auto argument = [&request](const char* name) {
    auto found = request.arguments.find(name);
    return found == request.arguments.end() ? std::string() : found->second;
  };
  const std::string named = argument("epochNumber");
  // Built once, because the unknown-epoch message is shared by the change, list and remove
  // branches.
  const std::string unknown = "unknown epoch '" + named + "'";

  if (operation == "listEpochs") {
    const std::string current = epochs.Current();
    std::string used;
    for (const std::string& id : epochs.Closed()) used += EpochElement(id);
    // An empty current id means no epoch is active, so activeEpochs is left empty.
    return EventReply(operation, 0, "",
                      "<activeEpochs>" +
                          (current.empty() ? "" : EpochElement(current)) +
                          "</activeEpochs><usedEpochs>" + used + "</usedEpochs>");
  }
  if (operation == "resetEventList") {
    epochs.Reset();
    return EventReply(operation, 0, "", "");
  }
  if (operation == "setInactiveEpochInterval") {
    const std::string value = argument("value");
    char* end = nullptr;
    errno = 0;
    // Accepts only a whole decimal number from 0 to 1000000: "250" passes, while "", "10s", "-1"
    // and values that overflow long (errno set) are refused.
    const long interval = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno || interval < 0 || interval > 1000000) {
      return EventReply(operation, -1, "bad value '" + value + "'", "");
    }
    epochs.SetInactiveInterval(static_cast<int>(interval));
    return EventReply(operation, 0, "", "");
  }
  if (operation == "startEventEpoch") {
    return EventReply(operation, 0, "",
                      "<newEpoch number=\"" + epochs.Start() + "\"/>");
  }
  if (operation == "changeEventEpoch") {
    std::string next;
    // kUnknown answers -2, an empty next epoch means the named epoch is closed (-4), and otherwise
    // the new epoch's id is returned. The third argument is the negation of
    // m_refuse_closed_change.
    if (epochs.Change(named, &next, !m_refuse_closed_change) == EventEpochs::kUnknown) {
      return EventReply(operation, -2, unknown, "");
    }
    if (next.empty()) return EventReply(operation, -4, "epoch '" + named + "' is closed", "");
    return EventReply(operation, 0, "", "<newEpoch number=\"" + next + "\"/>");
  }
  if (operation == "listFileEvents") {
    std::vector<std::string> events;
    // Only a closed epoch can be listed: unknown answers -2 and still active answers -3. The
    // events are concatenated in the order List returns them.
    switch (epochs.List(named, &events)) {
      case EventEpochs::kUnknown:
        return EventReply(operation, -2, unknown, "");
      case EventEpochs::kCurrent:
        return EventReply(operation, -3, "epoch '" + named + "' is still active", "");
      case EventEpochs::kClosed:
        break;
    }
    std::string body;
    for (const std::string& event : events) body += event;
    return EventReply(operation, 0, "", body);
  }
  if (operation == "removeEventEpoch") {
    // Only an unknown epoch is an error here; any other result of Remove answers 0.
    if (epochs.Remove(named) == EventEpochs::kUnknown) {
      return EventReply(operation, -2, unknown, "");
    }
    return EventReply(operation, 0, "", "");
  }
  // An unrecognised operation gets a top-level failure, not a nested one.
  return EventFailure(-1, "unknown file-event request " + operation);
}

}  // namespace nss_standin
