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
// Names are in NSS form: components separated by a backslash or a '/'. A '/'
// is always a separator; a backslash is one in NSS's own reading, but may be
// a character of a name that a Linux or NFS user wrote (name_readings.h says
// which readings exist on disk when a file is checked). The tree keeps every
// component as listed, empty and "." ones too, and the separator before it (a
// backslash where any listing had one): the name it gives back is a name as
// listed, whose every reading NameReadings looks at. So a node stands for all
// the directories its name may denote, and a followed file for every file its
// name may denote.
//
// A rename therefore may name another directory than the one whose followed
// files lie below its node: `\a\b` is also a directory literally named "a\b";
// and a file listed as `\a\f` may be one literally named "a\f" on top of
// the volume, untouched by a rename of `\a`. Such a rename moves the
// node as any other, but first leaves a node in its place, which stands for
// the moved one (`left_for`): the files below stay followed where they were
// and are followed where the rename put them too, and a later rename of the
// old name moves that node, so that they are followed there as well. The
// moved node's own entries then lie in the directory renamed: its next rename
// is a plain move unless a name listed since holds a backslash again. A
// rename is a plain move where no backslash is in play: none between its
// source's components, none listed before its node's name or its entries,
// the node is not one left behind, and no node left behind stands for a
// directory above it (the move would take what lies below out of that node's
// names too). A node moved back onto the node it left behind is one with it
// again, read as before: the node left keeps the backslashes listed below.
// Nothing of this costs per file: a rename costs in proportion to its names'
// depth, and a file's names (Names) are read off the nodes when its check
// needs them. A node left behind that a later rename puts below the node it
// stands for leads round to it: the way round continues each of the node's
// other names, once, or as many times as merges have made nodes left for one
// node, a level apart, into that one (what lay below each is as deep as
// ever). A node left behind where a rename of the same round had put what
// lies below (or below a node it stands for) is a new name of those files,
// followed up as a moved one.
//
// A rename is never refused for the shape of its names: `\d` to `\d\x` moves
// a directory into itself when every backslash is a separator, but is a plain
// rename to a name with a backslash; the node is taken out first, and the
// target path made afresh.
//
// A directory deletion marks its node with a stamp (DeleteDirectory); a file
// reads the marks of the nodes above it when asked (IsDeleted), in as many
// steps as its name is deep, so a deletion costs the same whatever lies below.
// A node renamed sheds the marks that applied to it: the directory renamed
// existed after them, so it was not the one deleted (a name may denote
// another reading's directory, and a directory may be made anew). A node
// merged takes with it the marks that applied to it and leaves behind those
// of its old place, and gets none of its new place.
//
// Nodes exist only where a followed file lies below them, or where a node
// left behind stands for one that does: a node that holds nothing goes
// (Prune). A rename whose source has no node moves nothing anybody follows
// and changes nothing. A rename onto a name that has a node merges the moved
// node into it: a name may denote other directories than the one renamed,
// and their files stay followed, now also where the merged ones go; a
// backslash before either node's name is kept. Of the nodes one name
// reaches, the outermost move first, and one that its ancestor's move has
// put below the target is stood for by the node there, not folded into it:
// a merge would lose how deep what lies below it is.
//
// Bounds, which a user who makes many nodes left behind may fill. A node
// has at most kLeftBehind nodes left behind for it: the first one, where its
// files were, and the latest. A rename moves at most kRenamedNodes of the
// nodes its source may denote, those reached first (NSS's own reading's
// first); the others keep their names without the new one. A file's names
// (Names, for a change listed) come at most as many as the caller asks for
// (kNamesOfAFile unless it says), read in kNameSteps steps for each
// kNamesOfAFile at most, those through the fewest nodes left behind first,
// and of these the newest places first: a name through many is one that as
// many renames read otherwise would all have had to leave, ways round
// included, and the renames of one listing may multiply such names past the
// bound, which Names then reports. A rename that gives a file a new name is
// followed from the node it moved (ForEachName), which takes each link of a
// node left behind once on a way, to at most kNamesOfAFile names of the node
// it leads to. Nodes left behind go with the node they stand for.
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

