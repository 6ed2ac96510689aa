// Seeds of the NSS targets: the stand-in NSS's answers to the requests the
// policy layer builds, and those requests themselves.
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/standin_nss.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace fuzz {
namespace {

// The vfs replies target's input: the request choice, the file name and the
// replies.
std::string VfsInput(int request, const std::string& name, const std::vector<std::string>& replies) {
  std::string bytes = Byte(request) + name + '\0';
  for (const std::string& reply : replies) bytes += reply;
  return bytes;
}

}  // namespace

void WriteNssSeeds(SeedSink& sink) {
  StandinNss nss(ScratchDirectory() + "/nss");
  const std::string plain = nss.CreateFile("plain.txt", "x");
  const std::string marked = nss.CreateFile("a <b> & 'c'.txt", "x");
  nss.Control("set-attributes\nreadOnly copyInhibit\n" + marked);

  const std::string query_plain = nss::GetStandardInfoRequest(plain);
  const std::string query_marked = nss::GetStandardInfoRequest(marked);
  const std::string set_marked = nss::SetAttributeRequest(marked, nss::kDeleteInhibit, false);
  sink.Write("vfs_replies", "attributes-none", VfsInput(0, plain, {nss.AskFilesCmd(query_plain)}));
  sink.Write("vfs_replies", "attributes-set", VfsInput(2, marked, {nss.AskFilesCmd(query_marked)}));
  sink.Write("vfs_replies", "set-attribute", VfsInput(3, marked, {nss.AskFilesCmd(set_marked)}));
  sink.Write("vfs_replies", "no-such-file",
             VfsInput(1, plain + ".gone", {nss.AskFilesCmd(query_plain + "x")}));
  nss.Control("fail\nfiles.cmd:getFileInfo\n1\n-5\nrefused by the fuzz seed");
  sink.Write("vfs_replies", "refused", VfsInput(0, plain, {nss.AskFilesCmd(query_plain)}));

  const std::vector<std::pair<const char*, std::string>> file_requests = {
      {"standard-info", query_marked},
      {"id-info", nss::GetIdInfoRequest(plain)},
      {"set-attribute", set_marked},
  };
  for (const auto& request : file_requests) {
    sink.Write("nss_standin_requests", request.first, Byte(0) + request.second);
  }
  const std::vector<std::pair<const char*, std::string>> event_requests = {
      {"list-epochs", nss::ListEpochsRequest()},
      {"reset", nss::ResetEventListRequest()},
      {"inactive-interval", nss::SetInactiveEpochIntervalRequest(60)},
      {"start-epoch", nss::StartEventEpochRequest()},
      {"change-epoch", nss::ChangeEventEpochRequest("1")},
      {"list-file-events", nss::ListFileEventsRequest("1")},
      {"remove-epoch", nss::RemoveEventEpochRequest("1")},
  };
  for (const auto& request : event_requests) {
    sink.Write("nss_standin_requests", request.first, Byte(1) + request.second);
  }
}

}  // namespace fuzz
}  // namespace quvex
