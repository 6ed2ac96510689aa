// NssVolume on the mounted stand-in NSS: the exact requests of creation, a
// pass and destruction; the refusals of creation; and the epoch failure
// paths, in which no event may be lost or handled twice, whatever request
// fails and however.
#include <errno.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "nss/daemon/nss_volume.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {
namespace {

using nss::NssVolume;

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class NssVolumeTest : public CollectNssTest {
 protected:
  boost::shared_ptr<NssVolume> Create(const std::string& name = "VOL1") {
    return NssVolume::Create(name, &m_conf);
  }
  std::vector<std::string> Errors() const {
    return PolicyLogMessages(m_log, "ERROR");
  }
  std::string Call(const std::string& name, uint64_t size) const {
    return FileCall(Vol(name), size, OwnModifier());
  }

  FileCalls m_files;
};

TEST_F(NssVolumeTest, CreationAPassAndDestructionSendExactlyTheseRequests) {
  for (const bool remove_all : {false, true}) {
    SCOPED_TRACE(remove_all);
    m_conf.m_remove_all_epoches_at_start = remove_all;
    m_nss->ClearRequests();
    m_files.Clear();
    // Each round starts two epochs: 1 and 2, then 3 and 4.
    const std::string first = remove_all ? "3" : "1";
    const std::string second = remove_all ? "4" : "2";
    {
      auto volume = Create();
      EXPECT_EQ(first, m_nss->CurrentEpoch("VOL1"));
      Write(Vol("a.txt"), "hello");
      volume->ProcessEvents(m_files.Handler());
      EXPECT_EQ(second, m_nss->CurrentEpoch("VOL1"));
    }
    std::vector<std::string> expected = {Vol1("listEpochs"),
                                         Vol1("resetEventList")};
    if (remove_all) {
      expected.push_back(
          "VOL1 <nssRequest><fileEventList><setInactiveEpochInterval "
          "value=\"10\"/></fileEventList></nssRequest>");
    }
    expected.insert(expected.end(),
                    {Vol1("startEventEpoch"), Vol1("changeEventEpoch", first),
                     Vol1("listFileEvents", first), Lookup("a.txt"),
                     Vol1("removeEventEpoch", first),
                     Vol1("removeEventEpoch", second)});
    EXPECT_EQ(expected, Requests(*m_nss));
    EXPECT_EQ(std::vector<std::string>({Call("a.txt", 5)}), m_files.Calls());
    EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));
    EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
    EXPECT_TRUE(m_log.HasLineEndingWith("DEBUG StartEventEpoch: epoch id = " + first));
    EXPECT_TRUE(m_log.HasLineEndingWith("DEBUG ChangeEventEpoch: new epoch = " + second));
  }
  const std::vector<std::string> debug = PolicyLogMessages(m_log, "DEBUG");
  EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(), "active epochs in VOL1 volume:"));
  EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(), "used epochs in VOL1 volume:"));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(NssVolumeTest, CreationRefusals) {
  ScratchDir other_mount;
  boost::filesystem::create_directory(other_mount / "FAKE");
  const std::string manage = m_nss->ManageDir();
  const struct {
    std::string name;
    std::string mount;
    std::string error;
  } cases[] = {
      {"", "", "wrong volume name ''"},
      {"/VOL1", "", "wrong volume name '/VOL1'"},
      {"VOL1/", "", "wrong volume name 'VOL1/'"},
      {"NOVOL", "",
       "wrong NSSVolumesMountDir or ProtectedVolumes: [" + m_nss->VolumesDir() +
           "NOVOL] is not a directory"},
      // A '/' inside the name is not refused as such.
      {"VOL1/A", "",
       "wrong NSSVolumesMountDir or ProtectedVolumes: [" + m_nss->VolumesDir() +
           "VOL1/A] is not a directory"},
      {"FAKE", other_mount.Path() + "/",
       "can`t open [" + manage + "/Volume/FAKE/FileEvents.xml] file (maybe "
       "FAKE is not a NSS volume): No such file or directory"},
  };
  const std::string mount = m_conf.m_nss_volumes_mount_dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_conf.m_nss_volumes_mount_dir = c.mount.empty() ? mount : c.mount;
    try {
      Create(c.name);
      ADD_FAILURE() << "made " << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
  EXPECT_TRUE(Requests(*m_nss).empty());
}

TEST_F(NssVolumeTest, RepliesOfCreationAreCheckedEvenWithoutDebug) {
  const struct {
    const char* selector;
    std::string reply;
    std::string error;  // empty: made
  } cases[] = {
      // An epoch without attributes, even when nothing is logged.
      {"VOL1:listEpochs",
       "<nssReply><fileEventList><listEpochs><result value=\"0\"/>"
       "<activeEpochs><epoch/></activeEpochs><usedEpochs/></listEpochs>"
       "</fileEventList></nssReply>",
       "Can`t find any attribute of node epoch in VFS xml answer"},
      {"VOL1:listEpochs",
       "<nssReply><fileEventList><listEpochs><result value=\"0\"/>"
       "<activeEpochs/></listEpochs></fileEventList></nssReply>",
       "Can`t find usedEpochs node in VFS xml answer"},
      // The list's own result is optional; the request element's is not.
      {"VOL1:resetEventList",
       "<nssReply><fileEventList><resetEventList/></fileEventList></nssReply>",
       "Can`t find result node in VFS xml answer"},
      {"VOL1:resetEventList",
       "<nssReply><fileEventList><result value=\"-7\"><description>busy"
       "</description></result><resetEventList><result value=\"0\"/>"
       "</resetEventList></fileEventList></nssReply>",
       "XML VFS response not successfully (-7): busy"},
      // Any first attribute names the new epoch.
      {"VOL1:startEventEpoch",
       "<nssReply><fileEventList><startEventEpoch><result value=\"0\"/>"
       "<newEpoch n=\"17\"/></startEventEpoch></fileEventList></nssReply>",
       ""},
  };
  base::Log.SetLevel(base::kLogInfo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    m_nss->ReplyNext(c.selector, c.reply);
    m_nss->ClearRequests();
    try {
      auto volume = Create();
      EXPECT_EQ("", c.error);
      volume->ProcessEvents(m_files.Handler());
      EXPECT_EQ(Vol1("changeEventEpoch", "17"), Requests(*m_nss).at(3));
    } catch (const std::exception& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
  base::Log.SetLevel(base::kLogDebug);
}

// One fault on one request, as NSS or its management file may give it; the
// "done" ones are carried out by NSS although the volume never learns it.
struct Fault {
  const char* name;
  void (*inject)(const NssStandin& nss, const std::string& selector);
};

const Fault kFaults[] = {
    {"refused", [](const NssStandin& nss, const std::string& s) { nss.FailNext(s, -5, "busy"); }},
    {"empty reply", [](const NssStandin& nss, const std::string& s) { nss.ReplyNext(s, "", false); }},
    {"malformed reply",
     [](const NssStandin& nss, const std::string& s) { nss.ReplyNext(s, "<nssReply><fileEventList>"); }},
    {"EIO on write", [](const NssStandin& nss, const std::string& s) { nss.RefuseWrite(s, EIO); }},
    {"EIO on read", [](const NssStandin& nss, const std::string& s) { nss.RefuseRead(s, EIO); }},
    {"done, no reply", [](const NssStandin& nss, const std::string& s) { nss.LoseReplyNext(s, "empty"); }},
    {"done, reply cut", [](const NssStandin& nss, const std::string& s) { nss.LoseReplyNext(s, "cut"); }},
    {"done, EIO on read", [](const NssStandin& nss, const std::string& s) { nss.LoseReplyNext(s, "eio"); }},
};

// Every fault on every request a pass may send, under an NSS that opens a
// new epoch for a change naming a closed one and under one that refuses it:
// the files written before and after the fault are each handed on once, the
// failing pass logs one ERROR line, and NSS is left with no closed epoch.
TEST_F(NssVolumeTest, NoFaultOfOneRequestLosesOrRepeatsAFile) {
  // listEpochs is sent by the pass after a failure: a first failure (a
  // refused listing) comes before it.
  const char* const requests[] = {"changeEventEpoch", "listFileEvents",
                                  "removeEventEpoch", "listEpochs"};
  base::Log.SetLevel(base::kLogInfo);
  int round = 0;
  for (const bool refuse_closed : {false, true}) {
    m_nss->RefuseClosedChange(refuse_closed);
    for (const char* request : requests) {
      for (const Fault& fault : kFaults) {
        SCOPED_TRACE(std::string(request) + ", " + fault.name +
                     (refuse_closed ? ", closed change refused" : ""));
        m_files.Clear();
        m_log.Clear();
        const std::string before = "before" + std::to_string(round);
        const std::string after = "after" + std::to_string(round++);
        size_t failing_passes = 1;
        {
          auto volume = Create();
          Write(Vol(before), "1");
          if (std::string(request) == "listEpochs") {
            m_nss->FailNext("VOL1:listFileEvents", -5, "busy");
            volume->ProcessEvents(m_files.Handler());
            ++failing_passes;
          }
          fault.inject(*m_nss, "VOL1:" + std::string(request));
          volume->ProcessEvents(m_files.Handler());
          EXPECT_EQ(0, m_nss->PendingRules());
          Write(Vol(after), "22");
          for (int pass = 0; pass < 3; ++pass) volume->ProcessEvents(m_files.Handler());

          EXPECT_EQ(std::vector<std::string>({Call(before, 1), Call(after, 2)}),
                    m_files.Calls());
          const std::vector<std::string> errors = Errors();
          EXPECT_EQ(failing_passes, errors.size());
          for (const std::string& error : errors) {
            EXPECT_EQ(0u, error.find("Error in process VOL1: ")) << error;
          }
          EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
          EXPECT_NE("", m_nss->CurrentEpoch("VOL1"));
        }
        // Destruction removed exactly what NSS held.
        EXPECT_EQ(failing_passes, Errors().size());
        EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));
        EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
      }
    }
  }
  m_nss->RefuseClosedChange(false);
  base::Log.SetLevel(base::kLogDebug);
}

// A change carried out whose reply is lost: the next pass asks NSS where it
// stands before it changes anything, adopts the epoch the lost reply named
// and lists the one it closed.
TEST_F(NssVolumeTest, ALostChangeReplyIsFollowedByTheListingOfEpochs) {
  m_nss->RefuseClosedChange(true);
  auto volume = Create();  // epoch 1
  Write(Vol("early.txt"), "1");
  m_nss->LoseReplyNext("VOL1:changeEventEpoch", "eio");
  volume->ProcessEvents(m_files.Handler());  // NSS: 1 closed, 2 current
  Write(Vol("late.txt"), "22");
  m_nss->ClearRequests();
  volume->ProcessEvents(m_files.Handler());

  EXPECT_EQ(std::vector<std::string>({Vol1("listEpochs"),
                                      Vol1("listFileEvents", "1"),
                                      Lookup("early.txt"),
                                      Vol1("removeEventEpoch", "1"),
                                      Vol1("changeEventEpoch", "2"),
                                      Vol1("listFileEvents", "2"),
                                      Lookup("late.txt"),
                                      Vol1("removeEventEpoch", "2")}),
            Requests(*m_nss));
  EXPECT_EQ(std::vector<std::string>({Call("early.txt", 1), Call("late.txt", 2)}),
            m_files.Calls());
  EXPECT_EQ(std::vector<std::string>(
                {"Error in process VOL1: error in read response from VFS: "
                 "Input/output error"}),
            Errors());
  m_nss->RefuseClosedChange(false);
}

// A change reply that NSS did not carry out and that names no new epoch: the
// epoch it was asked to close, or none. Taken at its word, the still active
// epoch would wait to be listed, which NSS refuses for an active epoch, and
// every later pass would fail before it changes an epoch again: the volume
// would follow nothing more.
TEST_F(NssVolumeTest, AChangeReplyNamingNoNewEpochStopsNothing) {
  const struct {
    const char* name;
    bool names_current;  // else the identifier is empty
  } cases[] = {{"the closed one", true}, {"an empty one", false}};
  base::Log.SetLevel(base::kLogInfo);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_files.Clear();
    m_log.Clear();
    const std::string before = "before" + std::to_string(round);
    const std::string after = "after" + std::to_string(round++);
    {
      auto volume = Create();
      const std::string current = m_nss->CurrentEpoch("VOL1");
      Write(Vol(before), "1");
      m_nss->ReplyNext("VOL1:changeEventEpoch",
                       "<nssReply><fileEventList><changeEventEpoch><result value=\"0\"/>"
                       "<newEpoch number=\"" + (c.names_current ? current : "") +
                           "\"/></changeEventEpoch></fileEventList></nssReply>");
      volume->ProcessEvents(m_files.Handler());
      Write(Vol(after), "22");
      for (int pass = 0; pass < 3; ++pass) volume->ProcessEvents(m_files.Handler());

      EXPECT_EQ(std::vector<std::string>({Call(before, 1), Call(after, 2)}), m_files.Calls());
      EXPECT_EQ(std::vector<std::string>({"Error in process VOL1: wrong new epoch '" +
                                          std::string(c.names_current ? current : "") +
                                          "' in VFS xml answer"}),
                Errors());
      EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
      EXPECT_NE("", m_nss->CurrentEpoch("VOL1"));
    }
    EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));
  }
  base::Log.SetLevel(base::kLogDebug);
}

