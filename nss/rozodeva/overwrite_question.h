// OverwriteQuestion: asks the administrator whether an existing file may be
// replaced by a restored one.
//
// The question goes to standard output, which is flushed so that it shows
// before the tool waits: "File [" + quoted target + "] already exists.\n
// Remove it? [yes/no] ". The first answer is the answer option when it is
// set, else one line read from standard input. "n" and "no" (any case) skip
// the entry with "\nfile [" + quoted target + "] exists - skip restoring\n"
// on standard output; "y", "ye" and "yes" (any case) allow the overwrite.
// Anything else writes "\nWrong answer '" + answer + "'.\nRemove it?
// [yes/no] " on standard error and reads the next line. The end of standard
// input (or a read error) counts as "no": no further line can come.
//
// Thread-safety: used on the main thread only.
#ifndef QUVEX_NSS_ROZODEVA_OVERWRITE_QUESTION_H_
#define QUVEX_NSS_ROZODEVA_OVERWRITE_QUESTION_H_

#include <istream>
#include <ostream>
#include <string>

namespace quvex {
namespace nss {

class OverwriteQuestion {
 public:
  // `answer` is the answer option ("" when not given). The streams must
  // outlive the object.
  OverwriteQuestion(const std::string& answer, std::istream& in,
                    std::ostream& out, std::ostream& err);

  // True when `target` may be removed and replaced.
  bool Ask(const std::string& target);

 private:
  // The next line of input; false at its end or after a read error.
  bool ReadAnswer(std::string& answer);

  const std::string m_answer;
  std::istream& m_in;
  std::ostream& m_out;
  std::ostream& m_err;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_OVERWRITE_QUESTION_H_
