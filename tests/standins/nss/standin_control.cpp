// The control channel: the tests write one command into the mount's
// "control" file and read the answer back from it.
//
// A command is lines: the verb, then one argument per line; the last
// argument of "event", "reply" and of the commands on a PATH is the rest of
// the text, line breaks included. The answer is "ok\n" followed by the command's output, or
// "error: <reason>\n".
//
//   event / VOL / XML           append a raw "file" element to VOL's current epoch
//   fail / SELECTOR / COUNT / CODE / DESCRIPTION
//                               answer the next COUNT matching requests with CODE
//   reply / SELECTOR / COUNT / zero|bare / RAW
//                               answer them with RAW (and a zero byte, or none)
//   errno / SELECTOR / COUNT / write|read / NUMBER
//                               refuse their write, or the read of their reply
//   stall / SELECTOR / COUNT    hold their replies until "release"
//   lose / SELECTOR / COUNT / empty|cut|eio
//                               carry them out, then give an empty reply, one
//                               cut in half, or EIO on the read of the reply
//   closed-change / open|refuse NSS's answer to a changeEventEpoch naming a
//                               closed epoch: a new epoch (the default), or
//                               a refusal (result -4)
//   event-names / backslash|slash
//                               the separator of the names in the file events
//                               recorded from now on: "\dir\a.txt" (the
//                               default) or "/dir/a.txt"
//   fsync-errno / COUNT / NUMBER / TEXT
//                               the next COUNT fsyncs of volume files whose
//                               path holds TEXT fail with NUMBER
//   fsyncdir-errno / COUNT / NUMBER / TEXT
//                               the same for the fsyncs of volume directories
//   cut-reads / LENGTH / TEXT   reads of volume files whose path holds TEXT
//                               end at LENGTH bytes, their size unchanged
//   lstat-delay / MICROSECONDS  every lstat of a volume entry waits that long
//                               first, the kernel's (getattr) and NSS's own;
//                               0 ends the delay
//   count-lstats / TEXT         count from now on the lstats of volume
//                               entries whose path within the volume holds
//                               TEXT, the kernel's (getattr) and NSS's own
//   lstats                      how many the count has seen
//   release                     let every stalled request go; drop pending stalls
//   release-stalled             let every stalled request go; pending stalls stay
//   wait-stalled / N            wait until N requests are stalled
//   clear-rules                 forget every rule not yet used, and the
//                               file faults
//   modifier / NAME / PATH      the modifier name NSS reports for the file
//   attributes / PATH           the file's attributes, blank-separated
//   set-attributes / NAMES / PATH   set exactly these (blank-separated) ones
//   epochs / VOL                "current=<id or ->" and "closed=<ids>" lines
//   log                         every request: "<where> <length>\n<bytes>\n"
//   clear-log                   forget the logged requests
//   dump                        the whole state, for people
// SELECTOR is described in standin_rules.h; PATH is a file's full path
// through the mount (or an alias).
#include <cstdlib>
#include <sstream>
#include <string>

#include "standin_service.h"

