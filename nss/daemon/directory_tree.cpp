// DirectoryTree: the nodes of the followed directories and their moves.
#include "nss/daemon/directory_tree.h"

#include <utility>

#include "nss/daemon/followed_files.h"

namespace quvex {
namespace nss {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

DirectoryTree::DirectoryTree() = default;

DirectoryTree::Split DirectoryTree::SplitName(const std::string& name) {
  Split split;
  char separator = '\\';
  size_t begin = 0;
  // A name that does not begin with a separator has its first component
  // there all the same.
  if (!name.empty() && IsSeparator(name[0])) {
    separator = name[0];
    begin = 1;
  }
  std::vector<std::pair<std::string, char>> components;
  for (;;) {
    size_t end = begin;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string component = name.substr(begin, end - begin);
    if (!component.empty() && component != ".") components.emplace_back(std::move(component), separator);
    if (end == name.size()) break;
    separator = name[end];
    begin = end + 1;
  }
  if (!components.empty()) {
    split.leaf = std::move(components.back().first);
    split.leaf_separator = components.back().second;
    components.pop_back();
  }
  for (auto& component : components) {
    split.directories.push_back(std::move(component.first));
    split.separators.push_back(component.second);
  }
  return split;
}

DirectoryNode* DirectoryTree::Child(DirectoryNode* parent, const std::string& name, char separator) {
  std::unique_ptr<DirectoryNode>& child = parent->children[name];
  if (!child) {
    child.reset(new DirectoryNode);
    child->parent = parent;
    child->name = name;
    child->separator = separator;
    ++m_size;
  }
  return child.get();
}

DirectoryNode* DirectoryTree::Directory(const Split& split) {
  DirectoryNode* node = &m_root;
  for (size_t i = 0; i < split.directories.size(); ++i) {
    node = Child(node, split.directories[i], split.separators[i]);
  }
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
  const Split split = SplitName(name);
  DirectoryNode* parent = FindDirectory(split);
  if (parent == nullptr || split.leaf.empty()) return nullptr;
  const auto node = parent->children.find(split.leaf);
  return node == parent->children.end() ? nullptr : node->second.get();
}

bool DirectoryTree::Rename(const std::string& from, const std::string& to) {
  DirectoryNode* moving = Find(from);
  if (moving == nullptr) return false;
  const Split target = SplitName(to);
  if (target.leaf.empty()) return false;
  // A directory never moves into itself: where the target's path passes
  // through the moving node, the rename is not one NSS could have made.
  const DirectoryNode* existing = &m_root;
  for (const std::string& component : target.directories) {
    const auto child = existing->children.find(component);
    if (child == existing->children.end()) break;
    existing = child->second.get();
    if (existing == moving) return false;
  }
  // Nor onto a directory above itself.
  if (const DirectoryNode* onto = Find(to)) {
    for (const DirectoryNode* up = moving->parent; up != nullptr; up = up->parent) {
      if (up == onto) return false;
    }
  }
  DirectoryNode* old_parent = moving->parent;
  DirectoryNode* new_parent = Directory(target);
  const auto slot = old_parent->children.find(moving->name);
  std::unique_ptr<DirectoryNode> detached = std::move(slot->second);
  old_parent->children.erase(slot);
  ++m_generation;
  const auto taken = new_parent->children.find(target.leaf);
  DirectoryNode* moved = nullptr;
  if (taken == new_parent->children.end()) {
    detached->parent = new_parent;
    detached->name = target.leaf;
    detached->separator = target.leaf_separator;
    moved = detached.get();
    new_parent->children.emplace(target.leaf, std::move(detached));
  } else {
    Merge(std::move(detached), taken->second);
    moved = taken->second.get();
  }
  m_moved.insert(moved);
  Prune(old_parent);
  return true;
}

void DirectoryTree::Merge(std::unique_ptr<DirectoryNode> from, std::unique_ptr<DirectoryNode>& into) {
  // The smaller goes into the larger: a user who renames a large tree onto
  // a name again and again moves each file only a few times in all.
  if (from->files.size() + from->children.size() > into->files.size() + into->children.size()) {
    from->parent = into->parent;
    from->name = into->name;
    from->separator = into->separator;
    std::swap(from, into);
  }
  for (auto& file : from->files) {
    file.second->directory = into.get();
    into->files.emplace(file.first, file.second);
  }
  from->files.clear();
  for (auto& child : from->children) {
    const auto same = into->children.find(child.first);
    if (same == into->children.end()) {
      child.second->parent = into.get();
      into->children.emplace(child.first, std::move(child.second));
    } else {
      Merge(std::move(child.second), same->second);
    }
  }
  from->children.clear();
  Forget(from.get());
}

void DirectoryTree::Prune(DirectoryNode* node) {
  while (node != &m_root && node->files.empty() && node->children.empty()) {
    DirectoryNode* parent = node->parent;
    Forget(node);
    parent->children.erase(node->name);  // destroys node
    node = parent;
  }
}

void DirectoryTree::Forget(DirectoryNode* node) {
  m_moved.erase(node);
  --m_size;
}

std::string DirectoryTree::NameOf(const DirectoryNode* node, char separator, const std::string& leaf) {
  std::vector<const DirectoryNode*> path;
  size_t length = leaf.size() + 1;
  for (; node->parent != nullptr; node = node->parent) {
    path.push_back(node);
    length += node->name.size() + 1;
  }
  std::string name;
  name.reserve(length);
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    name += (*at)->separator;
    name += (*at)->name;
  }
  name += separator;
  name += leaf;
  return name;
}

void DirectoryTree::ForEachFile(const DirectoryNode* node,
                                const std::function<void(FollowedFile*)>& visit) {
  std::vector<const DirectoryNode*> pending{node};
  while (!pending.empty()) {
    const DirectoryNode* at = pending.back();
    pending.pop_back();
    for (const auto& file : at->files) visit(file.second);
    for (const auto& child : at->children) pending.push_back(child.second.get());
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
  return moved;
}

}  // namespace nss
}  // namespace quvex
