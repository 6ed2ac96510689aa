// Seeds of the scan protocol's targets: scan requests as ScanProto builds
// them, and the stand-in scanner's replies to them under the options the
// fuzz target reads from its first two bytes.
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/scan_proto.h"
#include "protocols/support/scan_test_support.h"
#include "standins/quvexd/standin_verdict.h"
#include "standins/quvexd/standin_wire.h"

namespace quvex {
namespace fuzz {
namespace {

struct Verdict {
  const char* name;
  const char* rule;  // a stand-in rule; empty: the stand-in's own verdict
  std::string contents;
};

std::vector<Verdict> Verdicts() {
  return {
      {"all-parts",
       "@ALLPARTS@ code=0x120 virus=V1\\r\\n virus=V2\\0\\0 short=Name,With,Comma,K\\r\\n "
       "short=Other,S report=line\\s1\\x01\\r\\n report=line2 ext=0x20:1 ext=0x100:2 "
       "cured=ab\\0cd",
       "x @ALLPARTS@ y"},
      {"cured", "@CURE@ code=0x100", "@CURE@ body"},
      {"deleted", "@DELETE@ code=0x80000", "@DELETE@ body"},
      {"short-names", "@SHORTS@ code=0x20 short=,K short=a,b,H\\0 short=Name,M\\r\\n",
       "@SHORTS@"},
      {"eicar", "", std::string("pre ") + standin::kEicarTestString + " post"},
      {"clean", "", "nothing to see"},
  };
}

// The option byte and the set-up byte of the scan reply target.
struct Setting {
  const char* name;
  int options;  // ScanProto options | scan type << 5 | cure allowed << 7
  int setup;    // file | TCP << 1 | report limit << 2
};

const Setting kSettings[] = {
    {"system-body", 0x1e | 0x80, 0x00},
    {"system-name-only", 0x1e, 0x01},
    {"system-file-tcp-limit", 0x1f | 0x80, 0x03 | 0x04},
    {"local-restore", 0x01 | 0x02 | (2 << 5), 0x01},
    {"report-only", 0x04, 0x08},
};

}  // namespace

void WriteScanSeeds(SeedSink& sink) {
  std::string scanned;
  for (const Verdict& verdict : Verdicts()) {
    std::vector<standin::Rule> rules;
    if (*verdict.rule != '\0') rules.push_back(standin::ParseRule(verdict.rule));
    // A name-only request makes the stand-in read the file itself.
    scanned = ScratchFileWith("scanned", verdict.contents);
    for (const Setting& setting : kSettings) {
      test_support::TestScanConf conf;
      conf.type = static_cast<ipc::ScanType>((setting.options >> 5) & 3);
      conf.cure = (setting.options & 0x80) != 0;
      ipc::ScanProto scan(&conf, setting.options & 0x1f);
      const bool file = (setting.setup & 1) != 0;
      const bool tcp = (setting.setup & 2) != 0;
      standin::ScanRequest request;
      request.first = 1;
      request.flags = scan.GetFlags();
      request.name = file ? scanned : "";
      // What travels: only the name to a local scanner, else the contents.
      const bool name_only = file && (conf.type == ipc::Local || (conf.type == ipc::Auto && !tcp));
      request.contentsSent = !name_only;
      if (!name_only) request.contents = verdict.contents;
      const standin::Reply reply = standin::DecideReply(request, rules);
      sink.Write("scan_reply", std::string(verdict.name) + "-" + setting.name,
                 Byte(setting.options) + Byte(setting.setup) + reply.bytes);
    }

    // The same object as ScanProto asks for it, for the stand-in's reader.
    test_support::TestScanConf conf;
    ipc::ScanProto scan(&conf, test_support::kSystemScanOptions);
    scan.SetBody(verdict.contents.data(), static_cast<int>(verdict.contents.size()));
    ipc::QxQdpUnit unit;
    scan.BuildRequest(&unit);
    const std::string body_request = unit.GetData();
    sink.Write("quvexd_requests", std::string(verdict.name) + "-body", body_request);
    sink.Write("quvexd_requests", std::string(verdict.name) + "-body-twice",
               body_request + body_request);
  }
  test_support::TestScanConf local;
  local.type = ipc::Local;
  ipc::ScanProto scan(&local, test_support::kSystemScanOptions);
  scan.SetFilename(scanned.c_str());
  ipc::QxQdpUnit unit;
  scan.BuildRequest(&unit);
  sink.Write("quvexd_requests", "name-only", unit.GetData());
}

}  // namespace fuzz
}  // namespace quvex
