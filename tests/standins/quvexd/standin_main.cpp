// quvexd-standin: a small stand-in for the quvexd scanning daemon, for tests and
// demos. See Usage() for the command line and standin_verdict.h for the replies.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "base/qx_descriptor.h"
#include "standin_server.h"
#include "standin_verdict.h"

namespace {

// Printed to standard output by --help, which then exits 0 without reading any later option.
const char kUsage[] =
    "Usage: quvexd-standin [options]\n"
    "A stand-in for the quvexd scanning daemon: answers scan requests over\n"
    "persistent UNIX-domain and/or TCP connections, many requests per connection.\n"
    "\n"
    "Listening (at least one):\n"
    "  --unix PATH        listen on a UNIX-domain socket at PATH (repeatable)\n"
    "  --tcp PORT         listen on 127.0.0.1:PORT; 0 picks a free port\n"
    "Files:\n"
    "  --pid-file PATH    write the pid, then one address per line (socket paths,\n"
    "                     127.0.0.1:PORT), usable as a \"pid:PATH\" address; the\n"
    "                     socket paths must then hold no ':'\n"
    "  --log PATH         append one line per request received:\n"
    "                     \"<connection number> <request bytes in hex>\"\n"
    "  --gate PATH        stop each request before it is judged and before it is\n"
    "                     answered: connect to the UNIX-domain socket PATH, write\n"
    "                     \"judge|answer name|contents\" and a newline, and wait\n"
    "                     for a byte or the close (a gate not listening holds\n"
    "                     nothing)\n"
    "Replies:\n"
    "  --rule 'MARKER key=value ...'   a scripted reply (repeatable; first match wins)\n"
    "  --script PATH      read rules from PATH, one per line ('#' comments)\n"
    "  --help             show this text\n"
    "\n"
    "Verdicts come from the scanned contents (the bytes sent, or the file read by\n"
    "name when only its name was sent): a rule whose MARKER occurs in the contents\n"
    "('*' matches everything); else the EICAR test string is a known virus (0x20),\n"
    "cured (0x120, the string removed from the returned body) when cure is asked and\n"
    "the contents were sent; else clean (0x100000).\n"
    "\n"
    "Rule keys: code=N virus=S short=S report=S ext=CODE:NUMBER cured=S\n"
    "  virus_count=N short_count=N report_count=N ext_count=N cured_length=N\n"
    "  (announce N instead of the real count), raw=BYTES (the whole reply),\n"
    "  delay_ms=N, close_after=N (write N reply bytes, then close), close=1,\n"
    "  delete=1 (remove the scanned file of a name-only request),\n"
    "  cpu_us=N (spend N microseconds of CPU time on the scan before replying;\n"
    "  '* cpu_us=400' makes every scan cost 400 us, as an engine's would).\n"
    "  Escapes in markers and values: \\\\ \\s (blank) \\t \\r \\n \\0 \\xNN.\n"
    "  Example: --rule 'TRIGGER code=0x20 virus=Bad\\r\\n short=Bad,K ext=0x20:1'\n"
    "\n"
    "Output: with --tcp, the chosen port alone on the first line of standard\n"
    "output; then \"ready\" once every listener is up. SIGINT or SIGTERM stops it.\n";

// Every command-line and start-up error ends here: a message on standard error and exit status 2,
// which sets a usage or set-up failure apart from the 0 of a normal stop.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "quvexd-standin: %s\n", text.c_str());
  std::exit(2);
}

// Each rule line is passed whole, leading blanks included, to ParseRule and appended after the
// rules already given, so file order joins command-line order in the first-match list. A ParseRule
// exception is caught by ParseCommandLine's handlers, since AddScript runs inside its try.
void AddScript(const std::string& path, standin::Options& options) {
  std::ifstream script(path);
  if (!script) Fail("cannot read script " + path);
  std::string line;
  while (std::getline(script, line)) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    // Lines that are empty, all blanks, or whose first non-blank character is '#' are skipped.
    if (start == std::string::npos || line[start] == '#') continue;
    options.rules.push_back(standin::ParseRule(line));
  }
}

// Options are taken left to right; every one but --help consumes the next argument as its value,
// and a repeated --pid-file, --log or --gate keeps the last value.
standin::Options ParseCommandLine(int argc, char** argv) {
  standin::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // A trailing option with no value, e.g. a lone "--tcp" at the end, fails here instead of
    // reading past argv.
    if (i + 1 >= argc) Fail("option " + option + " needs a value (see --help)");
    const std::string value = argv[++i];
    try {
      if (option == "--unix") {
        options.unixPaths.push_back(value);
      } else if (option == "--tcp") {
        // stoi stops at the first non-digit, so `used` catches trailing text: "80x" gives 80 with
        // used 2 of 3 and is refused; "abc" throws invalid_argument and a huge number
        // out_of_range, both caught below.
        std::size_t used = 0;
        options.tcpPort = std::stoi(value, &used);
        if (used != value.size() || options.tcpPort < 0 || options.tcpPort > 65535) {
          Fail("bad port " + value);
        }
        options.tcp = true;
      } else if (option == "--pid-file") {
        options.pidFile = value;
      } else if (option == "--log") {
        options.requestLog = value;
      } else if (option == "--gate") {
        options.gate = value;
      } else if (option == "--rule") {
        options.rules.push_back(standin::ParseRule(value));
      } else if (option == "--script") {
        AddScript(value, options);
      } else {
        Fail("unknown option " + option + " (see --help)");
      }
    } catch (const std::invalid_argument& error) {
      Fail("bad value for " + option + ": " + error.what());
    } catch (const std::out_of_range& error) {
      Fail("bad value for " + option + ": " + error.what());
    }
  }
  // A pid file line with a colon is read as host:port, not as a socket path.
  if (!options.pidFile.empty()) {
    for (const std::string& path : options.unixPaths) {
      if (path.find(':') != std::string::npos) {
        Fail("socket path " + path + " holds ':', which the pid file's reader takes for host:port");
      }
    }
  }
  return options;
}

}  // namespace

// Order matters: signals are blocked and the signalfd made before the server starts any thread,
// the pid file is written only after Listen so the addresses it names accept connections, and
// "ready" comes last.
int main(int argc, char** argv) {
  standin::Options options = ParseCommandLine(argc, argv);
  // Block the stop signals before any thread exists, so that every thread
  // inherits the mask and only the signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) Fail("sigprocmask failed");
  // A write to a connection the client has closed then fails with EPIPE, ending that connection,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  quvex::base::Descriptor stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!stop.IsValid()) Fail(std::string("signalfd: ") + std::strerror(errno));
  try {
    standin::Server server(std::move(options));
    server.Listen();
    server.WritePidFile();
    if (server.TcpPort() != 0) std::printf("%d\n", server.TcpPort());
    std::printf("ready\n");
    // Standard output to a pipe is fully buffered; without the flush a test waiting for the port
    // or "ready" would not see them.
    std::fflush(stdout);
    server.Run(stop.Get());
  } catch (const std::exception& error) {
    // The server was destroyed while the exception left the try block, so its socket files and pid
    // file are unlinked before the exit.
    Fail(error.what());
  }
  // Reached once Run returns on SIGINT or SIGTERM; the server's destructor has already removed its
  // files at the end of the try block.
  return 0;
}
