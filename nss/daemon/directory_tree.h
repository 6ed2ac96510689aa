// DirectoryTree: the directories of one volume that followed files lie in,
// by their NSS names, moved as NSS lists their renames.
//
// NSS lists a directory rename as one event with the directory's old and new
// name; the files beneath it get no event of their own. A file named before
// the rename (an event listed before it, or a request made from one) still
// names the file where it was. So each followed file hangs below the node of
// its directory, and a rename moves that node, with everything below it, in
// as many steps as the two names have components: where a file is now is the
// path from the root to its node, however many renames moved it, and a
// rename of a large tree costs no more than that of an empty directory.
// Renaming back and forth costs nothing per file either.
//
// Names are in NSS form: components separated by a backslash or a '/',
// either one (NSS writes one or the other); empty and "." components name the
// same directory. A node keeps the separator that stood before its name, so
// that the name it gives back reads as NSS wrote it.
//
// Nodes exist only where a followed file lies below them: a node that holds
// no file and has no child goes (Prune). A rename whose source has no node moves
// nothing anybody follows and changes nothing. A rename onto a name that has
// a node merges the moved node into it: a name may denote other directories
// than the one renamed (a backslash read as a character), and their files
// stay followed, now also where the merged ones go.
//
// Thread-safety: requires external synchronization (FollowedFiles' mutex).
#ifndef QUVEX_NSS_DAEMON_DIRECTORY_TREE_H_
#define QUVEX_NSS_DAEMON_DIRECTORY_TREE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quvex {
namespace nss {

struct FollowedFile;

struct DirectoryNode {
  DirectoryNode* parent = nullptr;  // null for the root only
  std::string name;                 // its component below the parent
  char separator = '\\';            // what stood before the name
  std::unordered_map<std::string, std::unique_ptr<DirectoryNode>> children;
  // The followed files in this directory, by their last component; several
  // may share one after a merge.
  std::unordered_multimap<std::string, FollowedFile*> files;
};

class DirectoryTree {
 public:
  DirectoryTree();
  DirectoryTree(const DirectoryTree&) = delete;
  DirectoryTree& operator=(const DirectoryTree&) = delete;

  // A file's NSS name split into its directory's components and its own
  // last one; empty and "." components dropped, each kept component with
  // the separator before it.
  struct Split {
    std::vector<std::string> directories;
    std::vector<char> separators;  // one per directory component
    std::string leaf;
    char leaf_separator = '\\';
  };
  static Split SplitName(const std::string& name);

  // The node of `split`'s directory, made where missing. The caller puts a
  // file into it at once (a node without one would stay until Prune).
  DirectoryNode* Directory(const Split& split);
  // After a file was taken out of `node`: the node goes when it holds
  // nothing any more, and then its parents that hold nothing.
  void Prune(DirectoryNode* node);

  // Moves the directory `from` (an NSS name) to `to`. False when nothing
  // followed lies below `from`, or when the move is not one a file system
  // makes (a directory into itself, the root).
  bool Rename(const std::string& from, const std::string& to);
  // The node of the directory `name` when there is one, else null.
  DirectoryNode* Find(const std::string& name) const;
  // The node of `split`'s directory when there is one, else null.
  DirectoryNode* FindDirectory(const Split& split) const;

  // The NSS name of the file `leaf` (with its separator) in `node`.
  static std::string NameOf(const DirectoryNode* node, char separator, const std::string& leaf);
  // Calls `visit` for every file below `node` (itself included).
  static void ForEachFile(const DirectoryNode* node, const std::function<void(FollowedFile*)>& visit);

  // Bumped by every rename that moved a node: a name taken at a generation
  // is still current while the generation is the same.
  uint64_t Generation() const { return m_generation; }
  // The nodes that renames have moved or merged into since the last call,
  // without those below another of them.
  std::vector<DirectoryNode*> TakeMoved();

  // The number of nodes, the root included.
  size_t Size() const { return m_size; }

 private:
  // The child `name` of `parent`, made with `separator` when missing.
  DirectoryNode* Child(DirectoryNode* parent, const std::string& name, char separator);
  // Merges `from` (detached) with the node that `into` holds, which then
  // holds the merged node; the other one goes.
  void Merge(std::unique_ptr<DirectoryNode> from, std::unique_ptr<DirectoryNode>& into);
  // Forgets a node that goes, and counts it out.
  void Forget(DirectoryNode* node);

  DirectoryNode m_root;
  size_t m_size = 1;
  uint64_t m_generation = 0;
  std::unordered_set<DirectoryNode*> m_moved;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_DIRECTORY_TREE_H_
