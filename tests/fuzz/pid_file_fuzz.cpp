// A peer's pid file as ParsePidFile reads it, and each UNIX-domain address it
// yields as the connection factory then parses it.
//
// Input: the file's bytes. TCP entries are not resolved here: a host name in
// them would send the fuzzer to the network.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include "fuzz/support/fuzz_environment.h"
#include "ipc/sessions/pid_file.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string path = quvex::fuzz::ScratchDirectory() + "/peer.pid";
  // Only a file that group and others cannot write is read at all.
  quvex::fuzz::WriteScratchFile(path, data, size, 0644);
  std::list<std::string> addresses;
  quvex::ipc::ParsePidFile(addresses, "pid:" + path);
  auto* factory = quvex::patterns::QxSingleton<quvex::ipc::QxIpcFactory>::Instance();
  for (const std::string& address : addresses) {
    if (address.compare(0, 6, "local:") != 0) continue;
    try {
      factory->CreateAddress(address);
    } catch (const std::exception&) {
      // A path too long for a socket address is refused with an exception.
    }
  }
  return 0;
}
