// OverwriteQuestion: the question, the answer words and their checks.
#include "nss/rozodeva/overwrite_question.h"

#include <initializer_list>

#include <boost/algorithm/string/predicate.hpp>

#include "base/qx_file_utils.h"
#include "base/qx_log_escape.h"

namespace quvex {
namespace nss {

namespace {

// It has no line break, so the answer is typed on the same line. It is shown again after every
// wrong answer.
const char kRemoveIt[] = "Remove it? [yes/no] ";

// Compares whole words without regard to case: "YeS" matches, but "yess" and " yes" do not.
bool IsOneOf(const std::string& answer,
             std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (boost::algorithm::iequals(answer, word)) return true;
  }
  return false;
}

}  // namespace

OverwriteQuestion::OverwriteQuestion(const std::string& answer,
                                     std::istream& in, std::ostream& out,
                                     std::ostream& err)
    : m_answer(answer), m_in(in), m_out(out), m_err(err) {}

bool OverwriteQuestion::Ask(const std::string& target) {
  // The target is a quarantined file's original name: shown in display form.
  const std::string quoted = base::ForDisplay(base::QuotedPath(target));
  m_out << "File [" << quoted << "] already exists.\n" << kRemoveIt;
  m_out.flush();
  std::string answer = m_answer;
  // A non-empty answer option stands in for the first read only. If it is not a known word, the
  // loop goes on to read from input.
  bool answered = !answer.empty() || ReadAnswer(answer);
  while (answered && !IsOneOf(answer, {"n", "no", "y", "ye", "yes"})) {
    // Flushing standard output first keeps the question and the complaint in order on a shared
    // terminal.
    m_out.flush();
    m_err << "\nWrong answer '" << answer << "'.\n" << kRemoveIt;
    m_err.flush();
    answered = ReadAnswer(answer);
  }
  // Example: when input ends after a wrong answer, answered is false and the entry is skipped as
  // if the answer were "no".
  if (answered && IsOneOf(answer, {"y", "ye", "yes"})) return true;
  m_out << "\nfile [" << quoted << "] exists - skip restoring\n";
  return false;
}

bool OverwriteQuestion::ReadAnswer(std::string& answer) {
  return static_cast<bool>(std::getline(m_in, answer));
}

}  // namespace nss
}  // namespace quvex
