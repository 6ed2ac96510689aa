// The request texts. Their bytes are fixed by what NSS accepts: one line, no
// declaration, no white space between elements.
#include "nss/policy/vfs_requests.h"

#include <stdexcept>

#include "base/qx_utf8.h"

namespace quvex {
namespace nss {
namespace {

// Every request on "files.cmd" starts with these bytes; each builder closes fileInfo and
// fileRequest itself.
const char kCommandPrefix[] =
    "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest><fileInfo>";
// The operation becomes an empty element between these two halves, with at most one attribute in
// between.
const char kEventListPrefix[] = "<nssRequest><fileEventList><";
const char kEventListSuffix[] = "/></fileEventList></nssRequest>";

// `info` is put into the request without escaping; only the fixed names "standardInfo" and
// "idInfo" are passed in this file.
std::string GetFileInfoRequest(const std::string& path, const char* info) {
  return std::string(kCommandPrefix) + "<getFileInfo><fileName>" +
         XmlEscape(path) + "</fileName><typeOfInfo><" + info +
         "/></typeOfInfo></getFileInfo></fileInfo></fileRequest>";
}

// XML 1.0's Char production.
bool IsXmlChar(char32_t c) {
  // Examples: ESC (0x1B), the surrogates 0xD800..0xDFFF and 0xFFFE all return false, even though a
  // UTF-8 decoder could yield them.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string EventListRequest(const char* operation) {
  return std::string(kEventListPrefix) + operation + kEventListSuffix;
}

std::string EventListRequest(const char* operation, const char* attribute,
                             const std::string& value) {
  // Example: ChangeEventEpochRequest("7") gives <nssRequest><fileEventList><changeEventEpoch
  // epochNumber="7"/></fileEventList></nssRequest>.
  return std::string(kEventListPrefix) + operation + " " + attribute + "=\"" +
         XmlEscape(value) + "\"" + kEventListSuffix;
}

}  // namespace

bool XmlCanCarry(const std::string& value) {
  // An empty value passes. The loop advances one decoded character at a time, so a multi-byte
  // sequence is checked as a whole.
  for (size_t at = 0; at < value.size();) {
    char32_t c = 0;
    const size_t length = base::Utf8CharAt(value, at, &c);
    // A length of 0 from Utf8CharAt is taken as bytes that are not well-formed UTF-8.
    if (length == 0 || !IsXmlChar(c)) return false;
    at += length;
  }
  return true;
}

std::string XmlEscape(const std::string& value) {
  if (!XmlCanCarry(value)) {
    throw std::domain_error("an XML request cannot carry [" + value + "]");
  }
  std::string escaped;
  // Escaping only lengthens the text, so the input size is a lower bound for the result.
  escaped.reserve(value.size());
  // Walking bytes is enough: in UTF-8 every byte of a multi-byte character is 0x80 or above, so
  // none can match an ASCII case below.
  for (char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      case '\t': escaped += "&#9;"; break;
      case '\n': escaped += "&#10;"; break;
      case '\r': escaped += "&#13;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string GetStandardInfoRequest(const std::string& path) {
  return GetFileInfoRequest(path, "standardInfo");
}

std::string GetIdInfoRequest(const std::string& path) {
  return GetFileInfoRequest(path, "idInfo");
}

std::string SetAttributeRequest(const std::string& path, NssAttribute attribute,
                                bool on) {
  // Unlike getFileInfo, setFileInfo puts the attributes before the fileName; the attribute's name
  // goes in without escaping.
  return std::string(kCommandPrefix) + "<setFileInfo><attributes><" +
         AttributeName(attribute) + " enabled=\"" + (on ? "yes" : "no") +
         "\"/></attributes><fileName>" + XmlEscape(path) +
         "</fileName></setFileInfo></fileInfo></fileRequest>";
}

std::string ListEpochsRequest() { return EventListRequest("listEpochs"); }

std::string ResetEventListRequest() {
  return EventListRequest("resetEventList");
}

// std::to_string yields only digits and a possible '-', so XmlEscape never refuses this value.
std::string SetInactiveEpochIntervalRequest(int value) {
  return EventListRequest("setInactiveEpochInterval", "value",
                          std::to_string(value));
}

std::string StartEventEpochRequest() {
  return EventListRequest("startEventEpoch");
}

std::string ChangeEventEpochRequest(const std::string& epoch) {
  return EventListRequest("changeEventEpoch", "epochNumber", epoch);
}

std::string ListFileEventsRequest(const std::string& epoch) {
  return EventListRequest("listFileEvents", "epochNumber", epoch);
}

std::string RemoveEventEpochRequest(const std::string& epoch) {
  return EventListRequest("removeEventEpoch", "epochNumber", epoch);
}

}  // namespace nss
}  // namespace quvex
