// Reading "file" elements of listFileEvents replies.
#include "nss/daemon/file_events.h"

#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "base/qx_log.h"
#include "nss/daemon/nss_name.h"
#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

namespace {

const int kActionDelete = 2;
const int kActionMetadata = 4;
const int kActionRename = 5;

std::string ValueOf(const rapidxml::xml_node<>* element) {
  return std::string(element->value(), element->value_size());
}

// Unlike lexical_cast to an unsigned type, refuses a sign: "-1" is no size.
uint64_t ReadSize(const std::string& text) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw boost::bad_lexical_cast();
  }
  return boost::lexical_cast<uint64_t>(text);
}

void Debug(const std::string& text) {
  if (base::Log.IsDebugEnabled()) base::Log.Write(base::kLogDebug, text.c_str());
}

// All the character data of the element's children, plain and CDATA, in
// document order; empty when there is none.
std::string CharacterData(const rapidxml::xml_node<>* element) {
  // Every piece counts: a name holding "]]>" needs two CDATA sections, and
  // plain text may sit beside a section. Its first piece alone names another
  // file, and the changed one would go unscanned.
  std::string text;
  for (const rapidxml::xml_node<>* child = element->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
      text.append(child->value(), child->value_size());
    }
  }
  return text;
}

// The text of the child `name`, empty when the child is missing.
std::string ChildText(const rapidxml::xml_node<>* file, const char* name) {
  const rapidxml::xml_node<>* child = file->first_node(name);
  return child == nullptr ? std::string() : CharacterData(child);
}

}  // namespace

bool ReadFileEvent(const rapidxml::xml_node<>* file, FileEvent* event) {
  std::string name = GetVfsNodeText(FindVfsNode(file, "name"));
  if (file->first_node("directory") != nullptr) {
    Debug("ignore directory modification " + name);
    return false;
  }
  const int action =
      boost::lexical_cast<int>(ValueOf(FindVfsNode(file, "action")));
  if (action == kActionDelete) {
    Debug("ignore delete action on file " + name);
    return false;
  }
  if (action == kActionMetadata) {
    Debug("ignore metadata change action on file " + name);
    return false;
  }
  if (action == kActionRename) {
    name = GetVfsNodeText(FindVfsNode(file, "newName"));
  }
  event->size = ReadSize(ValueOf(FindVfsNode(file, "size")));
  event->name = name;
  Debug("VSF file:[" + name + "] size=" + std::to_string(event->size));
  return true;
}

EventEffect PeekFileEvent(const rapidxml::xml_node<>* file) {
  EventEffect effect;
  const rapidxml::xml_node<>* action = file->first_node("action");
  int value = 0;
  if (action == nullptr || !boost::conversion::try_lexical_convert(ValueOf(action), value)) {
    // A directory event needs an action to matter; a file event without one
    // fails when it is handled.
    return effect;
  }
  effect.name = ChildText(file, "name");
  const bool directory = file->first_node("directory") != nullptr;
  if (value == kActionDelete) {
    effect.kind = directory ? EventEffect::Kind::kDirectoryDeletion : EventEffect::Kind::kDeletion;
  } else if (directory) {
    if (value != kActionRename) return effect;
    effect.new_name = ChildText(file, "newName");
    if (!effect.new_name.empty()) effect.kind = EventEffect::Kind::kDirectoryRename;
  } else if (value != kActionMetadata) {
    if (value == kActionRename) effect.name = ChildText(file, "newName");
    effect.kind = EventEffect::Kind::kChange;
  }
  if (effect.name.empty()) effect.kind = EventEffect::Kind::kNone;
  return effect;
}

std::string GetVfsNodeText(const rapidxml::xml_node<>* element) {
  if (element->first_node() == nullptr) {
    throw std::invalid_argument("can`t find filename in name");
  }
  std::string text = CharacterData(element);
  if (text.empty()) throw std::invalid_argument("receive empty name!");
  return text;
}

std::string VolumeFilePath(const std::string& volume_path,
                           const std::string& name) {
  return NssName(name).FirstReadingPath(volume_path);
}

}  // namespace nss
}  // namespace quvex
