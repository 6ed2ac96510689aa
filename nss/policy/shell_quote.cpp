// Shell quoting of macro values and the tracker of a command line's quoting.
#include "nss/policy/shell_quote.h"

#include <algorithm>
#include <stdexcept>

namespace quvex {
namespace nss {

// Builds the text that stands for value at a place of the given kind. For example, a'b gives
// 'a'\''b' as a kWord and a'\''b inside single quotes. Inside double quotes, a$b gives a\$b.
std::string ShellQuote(const std::string& value, ShellQuoting where) {
  if (where == ShellQuoting::kUnsafe) {
    throw std::invalid_argument("no shell quoting is safe at this place");
  }
  std::string out;
  // The two extra bytes are kWord's enclosing quotes. Escapes can grow the string further, which
  // only reallocates.
  out.reserve(value.size() + 2);
  if (where == ShellQuoting::kWord) out += '\'';
  for (char c : value) {
    // A NUL is dropped before the switch, so no escape is ever written for it.
    if (c == '\0') continue;
    switch (where) {
      case ShellQuoting::kWord:
      case ShellQuoting::kSingleQuoted:
        if (c == '\'') {
          out += "'\\''";
          continue;
        }
        break;
      case ShellQuoting::kDoubleQuoted:
        if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
        break;
      case ShellQuoting::kUnsafe:
        break;
    }
    out += c;
  }
  // An empty value as a kWord becomes '', which the shell still keeps as one empty argument.
  if (where == ShellQuoting::kWord) out += '\'';
  return out;
}

ShellQuoteTracker::ShellQuoteTracker(const std::string& command)
    : m_command(command), m_states{kBare} {}

ShellQuoting ShellQuoteTracker::At(size_t pos) {
  // pos also serves as the limit of every Step, so a token that would reach past pos counts as
  // touching the value.
  pos = std::min(pos, m_command.size());
  while (m_pos < pos) Step(pos);
  // The whole stack is searched, not just its top. A kLost is never popped, because Step does
  // nothing while it is the top, so every place after it stays unsafe.
  for (State state : m_states) {
    switch (state) {
      case kBackquote:
      case kParameter:
      case kComment:
      case kLost:
        return ShellQuoting::kUnsafe;
      default:
        break;
    }
  }
  // Step clears both flags before each byte it reads, so they only describe the byte just before
  // pos.
  if (m_escaped || m_after_dollar) return ShellQuoting::kUnsafe;
  switch (Top()) {
    case kSingle:
      return ShellQuoting::kSingleQuoted;
    case kDouble:
      return ShellQuoting::kDoubleQuoted;
    default:
      return ShellQuoting::kWord;
  }
}

// The macro text is jumped over without being read, so its own '$' signs do not change any state.
// Clearing m_word_start keeps a '#' right after the value, as in $FILE$#x, from starting a
// comment.
void ShellQuoteTracker::SkipValue(size_t length) {
  m_pos = std::min(m_pos + length, m_command.size());
  m_word_start = false;
  m_escaped = false;
  m_after_dollar = false;
}

bool ShellQuoteTracker::Inside(State state) const {
  return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
}

size_t ShellQuoteTracker::SkipContinuations(size_t pos, size_t limit) const {
  // A backslash whose newline lies at or past limit is no continuation, because the byte after it
  // belongs to the value.
  while (pos + 1 < limit && m_command[pos] == '\\' && m_command[pos + 1] == '\n') {
    pos += 2;
  }
  return std::min(pos, limit);
}

char ShellQuoteTracker::ByteAt(size_t pos, size_t limit) const {
  return pos < limit ? m_command[pos] : '\0';
}

// Continuations are skipped between letters, so ca, backslash-newline, se still matches "case".
bool ShellQuoteTracker::StartsWord(const char* word, size_t limit) const {
  size_t pos = m_pos;
  for (; *word != '\0'; ++word) {
    pos = SkipContinuations(pos, limit);
    if (ByteAt(pos, limit) != *word) return false;
    ++pos;
  }
  pos = SkipContinuations(pos, limit);
  // Followed by the value: taken as the word, which refuses more, not less.
  return pos >= limit ||
         std::string(" \t\n;&|()<>").find(m_command[pos]) != std::string::npos;
}

void ShellQuoteTracker::Step(size_t limit) {
  // In single quotes, comments, backquotes and ${...}, a backslash-newline is not removed first,
  // so it is read there byte by byte.
  const State top = Top();
  if ((top == kBare || top == kCommandSub || top == kSubshell || top == kDouble) &&
      SkipContinuations(m_pos, limit) != m_pos) {
    // Gone before the shell reads on: whether a word has begun, an escape or
    // a '$' waiting for its next byte all stay as they were.
    m_pos = SkipContinuations(m_pos, limit);
    return;
  }
  const char c = m_command[m_pos];
  m_escaped = false;
  m_after_dollar = false;
  switch (top) {
    case kBare:
    case kCommandSub:
    case kSubshell:
      StepBare(c, limit);
      return;
    case kDouble:
      StepDouble(c, limit);
      return;
    case kSingle:
      if (c == '\'') m_states.pop_back();
      break;
    case kBackquote:
      if (c == '`') {
        m_states.pop_back();
      } else if (c == '\\') {
        // Inside backquotes a backslash is read once more by the outer
        // shell, differently inside and outside double quotes.
        m_states.push_back(kLost);
      }
      break;
    case kParameter:
      if (c == '}') {
        m_states.pop_back();
      } else if (c == '\'' || c == '"' || c == '`' || c == '\\' || c == '$') {
        m_states.push_back(kLost);
      }
      break;
    case kComment:
      if (c == '\n') {
        m_states.pop_back();
        m_word_start = true;
      }
      break;
    case kLost:
      break;
  }
  ++m_pos;
}

void ShellQuoteTracker::StepBare(char c, size_t limit) {
  // Taken before it is cleared, so '#' opens a comment only right after a separator; a#b stays one
  // word.
  const bool word_start = m_word_start;
  m_word_start = false;
  const size_t next = SkipContinuations(m_pos + 1, limit);
  switch (c) {
    case '\\':
      StepBackslash(limit);
      return;
    case '\'':
      m_states.push_back(kSingle);
      break;
    case '"':
      m_states.push_back(kDouble);
      break;
    case '`':
      m_states.push_back(kBackquote);
      break;
    case '$':
      StepDollar(limit, true);
      return;
    case '#':
      if (word_start) m_states.push_back(kComment);
      break;
    case '(':
      // "((" opens arithmetic, which is not followed. The flag set after '(' lets a '#' that
      // follows it start a comment.
      m_states.push_back(ByteAt(next, limit) == '(' ? kLost : kSubshell);
      m_word_start = true;
      break;
    case ')':
      // The word-start flag is left unset here, so in $(cmd)#x the '#' does not begin a comment.
      if (Top() == kCommandSub) {
        // The substitution is part of a word that goes on after it.
        m_states.pop_back();
      } else {
        if (Top() == kSubshell) m_states.pop_back();
        m_word_start = true;
      }
      break;
    case '<':
      // m_pos moves past the second '<', after any continuations. The next unquoted newline then
      // pushes kLost, since the lines after it are the document's body.
      if (ByteAt(next, limit) == '<') {
        m_heredoc_pending = true;
        m_pos = next + 1;
        m_word_start = true;
        return;
      }
      m_word_start = true;
      break;
    case '\n':
      if (m_heredoc_pending) m_states.push_back(kLost);
      m_word_start = true;
      break;
    case ' ':
    case '\t':
    case ';':
    case '&':
    case '|':
    case '>':
      m_word_start = true;
      break;
    default:
      // In a case pattern a lone ')' closes no parenthesis; inside $(...)
      // the shells disagree on it, so the rest cannot be followed.
      if (word_start && Inside(kCommandSub) && StartsWord("case", limit)) {
        m_states.push_back(kLost);
      }
      break;
  }
  ++m_pos;
}

void ShellQuoteTracker::StepDouble(char c, size_t limit) {
  switch (c) {
    case '\\':
      StepBackslash(limit);
      return;
    case '"':
      m_states.pop_back();
      break;
    case '`':
      m_states.push_back(kBackquote);
      break;
    case '$':
      StepDollar(limit, false);
      return;
    default:
      break;
  }
  ++m_pos;
}

void ShellQuoteTracker::StepBackslash(size_t limit) {
  // The two-byte skip means the escaped byte never opens or closes a quote or substitution.
  if (m_pos + 1 >= limit) {
    // The byte it escapes is the value's first: no quoting survives that.
    m_escaped = true;
    ++m_pos;
  } else {
    m_pos += 2;
  }
}

void ShellQuoteTracker::StepDollar(size_t limit, bool bare) {
  // Both lookaheads skip continuations, and ByteAt gives '\0' at limit. So a '$' right before the
  // value, or one before a name such as $a, ends in the last branch and is refused. A pair like
  // "$(" is followed as a command substitution, while "$((" is arithmetic and pushes kLost.
  const size_t at_next = SkipContinuations(m_pos + 1, limit);
  const char next = ByteAt(at_next, limit);
  const char third = ByteAt(SkipContinuations(at_next + 1, limit), limit);
  if ((bare && next == '\'') || (next == '(' && third == '(')) {
    m_states.push_back(kLost);
    ++m_pos;
  } else if (bare && next == '"') {
    m_states.push_back(kDouble);
    m_pos = at_next + 1;
  } else if (next == '(' || next == '{') {
    m_states.push_back(next == '(' ? kCommandSub : kParameter);
    m_word_start = next == '(';
    m_pos = at_next + 1;
  } else if (next == '$') {
    // $$, the process number: its second '$' begins no expansion.
    m_pos = at_next + 1;
  } else {
    m_after_dollar = true;
    ++m_pos;
  }
}

}  // namespace nss
}  // namespace quvex