// Listing refused for many passes: one ERROR line each, no new epoch opened
// (NSS keeps one closed epoch, the volume nothing more), and once NSS
// answers again every file is handed on once.
TEST_F(NssVolumeTest, ALongOutageLosesNothingAndGrowsNothing) {
  const int kPasses = 30;
  auto volume = Create();  // epoch 1
  Write(Vol("first.txt"), "1");
  m_nss->FailNext("VOL1:listFileEvents", -5, "busy", kPasses);
  m_nss->ClearRequests();
  for (int pass = 0; pass < kPasses; ++pass) {
    Write(Vol("f" + std::to_string(pass)), "22");
    volume->ProcessEvents(m_files.Handler());
    ASSERT_EQ(std::vector<std::string>({"1"}), m_nss->ClosedEpochs("VOL1"));
    ASSERT_EQ("2", m_nss->CurrentEpoch("VOL1"));
  }
  int changes = 0;
  for (const std::string& request : Requests(*m_nss)) {
    if (request.find("changeEventEpoch") != std::string::npos) ++changes;
  }
  EXPECT_EQ(1, changes);
  EXPECT_EQ(static_cast<size_t>(kPasses), Errors().size());
  EXPECT_TRUE(m_files.Calls().empty());

  volume->ProcessEvents(m_files.Handler());
  std::vector<std::string> expected = {Call("first.txt", 1)};
  for (int pass = 0; pass < kPasses; ++pass) {
    expected.push_back(Call("f" + std::to_string(pass), 2));
  }
  std::vector<std::string> calls = m_files.Calls();
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, calls);
  EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
  EXPECT_EQ(static_cast<size_t>(kPasses), Errors().size());
}

