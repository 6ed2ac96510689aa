// Shell quoting of macro values: the quoted forms, where a place of a command
// line stands, and the hostile corpus run through real shells in every kind of
// place.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "framework/child_process.h"
#include "nss/policy/shell_quote.h"
#include "policy/support/actions_hostile_names.h"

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

TEST(HostileValuesThroughShells, ReachTheCommandAsExactlyOneArgument) {
  test_support::ScratchDir dir;
  const std::string sentinel = dir / "SENTINEL";
  // rec records the arguments of run $N: their count in c$N, each one in
  // a$N.<i>. A shell function, so that one shell runs the whole corpus for a
  // place; builtins only, so that it also works inside $(...) and (...).
  const std::string recorder =
      "rec() { printf '%s' \"$#\" > '" + dir.Path() + "'/c$N; i=0; "
      "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > '" + dir.Path() +
      "'/a$N.$i; done; }\n";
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
  };
  const std::vector<std::string> values = test_support::HostileValues(sentinel);
  std::vector<std::string> shells = {"/bin/sh"};
  if (access("/bin/bash", X_OK) == 0) shells.push_back("/bin/bash");
  for (const std::string& shell : shells) {
    for (const Place& place : places) {
      SCOPED_TRACE(shell + ": " + place.command);
      std::string script = "LC_ALL=C\n" + recorder;
      for (size_t n = 0; n < values.size(); ++n) {
        script += "N=" + std::to_string(n) + "\n" +
                  Expand(place.command, values[n]) + "\n";
      }
      test_support::WriteWholeFile(dir / "script", script);
      framework::RunShellCommand(shell + " " + dir / "script");
      ASSERT_NE(0, access(sentinel.c_str(), F_OK)) << "injected";
      for (size_t n = 0; n < values.size(); ++n) {
        SCOPED_TRACE("[" + values[n] + "]");
        EXPECT_EQ("1", test_support::ReadWholeFile(dir / ("c" + std::to_string(n))));
        EXPECT_EQ(place.prefix + values[n] + place.suffix,
                  test_support::ReadWholeFile(dir / ("a" + std::to_string(n) + ".1")));
        unlink((dir / ("c" + std::to_string(n))).c_str());
        unlink((dir / ("a" + std::to_string(n) + ".1")).c_str());
      }
    }
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
