// Shell quoting of macro values: the quoted forms, where a place of a command
// line stands, and the hostile corpus run through real shells in every kind of
// place and in report command templates.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "framework/child_process.h"
#include "ipc/protocols/scan_proto.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/shell_quote.h"
#include "nss/policy/template_parser.h"
#include "policy/support/actions_hostile_names.h"
#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace nss {
namespace {

using Q = ShellQuoting;

TEST(ShellQuote, WritesEachValueForItsPlace) {
  struct Case {
    std::string value;
    Q where;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", Q::kWord, "'plain'"},
      {"", Q::kWord, "''"},
      {"it's", Q::kWord, "'it'\\''s'"},
      {"it's", Q::kSingleQuoted, "it'\\''s"},
      {"it's", Q::kDoubleQuoted, "it's"},
      {"a\"$`\\b", Q::kDoubleQuoted, "a\\\"\\$\\`\\\\b"},
      {"a\"$`\\b", Q::kWord, "'a\"$`\\b'"},
      {"line\nbreak", Q::kDoubleQuoted, "line\nbreak"},
      {"line\nbreak", Q::kWord, "'line\nbreak'"},
      {std::string("nul\0byte", 8), Q::kWord, "'nulbyte'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.quoted, ShellQuote(c.value, c.where));
  }
  EXPECT_THROW(ShellQuote("x", Q::kUnsafe), std::invalid_argument);
}

// Each '@' of a command marks a place where a value goes.
std::vector<Q> PlacesOf(const std::string& command) {
  ShellQuoteTracker tracker(command);
  std::vector<Q> places;
  for (size_t at = command.find('@'); at != std::string::npos;
       at = command.find('@', at + 1)) {
    places.push_back(tracker.At(at));
    tracker.SkipValue(1);
  }
  return places;
}

TEST(ShellQuoteTracker, FindsWhereEachPlaceStands) {
  const Q W = Q::kWord, S = Q::kSingleQuoted, D = Q::kDoubleQuoted,
          U = Q::kUnsafe;
  struct Case {
    std::string command;
    std::vector<Q> places;
  };
  const Case cases[] = {
      {"cmd @ x@y --f=@", {W, W, W}},
      {"cmd '@' \"@\" @", {S, D, W}},
      {"cmd \"a'@'\" 'a\"@\"'", {D, S}},
      {"cmd \\' @ \\\" @ 'x\\' @", {W, W, W}},
      {"cmd \"a\\\"@\"", {D}},
      {"cmd \"$(sub @ \"@\" '@' $(deeper @))\" @", {W, D, S, W, W}},
      {"(cmd @ '@') ; \"@\"", {W, S, D}},
      {"cmd $\"@\"", {D}},
      {"cmd a#b @", {W}},
      {"cmd # comment @\nnext @", {U, W}},
      {"cmd `sub @` @", {U, W}},
      {"cmd ${HOME} @ ${x:-@}", {W, U}},
      // Places a value must not go.
      {"cmd \\@ \"\\@\"", {U, U}},
      {"cmd $@ \"$@\"", {U, U}},
      {"cmd ${x:-'a'} @", {U}},
      {"cmd `a\\`` @", {U}},
      {"cmd $'x' @", {U}},
      {"cmd $((1+2)) @", {U}},
      {"cmd ((x)) @", {U}},
      {"cmd <<END @\n@\nEND", {W, U}},
      {"x=$(case a in a) cmd;; esac) \"@\"", {U}},
      // A $(...) is a context of its own, also inside double quotes.
      {"cmd \"in $(basename @)\" \"$(dirname \"@\")\"", {W, D}},
      // The ')' that ends $(...) goes on with the word; that of (...) ends it.
      {"cmd $(echo a)#'\n@'", {S}},
      {"cmd \"$(echo a)\"#'\n@'", {S}},
      {"(cmd)#'\n@'", {W}},
      // A backslash-newline is gone before the shell reads on.
      {"cmd \\\n#'\n@ '", {W}},
      {"cmd x\\\n#'\n@'", {S}},
      {"cmd $\\\n(echo a)#'\n@'", {S}},
      {"cmd \"a\\\n@\"", {D}},
      {"cmd <\\\n<END\n@\nEND", {U}},
      {"cmd $(\\\n(1)) @", {U}},
      {"x=$(ca\\\nse a in a) cmd;; esac) \"@\"", {U}},
      // $$ is the process number; what follows is no substitution.
      {"cmd \"$$(x @)\" $$(x @)", {D, W}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.places, PlacesOf(c.command));
  }
}

// The command with each '@' replaced by value quoted for its place.
std::string Expand(const std::string& command, const std::string& value) {
  ShellQuoteTracker tracker(command);
  std::string out;
  size_t copied = 0;
  for (size_t at = command.find('@'); at != std::string::npos;
       at = command.find('@', at + 1)) {
    out += command.substr(copied, at - copied);
    out += ShellQuote(value, tracker.At(at));
    tracker.SkipValue(1);
    copied = at + 1;
  }
  return out + command.substr(copied);
}

// One command line per value and the arguments its run of rec must get.
struct Recorded {
  std::string command;
  std::vector<std::string> arguments;
};

// Runs the lines with each shell present, one script per shell, and checks
// that each line's run of rec got exactly its arguments and that no value ran
// the command that creates the sentinel.
void ExpectRecordedByEveryShell(const test_support::ScratchDir& dir,
                                const std::string& sentinel,
                                const std::vector<Recorded>& runs) {
  // rec appends the line number, the argument count and each argument, each
  // ended by a zero byte, to one file: a shell function with builtins only,
  // so that it also works inside $(...) and (...).
  const std::string record = dir / "record";
  const std::string recorder =
      "rec() { printf '%s\\0' \"$N\" \"$#\" \"$@\" >> '" + record + "'; }\n";
  std::vector<std::string> shells = {"/bin/sh"};
  if (access("/bin/bash", X_OK) == 0) shells.push_back("/bin/bash");
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell);
    std::string script = "LC_ALL=C\n" + recorder;
    for (size_t n = 0; n < runs.size(); ++n) {
      script += "N=" + std::to_string(n) + "\n" + runs[n].command + "\n";
    }
    test_support::WriteWholeFile(dir / "script", script);
    test_support::WriteWholeFile(record, "");
    framework::RunShellCommand(shell + " " + dir / "script");
    EXPECT_NE(0, access(sentinel.c_str(), F_OK)) << "injected";
    unlink(sentinel.c_str());
    std::vector<std::string> fields;
    std::istringstream in(test_support::ReadWholeFile(record));
    for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    std::vector<std::vector<std::string>> got(runs.size());
    for (size_t i = 0; i + 1 < fields.size();) {
      const size_t n = std::stoul(fields[i]);
      const size_t count = std::stoul(fields[i + 1]);
      ASSERT_LT(n, runs.size());
      ASSERT_LE(i + 2 + count, fields.size());
      got[n].assign(fields.begin() + i + 2, fields.begin() + i + 2 + count);
      i += 2 + count;
    }
    for (size_t n = 0; n < runs.size(); ++n) {
      EXPECT_EQ(runs[n].arguments, got[n]) << runs[n].command;
    }
  }
}

