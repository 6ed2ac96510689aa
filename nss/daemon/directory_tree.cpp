// DirectoryTree: the nodes of the followed directories, their moves, the
// nodes renames leave behind, and the marks of deleted directories.
#include "nss/daemon/directory_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "nss/daemon/followed_files.h"

namespace quvex {
namespace nss {

namespace {

bool IsRoot(const DirectoryTree::Split& split) {
  return split.directories.empty() && split.leaf.empty();
}

template <typename T>
bool Contains(const std::vector<T>& nodes, const DirectoryNode* node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

void Erase(std::vector<DirectoryNode*>* nodes, const DirectoryNode* node) {
  nodes->erase(std::remove(nodes->begin(), nodes->end(), node), nodes->end());
}

// The name the nodes of `path` (the deepest first) give, each after its
// separator.
std::string Joined(const std::vector<const DirectoryNode*>& path) {
  size_t length = 0;
  for (const DirectoryNode* node : path) length += node->name.size() + 1;
  std::string name;
  name.reserve(length);
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    name += (*at)->separator;
    name += (*at)->name;
  }
  return name;
}

// The name of `node` as a prefix of the names below it.
std::string PathOf(const DirectoryNode* node) {
  std::vector<const DirectoryNode*> path;
  for (; node->parent != nullptr; node = node->parent) path.push_back(node);
  return Joined(path);
}

}  // namespace

constexpr size_t DirectoryTree::kRenamedNodes;
constexpr size_t DirectoryTree::kNamesOfAFile;
constexpr size_t DirectoryTree::kNameSteps;
constexpr size_t DirectoryTree::kLeftBehind;

DirectoryTree::DirectoryTree() = default;
DirectoryTree::~DirectoryTree() = default;

DirectoryNode* DirectoryTree::Child(DirectoryNode* parent, const std::string& name, char separator) {
  std::unique_ptr<DirectoryNode>& child = parent->children[name];
  if (!child) {
    child.reset(new DirectoryNode);
    child->parent = parent;
    child->name = name;
    child->separator = separator;
    ++m_size;
    ++m_shape;
  } else if (separator == '\\' && child->separator != separator) {
    child->separator = separator;
    ++m_shape;
  }
  if (separator == '\\' && parent != &m_root) parent->backslash_below = true;
  return child.get();
}

DirectoryNode* DirectoryTree::Directory(const Split& split) {
  DirectoryNode* node = &m_root;
  for (size_t i = 0; i < split.directories.size(); ++i) {
    node = Child(node, split.directories[i], split.separators[i]);
  }
  if (split.leaf_separator == '\\' && node != &m_root) node->backslash_below = true;
  return node;
}

DirectoryNode* DirectoryTree::FindDirectory(const Split& split) const {
  const DirectoryNode* node = &m_root;
  for (const std::string& component : split.directories) {
    const auto child = node->children.find(component);
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
  }
  return const_cast<DirectoryNode*>(node);
}

DirectoryNode* DirectoryTree::Find(const std::string& name) const {
  const Split split(name);
  return IsRoot(split) ? nullptr : FindNode(split);
}

std::vector<DirectoryNode*> DirectoryTree::Resolve(const Split& split, bool* through_left) {
  std::vector<DirectoryNode*> current{&m_root};
  const auto step = [&](const std::string& component) {
    std::vector<DirectoryNode*> next;
    for (DirectoryNode* node : current) {
      // The node, and those it stands for, in turn.
      std::vector<DirectoryNode*> same{node};
      for (size_t i = 0; i < same.size(); ++i) {
        ++m_steps;
        const auto child = same[i]->children.find(component);
        if (child != same[i]->children.end() && !Contains(next, child->second.get()) &&
            next.size() < kRenamedNodes) {
          if (i > 0) *through_left = true;
          next.push_back(child->second.get());
        }
        for (DirectoryNode* stood : same[i]->left_for) {
          if (same.size() < kRenamedNodes && !Contains(same, stood)) same.push_back(stood);
        }
      }
    }
    current = std::move(next);
  };
  for (const std::string& component : split.directories) {
    step(component);
    if (current.empty()) return current;
  }
  step(split.leaf);
  return current;
}

bool DirectoryTree::MayBeAnother(const DirectoryNode* node) const {
  if (node->backslash_below || !node->left_for.empty()) return true;
  for (const DirectoryNode* at = node; at->parent != &m_root; at = at->parent) {
    if (at->separator == '\\' && at->parent->backslash_below) return true;
    // A node left behind for a directory above names what lies below that
    // directory at its own place too: a move out of it takes only one of
    // the two.
    if (!at->parent->left_at.empty()) return true;
  }
  return false;
}

bool DirectoryTree::Rename(const std::string& from, const std::string& to, bool source_gone) {
  return Rename(from, to, [source_gone](const std::string&) { return source_gone; });
}

std::vector<DirectoryNode*> DirectoryTree::Sources(const Split& source, bool* another) {
  bool through_left = false;
  std::vector<DirectoryNode*> sources = Resolve(source, &through_left);
  // The outermost first: a node below another the name reached moves with
  // it, and is then stood for where it is, not folded into its ancestor.
  std::vector<std::pair<size_t, DirectoryNode*>> by_depth;
  for (DirectoryNode* node : sources) {
    size_t depth = 0;
    for (const DirectoryNode* at = node; at != &m_root; at = at->parent) ++depth;
    m_steps += depth;
    by_depth.emplace_back(depth, node);
  }
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < by_depth.size(); ++i) sources[i] = by_depth[i].second;
  *another = through_left || source.HoldsBackslash();
  return sources;
}

std::vector<std::string> DirectoryTree::NamesAsked(const std::string& from, const std::string& to) {
  const Split source(from);
  if (IsRoot(source) || IsRoot(Split(to))) return {};
  bool another = false;
  std::vector<std::string> names;
  for (const DirectoryNode* node : Sources(source, &another)) {
    // Once a node is left behind, the tree about the nodes moved after it
    // is no longer as it is now: each of them may be asked about.
    if (names.empty() && !another && !MayBeAnother(node)) continue;
    names.push_back(PathOf(node));
  }
  return names;
}

bool DirectoryTree::Rename(const std::string& from, const std::string& to, const GoneAt& gone) {
  const Split source(from);
  const Split target(to);
  if (IsRoot(source) || IsRoot(target)) return false;
  bool another = false;
  std::vector<DirectoryNode*> sources = Sources(source, &another);
  if (sources.empty()) return false;
  uint64_t uncertain = 0;  // this rename's stamp, once it leaves a node behind
  m_pending.clear();
  m_pending.insert(sources.begin(), sources.end());
  bool moved = false;
  for (DirectoryNode* node : sources) {
    // One merged into another before its turn has moved with it.
    if (m_pending.erase(node) == 0) continue;
    const bool leave = another || MayBeAnother(node);
    // A directory renamed after a deletion of its name was listed was not
    // the one deleted: another reading's, or one made anew. What lies below
    // it is as deleted as the marks below say, no more.
    node->deleted = 0;
    node->floor = m_stamp;
    // A node the name reached through a node left behind, which the move of
    // another has put below the target: moved again, it would be folded
    // into its own ancestor, and the depth of what lies below lost. The node
    // at the target stands for it instead, where it is.
    DirectoryNode* at_target = moved ? FindNode(target) : nullptr;
    if (at_target != nullptr && at_target != node && IsBelow(node, at_target)) {
      Link(at_target, node);
      m_moved.insert(at_target);
      MarkMoved(at_target);
      continue;
    }
    // Whether the rename took this node's directory: nothing stands where
    // the node says it is (for a node the name reached through a node left
    // behind, another place than the name's).
    const bool source_gone = !leave || gone(PathOf(node));
    moved = true;
    DirectoryNode* old_parent = node->parent;
    const auto slot = old_parent->children.find(node->name);
    std::unique_ptr<DirectoryNode> moving = std::move(slot->second);
    old_parent->children.erase(slot);
    if (leave) {
      DirectoryNode* left = Child(old_parent, moving->name, moving->separator);
      // The entries listed after a backslash may still lie where the node
      // is left: moved back onto it, the node is read as before again.
      left->backslash_below = left->backslash_below || moving->backslash_below;
      Link(left, moving.get());
      if (!source_gone) {
        moving->uncertain = uncertain == 0 ? (uncertain = ++m_uncertain) : uncertain;
        left->left_stamp = uncertain;
        // Where it had come back to, the node left now stands.
        moving->returned = 0;
      }
      // What lies below came there by a rename of this round, and has not
      // been looked at there: where it may have stayed, the node left
      // behind names it, and that name is new too.
      if (MovedThisRound(moving.get())) m_moved.insert(left);
    }
    // Its entries lie in the directory renamed.
    moving->backslash_below = false;
    m_pending.insert(old_parent);
    DirectoryNode* attached = Attach(std::move(moving), target);
    m_moved.insert(attached);
    MarkMoved(attached);
    if (m_pending.erase(old_parent) != 0) Prune(old_parent);
  }
  m_pending.clear();
  // The nodes left behind that went over the bound, unless a merge took
  // them meanwhile: each goes when it holds nothing else.
  const std::vector<DirectoryNode*> unlinked(m_unlinked.begin(), m_unlinked.end());
  m_unlinked.clear();
  for (DirectoryNode* node : unlinked) Prune(node);
  ++m_generation;
  ++m_shape;
  return true;
}

void DirectoryTree::MarkMoved(DirectoryNode* node) {
  // A node moved before in this round has new nodes above it now.
  node->moved_round = m_round;
  for (DirectoryNode* at = node->parent; at != nullptr && at->moved_round != m_round; at = at->parent) {
    at->moved_round = m_round;
  }
}

bool DirectoryTree::MovedThisRound(const DirectoryNode* node) {
  std::vector<const DirectoryNode*> standing{node};
  for (size_t i = 0; i < standing.size(); ++i) {
    ++m_steps;
    if (standing[i]->moved_round == m_round) return true;
    for (const DirectoryNode* stood : standing[i]->left_for) {
      if (standing.size() < kRenamedNodes && !Contains(standing, stood)) standing.push_back(stood);
    }
  }
  return false;
}

std::vector<const DirectoryNode*> DirectoryTree::StoodFor(const DirectoryNode* node) {
  std::vector<const DirectoryNode*> stood(node->left_for.begin(), node->left_for.end());
  for (size_t i = 0; i < stood.size(); ++i) {
    ++m_steps;
    for (const DirectoryNode* further : stood[i]->left_for) {
      if (stood.size() < kRenamedNodes && !Contains(stood, further)) stood.push_back(further);
    }
  }
  return stood;
}

std::vector<const DirectoryNode*> DirectoryTree::FileDirectories(const Split& split) {
  if (split.directories.empty()) return {&m_root};
  Split directory = split;
  directory.leaf = directory.directories.back();
  directory.leaf_separator = directory.separators.back();
  directory.directories.pop_back();
  directory.separators.pop_back();
  bool through_left = false;
  std::vector<const DirectoryNode*> nodes;
  for (const DirectoryNode* reached : Resolve(directory, &through_left)) {
    if (!Contains(nodes, reached)) nodes.push_back(reached);
    for (const DirectoryNode* stood : StoodFor(reached)) {
      if (!Contains(nodes, stood)) nodes.push_back(stood);
    }
  }
  return nodes;
}

DirectoryNode* DirectoryTree::FindNode(const Split& split) const {
  DirectoryNode* parent = FindDirectory(split);
  if (parent == nullptr) return nullptr;
  const auto node = parent->children.find(split.leaf);
  return node == parent->children.end() ? nullptr : node->second.get();
}

bool DirectoryTree::IsBelow(const DirectoryNode* node, const DirectoryNode* above) {
  for (const DirectoryNode* at = node->parent; at != nullptr; at = at->parent) {
    ++m_steps;
    if (at == above) return true;
  }
  return false;
}

void DirectoryTree::Link(DirectoryNode* left, DirectoryNode* stood) {
  if (Contains(left->left_for, stood)) return;
  left->left_for.push_back(stood);
  stood->left_at.push_back(left);
  CapLeftBehind(stood);
}

void DirectoryTree::CapLeftBehind(DirectoryNode* node) {
  while (node->left_at.size() > kLeftBehind) {
    // The place it was first left at stands, and the latest ones: where a
    // file it holds was listed, and where a rename of the name read
    // otherwise put it last.
    DirectoryNode* dropped = node->left_at[1];
    node->left_at.erase(node->left_at.begin() + 1);
    Erase(&dropped->left_for, node);
    m_unlinked.insert(dropped);
  }
}

DirectoryNode* DirectoryTree::Attach(std::unique_ptr<DirectoryNode> node, const Split& target) {
  DirectoryNode* parent = &m_root;
  for (size_t i = 0; i < target.directories.size(); ++i) {
    parent = Child(parent, target.directories[i], target.separators[i]);
  }
  if (target.leaf_separator == '\\' && parent != &m_root) parent->backslash_below = true;
  // No mark of its new place was made for what it holds.
  node->floor = m_stamp;
  std::unique_ptr<DirectoryNode>& slot = parent->children[target.leaf];
  if (!slot) {
    node->parent = parent;
    node->name = target.leaf;
    node->separator = target.leaf_separator;
    slot = std::move(node);
    return slot.get();
  }
  node->separator = target.leaf_separator;
  const uint64_t marks = Inherited(slot.get());
  Merge(std::move(node), slot, 0, marks);
  return slot.get();
}

void DirectoryTree::Merge(std::unique_ptr<DirectoryNode> from, std::unique_ptr<DirectoryNode>& into,
                          uint64_t from_marks, uint64_t into_marks) {
  Fold(from.get(), from_marks);
  Fold(into.get(), into_marks);
  // The smaller goes into the larger: a user who renames a large tree onto
  // a name again and again moves each file only a few times in all.
  // A backslash before either name may be a character of one name with the
  // parent's: the merged node keeps that reading.
  const char separator = from->separator == '\\' ? from->separator : into->separator;
  // Two nodes left for one node made one: each held what lies below that
  // node a level apart, and neither depth may be lost.
  bool same_stood = false;
  if (!from->left_for.empty() && !into->left_for.empty()) {
    const std::vector<const DirectoryNode*> stood_by_into = StoodFor(into.get());
    const std::vector<const DirectoryNode*> stood_by_from = StoodFor(from.get());
    same_stood = std::any_of(stood_by_from.begin(), stood_by_from.end(),
                             [&stood_by_into](const DirectoryNode* stood) { return Contains(stood_by_into, stood); });
  }
  const size_t rounds =
      same_stood ? std::min(from->rounds + into->rounds, kLeftBehind) : std::max(from->rounds, into->rounds);
  if (from->files.size() + from->children.size() > into->files.size() + into->children.size()) {
    from->parent = into->parent;
    from->name = into->name;
    std::swap(from, into);
  }
  into->separator = separator;
  into->rounds = rounds;
  into->backslash_below = into->backslash_below || from->backslash_below;
  // Which of the two a request made before was in is not kept: neither
  // moves for sure.
  into->uncertain = std::max(into->uncertain, from->uncertain);
  into->returned = std::max(into->returned, from->returned);
  for (auto& file : from->files) {
    FollowedFile* moved = file.second;
    if (from->deleted > moved->mark_floor) moved->deleted = true;
    moved->mark_floor = m_stamp;
    moved->directory = into.get();
    into->files.emplace(file.first, moved);
  }
  from->files.clear();
  for (auto& child : from->children) {
    if (child.second->separator == '\\') into->backslash_below = true;
    const auto same = into->children.find(child.first);
    if (same == into->children.end()) {
      Fold(child.second.get(), from->deleted);
      child.second->parent = into.get();
      into->children.emplace(child.first, std::move(child.second));
    } else {
      Merge(std::move(child.second), same->second, from->deleted, into->deleted);
    }
  }
  from->children.clear();
  TakeLinks(from.get(), into.get());
  Forget(from.get());
}

void DirectoryTree::TakeLinks(DirectoryNode* from, DirectoryNode* into) {
  // Sets for what `into` holds: however many links a user's renames made,
  // a merge costs in proportion to them.
  m_steps += into->left_at.size() + into->left_for.size() + from->left_at.size() + from->left_for.size();
  std::unordered_set<DirectoryNode*> left_at(into->left_at.begin(), into->left_at.end());
  for (DirectoryNode* left : from->left_at) {
    Erase(&left->left_for, from);
    // What was left for the other one is the same node again, where the
    // rename that left it found it.
    if (left == into) {
      into->returned = std::max(into->returned, into->left_stamp);
      continue;
    }
    if (!Contains(left->left_for, into)) left->left_for.push_back(into);
    if (left_at.insert(left).second) into->left_at.push_back(left);
  }
  std::unordered_set<DirectoryNode*> left_for(into->left_for.begin(), into->left_for.end());
  for (DirectoryNode* stood : from->left_for) {
    Erase(&stood->left_at, from);
    if (stood == into) {
      into->returned = std::max(into->returned, from->left_stamp);
      continue;
    }
    if (!Contains(stood->left_at, into)) stood->left_at.push_back(into);
    if (left_for.insert(stood).second) into->left_for.push_back(stood);
  }
  from->left_at.clear();
  from->left_for.clear();
  CapLeftBehind(into);
}

void DirectoryTree::Prune(DirectoryNode* node) {
  std::vector<DirectoryNode*> pruning{node};
  m_pending.insert(node);
  while (!pruning.empty()) {
    DirectoryNode* at = pruning.back();
    pruning.pop_back();
    if (m_pending.erase(at) == 0) continue;  // gone meanwhile
    while (at != &m_root && at->files.empty() && at->children.empty() && at->left_for.empty()) {
      DirectoryNode* parent = at->parent;
      // The nodes left for this one stand for nothing more.
      for (DirectoryNode* left : at->left_at) {
        Erase(&left->left_for, at);
        if (m_pending.insert(left).second) pruning.push_back(left);
      }
      at->left_at.clear();
      Forget(at);
      const std::string name = at->name;
      parent->children.erase(name);  // destroys at
      at = parent;
    }
  }
}

void DirectoryTree::Forget(DirectoryNode* node) {
  m_moved.erase(node);
  m_pending.erase(node);
  m_unlinked.erase(node);
  --m_size;
  ++m_shape;
}

uint64_t DirectoryTree::Inherited(const DirectoryNode* node) {
  uint64_t marks = 0;
  uint64_t threshold = node->floor;
  for (const DirectoryNode* above = node->parent; above != nullptr; above = above->parent) {
    ++m_steps;
    if (above->deleted > threshold) marks = std::max(marks, above->deleted);
    threshold = std::max(threshold, above->floor);
  }
  return marks;
}

void DirectoryTree::Fold(DirectoryNode* node, uint64_t inherited) {
  if (inherited > node->floor) node->deleted = std::max(node->deleted, inherited);
  node->floor = m_stamp;
}

void DirectoryTree::DeleteDirectory(const std::string& name) {
  if (DirectoryNode* node = Find(name)) node->deleted = ++m_stamp;
}

bool DirectoryTree::IsDeleted(const FollowedFile& file) {
  if (file.deleted) return true;
  uint64_t threshold = file.mark_floor;
  for (const DirectoryNode* node = file.directory; node != nullptr; node = node->parent) {
    ++m_steps;
    if (node->deleted > threshold) return true;
    threshold = std::max(threshold, node->floor);
  }
  return false;
}

bool DirectoryTree::ReadsOneWay(const DirectoryNode* node, char separator) const {
  if (node == &m_root) return true;
  if (separator == '\\') return false;
  for (const DirectoryNode* at = node; at != &m_root; at = at->parent) {
    // The separator before the first component is no reading of its own.
    if (at->separator == '\\' && at->parent != &m_root) return false;
    if (at->uncertain != 0 || !at->left_at.empty() || !at->left_for.empty()) return false;
  }
  return true;
}

bool DirectoryTree::MovedUncertainlySince(const DirectoryNode* node, uint64_t stamp) {
  if (m_uncertain <= stamp) return false;
  for (; node != nullptr; node = node->parent) {
    ++m_steps;
    if (node->uncertain > stamp) return true;
  }
  return false;
}

std::string DirectoryTree::NameBefore(const DirectoryNode* node, char separator, const std::string& leaf,
                                      uint64_t stamp) {
  if (m_uncertain <= stamp) return NameOf(node, separator, leaf);
  std::vector<const DirectoryNode*> path;
  size_t steps = 0;
  for (const DirectoryNode* at = node; at != &m_root;) {
    if (++steps > kNameSteps) return std::string();
    ++m_steps;
    if (at->uncertain > stamp) {
      // Where the first such rename took it from: the node it left there.
      // One rename that took several nodes here (a name read otherwise
      // reached them) left one behind for each, with one stamp: which of
      // them held the file is not kept.
      const DirectoryNode* before = nullptr;
      bool several = false;
      for (const DirectoryNode* left : at->left_at) {
        if (left->left_stamp <= stamp) continue;
        if (before == nullptr || left->left_stamp < before->left_stamp) {
          before = left;
          several = false;
        } else if (left->left_stamp == before->left_stamp) {
          several = true;
        }
      }
      // Moved back onto the node that the first of them left behind: it
      // stands where that one was. A node left by a later rename than that
      // came with another node merged into this one since (a node's own
      // uncertain move forgets its return): which of the two held the file
      // is not kept either.
      const bool returned = at->returned > stamp;
      if (!returned || before != nullptr) {
        if (before == nullptr || several || (returned && at->returned <= before->left_stamp)) {
          return std::string();
        }
        at = before;
        continue;
      }
    }
    path.push_back(at);
    at = at->parent;
  }
  std::string name = Joined(path);
  name += separator;
  name += leaf;
  return name;
}

std::string DirectoryTree::NameOf(const DirectoryNode* node, char separator, const std::string& leaf) {
  std::string name = PathOf(node);
  name += separator;
  name += leaf;
  return name;
}

std::vector<std::string> DirectoryTree::Names(const DirectoryNode* node, char separator,
                                              const std::string& leaf, size_t limit, bool* more) {
  if (more != nullptr) *more = false;
  bool left = false;
  for (const DirectoryNode* at = node; at != nullptr && !left; at = at->parent) {
    ++m_steps;
    left = !at->left_at.empty();
  }
  if (!left) return {NameOf(node, separator, leaf)};
  // The files of one directory, listed one after the other, share its names.
  if (m_names_read.node != node || m_names_read.shape != m_shape || m_names_read.limit != limit) {
    m_names_read.node = node;
    m_names_read.shape = m_shape;
    m_names_read.limit = limit;
    m_names_read.prefixes = DirectoryNames(node, limit, &m_names_read.more);
  }
  if (more != nullptr) *more = m_names_read.more;
  std::vector<std::string> names;
  names.reserve(m_names_read.prefixes.size());
  for (const std::string& prefix : m_names_read.prefixes) {
    names.push_back(prefix);
    names.back() += separator;
    names.back() += leaf;
  }
  return names;
}

std::vector<std::string> DirectoryTree::DirectoryNames(const DirectoryNode* node, size_t limit, bool* more) {
  // The names through the fewest nodes left behind first: each such node is
  // a rename that may not have taken the file, and a name through many of
  // them, ways round included, is one that many such renames would all have
  // had to leave, which the bound cuts first.
  NameWalk walk{std::max<size_t>(limit, 1), 0, 0, false};
  walk.step_bound = kNameSteps * ((walk.limit + kNamesOfAFile - 1) / kNamesOfAFile);
  std::vector<std::string> names;
  bool cut = true;
  for (size_t links = 0; cut && names.size() < walk.limit && walk.steps <= walk.step_bound; ++links) {
    std::vector<Prefix> prefixes;
    std::vector<const DirectoryNode*> expanding;
    cut = false;
    AddPrefixes(node, links, &expanding, &walk, &prefixes, &cut);
    for (Prefix& prefix : prefixes) {
      // A round that a bound cut short before it came back to its node.
      if (prefix.round != nullptr) continue;
      if (std::find(names.begin(), names.end(), prefix.text) != names.end()) continue;
      if (names.size() < walk.limit) {
        names.push_back(std::move(prefix.text));
      } else {
        walk.full = true;
      }
    }
  }
  *more = walk.full || walk.steps > walk.step_bound || (cut && names.size() >= walk.limit);
  return names;
}

void DirectoryTree::AddPrefixes(const DirectoryNode* node, size_t links,
                                std::vector<const DirectoryNode*>* expanding, NameWalk* walk,
                                std::vector<Prefix>* prefixes, bool* cut) {
  if (++walk->steps > walk->step_bound || prefixes->size() >= walk->limit) {
    walk->full = true;
    return;
  }
  ++m_steps;
  // The prefix of `list` that is `prefix`'s way and text, or its end.
  const auto find_same = [](std::vector<Prefix>& list, const Prefix& prefix) {
    return std::find_if(list.begin(), list.end(), [&prefix](const Prefix& other) {
      return other.round == prefix.round && other.text == prefix.text;
    });
  };
  const auto add = [prefixes, walk, &find_same](Prefix prefix) {
    if (find_same(*prefixes, prefix) != prefixes->end()) return;
    if (prefixes->size() < walk->limit) {
      prefixes->push_back(std::move(prefix));
    } else {
      walk->full = true;
    }
  };
  if (node->parent == nullptr) {
    add(Prefix{nullptr, std::string(), 0});
    return;
  }
  // A node left below the one it stands for leads round to it: what lies
  // below the way round continues each of that node's other names.
  if (Contains(*expanding, node)) {
    add(Prefix{node, std::string(), 0});
    return;
  }
  expanding->push_back(node);
  std::vector<Prefix> own;
  AddPrefixes(node->parent, links, expanding, walk, &own, cut);
  for (Prefix& prefix : own) {
    if (++walk->steps > walk->step_bound) break;
    prefix.text += node->separator;
    prefix.text += node->name;
  }
  // Where it was before, the most recent place first.
  if (links == 0 && !node->left_at.empty()) *cut = true;
  for (auto left = node->left_at.rbegin(); links > 0 && left != node->left_at.rend(); ++left) {
    std::vector<Prefix> there;
    AddPrefixes(*left, links - 1, expanding, walk, &there, cut);
    for (Prefix& prefix : there) {
      ++prefix.links;
      if (prefix.round == node) prefix.repeat = (*left)->rounds;
      // Several nodes left behind may give one name: it is kept once,
      // through the fewest of them, so that copies do not crowd out under
      // the bound the names the later ones give.
      const auto same = find_same(own, prefix);
      if (same != own.end()) {
        same->links = std::min(same->links, prefix.links);
        same->repeat = std::max(same->repeat, prefix.repeat);
      } else if (own.size() < walk->limit) {
        own.push_back(std::move(prefix));
      } else {
        walk->full = true;
      }
    }
  }
  expanding->pop_back();
  std::vector<Prefix> rounds;
  std::vector<Prefix> others;
  for (Prefix& prefix : own) {
    (prefix.round == node ? rounds : others).push_back(std::move(prefix));
  }
  for (const Prefix& other : others) add(other);
  for (const Prefix& round : rounds) {
    for (size_t i = 0; i < others.size() && ++walk->steps <= walk->step_bound; ++i) {
      Prefix way{others[i].round, others[i].text, others[i].links};
      for (size_t times = 0; times < round.repeat; ++times) {
        // A way round takes the links of both its parts.
        if (way.links + round.links > links) {
          *cut = true;
          break;
        }
        way.text += round.text;
        way.links += round.links;
        add(way);
      }
    }
  }
}

void DirectoryTree::ForEachName(const DirectoryNode* node,
                                const std::function<void(FollowedFile*, std::string&&)>& visit) {
  // The links from nodes left behind to those they stand for that led to a
  // node: taking one again on the same way would lead round and round (a
  // node left below the one it stands for).
  struct Way {
    const DirectoryNode* left;
    const DirectoryNode* stood;
    std::shared_ptr<const Way> before;
  };
  struct Pending {
    const DirectoryNode* node;
    std::string prefix;
    std::shared_ptr<const Way> way;
  };
  std::vector<Pending> pending{Pending{node, PathOf(node), nullptr}};
  // Each node a link leads to, under each name at most once, and under at
  // most kNamesOfAFile names, as Names gives them.
  std::map<const DirectoryNode*, std::set<std::string>> reached;
  while (!pending.empty()) {
    const Pending at = std::move(pending.back());
    pending.pop_back();
    ++m_steps;
    for (const auto& file : at.node->files) {
      ++m_steps;
      visit(file.second, at.prefix + file.second->separator + file.first);
    }
    for (const auto& child : at.node->children) {
      pending.push_back(
          Pending{child.second.get(), at.prefix + child.second->separator + child.first, at.way});
    }
    for (const DirectoryNode* stood : at.node->left_for) {
      bool round = false;
      for (const Way* way = at.way.get(); way != nullptr && !round; way = way->before.get()) {
        ++m_steps;
        round = way->left == at.node && way->stood == stood;
      }
      std::set<std::string>& names = reached[stood];
      if (round || names.size() >= kNamesOfAFile || !names.insert(at.prefix).second) continue;
      pending.push_back(Pending{stood, at.prefix, std::make_shared<const Way>(Way{at.node, stood, at.way})});
    }
  }
}

std::vector<DirectoryNode*> DirectoryTree::TakeMoved() {
  std::vector<DirectoryNode*> moved;
  for (DirectoryNode* node : m_moved) {
    bool below_another = false;
    for (const DirectoryNode* up = node->parent; up != nullptr && !below_another; up = up->parent) {
      below_another = m_moved.count(const_cast<DirectoryNode*>(up)) != 0;
    }
    if (!below_another) moved.push_back(node);
  }
  m_moved.clear();
  ++m_round;
  return moved;
}

}  // namespace nss
}  // namespace quvex