// A pending epoch is given up only when NSS's list of epochs no longer
// holds it.
TEST_F(NssVolumeTest, APendingEpochIsGivenUpWhenNssNoLongerHasIt) {
  auto volume = Create();  // epoch 1
  Write(Vol("lost.txt"), "1");
  m_nss->FailNext("VOL1:listFileEvents", -5, "busy");
  volume->ProcessEvents(m_files.Handler());  // 1 pending, 2 current
  {
    // Another client of NSS removes epoch 1.
    std::fstream other(m_nss->FileEvents("VOL1"), std::ios::in | std::ios::out);
    other << EventRequest("removeEventEpoch", "1") << std::flush;
    std::string reply;  // NSS carries a request out when its reply is read
    other.seekg(0);
    std::getline(other, reply, '\0');
    EXPECT_NE(std::string::npos, reply.find("<result value=\"0\""));
  }
  EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
  Write(Vol("kept.txt"), "22");
  volume->ProcessEvents(m_files.Handler());

  EXPECT_EQ(std::vector<std::string>({Call("kept.txt", 2)}), m_files.Calls());
  EXPECT_EQ(std::vector<std::string>(
                {"Error in process VOL1: XML VFS response not successfully (-5): busy",
                 "Error in process VOL1: epoch 1 is gone from NSS, its events are not "
                 "checked"}),
            Errors());
}

