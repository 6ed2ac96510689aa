// Shell quoting of macro values and the tracker of a command line's quoting.
#include "nss/policy/shell_quote.h"

#include <algorithm>
#include <stdexcept>

namespace quvex {
namespace nss {

std::string ShellQuote(const std::string& value, ShellQuoting where) {
  if (where == ShellQuoting::kUnsafe) {
    throw std::invalid_argument("no shell quoting is safe at this place");
  }
  std::string out;
  out.reserve(value.size() + 2);
  if (where == ShellQuoting::kWord) out += '\'';
  for (char c : value) {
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
  if (where == ShellQuoting::kWord) out += '\'';
  return out;
}

ShellQuoteTracker::ShellQuoteTracker(const std::string& command)
    : m_command(command), m_states{kBare} {}

ShellQuoting ShellQuoteTracker::At(size_t pos) {
  pos = std::min(pos, m_command.size());
  while (m_pos < pos) Step(pos);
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

void ShellQuoteTracker::SkipValue(size_t length) {
  m_pos = std::min(m_pos + length, m_command.size());
  m_word_start = false;
  m_escaped = false;
  m_after_dollar = false;
}

bool ShellQuoteTracker::Inside(State state) const {
  return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
}

bool ShellQuoteTracker::StartsWord(const char* word) const {
  const std::string text(word);
  if (m_command.compare(m_pos, text.size(), text) != 0) return false;
  const size_t after = m_pos + text.size();
  return after == m_command.size() ||
         std::string(" \t\n;&|()<>").find(m_command[after]) != std::string::npos;
}

void ShellQuoteTracker::Step(size_t limit) {
  const char c = m_command[m_pos];
  const char next = m_pos + 1 < limit ? m_command[m_pos + 1] : '\0';
  m_escaped = false;
  m_after_dollar = false;
  switch (Top()) {
    case kBare:
    case kCommandSub:
    case kSubshell:
      StepBare(c, next, limit);
      return;
    case kDouble:
      StepDouble(c, next, limit);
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

void ShellQuoteTracker::StepBare(char c, char next, size_t limit) {
  const bool word_start = m_word_start;
  m_word_start = false;
  switch (c) {
    case '\\':
      StepBackslash(next);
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
      StepDollar(next, limit, true);
      return;
    case '#':
      if (word_start) m_states.push_back(kComment);
      break;
    case '(':
      m_states.push_back(next == '(' ? kLost : kSubshell);
      m_word_start = true;
      break;
    case ')':
      if (Top() == kCommandSub || Top() == kSubshell) m_states.pop_back();
      m_word_start = true;
      break;
    case '<':
      if (next == '<') {
        m_heredoc_pending = true;
        m_pos += 2;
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
      if (word_start && Inside(kCommandSub) && StartsWord("case")) {
        m_states.push_back(kLost);
      }
      break;
  }
  ++m_pos;
}

void ShellQuoteTracker::StepDouble(char c, char next, size_t limit) {
  switch (c) {
    case '\\':
      StepBackslash(next);
      return;
    case '"':
      m_states.pop_back();
      break;
    case '`':
      m_states.push_back(kBackquote);
      break;
    case '$':
      StepDollar(next, limit, false);
      return;
    default:
      break;
  }
  ++m_pos;
}

void ShellQuoteTracker::StepBackslash(char next) {
  if (next == '\0') {
    // The byte it escapes is the value's first: no quoting survives that.
    m_escaped = true;
    ++m_pos;
  } else {
    m_pos += 2;
  }
}

void ShellQuoteTracker::StepDollar(char next, size_t limit, bool bare) {
  const char third = m_pos + 2 < limit ? m_command[m_pos + 2] : '\0';
  if ((bare && next == '\'') || (next == '(' && third == '(')) {
    m_states.push_back(kLost);
    ++m_pos;
  } else if (bare && next == '"') {
    m_states.push_back(kDouble);
    m_pos += 2;
  } else if (next == '(' || next == '{') {
    m_states.push_back(next == '(' ? kCommandSub : kParameter);
    m_word_start = next == '(';
    m_pos += 2;
  } else {
    m_after_dollar = true;
    ++m_pos;
  }
}

}  // namespace nss
}  // namespace quvex
