// DirectoryRenames: the directory renames listed on one volume, in the order
// NSS listed them, and where they have moved a file named before them.
//
// NSS lists a directory rename as one event with the directory's old and new
// name; the files beneath it get no event of their own. A file event listed
// before the rename, or a request made from one that a worker has not opened
// yet, still names the file where it was. Map moves such a name through every
// later rename whose old name is a whole-component prefix of it, in order: a
// chain of renames, a rename of a directory further up and a move into
// another directory follow from that. Names stay in NSS form (components
// separated by backslashes), so that the readings of a backslash
// (NameReadings) apply to the name that comes out.
//
// Every rename has a sequence number, one above the one before. A position is
// a sequence number: the renames from that one on apply to a name listed
// there, and End() is the position after the last rename.
//
// The cost of Map grows with the depth of the name and the number of renames
// that did move it, not with the history's length nor with the size of a
// renamed tree: each directory prefix of the name is looked up in a hash
// index of old names. Trim keeps the newest `limit` renames; a position
// before them is no longer covered, and a name listed there cannot be mapped.
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_DIRECTORY_RENAMES_H_
#define QUVEX_NSS_DAEMON_DIRECTORY_RENAMES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace quvex {
namespace nss {

class DirectoryRenames {
 public:
  explicit DirectoryRenames(size_t limit);

  // Appends the rename of the directory `from` to `to` (NSS names). Adding
  // does not trim: a listing's renames all stay until Trim.
  void Add(const std::string& from, const std::string& to);
  // Drops the oldest renames beyond the limit.
  void Trim();

  // The position after the last rename.
  uint64_t End() const { return m_next; }
  // Whether every rename from `position` on is still held.
  bool Covers(uint64_t position) const { return position >= m_first; }
  // `name`, listed at `position` (which must be covered), moved by every
  // rename from there on.
  std::string Map(std::string name, uint64_t position) const;

 private:
  struct Rename {
    std::string from;
    std::string to;
  };

  size_t m_limit;
  uint64_t m_first = 0;  // the sequence number of m_renames.front()
  uint64_t m_next = 0;
  std::deque<Rename> m_renames;
  // Old name -> the sequence numbers of its renames, ascending.
  std::unordered_map<std::string, std::deque<uint64_t>> m_by_source;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_DIRECTORY_RENAMES_H_
