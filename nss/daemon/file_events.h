// File events: what one "file" element of a listFileEvents reply says, and
// the Linux path of the file it names.
//
// NSS describes every change on a volume by a "file" element:
//   <file><name>\dir\a.txt</name><action>1</action><size>42</size></file>
// with a "directory" child for directory events and, for a rename (action 5),
// the new name in "newName". Deletions (2), metadata changes (4) and
// directory events are of no interest to a scanner; every other action is a
// change of the file.
//
// The name is chosen by a user of the file server, so VolumeFilePath refuses
// names that could lead outside the volume.
//
// A directory rename is ignored as an event (nothing in it changed), but it
// moves every file beneath it, and a deletion tells that a file is gone for
// good: PeekFileEvent gives what each element does to the files named before
// it, which FollowedFiles applies.
//
// Thread-safety: pure functions (DEBUG lines on Log aside).
#ifndef QUVEX_NSS_DAEMON_FILE_EVENTS_H_
#define QUVEX_NSS_DAEMON_FILE_EVENTS_H_

#include <cstdint>
#include <string>

#include <rapidxml/rapidxml.hpp>

namespace quvex {
namespace nss {

// A change to scan: the file's name within the volume as NSS wrote it, and
// its size in bytes.
struct FileEvent {
  std::string name;
  uint64_t size = 0;
};

// Reads a "file" element. False, with a DEBUG line on Log, for an event that
// is ignored; true with `event` filled for a change to scan. Throws
// FindVfsNode's error for a missing "name", "action", "newName" (action 5)
// or "size", GetVfsNodeText's errors, and boost::bad_lexical_cast for an
// action or a size that is not a decimal number (a size has no sign).
bool ReadFileEvent(const rapidxml::xml_node<>* file, FileEvent* event);

// What a "file" element does to the files of the volume, read without a
// word and without failing: the followed files (followed_files.h) take every
// element in the order listed, before the events are handled one by one.
struct EventEffect {
  enum class Kind {
    kNone,               // ignored, or malformed
    kChange,             // a file to check: `name` (its new name for a rename)
    kDeletion,           // the file `name` deleted
    kDirectoryDeletion,  // the directory `name` deleted
    kDirectoryRename,    // the directory `name` renamed to `new_name`
  };
  Kind kind = Kind::kNone;
  std::string name;
  std::string new_name;
};

// The effect of `file`. A change is what ReadFileEvent would take as one
// (size aside); a directory's deletion or rename needs both its names.
EventEffect PeekFileEvent(const rapidxml::xml_node<>* file);

// The element's text: all its character data, plain and CDATA sections, in
// document order. Throws std::invalid_argument "can`t find filename in name"
// when the element has no child node and "receive empty name!" when its
// children hold no text.
std::string GetVfsNodeText(const rapidxml::xml_node<>* element);

// The Linux path of the event name `name` on the volume whose path is
// `volume_path`: NssName(name).FirstReadingPath(volume_path), whose
// std::invalid_argument it throws for a name that leaves the volume.
std::string VolumeFilePath(const std::string& volume_path,
                           const std::string& name);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FILE_EVENTS_H_
