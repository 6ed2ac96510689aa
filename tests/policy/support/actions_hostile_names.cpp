/*
 * Supplies hostile strings for shell-quoting tests, the shell text of a report command, and a
 * generated sh script that saves the arguments it receives. A test points the code under test at
 * the script, then compares Arguments, read back from the files count and arg1, arg2, ... under
 * the script's directory, with what it sent. Clear deletes those files between runs.
 */
#include "policy/support/actions_hostile_names.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quvex {
namespace test_support {

namespace {

std::string Replace(std::string text, const std::string& what,
                    const std::string& with) {
  // Searching on from at + with.size() skips the text just inserted, so a replacement that itself
  // holds `what` is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace

std::string ReadmeReportCommand(const std::string& log) {
  // sed -z reads NUL-separated records, so the name's line breaks stay inside one record and can
  // be rewritten. Backslashes are doubled first, or the backslash added for each line break would
  // be doubled too: a<LF>b\c becomes a\nb\\c.
  return R"sh(printf '%s %s %s\n' $REASON$ $ACTION$ "$(printf %s $FILE$ | sed -z 's/\\/\\\\/g; s/\n/\\n/g')" >> )sh" +
         log;
}

std::vector<std::string> HostileValues(const std::string& sentinel) {
  const std::vector<std::string> corpus = {
      "plain.doc",
      "",
      "it's",
      "'",
      "''",
      "\"",
      "a\"b",
      "$(touch SENTINEL)",
      "`touch SENTINEL`",
      "${IFS}$(touch${IFS}SENTINEL)",
      "x; touch SENTINEL",
      "x | touch SENTINEL",
      "x & touch SENTINEL",
      "x && touch SENTINEL",
      "x\ntouch SENTINEL",
      "x\rtouch SENTINEL",
      "x\n\ntouch SENTINEL\n",
      "'; touch SENTINEL; '",
      "'\"; touch SENTINEL; \"'",
      "\"; touch SENTINEL; \"",
      "\\'; touch SENTINEL; \\'",
      "'\\''; touch SENTINEL; '\\''",
      "\\",
      "a\\",
      "\\\"; touch SENTINEL; #",
      "-rf",
      "--help",
      "-n",
      "  spaces  and\ttabs ",
      "*",
      "~",
      "~root",
      "$HOME",
      "${HOME}",
      "$$",
      "!",
      "#comment",
      "a #comment",
      "> SENTINEL",
      "< /etc/passwd",
      "\xff\xfe bad \xc3\x28 utf8 \x80",
      "/media/nss/VOL1/dir with spaces/$(touch SENTINEL).doc",
  };
  std::vector<std::string> out;
  for (const std::string& value : corpus) {
    out.push_back(Replace(value, "SENTINEL", sentinel));
  }
  return out;
}

RecordingScript::RecordingScript(const std::string& dir)
    : m_dir(dir), m_path(dir + "/record.sh") {
  // Each argument goes through printf '%s', which adds no line end, so arg<N> keeps its exact
  // bytes. m_dir sits inside single quotes in the script and so must hold no single quote.
  std::ofstream script(m_path);
  script << "#!/bin/sh\n"
         << "printf '%s' \"$#\" > '" << m_dir << "/count'\n"
         << "n=1\n"
         << "for a in \"$@\"; do printf '%s' \"$a\" > '" << m_dir
         << "/arg'$n; n=$((n+1)); done\n";
  script.close();
  if (!script || chmod(m_path.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot write " + m_path);
  }
}

std::vector<std::string> RecordingScript::Arguments() const {
  std::vector<std::string> out;
  // Without a count file atoi gets "" and the result is empty. Arg files beyond the count, left by
  // a longer earlier run, are ignored.
  const int count = std::atoi(Slurp(m_dir + "/count").c_str());
  for (int i = 1; i <= count; ++i) {
    out.push_back(Slurp(m_dir + "/arg" + std::to_string(i)));
  }
  return out;
}

void RecordingScript::Clear() const {
  // The count is read before count is deleted, since it says how many arg files to remove.
  const int count = std::atoi(Slurp(m_dir + "/count").c_str());
  std::remove((m_dir + "/count").c_str());
  for (int i = 1; i <= count; ++i) {
    std::remove((m_dir + "/arg" + std::to_string(i)).c_str());
  }
}

}  // namespace test_support
}  // namespace quvex
