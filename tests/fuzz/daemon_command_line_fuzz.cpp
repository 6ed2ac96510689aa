// The daemon's command line as the framework's OptionsParser reads it. The
// parser ends the process itself for help, version and a bad command line;
// here those ends come back as a status (process_exit.h).
//
// Besides "no fault": the parser's only exits are with status 0 and 1, and a
// command line it accepts gives a non-empty agent address.
//
// Input: the arguments after the program name, separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "framework/command_line.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/process_exit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments = quvex::fuzz::FuzzInput(data, size).RestSplitAtZero();
  arguments.insert(arguments.begin(), "quvex-nss");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  quvex::fuzz::QuietStandardStreams quiet;
  const int status = quvex::fuzz::RunCatchingExit([&argv] {
    std::string program = "quvex-nss";
    quvex::OptionsParser options(static_cast<int>(argv.size()) - 1, argv.data(), program,
                                 nullptr);
    if (options.GetAgentAddress().empty()) {
      std::fprintf(stderr, "an accepted command line left the agent address empty\n");
      std::abort();
    }
  });
  if (status != quvex::fuzz::kReturned && status != 0 && status != 1) {
    std::fprintf(stderr, "the command line ended the process with status %d\n", status);
    std::abort();
  }
  // The parser names and levels the logs; the next input starts as the first.
  quvex::fuzz::RestoreLogChannels();
  return 0;
}
