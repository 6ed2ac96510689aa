// The quarantine tool's command line as it reads and checks it
// (ParseToolCommandLine, CheckToolOptions), and the refusal's text as the
// tool prints it.
//
// Input: the arguments after the program name, separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "framework/command_line.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "nss/rozodeva/tool_options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments = quvex::fuzz::FuzzInput(data, size).RestSplitAtZero();
  arguments.insert(arguments.begin(), "quvex-nss-rozodeva");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  quvex::nss::ToolOptions options;
  try {
    quvex::nss::ParseToolCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), options);
    quvex::nss::CheckToolOptions(options);
  } catch (std::exception& error) {
    quvex::OptionErrorText(error);
  }
  return 0;
}
