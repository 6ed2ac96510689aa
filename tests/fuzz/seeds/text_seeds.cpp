// Seeds of the text readers: the stand-in scanner's pid file, configuration
// values as the agent stand-in's configuration files hold them, and command
// lines like those of the daemon's tests.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "fuzz/support/fuzz_environment.h"
#include "standins/quvexd/standin_server.h"

namespace quvex {
namespace fuzz {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The pid file the stand-in scanner writes for its listeners.
std::string StandinPidFile(const std::vector<std::string>& unix_paths, bool tcp) {
  standin::Options options;
  options.unixPaths = unix_paths;
  options.tcp = tcp;
  options.pidFile = ScratchDirectory() + "/quvexd.pid";
  standin::Server server(options);
  server.WritePidFile();
  return ReadWhole(options.pidFile);
}

}  // namespace

void WriteTextSeeds(SeedSink& sink) {
  sink.Write("pid_file", "one-socket", StandinPidFile({"/var/run/quvexd/quvexd.sock"}, false));
  sink.Write("pid_file", "sockets-and-tcp",
             StandinPidFile({"/tmp/a.sock", "/tmp/b.sock"}, true));

  const std::vector<std::pair<const char*, std::string>> values = {
      {"decimal", "-42"},        {"hex", "0x1F"},
      {"octal", "0755"},         {"time", "15m"},
      {"size", "64k"},           {"bool", "Yes"},
      {"quoted", "\"a value\""}, {"list", " a, \"b,c\" ,d\\,e,f\\\\ "},
      {"sizes", "1g,2m,3"},      {"blank", "  "},
  };
  for (const auto& value : values) sink.Write("conf_values", value.first, "," + value.second);
  sink.Write("conf_values", "other-separator", ":a:\"b:c\":d");

  const std::vector<std::pair<const char*, std::vector<std::string>>> command_lines = {
      {"none", {}},
      {"check-only", {"--check-only", "-t", "5"}},
      {"address", {"--timeout", "0", "inet:7000@127.0.0.1"}},
      {"level-component", {"-l", "DEBUG", "--component", "other", "local:/tmp/a"}},
      {"log-name", {"--level", "quiet", "--log-name", "x"}},
      {"help", {"-h"}},
      {"version", {"--version"}},
      {"bad-timeout", {"-t", "soon"}},
      {"two-addresses", {"local:/a", "local:/b"}},
  };
  for (const auto& line : command_lines) {
    sink.Write("daemon_command_line", line.first, ZeroJoined(line.second));
  }
}

}  // namespace fuzz
}  // namespace quvex
