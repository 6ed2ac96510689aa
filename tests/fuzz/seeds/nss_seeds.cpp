// Seeds of the NSS targets: the stand-in NSS's answers to the requests the
// policy layer builds, and those requests themselves.
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/standin_nss.h"
#include "nss/policy/nss_attribute_name.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace fuzz {
namespace {

// The vfs replies target's input: the request choice, the file name and the
// replies.
std::string VfsInput(int request, const std::string& name, const std::vector<std::string>& replies) {
  // The layout is the choice byte, the name, a zero byte, then the replies back to back.
  // VfsInput(2, "a", {"r"}) gives 02 'a' 00 'r'.
  std::string bytes = Byte(request) + name + '\0';
  for (const std::string& reply : replies) bytes += reply;
  return bytes;
}

}  // namespace

void WriteNssSeeds(SeedSink& sink) {
  // Each CreateFile returns the path that later requests name.
  StandinNss nss(ScratchDirectory() + "/nss");
  const std::string plain = nss.CreateFile("plain.txt", "x");
  const std::string marked = nss.CreateFile("a <b> & 'c'.txt", "x");
  // Only the marked file gets attributes, so its reply has set bits and the plain file's has none.
  nss.Control("set-attributes\nreadOnly copyInhibit\n" + marked);

  const std::string query_plain = nss::GetStandardInfoRequest(plain);
  const std::string query_marked = nss::GetStandardInfoRequest(marked);
  // Passing false asks to clear deleteInhibit on the marked file.
  const std::string set_marked = nss::SetAttributeRequest(marked, nss::kDeleteInhibit, false);
  // Choice bytes 0 to 3 pick which request the target reads the replies for.
  sink.Write("vfs_replies", "attributes-none", VfsInput(0, plain, {nss.AskFilesCmd(query_plain)}));
  sink.Write("vfs_replies", "attributes-set", VfsInput(2, marked, {nss.AskFilesCmd(query_marked)}));
  sink.Write("vfs_replies", "set-attribute", VfsInput(3, marked, {nss.AskFilesCmd(set_marked)}));
  // The target's name has ".gone" appended, and the request string has a trailing "x", so both
  // differ from any created file.
  sink.Write("vfs_replies", "no-such-file",
             VfsInput(1, plain + ".gone", {nss.AskFilesCmd(query_plain + "x")}));
  nss.Control("fail\nfiles.cmd:getFileInfo\n1\n-5\nrefused by the fuzz seed");
  sink.Write("vfs_replies", "refused", VfsInput(0, plain, {nss.AskFilesCmd(query_plain)}));

  // A volume's life as the stand-in answers it, with events of every kind.
  const std::string list = nss.AskVolume(nss::ListEpochsRequest());
  // Replies are taken in the order a volume's event life runs: list, reset, interval, start, then
  // change, list events and remove on epoch "1".
  const std::string reset = nss.AskVolume(nss::ResetEventListRequest());
  const std::string inactive = nss.AskVolume(nss::SetInactiveEpochIntervalRequest(10));
  const std::string start = nss.AskVolume(nss::StartEventEpochRequest());
  const std::string events_xml[] = {
      "<file><name>\\dir\\plain.txt</name><action>1</action><size>42</size></file>",
      "<file><name>\\old.txt</name><newName>\\new &amp; renamed.txt</newName>"
      "<action>5</action><size>7</size></file>",
      "<file><name><![CDATA[\\cdata <name>.txt]]></name><action>3</action><size>1</size></file>",
      "<file><name>\\gone.txt</name><action>2</action></file>",
      "<file><name>\\dir</name><directory/><action>1</action><size>0</size></file>",
      "<file><name>\\meta.txt</name><action>4</action><size>3</size></file>",
  };
  // Every event is queued on VOL1 before the epoch change, so listing epoch "1" returns them. The
  // set covers a rename, an escaped and a CDATA name, an event with no size, and a directory.
  for (const std::string& event : events_xml) nss.Control("event\nVOL1\n" + event);
  const std::string change = nss.AskVolume(nss::ChangeEventEpochRequest("1"));
  const std::string events = nss.AskVolume(nss::ListFileEventsRequest("1"));
  const std::string remove = nss.AskVolume(nss::RemoveEventEpochRequest("1"));
  // This attaches a modifier to the plain file, which GetIdInfo's reply then carries.
  nss.Control("modifier\n.CN=jsmith.OU=staff.O=corp\n" + plain);
  const std::string modifier = nss.AskFilesCmd(nss::GetIdInfoRequest(plain));
  sink.Write("nss_file_events", "events", events);
  // Epoch "2" was never started here, so its list has no events.
  sink.Write("nss_file_events", "no-events", nss.AskVolume(nss::ListFileEventsRequest("2")));
  // The volume target: a flag byte and the replied kinds (bit k + 1, then
  // the next byte's bit 0), then the replies, each with its zero byte.
  sink.Write("nss_volume", "standin-answers", Byte(0) + Byte(0));
  // The eight replies are list, reset, inactive, start, change, events, remove and modifier, as
  // kinds 0 to 7. 0xff sets bits 1 to 7 of the first byte (kinds 0 to 6) plus flag bit 0. The next
  // byte's bit 0 is kind 7. The replies follow in that order.
  sink.Write("nss_volume", "every-reply",
             Byte(0xff) + Byte(1) + list + reset + inactive + start + change + events + remove +
                 modifier);
  // 1 << 6 is bit k + 1 for k = 5 (events), and the second byte's bit 0 is kind 7 (modifier). The
  // flag bit is left clear.
  sink.Write("nss_volume", "events-and-modifier", Byte(1 << 6) + Byte(1) + events + modifier);

  const std::vector<std::pair<const char*, std::string>> file_requests = {
      {"standard-info", query_marked},
      {"id-info", nss::GetIdInfoRequest(plain)},
      {"set-attribute", set_marked},
  };
  for (const auto& request : file_requests) {
    // A leading 0 marks a files.cmd request. Event requests below take 1.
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
    // A leading 1 marks a volume event request.
    sink.Write("nss_standin_requests", request.first, Byte(1) + request.second);
  }
}

}  // namespace fuzz
}  // namespace quvex
