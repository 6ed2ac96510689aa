#include "standin_xml.h"

namespace nss_standin {

std::string XmlText(const std::string& value) {
  std::string text;
  for (char c : value) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      case '\'': text += "&apos;"; break;
      default: text += c;
    }
  }
  return text;
}

std::string ResultElement(int code, const std::string& description) {
  const std::string value = "<result value=\"" + std::to_string(code) + "\"";
  if (code == 0) return value + "/>";
  return value + "><description>" + XmlText(description) +
         "</description></result>";
}

std::string EventName(const std::string& relative, NameForm form) {
  if (form == NameForm::kSlash) return "/" + relative;
  // For example "dir/a.txt" gives "\dir\a.txt", and an empty relative path gives the separator
  // alone.
  std::string name = "\\" + relative;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

bool ParseNameForm(const std::string& text, NameForm* form) {
  if (text == "backslash") {
    *form = NameForm::kBackslash;
  } else if (text == "slash") {
    *form = NameForm::kSlash;
  } else {
    return false;
  }
  return true;
}

}  // namespace nss_standin
