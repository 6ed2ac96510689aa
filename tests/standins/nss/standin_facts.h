// What NSS keeps about each file beyond its contents: the attributes
// readOnly, deleteInhibit and copyInhibit, the name of the last modifier and
// the "netware.metadata" value.
//
// Facts belong to the backing file (device and inode), so they follow the
// file through renames and hard links, and are forgotten when its last name
// is unlinked through the mount.
//
// Thread-safety: every member takes the object's mutex; safe from any thread.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_FACTS_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_FACTS_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nss_standin {

enum AttributeBit : unsigned {
  kReadOnly = 1,
  kDeleteInhibit = 2,
  kCopyInhibit = 4,
};

// The element name of each attribute, in bit order.
extern const std::pair<AttributeBit, const char*> kAttributeNames[3];
// The bit of an element name; 0 when unknown.
unsigned AttributeBitOf(const std::string& name);
// The names of the set bits, blank-separated, in bit order.
std::string AttributeList(unsigned bits);

typedef std::pair<dev_t, ino_t> FileKey;

class FileFacts {
 public:
  unsigned Attributes(const FileKey& key) const;
  void SetAttributes(const FileKey& key, unsigned bits);

  // The recorded modifier, else ".CN=" + the owner's user name + ".O=standin".
  std::string Modifier(const FileKey& key, uid_t owner) const;
  void SetModifier(const FileKey& key, const std::string& name);
  // Records that the user `uid` just changed the file.
  void Modified(const FileKey& key, uid_t uid);

  bool Metadata(const FileKey& key, std::string* value) const;
  void SetMetadata(const FileKey& key, const std::string& value);
  bool RemoveMetadata(const FileKey& key);

  void Forget(const FileKey& key);
  std::string Dump() const;

 private:
  struct Facts {
    unsigned attributes = 0;
    bool has_modifier = false;
    std::string modifier;
    bool has_metadata = false;
    std::string metadata;
  };

  mutable std::mutex m_mutex;
  std::map<FileKey, Facts> m_facts;
};

// ".CN=<user name>.O=standin", the user's number when it has no name.
std::string ModifierOfUser(uid_t uid);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_FACTS_H_