TEST(HostileValuesThroughShells, ReachTheCommandAsExactlyOneArgument) {
  test_support::ScratchDir dir;
  const std::string sentinel = dir / "SENTINEL";
  struct Place {
    std::string command;  // '@' is the value
    std::string prefix;   // what rec sees around it
    std::string suffix;
  };
  const std::vector<Place> places = {
      {"rec @", "", ""},
      {"rec '@'", "", ""},
      {"rec \"@\"", "", ""},
      {"rec pre@post", "pre", "post"},
      {"rec 'pre @ post'", "pre ", " post"},
      {"rec \"pre @ post\"", "pre ", " post"},
      {"x=$(rec \"@\")", "", ""},
      {"echo \"$(rec @)\" >/dev/null", "", ""},
      {"(rec '@')", "", ""},
      {"true | rec @ 2>&1", "", ""},
      // Lines that once let a value out: a '#' after $(...) is no comment,
      // one after a backslash-newline and a blank is.
      {"rec $(true)#'\n@'", "#\n", ""},
      {"rec \"$(true)\"#'\n@'", "#\n", ""},
      {"rec $\\\n(true)#'\n@'", "#\n", ""},
      {"true \\\n#'\nrec @ #'", "", ""},
  };
  const std::vector<std::string> values = test_support::HostileValues(sentinel);
  for (const Place& place : places) {
    SCOPED_TRACE(place.command);
    std::vector<Recorded> runs;
    for (const std::string& value : values) {
      runs.push_back({Expand(place.command, value), {place.prefix + value + place.suffix}});
    }
    ExpectRecordedByEveryShell(dir, sentinel, runs);
  }
}

std::string WithoutTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Report command templates as administrators write them, expanded with a
// hostile file name and the size 1234.
TEST(HostileValuesThroughShells, ReachReportCommandTemplatesAsTheirArguments) {
  test_support::ScratchDir dir;
  const std::string sentinel = dir / "SENTINEL";
  struct Template {
    std::string text;
    // The arguments of rec for a file name.
    std::function<std::vector<std::string>(const std::string&)> arguments;
  };
  const std::vector<Template> templates = {
      {"rec \"size $(( $SIZE$ / 1024 )) KiB\"",
       [](const std::string&) { return std::vector<std::string>{"size 1 KiB"}; }},
      {"rec \"virus in $(printf %s $FILE$)\"",
       [](const std::string& file) {
         return std::vector<std::string>{"virus in " + WithoutTrailingNewlines(file)};
       }},
      {"rec $SIZE$ `echo $SIZE$` \"$FILE$\" # $SIZE$",
       [](const std::string& file) { return std::vector<std::string>{"1234", "1234", file}; }},
      {"rec $(true)#'\n$FILE$'",
       [](const std::string& file) { return std::vector<std::string>{"#\n" + file}; }},
      {"true \\\n#'\nrec $FILE$ '$FILE$' #'",
       [](const std::string& file) { return std::vector<std::string>{file, file}; }},
  };
  const ConfHolder conf;
  test_support::TestScanConf scan_conf;
  const ipc::ScanProto scan(&scan_conf, test_support::kSystemScanOptions);
  const QxCheckEvent* event = conf.m_check_events.Infected();
  const std::vector<std::string> values = test_support::HostileValues(sentinel);
  for (const Template& t : templates) {
    SCOPED_TRACE(t.text);
    std::vector<Recorded> runs;
    for (const std::string& value : values) {
      const std::string file = "/v/" + value;
      const request_t request(new CheckRequest(file, 1234, "user"), CheckRequest::deleter());
      runs.push_back({ExpandCommandTemplate(t.text, request, scan, conf, event), t.arguments(file)});
    }
    ExpectRecordedByEveryShell(dir, sentinel, runs);
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
