// Scan requests as the stand-in scanner reads them from its connection, and
// the reply it then decides, for every request a connection carries in
// sequence.
//
// Input: the client's bytes. Only requests that carry the contents are
// answered: a name-only request makes the stand-in read the named file, and
// the fuzzer must not read the host's files.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qx_descriptor.h"
#include "fuzz/support/fuzz_environment.h"
#include "standins/quvexd/standin_verdict.h"
#include "standins/quvexd/standin_wire.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "quvexd_requests: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Rules of the kind the scan tests give the stand-in; the fuzzer finds their
// markers in the contents through its comparison tracing.
const char* const kRules[] = {
    ("@ALLPARTS@ code=0x120 virus=V1\\r\\n short=Name,With,Comma,K report=line\\s1 ext=0x20:1 "
     "cured=ab\\0cd"),
    "@NEGCOUNTS@ virus_count=-1 short_count=-1 report_count=-1 ext_count=-1",
    "@CURE@ code=0x100",
    "@RAW@ raw=\\x00\\x10\\x00\\x00",
};

const std::vector<standin::Rule>& Rules() {
  static const std::vector<standin::Rule> rules = [] {
    std::vector<standin::Rule> parsed;
    for (const char* rule : kRules) parsed.push_back(standin::ParseRule(rule));
    return parsed;
  }();
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  Rules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  quvex::base::Descriptor reader(fds[0]);
  quvex::base::Descriptor peer(fds[1]);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::send(peer.Get(), data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail("the input does not fit the socket pair (lower -max_len)");
    done += static_cast<std::size_t>(put);
  }
  ::shutdown(peer.Get(), SHUT_WR);
  for (;;) {
    standin::ScanRequest request;
    std::string error;
    if (standin::ReadRequest(reader.Get(), request, error) != standin::ReadStatus::kRequest) break;
    if (request.contentsSent) standin::DecideReply(request, Rules());
  }
  return 0;
}
