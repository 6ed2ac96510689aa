// The actions over the mounted stand-in NSS: cure (read-only kept, refused for
// a file that changed since the scan), quarantine (entry in the store,
// original gone, deleteInhibit cleared first), remove (a file already gone),
// and a parent directory swapped for a link between the scan and the action.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/qx_actions.h"
#include "nss/policy/scanned_file.h"
#include "policy/support/actions_hostile_names.h"
#include "policy/support/actions_scanner.h"
#include "policy/support/nss_standin.h"
#include "policy/support/policy_conf.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::PolicyLogMessages;
using test_support::ReadWholeFile;
using test_support::SyslogCapture;
using test_support::WriteWholeFile;
typedef std::vector<std::string> Lines;

const char kInfected[] = "infected body @CURE@ end";
const char kCured[] = "cured body";

class ActionsVolumeTest : public test_support::NssStandinTest {
 protected:
  static void SetUpTestSuite() {
    s_scanner = new test_support::ActionsScanner(
        {std::string("@CURE@ code=0x120 virus=Virus.A cured=") +
         test_support::RuleValue(kCured)});
  }
  static void TearDownTestSuite() {
    delete s_scanner;
    s_scanner = nullptr;
  }

  void SetUp() override {
    NssStandinTest::SetUp();
    if (IsSkipped()) return;
    m_recorder.reset(new test_support::RecordingScript(m_dir.Path()));
    m_conf.reset(new test_support::PolicyConf(
        "NSS/NSSVolumesMountDir=" + m_nss->VolumesDir() + "\n" +
        "Notifications/SendMail=no\n" +
        "Notifications/ExternalProgram=" + m_recorder->Path() + " $FILE$\n"));
    ASSERT_TRUE(m_conf->Load());
    base::Log.SetLevel(base::kLogDebug);
  }

