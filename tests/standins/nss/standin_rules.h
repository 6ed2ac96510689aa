// What the tests ask the stand-in to do to coming requests instead of
// answering them normally: fail them with a result code, answer them with a
// raw reply, refuse their write or read with an errno, stall them until
// released, or carry them out and lose their reply (none at all, a reply cut
// short, or EIO on its read), as a peer whose answer goes astray.
//
// A rule applies to the next `count` requests that match its selector
// "[<where>:]<operation>": <where> is "files.cmd" or a volume name (any when
// absent); <operation> is the request's operation element ("getFileInfo",
// "setFileInfo", "changeEventEpoch", ...), or its info type ("standardInfo",
// "idInfo"), or "*" for every request, unparseable ones included. Rules are
// tried in the order they were given; a used-up rule disappears.
//
// Thread-safety: every member takes the object's mutex; Stall blocks the
// calling thread only.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_RULES_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_RULES_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace nss_standin {

// What a request is, for matching: where it arrived and its operation names.
struct RequestKind {
  std::string where;                    // "files.cmd" or the volume name
  std::vector<std::string> operations;  // empty when unparseable
};

struct Rule {
  enum Type { kFail, kReply, kWriteErrno, kReadErrno, kStall, kLoseReply };
  enum Loss { kLoseAll, kCutShort, kReadError };
  Type type = kFail;
  std::string where;      // "" for any
  std::string operation;  // "*" for any
  int count = 1;
  int code = 0;           // kFail: the result code
  std::string text;       // kFail: the description; kReply: the raw reply
  bool zero_byte = true;  // kReply: followed by a zero byte
  int error = 0;          // k*Errno
  Loss loss = kLoseAll;   // kLoseReply
};

// Parses "[<where>:]<operation>" into the rule; false when empty.
bool ParseSelector(const std::string& selector, Rule* rule);

class Rules {
 public:
  void Add(const Rule& rule);
  // Takes one use of the first rule of type `type` matching `kind`.
  bool Take(const RequestKind& kind, Rule::Type type, Rule* taken);

  // Blocks until Release (or until `exiting` says the file system ends;
  // tested a few times a second).
  void Stall(const std::function<bool()>& exiting);
  // Releases every stalled request and drops the stall rules not yet used.
  void Release();
  // Releases every stalled request; the stall rules not yet used stay, for
  // the requests that come after (a request released goes on to the next
  // stall rule it matches).
  void ReleaseStalled();
  // Waits until at least `count` requests stall, at most a few seconds.
  bool WaitStalled(int count);
  void Clear();
  std::string Dump() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::list<Rule> m_rules;
  int m_stalled = 0;
  unsigned m_release_generation = 0;
};

// Every request received, in order, with where it arrived; optionally
// appended to a file as one line per request, newlines written as "\n".
class RequestLog {
 public:
  explicit RequestLog(const std::string& file_name);
  void Add(const std::string& where, const std::string& request);
  // "<where> <length>\n<request bytes>\n" per request.
  std::string Encoded() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::string m_file_name;
  std::vector<std::pair<std::string, std::string>> m_entries;
};

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_RULES_H_