TEST_F(NssVolumeTest, AFailedRemovalIsRetriedWithoutListingAgain) {
  auto volume = Create();  // epoch 1
  Write(Vol("once.txt"), "1");
  m_nss->FailNext("VOL1:removeEventEpoch", -3, "locked");
  volume->ProcessEvents(m_files.Handler());
  m_nss->ClearRequests();
  volume->ProcessEvents(m_files.Handler());

  EXPECT_EQ(std::vector<std::string>({Call("once.txt", 1)}), m_files.Calls());
  EXPECT_EQ(std::vector<std::string>({Vol1("listEpochs"),
                                      Vol1("removeEventEpoch", "1"),
                                      Vol1("changeEventEpoch", "2"),
                                      Vol1("listFileEvents", "2"),
                                      Vol1("removeEventEpoch", "2")}),
            Requests(*m_nss));
  EXPECT_EQ(1u, Errors().size());
  EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
}

TEST_F(NssVolumeTest, DestructionRemovesThePendingEpochsToo) {
  {
    auto volume = Create();  // epoch 1
    m_nss->FailNext("VOL1:listFileEvents", -5, "busy");
    volume->ProcessEvents(m_files.Handler());  // 1 pending, 2 current
    m_nss->FailNext("VOL1:removeEventEpoch", -3, "locked");
    m_nss->ClearRequests();
  }
  EXPECT_EQ(std::vector<std::string>({Vol1("listEpochs"),
                                      Vol1("removeEventEpoch", "1"),
                                      Vol1("removeEventEpoch", "2")}),
            Requests(*m_nss));
  EXPECT_EQ("Can`t remove last epoch: XML VFS response not successfully (-3): "
            "locked",
            Errors().back());
  EXPECT_EQ(std::vector<std::string>({"1"}), m_nss->ClosedEpochs("VOL1"));
}