namespace nss_standin {
namespace {

// Splits off the first `count` lines; what follows the last line break
// taken (possibly empty, possibly with more line breaks) is the last element.
std::vector<std::string> SplitLines(const std::string& text, size_t count) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  while (parts.size() < count) {
    const std::string::size_type end = text.find('\n', begin);
    if (end == std::string::npos) break;
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  parts.push_back(text.substr(begin));
  return parts;
}

bool ToInt(const std::string& text, int* value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return false;
  *value = static_cast<int>(number);
  return true;
}

std::string Error(const std::string& reason) { return "error: " + reason + "\n"; }

}  // namespace

std::string Service::Control(const std::string& command) {
  const std::string::size_type end_of_verb = command.find('\n');
  const std::string verb = command.substr(0, end_of_verb);
  const std::string rest =
      end_of_verb == std::string::npos ? "" : command.substr(end_of_verb + 1);
  const std::vector<std::string> args = SplitLines(rest, 3);
  const auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (verb == "event") {
    const std::vector<std::string> two = SplitLines(rest, 1);
    Volume* volume = FindVolume(two.empty() ? "" : two[0]);
    if (volume == nullptr || two.size() < 2 || two[1].empty()) {
      return Error("event needs a volume and XML");
    }
    if (!volume->epochs.Record(two[1])) return Error("no current epoch on " + volume->name);
    return "ok\n";
  }
  if (verb == "fail" || verb == "reply" || verb == "errno" || verb == "stall" ||
      verb == "lose") {
    Rule rule;
    const std::vector<std::string> parts =
        SplitLines(rest, verb == "stall" ? 2 : verb == "lose" ? 3 : 4);
    const auto part = [&parts](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    if (!ParseSelector(part(0), &rule) || !ToInt(part(1), &rule.count) || rule.count < 1) {
      return Error("bad selector or count");
    }
    if (verb == "fail") {
      rule.type = Rule::kFail;
      if (!ToInt(part(2), &rule.code)) return Error("bad code");
      rule.text = part(3);
    } else if (verb == "reply") {
      rule.type = Rule::kReply;
      if (part(2) != "zero" && part(2) != "bare") return Error("zero or bare");
      rule.zero_byte = part(2) == "zero";
      rule.text = part(3);
    } else if (verb == "errno") {
      if (part(2) != "write" && part(2) != "read") return Error("write or read");
      rule.type = part(2) == "write" ? Rule::kWriteErrno : Rule::kReadErrno;
      if (!ToInt(part(3), &rule.error) || rule.error <= 0) return Error("bad errno");
    } else if (verb == "lose") {
      rule.type = Rule::kLoseReply;
      if (part(2) == "empty") {
        rule.loss = Rule::kLoseAll;
      } else if (part(2) == "cut") {
        rule.loss = Rule::kCutShort;
      } else if (part(2) == "eio") {
        rule.loss = Rule::kReadError;
      } else {
        return Error("empty, cut or eio");
      }
    } else {
      rule.type = Rule::kStall;
    }
    m_rules.Add(rule);
    return "ok\n";
  }
  if (verb == "fsync-errno" || verb == "fsyncdir-errno" || verb == "cut-reads") {
    // The text comes last and takes the rest.
    const std::vector<std::string> parts = SplitLines(rest, verb == "cut-reads" ? 1 : 2);
    int first = 0;
    if (parts.size() < 2 || !ToInt(parts[0], &first) || first < 0 || parts.back().empty()) {
      return Error("bad number or empty text");
    }
    if (verb == "cut-reads") {
      m_faults.AddReadCut(parts.back(), static_cast<uint64_t>(first));
      return "ok\n";
    }
    int error = 0;
    if (first < 1 || !ToInt(parts[1], &error) || error <= 0) return Error("bad count or errno");
    m_faults.AddSyncError(parts.back(), verb == "fsyncdir-errno", first, error);
    return "ok\n";
  }
  if (verb == "lstat-delay") {
    int delay = 0;
    if (!ToInt(arg(0), &delay) || delay < 0) return Error("bad delay");
    SetLstatDelay(static_cast<unsigned>(delay));
    return "ok\n";
  }
  if (verb == "count-lstats") {
    if (arg(0).empty()) return Error("no text");
    CountLstats(arg(0));
    return "ok\n";
  }
  if (verb == "lstats") return "ok\n" + std::to_string(LstatsCounted()) + "\n";
  if (verb == "closed-change") {
    if (arg(0) != "open" && arg(0) != "refuse") return Error("open or refuse");
    m_refuse_closed_change = arg(0) == "refuse";
    return "ok\n";
  }
  if (verb == "event-names") {
    NameForm form;
    if (!ParseNameForm(arg(0), &form)) return Error("backslash or slash");
    SetEventNames(form);
    return "ok\n";
  }
  if (verb == "release") {
    m_rules.Release();
    return "ok\n";
  }
  if (verb == "release-stalled") {
    m_rules.ReleaseStalled();
    return "ok\n";
  }
  if (verb == "wait-stalled") {
    int count;
    if (!ToInt(arg(0), &count)) return Error("bad count");
    return m_rules.WaitStalled(count) ? "ok\n" : Error("not stalled in time");
  }
  if (verb == "clear-rules") {
    m_rules.Clear();
    m_faults.Clear();
    return "ok\n";
  }
  if (verb == "modifier" || verb == "attributes" || verb == "set-attributes") {
    // The path comes last and takes the rest, so it may hold line breaks.
    const std::vector<std::string> parts = SplitLines(rest, verb == "attributes" ? 0 : 1);
    const std::string& path = parts.back();
    VolumeFile file;
    FileKey key;
    if (!FindByFullPath(path, &file) || !KeyOf(file, &key)) {
      return Error("no such file: " + path);
    }
    if (verb == "modifier") {
      m_facts.SetModifier(key, parts[0]);
      return "ok\n";
    }
    if (verb == "set-attributes") {
      unsigned bits = 0;
      std::istringstream names(parts[0]);
      std::string name;
      while (names >> name) {
        const unsigned bit = AttributeBitOf(name);
        if (bit == 0) return Error("unknown attribute " + name);
        bits |= bit;
      }
      m_facts.SetAttributes(key, bits);
    }
    return "ok\n" + AttributeList(m_facts.Attributes(key)) + "\n";
  }
  if (verb == "epochs") {
    Volume* volume = FindVolume(arg(0));
    if (volume == nullptr) return Error("no volume " + arg(0));
    const std::string current = volume->epochs.Current();
    std::string closed;
    for (const std::string& id : volume->epochs.Closed()) {
      closed += (closed.empty() ? "" : " ") + id;
    }
    return "ok\ncurrent=" + (current.empty() ? "-" : current) + "\nclosed=" + closed + "\n";
  }
  if (verb == "log") return "ok\n" + m_log.Encoded();
  if (verb == "clear-log") {
    m_log.Clear();
    return "ok\n";
  }
  if (verb == "dump") {
    std::string text = "ok\n";
    for (const auto& entry : m_volumes) {
      text += entry.second->epochs.Dump(entry.first);
    }
    return text + m_facts.Dump() + m_rules.Dump() + m_faults.Dump();
  }
  return Error("unknown command '" + verb + "'");
}

}  // namespace nss_standin
