// Requests written to the stand-in NSS's management files, as the stand-in
// reads and answers them: "files.cmd" requests and a volume's event-list
// requests, against a volume with one file.
//
// Input: one byte choosing where the request is written (even: "files.cmd",
// odd: the volume's "FileEvents.xml"), then the request text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/standin_nss.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::FuzzInput input(data, size);
  const bool volume = (input.TakeByte() & 1) != 0;
  // A stand-in of its own per input: what one request changes (attributes,
  // epochs, the request log) must not carry over to the next.
  quvex::fuzz::StandinNss nss(quvex::fuzz::ScratchDirectory());
  nss.CreateFile("a.txt", "x");
  if (volume) {
    nss.AskVolume(input.RestText());
  } else {
    nss.AskFilesCmd(input.RestText());
  }
  return 0;
}