// A reload asks the scan thread to end and holds every worker until it has,
// however long NSS takes to answer the lookups of a long listing: the pass
// ends at the listing's next event, leaving the rest in hand and its epoch
// pending. Whatever pass comes next (the scan thread's after the reload, the
// stop's last, which only names, or the last of a volume that leaves the
// configuration) hands the rest on before anything else, without listing the
// epoch again, and removes it then.
TEST_F(NssVolumeTest, AListingCutShortByARequestToEndIsHandedOnByTheNextPass) {
  struct Case {
    const char* what;
    bool last_of_a_stop;  // else a pass that queues
  };
  const Case cases[] = {{"the next pass, or a leaving volume's", false}, {"the stop's last pass", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_files.Clear();
    const std::string prefix = "r" + std::to_string(round++) + "f";
    auto volume = Create();
    const std::string epoch = m_nss->CurrentEpoch("VOL1");
    for (int i = 0; i < 5; ++i) Write(Vol(prefix + std::to_string(i)), "1");
    m_nss->ClearRequests();

    // The reload asks while the second file is handed on.
    boost::thread* scan_thread = nullptr;
    int handed = 0;
    const NssVolume::FileHandler handler = m_files.Handler();
    const NssVolume::FileHandler cutting = [&](const std::string& path, uint64_t size, const std::string& modifier,
                                               const std::shared_ptr<nss::RequestOrigin>& origin) {
      handler(path, size, modifier, origin);
      if (++handed == 2) scan_thread->interrupt();
    };
    FileCalls at_stop;
    std::promise<void> started;
    boost::thread thread([&] {
      started.get_future().wait();
      volume->ProcessEvents(cutting, at_stop.Handler());
    });
    scan_thread = &thread;
    started.set_value();
    thread.join();
    EXPECT_EQ(std::vector<std::string>({Call(prefix + "0", 1), Call(prefix + "1", 1)}), m_files.Calls());
    EXPECT_TRUE(at_stop.Calls().empty());
    EXPECT_EQ(std::vector<std::string>({Vol1("changeEventEpoch", epoch), Vol1("listFileEvents", epoch),
                                        Lookup(prefix + "0"), Lookup(prefix + "1")}),
              Requests(*m_nss));
    EXPECT_EQ(std::vector<std::string>({epoch}), m_nss->ClosedEpochs("VOL1"));

    m_nss->ClearRequests();
    std::vector<std::string> rest = {Vol1("removeEventEpoch", epoch)};
    if (c.last_of_a_stop) {
      volume->ProcessLastEvents(m_files.Handler());
      for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(FileCall(Vol(prefix + std::to_string(i)), 1, ""), m_files.Calls().at(i));
      }
    } else {
      volume->ProcessEvents(m_files.Handler());
      for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(Call(prefix + std::to_string(i), 1), m_files.Calls().at(i));
        rest.insert(rest.end() - 1, Lookup(prefix + std::to_string(i)));
      }
    }
    EXPECT_EQ(5u, m_files.Calls().size());
    const std::string next = std::to_string(std::stoi(epoch) + 1);
    rest.insert(rest.end(), {Vol1("changeEventEpoch", next), Vol1("listFileEvents", next),
                             Vol1("removeEventEpoch", next)});
    EXPECT_EQ(rest, Requests(*m_nss));
    EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
    EXPECT_TRUE(Errors().empty());
  }
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
