/*
 * Keeps what is known about each backing file (attribute bits, last modifier, metadata value) in
 * one map keyed by device and inode, guarded by one mutex, and converts attribute bits to and from
 * their element names. Readers give defaults for a key with no entry: no attributes, a modifier
 * built from the owner passed in, and no metadata. Setters create the entry on first use, and each
 * kind of fact is stored independently of the others. Forget drops every fact of a key at once,
 * and Dump lists the entries for the control's dump.
 */
#include "standin_facts.h"

#include <pwd.h>

#include <vector>

namespace nss_standin {

// The table's order is the output order of AttributeList, so bits 5 (readOnly and copyInhibit)
// give "readOnly copyInhibit".
const std::pair<AttributeBit, const char*> kAttributeNames[3] = {
    {kReadOnly, "readOnly"},
    {kDeleteInhibit, "deleteInhibit"},
    {kCopyInhibit, "copyInhibit"},
};

// The match is exact and case-sensitive; the 0 returned for an unknown name is no attribute bit,
// so callers can test the result directly.
unsigned AttributeBitOf(const std::string& name) {
  for (const auto& entry : kAttributeNames) {
    if (name == entry.second) return entry.first;
  }
  return 0;
}

std::string AttributeList(unsigned bits) {
  std::string list;
  for (const auto& entry : kAttributeNames) {
    if (!(bits & entry.first)) continue;
    if (!list.empty()) list += ' ';
    list += entry.second;
  }
  return list;
}

// getpwuid_r leaves `found` null when the user has no entry or the entry does not fit the 16 KiB
// buffer; the number is used then, so uid 1234 without an entry gives ".CN=1234.O=standin".
std::string ModifierOfUser(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  return ".CN=" + (found ? std::string(found->pw_name) : std::to_string(uid)) +
         ".O=standin";
}

unsigned FileFacts::Attributes(const FileKey& key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_facts.find(key);
  return found == m_facts.end() ? 0 : found->second.attributes;
}

void FileFacts::SetAttributes(const FileKey& key, unsigned bits) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_facts[key].attributes = bits;
}

std::string FileFacts::Modifier(const FileKey& key, uid_t owner) const {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_facts.find(key);
    if (found != m_facts.end() && found->second.has_modifier) {
      return found->second.modifier;
    }
  }
  return ModifierOfUser(owner);
}

void FileFacts::SetModifier(const FileKey& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Facts& facts = m_facts[key];
  facts.has_modifier = true;
  facts.modifier = name;
}

// The name is resolved now and stored as text, so the recorded modifier stays fixed even if the
// user's entry changes later.
void FileFacts::Modified(const FileKey& key, uid_t uid) {
  SetModifier(key, ModifierOfUser(uid));
}

bool FileFacts::Metadata(const FileKey& key, std::string* value) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_facts.find(key);
  if (found == m_facts.end() || !found->second.has_metadata) return false;
  *value = found->second.metadata;
  return true;
}

void FileFacts::SetMetadata(const FileKey& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Facts& facts = m_facts[key];
  facts.has_metadata = true;
  facts.metadata = value;
}

// Only the metadata goes; the entry keeps its attributes and modifier, and a later Metadata call
// returns false.
bool FileFacts::RemoveMetadata(const FileKey& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_facts.find(key);
  if (found == m_facts.end() || !found->second.has_metadata) return false;
  found->second.has_metadata = false;
  found->second.metadata.clear();
  return true;
}

void FileFacts::Forget(const FileKey& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_facts.erase(key);
}

// Each line shows the inode without the device, and the metadata by its size only, never its
// bytes.
std::string FileFacts::Dump() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  for (const auto& entry : m_facts) {
    const Facts& facts = entry.second;
    text += "inode " + std::to_string(entry.first.second) + " attributes=[" +
            AttributeList(facts.attributes) + "]";
    if (facts.has_modifier) text += " modifier=" + facts.modifier;
    if (facts.has_metadata) {
      text += " metadata=" + std::to_string(facts.metadata.size()) + " bytes";
    }
    text += "\n";
  }
  return text;
}

}  // namespace nss_standin
