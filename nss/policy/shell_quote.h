// Shell quoting of values that go into an administrator's command line.
//
// The report command is a shell command line written by the administrator;
// macro values (file names chosen by any user of the file server, virus names
// and report lines from the scanning daemon) are inserted into it. A value
// must reach the command as exactly its bytes and never change what the shell
// does, whatever it holds. How it has to be written depends on where it
// stands in the line:
//   - outside quotes: one single-quoted word, each ' written as '\'';
//   - inside '...': each ' written as '\'' (close, escaped quote, reopen);
//   - inside "...": a backslash before each $ ` " and \ (a newline stays
//     as it is: backslash-newline would be a line continuation that drops it).
// A NUL byte cannot be part of a command line; it is left out.
//
// ShellQuoteTracker finds where a place of a command line stands. It follows
// quotes, escapes, command substitution $(...) and subshells (...) to any
// depth, as every POSIX shell reads them: a $(...) is a context of its own
// also inside "...", and a backslash-newline outside single quotes and
// comments is removed before anything else is read (it may join "$" and "(",
// "<" and "<", or split a word that begins a comment). Places where no quoting is safe are
// refused (kUnsafe): inside backquotes, ${...} or a comment; right after a
// backslash or a '$' that would join the value into an escape or an expansion;
// and anywhere after a construct that shells read differently or that hides
// the line's structure ($'...', arithmetic, ${...} or backquotes holding
// quotes or backslashes, a case pattern inside $(...), a here-document).
//
// Thread-safety: ShellQuote keeps no state. A tracker is used by one thread.
#ifndef QUVEX_NSS_POLICY_SHELL_QUOTE_H_
#define QUVEX_NSS_POLICY_SHELL_QUOTE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace quvex {
namespace nss {

enum class ShellQuoting {
  kWord,          // outside quotes
  kSingleQuoted,  // inside '...'
  kDoubleQuoted,  // inside "..."
  kUnsafe,        // nowhere a value may go
};

// The value written for the given place; kUnsafe throws std::invalid_argument.
std::string ShellQuote(const std::string& value, ShellQuoting where);

class ShellQuoteTracker {
 public:
  // command must outlive the tracker.
  explicit ShellQuoteTracker(const std::string& command);

  // Reads the command up to pos (not before where the last call left it)
  // and tells how a value inserted there must be quoted.
  ShellQuoting At(size_t pos);
  // Passes over length bytes at the current place that the caller replaces by
  // a quoted value: they count as part of a word, whatever they are.
  void SkipValue(size_t length);

 private:
  enum State {
    kBare,        // top level
    kCommandSub,  // inside $(...)
    kSubshell,    // inside (...)
    kSingle,
    kDouble,
    kBackquote,
    kParameter,   // ${...} without quotes or expansions inside
    kComment,
    // The rest of the line cannot be followed the same way by every shell
    // (bash and dash part ways in $'...', arithmetic, quotes inside ${...}
    // and backquotes, case patterns inside $(...)) or is a here-document:
    // no value may go anywhere after this point.
    kLost,
  };

  // Reads one token that ends before limit; a byte at or after limit belongs
  // to the value and is unknown.
  void Step(size_t limit);
  void StepBare(char c, size_t limit);
  void StepDouble(char c, size_t limit);
  // A backslash outside single quotes.
  void StepBackslash(size_t limit);
  // A '$' outside single quotes (bare: not inside double quotes either).
  void StepDollar(size_t limit, bool bare);
  State Top() const { return m_states.back(); }
  bool Inside(State state) const;
  // The first place at or after pos that is not a backslash-newline, as the
  // shell reads the line once those are removed; limit when that is the value.
  size_t SkipContinuations(size_t pos, size_t limit) const;
  char ByteAt(size_t pos, size_t limit) const;
  bool StartsWord(const char* word, size_t limit) const;

  const std::string& m_command;
  size_t m_pos = 0;
  std::vector<State> m_states;
  bool m_word_start = true;
  bool m_escaped = false;       // the last byte was an unquoted backslash
  bool m_after_dollar = false;  // the last byte was a '$' that may expand
  bool m_heredoc_pending = false;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_SHELL_QUOTE_H_
