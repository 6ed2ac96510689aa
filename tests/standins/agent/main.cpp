// agent-standin: a stand-in for the control agent, for tests and demos.
//
// It listens on a UNIX-domain socket and/or a TCP port, serves the
// configuration protocol from a text file and records every configuration,
// store and statistics exchange in a file (see AgentService for the line
// formats and AgentOptions for the command line). The main thread blocks the
// signals before any other thread exists and then serves them with sigwait:
// SIGHUP re-reads the configuration file, SIGINT and SIGTERM stop the agent.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "agent_config_file.h"
#include "agent_options.h"
#include "agent_record_file.h"
#include "agent_server.h"
#include "agent_service.h"
#include "base/qx_log.h"
#include "base/qx_timeout.h"

namespace {

using quvex::agent::AgentConfigFile;
using quvex::agent::AgentOptions;
using quvex::agent::AgentRecordFile;
using quvex::agent::AgentServer;
using quvex::agent::AgentService;

void SetUpLogs(const AgentOptions& options) {
  quvex::base::Log.SetName("agent-standin");
  if (options.log_path.empty()) {
    quvex::base::Log.SetLevel(quvex::base::kLogOff);
    quvex::base::IpcLog().SetLevel(quvex::base::kLogOff);
    return;
  }
  quvex::base::Log.Configure(options.log_path.c_str(), options.log_level,
                             "Daemon", false, false, "");
  quvex::base::IpcLog().Inherit(quvex::base::Log, options.log_level);
}

void ReloadConfig(AgentConfigFile& config, AgentRecordFile& records) {
  std::vector<std::string> warnings;
  std::string error;
  if (!config.Reload(&warnings, &error)) {
    std::cerr << "agent-standin: " << error << " (keeping the old values)"
              << std::endl;
    records.Write("reload failed");
    return;
  }
  for (const std::string& warning : warnings) {
    std::cerr << "agent-standin: " << config.Path() << ": " << warning
              << std::endl;
  }
  records.Write("reload values=" + std::to_string(config.Values()->size()));
}

int Run(const AgentOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SetUpLogs(options);
  AgentConfigFile config(options.config_path);
  if (!options.config_path.empty()) {
    std::vector<std::string> warnings;
    std::string error;
    if (!config.Reload(&warnings, &error)) {
      std::cerr << "agent-standin: " << error << std::endl;
      return 1;
    }
    for (const std::string& warning : warnings) {
      std::cerr << "agent-standin: " << config.Path() << ": " << warning
                << std::endl;
    }
  }
  AgentRecordFile records(options.records_path);
  AgentService service(config, records, options.faults);
  AgentServer server(quvex::base::QxTimeout(options.exchange_timeout_s,
                                            quvex::base::QxTimeout::Seconds));
  service.RegisterWith(server);

  if (!options.unix_path.empty()) server.Listen("local:" + options.unix_path);
  if (options.tcp_port >= 0) {
    const int port = server.Listen("inet:" + std::to_string(options.tcp_port) +
                                   "@" + options.tcp_host);
    std::cout << "tcp-port " << port << std::endl;
  }
  server.Start();
  std::cout << "ready" << std::endl;

  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGHUP) {
      if (!options.config_path.empty()) ReloadConfig(config, records);
    } else if (signal_number == SIGINT || signal_number == SIGTERM) {
      break;
    }
  }
  // Release hanging handlers first, so the server's threads can be joined.
  service.Stop();
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  AgentOptions options;
  std::string error;
  if (!quvex::agent::ParseAgentOptions(argc, argv, &options, &error)) {
    std::cerr << "agent-standin: " << error << "\n\n"
              << quvex::agent::AgentUsage(argv[0]);
    return 2;
  }
  if (options.help) {
    std::cout << quvex::agent::AgentUsage(argv[0]);
    return 0;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "agent-standin: " << e.what() << std::endl;
    return 1;
  }
}