#include "nss/daemon/nss_name.h"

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
  // An entry below was listed after a backslash, which may be a character of
  // one name with this node's: so this directory may not hold it.
  bool backslash_below = false;
  // The nodes that renames left where this one was, and, for such a node,
  // those it was left for: what lies below those lies below this one too.
  std::vector<DirectoryNode*> left_at;
  std::vector<DirectoryNode*> left_for;
  // How many nodes left for the same node, each a level below where the
  // other lay, merges have made this one: a way round through it is gone
  // that many times, since the file may lie as many levels down.
  size_t rounds = 1;
  // The deletion stamp of this directory (0: none), and the stamp up to
  // which those of the nodes above do not reach below it.
  uint64_t deleted = 0;
  uint64_t floor = 0;
  // The stamp of the last rename that moved this node, or merged into it,
  // while the name renamed may have denoted another directory too (one it
  // left a node behind for): the files below may as well have stayed.
  uint64_t uncertain = 0;
  // For a node left behind by a rename that moved its node while the name
  // renamed may have denoted another directory: that rename's stamp (the
  // latest such).
  uint64_t left_stamp = 0;
  // The stamp of the latest such rename whose node left behind this one was
  // moved back onto (merged with), until an uncertain rename moves it again:
  // it stands where that rename found it.
  uint64_t returned = 0;
  // The round of moves (DirectoryTree::TakeMoved) in which this node, or
  // one below it, was last moved to where it is.
  uint64_t moved_round = 0;
};

class DirectoryTree {
 public:
  // The most nodes one rename moves; the most names of one file, and the
  // steps taken to read them.
  static constexpr size_t kRenamedNodes = 32;
  static constexpr size_t kNamesOfAFile = 32;
  static constexpr size_t kNameSteps = 1024;
  // The most nodes left behind for one node: renames of a name read
  // otherwise, made again and again while a file below is followed, leave
  // no more.
  static constexpr size_t kLeftBehind = 16;

  DirectoryTree();
  ~DirectoryTree();
  DirectoryTree(const DirectoryTree&) = delete;
  DirectoryTree& operator=(const DirectoryTree&) = delete;

  // A file's NSS name split into its directory's components and its own
  // last one, every component kept as written (empty and "." ones too),
  // each with the separator before it.
  using Split = NssName;

  // The node of `split`'s directory, made where missing, ready for a file
  // by `split`'s leaf. The caller puts the file into it at once (a node
  // without one would stay until Prune).
  DirectoryNode* Directory(const Split& split);
  // After a file was taken out of `node`: the node goes when it holds
  // nothing any more, and then its parents that hold nothing.
  void Prune(DirectoryNode* node);

  // Moves the directory `from` (an NSS name) to `to`, leaving a node behind
  // where `from` may denote another directory too. False when nothing
  // followed lies below `from`, or when either name is the root.
  // `source_gone`: nothing stands at the first reading of `from` any more,
  // so whatever the rename took, no file is left there; else a node moved
  // while a node is left behind for it is marked uncertain (UncertainStamp).
  bool Rename(const std::string& from, const std::string& to, bool source_gone = true);
  // The same, asking `gone` for each node moved whether nothing stands at
  // the first reading of its NSS name (where the node is) any more.
  typedef std::function<bool(const std::string& name)> GoneAt;
  bool Rename(const std::string& from, const std::string& to, const GoneAt& gone);
  // The NSS names that Rename(from, to, gone) may ask `gone` about, while
  // the tree keeps its shape: a caller that must not wait on the volume
  // while it holds what guards the tree looks at them first, and answers
  // Rename from what it saw.
  std::vector<std::string> NamesAsked(const std::string& from, const std::string& to);
  // The directory `name` is deleted: the files below its node are, unless
  // listed again afterwards.
  void DeleteDirectory(const std::string& name);
  // Whether a deletion of `file`'s directory or one above was listed since
  // the file was (`file.mark_floor`).
  bool IsDeleted(const FollowedFile& file);
  // The stamp of the last deletion: marks up to it do not reach a file
  // listed now.
  uint64_t Stamp() const { return m_stamp; }

