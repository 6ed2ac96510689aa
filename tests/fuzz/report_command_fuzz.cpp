// The report command: administrators' command templates expanded with the
// facts of a check (a file name chosen by any user of the file server, virus
// names and report lines from the scanning daemon's reply), then run by
// /bin/sh. Two properties:
//
// Fixed templates: the command reaches a recording program with each value
// as exactly its bytes (NUL bytes left out), in exactly the argument the
// template puts it in, whatever the value holds. The templates put values in
// every quoting context: bare words, single and double quotes, words joined
// with text, a subshell, a command substitution. Besides, the mail expansion
// of the same values must not add a header line.
//
// Any template: the configuration check and the expansion refuse the same
// templates; a template that is not refused, expanded with a hostile file
// name, runs under dash and bash alike without the name running anything and
// with the name arriving whole wherever it arrives. The template keeps only
// shell punctuation and a few words (the recorder, $FILE$, $SIZE$, a case,
// a here-document), so that it never runs a program but the recorder nor
// defines a function; the name is "/@@" + hostile pieces + "@@", where a
// piece that runs may create the file S or call the recorder with INJ.
//
// Input: one byte choosing the template. For a fixed template, each as a
// length byte and its bytes: the file name (made absolute), two virus names,
// two report lines, the hostmaster. For any template: the hostile part of the
// file name as a length byte and its bytes (bytes below 0x20 choose a piece),
// then the template text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/peer_connection.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/scan_proto.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/template_parser.h"
#include "protocols/support/scan_test_support.h"
#include "standins/quvexd/standin_verdict.h"

extern char** environ;

namespace {

namespace nss = quvex::nss;

// A template and the arguments each run of the recorder must get: "{NAME}"
// stands for the value of $NAME$, "{FILE-}" for that value without the
// trailing line ends a command substitution drops; "REC" in the template is
// the recorder.
struct Template {
  const char* text;
  std::vector<std::vector<std::string>> runs;
};

const std::vector<Template>& Templates() {
  static const std::vector<Template> templates = {
      {"REC $FILE$ $VIRUSES$ $DAEMON_REPORT$", {{"{FILE}", "{VIRUSES}", "{DAEMON_REPORT}"}}},
      {"REC '$FILE$' 'pre $VIRUSES$ post'", {{"{FILE}", "pre {VIRUSES} post"}}},
      {"REC \"$FILE$\" \"a\\\"b $DAEMON_REPORT$ \\$HOME\"",
       {{"{FILE}", "a\"b {DAEMON_REPORT} $HOME"}}},
      {"REC x$FILE$y\"$VIRUSES$\"'$DAEMON_REPORT$'z", {{"x{FILE}y{VIRUSES}{DAEMON_REPORT}z"}}},
      {"(REC $FILE$ \"$VIRUSES$\")", {{"{FILE}", "{VIRUSES}"}}},
      {"REC \"$(printf '%s' $FILE$)\" $HOSTMASTER$", {{"{FILE-}", "{HOSTMASTER}"}}},
      {"REC $FILE$$VIRUSES$ $SIZE$ $REASON$ $ACTION$; REC $DAEMON_REPORT$",
       {{"{FILE}{VIRUSES}", "{SIZE}", "{REASON}", "{ACTION}"}, {"{DAEMON_REPORT}"}}},
  };
  return templates;
}

std::string g_recorder;
std::string g_record;
// The any-template mode: the shells' working directory, empty unless a value
// ran a command.
std::string g_work;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "report command: %s\n", what.c_str());
  std::abort();
}

// The recorder appends its argument count and arguments, each ended by a
// zero byte, to the record file.
// It is "rec" in a directory of its own, for a PATH that holds nothing else.
void MakeRecorder() {
  const std::string& dir = quvex::fuzz::ScratchDirectory();
  const std::string bin = dir + "/bin";
  g_work = dir + "/work";
  if (::mkdir(bin.c_str(), 0700) != 0 || ::mkdir(g_work.c_str(), 0700) != 0) Broken("mkdir");
  g_recorder = bin + "/rec";
  g_record = dir + "/record";
  const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >>\"$QX_FUZZ_RECORD\"\n";
  quvex::fuzz::WriteScratchFile(g_recorder, reinterpret_cast<const uint8_t*>(script.data()),
                                script.size(), 0700);
}

// The wait status of shell -c command, run in the work directory with only
// the recorder on PATH (/usr/bin:/bin as well when tools) and every standard
// descriptor on /dev/null.
int RunShell(const char* shell, const std::string& command, bool tools) {
  const std::string record_variable = "QX_FUZZ_RECORD=" + g_record;
  const std::string path = "PATH=" + g_recorder.substr(0, g_recorder.rfind('/')) +
                           (tools ? ":/usr/bin:/bin" : "");
  const char* argv[] = {shell, "-c", command.c_str(), nullptr};
  const char* envp[] = {record_variable.c_str(), path.c_str(), "LC_ALL=C", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, g_work.c_str());
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, shell, &actions, nullptr, const_cast<char**>(argv),
                                  const_cast<char**>(envp));
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Broken(std::string("posix_spawn: ") + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Broken("waitpid");
  }
  return status;
}

