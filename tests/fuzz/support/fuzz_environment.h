// What every fuzz target sets up once, before its first input.
//
// Every log channel of the project is set to DEBUG and written to /dev/null:
// the readers build and escape their log lines from the peer's bytes (a
// virus name, a reply text), and those lines must be built for every input to
// be fuzzed, without a line reaching the console or syslog.
//
// Thread-safety: SetUpFuzzEnvironment is called once, from
// LLVMFuzzerInitialize; the rest may be used from the fuzzing thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_ENVIRONMENT_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_ENVIRONMENT_H_

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace quvex {
namespace base {
class LogClass;
}  // namespace base

namespace fuzz {

void SetUpFuzzEnvironment();
// Undoes what a reader (the daemon's command line) changed in the main and
// "ipc" channels: their names and levels. A channel keeps every name it was
// given, so a name is set again only when it differs.
void RestoreLogChannels();
// A further channel (one a layer keeps for itself) made as verbose and as
// silent as the main one.
void SilenceAtDebug(base::LogClass& log);

// While it lives, std::cout and std::cerr write nowhere: a command line prints
// its usage or its refusal for every input otherwise.
class QuietStandardStreams {
 public:
  QuietStandardStreams();
  ~QuietStandardStreams();
  QuietStandardStreams(const QuietStandardStreams&) = delete;
  QuietStandardStreams& operator=(const QuietStandardStreams&) = delete;

 private:
  std::streambuf* m_out;
  std::streambuf* m_err;
};

// A private directory made at the first call and removed at exit.
const std::string& ScratchDirectory();

// Writes the bytes to the file (created with `mode`, replaced when present).
void WriteScratchFile(const std::string& path, const uint8_t* data, std::size_t size,
                      unsigned mode);

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_ENVIRONMENT_H_
