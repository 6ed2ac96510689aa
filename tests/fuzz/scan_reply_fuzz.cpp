// quvexd's scan reply as ScanProto reads it from the connection, under every
// combination of the options and settings that decide which parts it reads.
//
// Input: one byte of options (bit 0 restore deleted, 1 viruses, 2 report,
// 3 extended codes, 4 short viruses; bits 5-6 the scan type; bit 7 cure
// allowed), one byte of set-up (bit 0 a file rather than a memory body, bit 1
// a TCP rather than a UNIX-domain peer, bits 2-3 the report limit), then the
// reply bytes as quvexd sends them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/peer_connection.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/scan_proto.h"
#include "protocols/support/scan_test_support.h"

namespace {

using quvex::fuzz::FuzzInput;
using quvex::fuzz::PeerConnection;
using quvex::fuzz::PeerKind;

const int64_t kReportLimits[] = {0, 1, 16, 4096};

std::string ScannedFile() {
  static const std::string path = quvex::fuzz::ScratchDirectory() + "/scanned";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const uint8_t setup = input.TakeByte();

  quvex::test_support::TestScanConf conf;
  conf.type = static_cast<quvex::ipc::ScanType>((options >> 5) & 3);
  conf.cure = (options & 0x80) != 0;
  conf.reportLimit = kReportLimits[(setup >> 2) & 3];
  const bool is_file = (setup & 1) != 0;
  const std::string body = "object contents";
  const std::string file = ScannedFile();
  if (is_file) {
    // A reply that announces a deletion may truncate the file: start afresh.
    quvex::fuzz::WriteScratchFile(file, reinterpret_cast<const uint8_t*>(body.data()),
                                  body.size(), 0600);
  }

  PeerConnection peer(input.RestData(), input.RestSize(),
                      (setup & 2) != 0 ? PeerKind::kTcp : PeerKind::kUnix);
  quvex::ipc::ScanProto scan(&conf, options & 0x1f);
  if (is_file) {
    scan.SetFilename(file.c_str());
  } else {
    scan.SetBody(body.data(), static_cast<int>(body.size()));
  }
  quvex::ipc::QxQdpUnit request;
  quvex::ipc::QxQdpUnit reply;
  for (quvex::ipc::QxQdpUnit* unit : {&request, &reply}) {
    unit->SetConnection(peer.Connection());
    unit->SetTimeout(PeerConnection::Deadline());
  }
  try {
    // A Local scan of a memory body is refused before anything is sent.
    scan.BuildRequest(&request);
    request.Push();
    scan.ParseResponse(&reply);
    if (scan.GetWasCured() && !scan.IsNameOnly()) scan.GetCuredBody();
  } catch (const std::exception&) {
    // A malformed or short reply is refused with an exception: that is the
    // reader's answer to bad input.
  }
  return 0;
}