// Runs the command with the shell; the recorder's runs, each its arguments.
std::vector<std::vector<std::string>> RunRecorded(const char* shell, const std::string& command,
                                                  bool must_succeed) {
  quvex::fuzz::WriteScratchFile(g_record, nullptr, 0, 0600);
  const int status = RunShell(shell, command, must_succeed);
  if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    Broken("the shell failed (status " + std::to_string(status) + ") on:\n" + command);
  }
  std::ifstream file(g_record, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::string field;
  for (const char c : bytes) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields[i++]);
    runs.emplace_back(fields.begin() + i, fields.begin() + i + count);
    i += count;
  }
  return runs;
}

std::string WithoutZeros(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// The expected argument: the pattern with each {NAME} replaced, the values
// not scanned again.
std::string Fill(const std::string& pattern, const nss::macros_instance_t& macros) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out += pattern[i++];
      continue;
    }
    const std::size_t end = pattern.find('}', i);
    std::string name = pattern.substr(i + 1, end - i - 1);
    const bool trimmed = name.back() == '-';
    if (trimmed) name.pop_back();
    std::string value;
    if (!macros.Value("$" + name + "$", &value)) Broken("no macro " + name);
    value = WithoutZeros(value);
    if (trimmed) {
      while (!value.empty() && value.back() == '\n') value.pop_back();
    }
    out += value;
    i = end + 1;
  }
  return out;
}

std::string Describe(const std::vector<std::vector<std::string>>& runs) {
  std::string text;
  for (const auto& run : runs) {
    text += "run:";
    for (const std::string& argument : run) text += " [" + argument + "]";
    text += "\n";
  }
  return text;
}

// A scan reply with these names and lines, as the stand-in scanner encodes
// it, read by ScanProto.
void ReadScan(quvex::ipc::ScanProto& scan, const std::vector<std::string>& viruses,
              const std::vector<std::string>& report) {
  standin::Rule verdict;
  verdict.code = 0x20;
  verdict.viruses = viruses;
  verdict.reports = report;
  standin::ScanRequest request;
  request.first = 1;
  request.flags = scan.GetFlags();
  request.contents = "x";
  request.contentsSent = true;
  const std::string reply = standin::DecideReply(request, {verdict}).bytes;
  quvex::fuzz::PeerConnection peer(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  quvex::ipc::QxQdpUnit unit;
  unit.SetConnection(peer.Connection());
  unit.SetTimeout(quvex::fuzz::PeerConnection::Deadline());
  scan.ParseResponse(&unit);
}

// Shell punctuation of any template, and its only words.
const char kTemplatePunctuation[] = " \t\n;|(){}`'\"\\#$";
const char* const kTemplateWords[] = {
    "rec y ", "$FILE$", "$SIZE$", "$(case y in y) ", " esac", "<<E\n", "\nE\n",
};

// The template of a text: its words and punctuation, the rest left out.
std::string TemplateOf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char* const* word = std::find_if(
        std::begin(kTemplateWords), std::end(kTemplateWords),
        [&](const char* w) { return text.compare(i, std::strlen(w), w) == 0; });
    if (word != std::end(kTemplateWords)) {
      out += *word;
      i += std::strlen(*word);
      continue;
    }
    if (text[i] != '\0' && std::strchr(kTemplatePunctuation, text[i]) != nullptr) out += text[i];
    ++i;
  }
  return out;
}

// Pieces of a hostile name that end a quoting or run something once they do.
const char* const kHostilePieces[] = {
    "'", "\"", "`", "\\", "$(", ")", "(", "\n", ";", "|", "#", " ", "rec INJ ", ">S ",
    "\\\n", "'\\''", "$'", "${", "}", "\t", "\r", "$((", "*", "<<E\n", "\nE\n", "$",
};

// "/@@" + the pieces and bytes + "@@". Raw bytes bring no letters (the only
// words are the pieces'), no '@' (the name's ends), no '&' (a background job
// could record into the next run) and no '.' (a source command).
std::string HostileName(const std::string& chunk) {
  std::string name = "/@@";
  for (const char c : chunk) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      name += kHostilePieces[byte % (sizeof(kHostilePieces) / sizeof(kHostilePieces[0]))];
    } else if (!std::isalpha(byte) && c != '@' && c != '&' && c != '_' && c != '.') {
      name += c;
    }
  }
  return name + "@@";
}

