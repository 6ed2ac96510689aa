// The report command: administrators' command templates expanded with the
// facts of a check (a file name chosen by any user of the file server, virus
// names and report lines from the scanning daemon's reply), then run by
// /bin/sh. The property: the command reaches a recording program with each
// value as exactly its bytes (NUL bytes left out), in exactly the argument
// the template puts it in, whatever the value holds. The templates put
// values in every quoting context: bare words, single and double quotes,
// words joined with text, a subshell, a command substitution.
//
// Besides, the mail expansion of the same values must not add a header line,
// and the quoting tracker reads an arbitrary template text (the last choice
// of the first byte) without fault.
//
// Input: one byte choosing the template; then, each as a length byte and its
// bytes: the file name (made absolute), two virus names, two report lines,
// the hostmaster; for the last choice, the rest is the template text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "report command: %s\n", what.c_str());
  std::abort();
}

// The recorder appends its argument count and arguments, each ended by a
// zero byte, to the record file.
void MakeRecorder() {
  const std::string& dir = quvex::fuzz::ScratchDirectory();
  g_recorder = dir + "/recorder";
  g_record = dir + "/record";
  const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >>\"$QX_FUZZ_RECORD\"\n";
  quvex::fuzz::WriteScratchFile(g_recorder, reinterpret_cast<const uint8_t*>(script.data()),
                                script.size(), 0700);
}

// Runs the command with /bin/sh; the recorder's runs, each its arguments.
std::vector<std::vector<std::string>> RunRecorded(const std::string& command) {
  quvex::fuzz::WriteScratchFile(g_record, nullptr, 0, 0600);
  const std::string record_variable = "QX_FUZZ_RECORD=" + g_record;
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  const char* envp[] = {record_variable.c_str(), "PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv),
                                  const_cast<char**>(envp));
  if (error != 0) Broken(std::string("posix_spawn: ") + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Broken("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
    // Any template text: refused or expanded, never a fault.
    try {
      nss::CheckCommandTemplate(input.RestText());
    } catch (const std::invalid_argument&) {
    }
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
  const std::vector<std::vector<std::string>> got = RunRecorded(command);
  if (got != expected) {
    Broken("the values did not arrive as their arguments\ncommand: " + command + "\nexpected:\n" +
           Describe(expected) + "got:\n" + Describe(got));
  }
  return 0;
}