  const ConfHolder& Conf() { return m_conf->Holder(); }
  std::string Vol(const std::string& name) const {
    return m_nss->VolumePath("VOL1") + "/" + name;
  }
  // A file on the volume with the infected contents, and its request with
  // the file opened as the worker opens it for the scan.
  request_t Infected(const std::string& name) {
    WriteWholeFile(Vol(name), kInfected);
    request_t request(new CheckRequest(Vol(name), sizeof(kInfected) - 1, "bob"),
                      CheckRequest::deleter());
    ActionFile(*request, Conf());
    return request;
  }
  std::unique_ptr<ipc::ScanProto> CureScan() {
    return s_scanner->ScanBody(kInfected, true);
  }
  // Runs the event's action as the worker does.
  void Apply(const QxCheckEvent* event, request_t request,
             const ipc::ScanProto& scan) {
    ApplyAction(*event->m_action, request, scan, Conf(), event);
  }
  const QxCheckEvent* Event(const std::string& name) {
    for (const QxCheckEvent* event : Conf().m_check_events.m_events) {
      if (event->m_name == name) return event;
    }
    throw std::logic_error("no event " + name);
  }
  // Whether the report ran, and for which file.
  Lines Reported() const { return m_recorder->Arguments(); }
  // The remove step refuses the file as written since its scan.
  void ExpectRemoveRefusedAsChanged(request_t request, const ipc::ScanProto& scan) {
    try {
      QxRemoveAction().Exec(request, scan, Conf(), Event("Incurable"));
      ADD_FAILURE() << "removed";
    } catch (const std::domain_error& e) {
      EXPECT_EQ("can`t remove originale file " + request->m_filename +
                    ": it changed since it was scanned",
                e.what());
    }
  }
  // Another user's save of the file in place, after the scan: the same inode
  // with new contents and a later modification time, whatever the
  // granularity of the file system's clock.
  static void SaveInPlace(const std::string& path, const std::string& contents) {
    WriteWholeFile(path, contents);
    struct stat written;
    ASSERT_EQ(0, stat(path.c_str(), &written));
    const struct timespec times[2] = {written.st_atim,
                                      {written.st_mtim.tv_sec + 2, written.st_mtim.tv_nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  }

  static test_support::ActionsScanner* s_scanner;
  test_support::ScratchDir m_dir;
  std::unique_ptr<test_support::RecordingScript> m_recorder;
  std::unique_ptr<test_support::PolicyConf> m_conf;
};

test_support::ActionsScanner* ActionsVolumeTest::s_scanner = nullptr;

TEST_F(ActionsVolumeTest, CureWritesTheBodyAndKeepsReadOnlyAsItWas) {
  for (const char* attributes : {"", "readOnly", "readOnly deleteInhibit"}) {
    SCOPED_TRACE(attributes);
    const request_t request = Infected("cure.exe");
    m_nss->SetAttributes(request->m_filename, attributes);
    const auto scan = CureScan();
    ASSERT_TRUE(scan->GetWasCured());
    m_recorder->Clear();
    SyslogCapture capture;
    Apply(Conf().m_check_events.Infected(), request, *scan);
    EXPECT_EQ(kCured, ReadWholeFile(request->m_filename));
    EXPECT_EQ(attributes, m_nss->Attributes(request->m_filename));
    EXPECT_EQ(Lines{request->m_filename}, Reported());
    EXPECT_EQ(Lines{"[" + request->m_filename + "] size=24 setting=Infected "
                    "action=cure viruses=[Virus.A] code=0x120"},
              PolicyLogMessages(capture, "WARN"));
    m_nss->SetAttributes(request->m_filename, "");
  }
}

TEST_F(ActionsVolumeTest, CureAfterAPathOnlyScanWritesNothingAndReports) {
  const request_t request = Infected("inplace.exe");
  const auto scan = s_scanner->ScanPath(request->m_filename);
  ASSERT_TRUE(scan->IsNameOnly());
  ASSERT_TRUE(scan->GetWasCured());
  Apply(Conf().m_check_events.Infected(), request, *scan);
  EXPECT_EQ(kInfected, ReadWholeFile(request->m_filename));
  EXPECT_EQ(Lines{request->m_filename}, Reported());
  EXPECT_TRUE(m_nss->Requests().empty()) << "no attribute was touched";
}

TEST_F(ActionsVolumeTest, CureOverwritesNoFileThatChangedSinceTheScan) {
  struct Case {
    const char* change;
    std::string contents_after;  // what the file holds after the change
    const char* reason;  // null: the stand-in's own reason (ESTALE for an inode gone)
  };
  const char kChanged[] = "it changed since it was scanned";
  const char* const kAnother = nullptr;
  const Case cases[] = {
      {"grown", std::string(kInfected) + " and more", kChanged},
      {"shrunk", "short", kChanged},
      // Saved again in place by someone else while the cure scan ran: the
      // body cured from the old contents would undo that save.
      {"rewritten in place with the same size", std::string(sizeof(kInfected) - 1, 'y'),
       kChanged},
      {"swapped", "another file, larger than the scanned one", kAnother},
      {"swapped for one of the same size", std::string(sizeof(kInfected) - 1, 'x'), kAnother},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const request_t request = Infected("changing.exe");
    const auto scan = CureScan();
    if (std::string(c.change).rfind("swapped", 0) == 0) {
      WriteWholeFile(Vol("other"), c.contents_after);
      ASSERT_EQ(0, rename(Vol("other").c_str(), request->m_filename.c_str()));
    } else {
      SaveInPlace(request->m_filename, c.contents_after);
    }
    m_recorder->Clear();
    try {
      Apply(Conf().m_check_events.Infected(), request, *scan);
      ADD_FAILURE() << "cured";
    } catch (const std::domain_error& e) {
      const std::string refused = "can`t save cured body to file " + request->m_filename + ": ";
      if (c.reason != nullptr) {
        EXPECT_EQ(refused + c.reason, e.what());
      } else {
        EXPECT_EQ(0u, std::string(e.what()).find(refused)) << e.what();
      }
    }
    EXPECT_EQ(c.contents_after, ReadWholeFile(request->m_filename));
    EXPECT_EQ(Lines{}, Reported());
  }
}

TEST_F(ActionsVolumeTest, QuarantineStoresTheFileAndRemovesTheOriginal) {
  const request_t request = Infected("quarantine me.exe");
  m_nss->SetAttributes(request->m_filename, "deleteInhibit");
  const auto scan = s_scanner->ScanBody(kInfected, false);
  SyslogCapture capture;
  m_nss->ClearRequests();
  Apply(Event("Incurable"), request, *scan);

  EXPECT_NE(0, access(request->m_filename.c_str(), F_OK)) << "original kept";
  const std::string data = request->m_quarantine_path;
  ASSERT_EQ(0u, data.compare(0, Conf().m_quarantine_path.size(), Conf().m_quarantine_path));
  EXPECT_EQ(kInfected, ReadWholeFile(data));
  EXPECT_EQ(request->m_filename, GetOriginalPath(data));
  EXPECT_EQ(Lines{request->m_filename}, Reported());
  EXPECT_EQ(Lines{"[" + request->m_filename + "] size=24 setting=Incurable "
                  "action=quarantine viruses=[Virus.A] code=0x120 quarantine=" +
                  base::QuotedPath(data)},
            PolicyLogMessages(capture, "WARN"));
  // The stand-in refuses to unlink a deleteInhibit file: the original is
  // gone, so the attribute was cleared before.
  bool cleared = false;
  for (const auto& logged : m_nss->Requests()) {
    if (logged.text.find("<deleteInhibit enabled=\"no\"/>") != std::string::npos) {
      cleared = true;
    }
  }
  EXPECT_TRUE(cleared);
}

TEST_F(ActionsVolumeTest, RemoveOfAFileAlreadyGoneFailsAndReportsNothing) {
  const request_t request = Infected("gone.exe");
  const auto scan = s_scanner->ScanBody(kInfected, false);
  // Another process deleted the file after the scan.
  ASSERT_EQ(0, unlink(request->m_filename.c_str()));
  m_nss->ClearRequests();
  try {
    QxRemoveAction().Exec(request, *scan, Conf(), Event("Incurable"));
    ADD_FAILURE() << "removed";
  } catch (const std::domain_error& e) {
    EXPECT_EQ("can`t remove originale file " + request->m_filename + ": " +
                  std::strerror(ENOENT),
              e.what());
  }
  EXPECT_EQ(Lines{}, Reported());
  EXPECT_TRUE(m_nss->Requests().empty()) << "no attribute request for a file gone";
}

// The verdict is about the contents scanned. A save made since (by another
// user of a shared file, say) has not been scanned: removing it would lose
// it, while leaving it lets NSS's record of the change bring it to a scan of
// its own.
TEST_F(ActionsVolumeTest, RemoveLeavesAFileWrittenSinceTheScan) {
  struct Case {
    const char* change;
    std::string contents_after;
  } const cases[] = {
      {"grown", std::string(kInfected) + " and a later paragraph"},
      {"shrunk", "short"},
      {"saved again with the same size", std::string(sizeof(kInfected) - 1, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const request_t request = Infected("shared.doc");
    const auto scan = s_scanner->ScanBody(kInfected, false);
    SaveInPlace(request->m_filename, c.contents_after);
    m_recorder->Clear();
    m_nss->ClearRequests();
    ExpectRemoveRefusedAsChanged(request, *scan);
    EXPECT_EQ(c.contents_after, ReadWholeFile(request->m_filename));
    EXPECT_EQ(Lines{}, Reported());
    EXPECT_TRUE(m_nss->Requests().empty()) << "an attribute request for a file kept";
  }
}

// The quarantine's removal comes after the copy, the syncs and the info
// file: a save made in between (another user's, of the same size) is in no
// copy, and removing the file would lose it. It stays, with the entry of
// what was scanned, and NSS's record of the change brings it to a scan.
TEST_F(ActionsVolumeTest, QuarantineRemovesNoSaveMadeAfterItsCopy) {
  const std::string saved(sizeof(kInfected) - 1, 'y');
  const request_t request = Infected("shared.xls");
  const auto scan = s_scanner->ScanBody(kInfected, false);
  PutToQuarantine(request, *scan, Conf());
  ASSERT_FALSE(request->m_quarantine_path.empty());
  SaveInPlace(request->m_filename, saved);
  m_recorder->Clear();
  ExpectRemoveRefusedAsChanged(request, *scan);
  EXPECT_EQ(saved, ReadWholeFile(request->m_filename));
  EXPECT_EQ(kInfected, ReadWholeFile(request->m_quarantine_path));
  EXPECT_EQ(Lines{}, Reported());
  RemoveFromQuarantine(request->m_quarantine_path);
}

TEST_F(ActionsVolumeTest, RemoveClearsDeleteInhibitAndReports) {
  const request_t request = Infected("remove.exe");
  m_nss->SetAttributes(request->m_filename, "deleteInhibit");
  const auto scan = s_scanner->ScanBody(kInfected, false);
  QxRemoveAction().Exec(request, *scan, Conf(), Event("Incurable"));
  EXPECT_NE(0, access(request->m_filename.c_str(), F_OK));
  EXPECT_EQ(Lines{request->m_filename}, Reported());
}

TEST_F(ActionsVolumeTest, ADirectorySwappedForALinkLeavesTheLinkedTreeAlone) {
  // The tree a user would like the daemon to write into or delete from.
  test_support::ScratchDir elsewhere;
  ASSERT_EQ(0, mkdir((elsewhere / "dir").c_str(), 0755));
  const std::string victim = elsewhere / "dir/f.exe";
  WriteWholeFile(victim, kInfected);

  const QxCureAction cure;
  const QxRemoveAction remove;
  const std::string loop = std::strerror(ELOOP);
  struct Case {
    const QxAction* action;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {&cure, "can`t save cured body to file " + Vol("dir/f.exe") + ": " + loop},
      {&remove, "can`t remove originale file " + Vol("dir/f.exe") + ": " + loop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action->Name());
    ASSERT_EQ(0, mkdir(Vol("dir").c_str(), 0755));
    const request_t request = Infected("dir/f.exe");
    const auto scan = CureScan();
    // Between the scan and the action the user swaps the directory.
    ASSERT_EQ(0, rename(Vol("dir").c_str(), Vol("dir.old").c_str()));
    ASSERT_EQ(0, symlink((elsewhere / "dir").c_str(), Vol("dir").c_str()));
    m_recorder->Clear();
    try {
      c.action->Exec(request, *scan, Conf(), Conf().m_check_events.Infected());
      ADD_FAILURE() << "acted through the link";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_EQ(kInfected, ReadWholeFile(victim));
    EXPECT_EQ(Lines{}, Reported());
    ASSERT_EQ(0, unlink(Vol("dir").c_str()));
    ASSERT_EQ(0, unlink(Vol("dir.old/f.exe").c_str()));
    ASSERT_EQ(0, rmdir(Vol("dir.old").c_str()));
  }
}

// Where users share a directory that they may all write, one can rename
// another's subdirectory (no link needed) so that the path of their own
// infected file leads into it, while the action is under way: during its
// attribute request, or at any moment for a name NSS cannot be asked about
// (no request, no check). The removal that ends a quarantine or a remove must
// still take only the scanned file, never the other user's file that now
// stands at the path.
TEST_F(ActionsVolumeTest, RemovalTakesOnlyTheScannedFileAfterADirectorySwap) {
  const QxQuarantineAction quarantine;
  const QxRemoveAction remove;
  struct Case {
    const QxAction* action;
    std::string name;
    bool nss_asked;  // the swap happens while NSS is asked about the file
  };
  const Case cases[] = {
      {&remove, "f.exe", true},
      {&remove, "esc\x1b.exe", false},
      {&quarantine, "esc\x1b.exe", false},
  };
  ASSERT_EQ(0, mkdir(Vol("shared").c_str(), 0777));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action->Name()) + (c.nss_asked ? " during NSS request" : " no request"));
    ASSERT_EQ(0, mkdir(Vol("shared/mine").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Vol("shared/theirs").c_str(), 0755));
    const std::string theirs = Vol("shared/theirs/" + c.name);
    WriteWholeFile(theirs, "another user's file");
    const request_t request = Infected("shared/mine/" + c.name);  // opened for the scan
    const auto scan = s_scanner->ScanBody(kInfected, false);
    const auto swap = [this] {
      ASSERT_EQ(0, rename(Vol("shared/mine").c_str(), Vol("shared/mine.old").c_str()));
      ASSERT_EQ(0, rename(Vol("shared/theirs").c_str(), Vol("shared/mine").c_str()));
    };
    m_recorder->Clear();
    std::string error;
    const auto act = [&] {
      try {
        c.action->Exec(request, *scan, Conf(), Event("Incurable"));
      } catch (const std::exception& e) {
        error = e.what();
      }
    };
    if (c.nss_asked) {
      m_nss->StallNext("files.cmd:getFileInfo");
      std::thread worker(act);
      m_nss->WaitStalled(1);
      swap();
      m_nss->Release();
      worker.join();
    } else {
      swap();
      act();
    }
    EXPECT_EQ("another user's file", ReadWholeFile(Vol("shared/mine/" + c.name)))
        << "the other user's file was removed";
    EXPECT_EQ("can`t remove originale file " + request->m_filename +
                  ": it is no longer the file that was scanned",
              error);
    EXPECT_EQ(Lines{}, Reported());
    if (!request->m_quarantine_path.empty()) RemoveFromQuarantine(request->m_quarantine_path);
    for (const char* dir : {"shared/mine", "shared/mine.old"}) {
      unlink(Vol(std::string(dir) + "/" + c.name).c_str());
      ASSERT_EQ(0, rmdir(Vol(dir).c_str()));
    }
  }
}

// NSS resolves the path of an attribute request itself, following links: a
// user who swaps the scanned file's directory for a link to an
// administrator's directory must not get the attributes of the
// administrator's file of the same name cleared.
TEST_F(ActionsVolumeTest, NoAttributeRequestReachesAFileBehindASwappedDirectory) {
  ASSERT_EQ(0, mkdir(Vol("admin").c_str(), 0755));
  const std::string admins = Vol("admin/f.exe");
  WriteWholeFile(admins, "administrator's file");
  const std::string kAll = "readOnly deleteInhibit copyInhibit";
  const QxCureAction cure;
  const QxQuarantineAction quarantine;
  const QxRemoveAction remove;
  struct Case {
    const QxAction* action;
    const char* refused;  // the error's text before the path
  } const cases[] = {
      {&cure, "can`t save cured body to file "},
      {&quarantine, "can`t put file "},
      {&remove, "can`t remove originale file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action->Name());
    m_nss->SetAttributes(admins, kAll);
    ASSERT_EQ(0, mkdir(Vol("dir").c_str(), 0755));
    const request_t request = Infected("dir/f.exe");  // opened for the scan
    const auto scan = CureScan();
    // While the worker holds the file, its directory becomes a link.
    ASSERT_EQ(0, rename(Vol("dir").c_str(), Vol("dir.old").c_str()));
    ASSERT_EQ(0, symlink("admin", Vol("dir").c_str()));
    m_nss->ClearRequests();
    m_recorder->Clear();
    try {
      c.action->Exec(request, *scan, Conf(), Conf().m_check_events.Infected());
      ADD_FAILURE() << "acted through the link";
    } catch (const std::domain_error& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(c.refused + Vol("dir/f.exe")))
          << e.what();
    }
    EXPECT_TRUE(m_nss->Requests().empty()) << "a request was sent to NSS";
    EXPECT_EQ(kAll, m_nss->Attributes(admins));
    // copyInhibit keeps the administrator's file from being read on the volume.
    EXPECT_EQ("administrator's file", ReadWholeFile(m_nss->BackingDir("VOL1") + "/admin/f.exe"));
    // The user's own file is kept, untouched.
    EXPECT_EQ(kInfected, ReadWholeFile(m_nss->BackingDir("VOL1") + "/dir.old/f.exe"));
    EXPECT_EQ(Lines{}, Reported());
    ASSERT_EQ(0, unlink(Vol("dir").c_str()));
    ASSERT_EQ(0, unlink(Vol("dir.old/f.exe").c_str()));
    ASSERT_EQ(0, rmdir(Vol("dir.old").c_str()));
  }
  // The stand-in resolves the path as NSS does: the same request without
  // the check would have reached the administrator's file.
  ASSERT_EQ(0, symlink("admin", Vol("dir").c_str()));
  SetAttr(Vol("dir/f.exe"), kDeleteInhibit, false, [] {});
  EXPECT_EQ("readOnly copyInhibit", m_nss->Attributes(admins));
}

// NSS cannot be asked about a name no XML request can carry: each action goes
// on without the attribute request, so such a name keeps no infected file
// from its action; an attribute that is in fact set then fails the action's
// own step.
TEST_F(ActionsVolumeTest, ANameNssCannotBeAskedAboutIsActedOnWithoutIt) {
  const std::string name = "esc\x1b[31m\xe4.exe";
  const struct {
    const char* event;
    const char* attributes;
    bool removed;
    std::string error;  // "" when the action is taken
  } cases[] = {
      {"Infected", "", false, ""},    // cure
      {"Incurable", "", true, ""},    // quarantine
      {"Adware", "", true, ""},       // remove (configured below)
      {"Adware", "deleteInhibit", false,
       "boost::filesystem::remove: " + std::string(std::strerror(EACCES)) + ": \"" + Vol(name) +
           "\""},
  };
  test_support::PolicyConf conf(
      "NSS/NSSVolumesMountDir=" + m_nss->VolumesDir() + "\n" +
      "Notifications/SendMail=no\n" +
      "Notifications/ExternalProgram=" + m_recorder->Path() + " $FILE$\n" +
      "Actions/Adware=remove\n");
  ASSERT_TRUE(conf.Load());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.attributes);
    const request_t request = Infected(name);
    m_nss->SetAttributes(request->m_filename, c.attributes);
    const auto scan = CureScan();
    const QxCheckEvent* event = nullptr;
    for (const QxCheckEvent* candidate : conf.Holder().m_check_events.m_events) {
      if (candidate->m_name == c.event) event = candidate;
    }
    ASSERT_NE(nullptr, event);
    m_nss->ClearRequests();
    m_recorder->Clear();
    std::string error;
    try {
      ApplyAction(*event->m_action, request, *scan, conf.Holder(), event);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(c.error, error);
    EXPECT_TRUE(m_nss->Requests().empty()) << "NSS was asked";
    EXPECT_EQ(c.removed, access(request->m_filename.c_str(), F_OK) != 0);
    if (c.error.empty()) {
      EXPECT_EQ(Lines{request->m_filename}, Reported());
      if (!c.removed) {
        EXPECT_EQ(kCured, ReadWholeFile(request->m_filename));
      }
    }
    if (!c.removed) {
      m_nss->SetAttributes(request->m_filename, "");
      ASSERT_EQ(0, unlink(request->m_filename.c_str()));
    }
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
