// NSS's replies on a volume's FileEvents.xml and on "files.cmd" as the
// daemon's volume reads them through its own management-file streams: the
// start of a volume (listEpochs, resetEventList, setInactiveEpochInterval,
// startEventEpoch), one pass (changeEventEpoch, listFileEvents with the
// modifier lookup of every file, removeEventEpoch) and the end (removal of
// the epochs left).
//
// The streams are real files of the stand-in NSS mounted with FUSE; the
// input's replies are given to the stand-in as the answers to the next
// requests of their kind, and a request without one gets the stand-in's own
// answer. Besides "no fault": every file handed on for scanning is below the
// volume.
//
// Input: one byte: bit 0 sets NSS/RemoveAllEpochesAtStart, bits 1 to 7 and
// the next byte's bit 0 say which of the request kinds below get a reply of
// the input; then those replies in that order, each ended by a zero byte.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "nss/daemon/nss_volume.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/vfs_exchange.h"
#include "policy/support/nss_standin.h"

namespace {

namespace nss = quvex::nss;

const char* const kSelectors[] = {
    "VOL1:listEpochs",       "VOL1:resetEventList",   "VOL1:setInactiveEpochInterval",
    "VOL1:startEventEpoch",  "VOL1:changeEventEpoch", "VOL1:listFileEvents",
    "VOL1:removeEventEpoch", "files.cmd:idInfo",
};

quvex::test_support::NssStandin* g_standin = nullptr;

// Without FUSE (the test suite skips its stand-in tests then) nothing is
// fuzzed here, and the run says so.
void StartStandin() {
  std::string reason;
  if (!quvex::test_support::NssStandinAvailable(&reason)) {
    std::fprintf(stderr, "nss_volume: %s: nothing is fuzzed\n", reason.c_str());
    return;
  }
  ::setenv("QX_NSS_STANDIN", QX_FUZZ_NSS_STANDIN, 0);
  // Destroyed at exit, which unmounts it; run-fuzz.sh ends what a crash
  // leaves behind.
  static quvex::test_support::NssStandin standin;
  g_standin = &standin;
  ::setenv("QX_NSS_MANAGE", standin.ManageDir().c_str(), 1);
}

void CheckBelowVolume(const std::string& path) {
  const std::string volume = g_standin->VolumePath("VOL1") + "/";
  if (path.compare(0, volume.size(), volume) != 0 || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    std::fprintf(stderr, "a file event leads to [%s]\n", path.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  quvex::fuzz::SilenceAtDebug(nss::VfsLog);
  StartStandin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (g_standin == nullptr) return 0;
  quvex::fuzz::FuzzInput input(data, size);
  const unsigned first = input.TakeByte();
  const unsigned replied = (first >> 1) | ((input.TakeByte() & 1u) << 7);
  std::vector<std::string> replies(1);
  while (input.RestSize() > 0) {
    const char c = static_cast<char>(input.TakeByte());
    if (c == '\0') {
      replies.emplace_back();
    } else {
      replies.back() += c;
    }
  }
  std::size_t next = 0;
  for (std::size_t kind = 0; kind < 8 && next < replies.size(); ++kind) {
    if (replied & (1u << kind)) g_standin->ReplyNext(kSelectors[kind], replies[next++]);
  }

  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = g_standin->VolumesDir();
  conf.m_remove_all_epoches_at_start = (first & 1) != 0;
  try {
    const boost::shared_ptr<nss::NssVolume> volume = nss::NssVolume::Create("VOL1", &conf);
    volume->ProcessEvents([](const std::string& path, uint64_t, const std::string&,
                             const std::shared_ptr<nss::RequestOrigin>&) {
      CheckBelowVolume(path);
    });
  } catch (const std::exception&) {
    // A volume whose start is refused is not used; the daemon logs it.
  }
  g_standin->Control("clear-rules");
  return 0;
}