  // The stamp of the last rename that moved a node whose name may have
  // denoted another directory too. Whether such a rename has moved `node`
  // or a node above it since `stamp`: a file below then lies where the
  // tree says, or where it was (the node left behind stands for that), and
  // only a look at the file itself tells which.
  uint64_t UncertainStamp() const { return m_uncertain; }
  bool MovedUncertainlySince(const DirectoryNode* node, uint64_t stamp);

  // The NSS name of the file `leaf` in `node` where it was before the
  // renames that moved it, or a node above it, uncertainly since `stamp`:
  // where it lies if none of them took it (where the node was moved back
  // onto the node left there, its own place). Empty when that place is not
  // kept (a bound, or a merge with another node, took the node left there),
  // or when one rename left several nodes behind for what it merged here.
  std::string NameBefore(const DirectoryNode* node, char separator, const std::string& leaf, uint64_t stamp);

  // Whether the name of the file `leaf` in `node`, with `separator` before
  // it, has its first reading alone: no backslash between its components,
  // and no rename of a name read otherwise moved a directory on its way or
  // left a node for one (the file lies where the name says, nowhere else).
  bool ReadsOneWay(const DirectoryNode* node, char separator) const;

  // The node of the directory `name` when there is one, else null.
  DirectoryNode* Find(const std::string& name) const;
  // The node of `split`'s directory when there is one, else null.
  DirectoryNode* FindDirectory(const Split& split) const;
  // The nodes whose files `split` may name: those its directory's name
  // reaches through the nodes left behind (as a rename of it would), and
  // the nodes these stand for.
  std::vector<const DirectoryNode*> FileDirectories(const Split& split);

  // The NSS name of the file `leaf` (with its separator) in `node`, where
  // the last rename put it.
  static std::string NameOf(const DirectoryNode* node, char separator, const std::string& leaf);
  // Every name of that file: NameOf's, and where the nodes left behind
  // stand, through the fewest of them first, then the newest; at most
  // `limit`; `more`, when given, tells whether the bound left names out.
  // The names of a node are read once while the tree keeps its shape.
  std::vector<std::string> Names(const DirectoryNode* node, char separator, const std::string& leaf,
                                 size_t limit = kNamesOfAFile, bool* more = nullptr);
  // Calls `visit` for every file below `node` (itself included), and below
  // the nodes they stand for, with each name it has there (as Names bounds
  // them), which `visit` may keep.
  void ForEachName(const DirectoryNode* node, const std::function<void(FollowedFile*, std::string&&)>& visit);

  // Bumped by every rename that moved a node: a name taken at a generation
  // is still current while the generation is the same.
  uint64_t Generation() const { return m_generation; }
  // The nodes that renames have moved or merged into since the last call,
  // without those below another of them.
  std::vector<DirectoryNode*> TakeMoved();

  // The number of nodes, the root included.
  size_t Size() const { return m_size; }
  // The nodes and files the tree's walks have stepped on, for the tests of
  // what an operation costs.
  uint64_t Steps() const { return m_steps; }