// Any template with a hostile name, run by every shell.
void CheckAnyTemplate(quvex::fuzz::FuzzInput& input) {
  const std::string file = HostileName(input.TakeChunk());
  const std::string raw = input.RestText();
  // The tracker takes any bytes without fault.
  try {
    nss::CheckCommandTemplate(raw);
  } catch (const std::invalid_argument&) {
  }
  const std::string text = TemplateOf(raw);
  bool check_refused = false;
  try {
    nss::CheckCommandTemplate(text);
  } catch (const std::invalid_argument&) {
    check_refused = true;
  }
  nss::ConfHolder conf;
  nss::request_t request(new nss::CheckRequest(file, 1234, "user"), nss::CheckRequest::deleter());
  quvex::test_support::TestScanConf scan_conf;
  const quvex::ipc::ScanProto scan(&scan_conf, quvex::test_support::kSystemScanOptions);
  std::string command;
  bool expand_refused = false;
  try {
    command = nss::ExpandCommandTemplate(text, request, scan, conf, conf.m_check_events.Infected());
  } catch (const std::invalid_argument&) {
    expand_refused = true;
  }
  if (check_refused != expand_refused) {
    Broken(std::string("the check ") + (check_refused ? "refused" : "took") +
           " a template that the expansion " + (expand_refused ? "refused" : "took") + ":\n" +
           text);
  }
  if (expand_refused) return;
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    if (::access(shell, X_OK) != 0) continue;
    const auto runs = RunRecorded(shell, command, false);
    for (const auto& run : runs) {
      for (std::string argument : run) {
        for (std::size_t at; (at = argument.find(file)) != std::string::npos;) {
          argument.erase(at, file.size());
        }
        if (argument.find('@') != std::string::npos || argument.find("INJ") != std::string::npos) {
          Broken(std::string(shell) + ": the name did not arrive whole, or ran\ntemplate: " + text +
                 "\ncommand: " + command + "\ngot:\n" + Describe(runs));
        }
      }
    }
    if (!boost::filesystem::is_empty(g_work)) {
      Broken(std::string(shell) + ": the name ran a command\ntemplate: " + text +
             "\ncommand: " + command);
    }
  }
}

void CheckMailHeaders(const std::string& mail) {
  const std::size_t body = mail.find("\n\n");
  const std::string headers = mail.substr(0, body);
  if (headers.find('\r') != std::string::npos ||
      std::count(headers.begin(), headers.end(), '\n') != 1) {
    Broken("a value changed the mail's headers:\n" + mail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  MakeRecorder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::FuzzInput input(data, size);
  const std::size_t choice = input.TakeByte() % (Templates().size() + 1);
  nss::ConfHolder conf;
  if (choice == Templates().size()) {
    CheckAnyTemplate(input);
    return 0;
  }
  const std::string file = "/" + input.TakeChunk();
  const std::vector<std::string> viruses = {input.TakeChunk(), input.TakeChunk()};
  const std::vector<std::string> report = {input.TakeChunk(), input.TakeChunk()};
  conf.m_hostmaster = input.TakeChunk();

  nss::request_t request(new nss::CheckRequest(file, 1234, "user"), nss::CheckRequest::deleter());
  quvex::test_support::TestScanConf scan_conf;
  quvex::ipc::ScanProto scan(&scan_conf, quvex::test_support::kSystemScanOptions);
  scan.SetBody("x", 1);
  ReadScan(scan, viruses, report);
  const nss::QxCheckEvent* event = conf.m_check_events.Infected();
  const nss::macros_instance_t macros(request, scan, conf, event);

  CheckMailHeaders(nss::ExpandMailTemplate(
      "Subject: $FILE$ $VIRUSES$\nX-Report: $DAEMON_REPORT$ $HOSTMASTER$\n\n$FILE$\n$DAEMON_REPORT$\n",
      request, scan, conf, event));

  const Template& chosen = Templates()[choice];
  std::string text = chosen.text;
  text.replace(text.find("REC"), 3, "'" + g_recorder + "'");
  for (std::size_t at; (at = text.find(" REC ")) != std::string::npos;) {
    text.replace(at + 1, 3, "'" + g_recorder + "'");
  }
  const std::string command = nss::ExpandCommandTemplate(text, request, scan, conf, event);
  std::vector<std::vector<std::string>> expected;
  for (const auto& run : chosen.runs) {
    expected.emplace_back();
    for (const std::string& pattern : run) expected.back().push_back(Fill(pattern, macros));
  }
  const std::vector<std::vector<std::string>> got = RunRecorded("/bin/sh", command, true);
  if (got != expected) {
    Broken("the values did not arrive as their arguments\ncommand: " + command + "\nexpected:\n" +
           Describe(expected) + "got:\n" + Describe(got));
  }
  return 0;
}