 private:
  // The child `name` of `parent`, made with `separator` when missing; a
  // backslash before it is kept.
  DirectoryNode* Child(DirectoryNode* parent, const std::string& name, char separator);
  // The nodes that `split` may denote, through the nodes left behind; at
  // most kRenamedNodes. `through_left`: one was reached through such a node.
  std::vector<DirectoryNode*> Resolve(const Split& split, bool* through_left);
  // The nodes a rename of `source` moves, the outermost first; `another`:
  // the name may denote another directory than theirs.
  std::vector<DirectoryNode*> Sources(const Split& source, bool* another);
  // Whether a backslash above `node`, or in it, may make its name another
  // directory's.
  bool MayBeAnother(const DirectoryNode* node) const;
  // The marks of the nodes above `node` that reach below it.
  uint64_t Inherited(const DirectoryNode* node);
  // Gives `node` the marks that reach it from above: it may move.
  void Fold(DirectoryNode* node, uint64_t inherited);
  // Moves `node` (detached) to `target`, merging it with a node there.
  DirectoryNode* Attach(std::unique_ptr<DirectoryNode> node, const Split& target);
  // Merges `from` (detached) with the node that `into` holds, which then
  // holds the merged node; the other one goes. `from_marks`, `into_marks`:
  // what reaches each from above.
  void Merge(std::unique_ptr<DirectoryNode> from, std::unique_ptr<DirectoryNode>& into,
             uint64_t from_marks, uint64_t into_marks);
  // The links of the nodes left behind, from `from` (which goes) to `into`.
  void TakeLinks(DirectoryNode* from, DirectoryNode* into);
  // `node` and those above it were moved to where they are in this round.
  void MarkMoved(DirectoryNode* node);
  // Whether `node`, or a node it stands for, was moved to where it is in
  // this round: what lies below came there by a rename of this round.
  bool MovedThisRound(const DirectoryNode* node);
  // The nodes `node` stands for, and those they stand for in turn (at most
  // kRenamedNodes).
  std::vector<const DirectoryNode*> StoodFor(const DirectoryNode* node);
  // The node `split` names (its leaf a directory) when there is one.
  DirectoryNode* FindNode(const Split& split) const;
  // Whether `node` lies below `above`.
  bool IsBelow(const DirectoryNode* node, const DirectoryNode* above);
  // `left` stands for `stood` from now on: what lies below `stood` lies
  // below `left` too.
  void Link(DirectoryNode* left, DirectoryNode* stood);
  // Unlinks the nodes left behind for `node` beyond kLeftBehind (they go
  // at the end of the rename, in m_unlinked).
  void CapLeftBehind(DirectoryNode* node);
  // A name of a node, as a prefix of its files' names: from the root, or,
  // on a way that leads round to a node being expanded (`round`), from
  // that node on.
  struct Prefix {
    const DirectoryNode* round;
    std::string text;
    size_t links;  // the nodes left behind it goes through
    size_t repeat = 1;  // a way round: how many times it may be gone round
  };
  // The bounds of one Names: the most names, the steps taken and allowed
  // (kNameSteps for each kNamesOfAFile names), and whether a bound left a
  // name out.
  struct NameWalk {
    size_t limit;
    size_t steps;
    size_t step_bound;
    bool full;
  };
  // The names of `node` through at most `links` nodes left behind into
  // `prefixes`, `cut` set where one more was not taken; `expanding`: the
  // nodes whose names are being read, below which the way has gone.
  void AddPrefixes(const DirectoryNode* node, size_t links, std::vector<const DirectoryNode*>* expanding,
                   NameWalk* walk, std::vector<Prefix>* prefixes, bool* cut);
  // Forgets a node that goes, and counts it out.
  void Forget(DirectoryNode* node);
  // The names of the directory `node` for Names, without a file's leaf;
  // `more`: whether the bound left names out.
  std::vector<std::string> DirectoryNames(const DirectoryNode* node, size_t limit, bool* more);

  DirectoryNode m_root;
  size_t m_size = 1;
  uint64_t m_generation = 0;
  uint64_t m_stamp = 0;
  uint64_t m_uncertain = 0;
  uint64_t m_round = 1;  // of the moves TakeMoved has not taken yet
  uint64_t m_steps = 0;
  // Bumped by every change of a node's name, place or links, and by a node
  // made or gone: names read at one value still hold.
  uint64_t m_shape = 0;
  // The names Names read last, of one directory: the files of a directory
  // listed one after the other share them while the shape stays.
  struct NamesRead {
    const DirectoryNode* node = nullptr;
    uint64_t shape = 0;
    size_t limit = 0;
    std::vector<std::string> prefixes;
    bool more = false;
  };
  NamesRead m_names_read;
  std::unordered_set<DirectoryNode*> m_moved;
  // The nodes a rename or a prune still has to come back to: forgotten ones
  // leave it.
  std::unordered_set<DirectoryNode*> m_pending;
  // The nodes left behind that a rename unlinked: pruned at its end.
  std::unordered_set<DirectoryNode*> m_unlinked;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_DIRECTORY_TREE_H_
