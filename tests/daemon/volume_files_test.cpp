// A volume's passes on the mounted stand-in NSS when a directory rename moves
// a file after its event was listed: a waiting request moves with its file;
// the file the modifier lookup or a worker finds gone is handed on where the
// renames listed next put it, also back where it was; one whose check
// reached it is checked again only where it is not the file that check saw;
// one that no rename moved is forgotten once a pass has listed all that came
// before; a flood of renames forgets nothing; a decoy where the directory
// was keeps nobody from the file; deleted files are forgotten quietly, and
// a listing's deletions ask the volume once per directory at most; a
// user who fills the bound of followed files pushes out their own only; a
// follow-up halted by a request to end is left to the next pass; the
// stop's last pass names a file where a later rename put it, and a name at
// its first reading only once the stop's time for questions is up; a file
// with many names costs a lookup only where something stands; and the files
// a directory renamed out of the paths not scanned brings out are checked
// where the renames listed before their walk put them, over passes, with no
// failure for those the user moved back, and named at the stop while its
// time lasts.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "daemon/support/collect_nss.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/listed_deletions.h"
#include "nss/daemon/modifier.h"
#include "nss/daemon/nss_volume.h"
#include "nss/daemon/stop_naming.h"
#include "nss/daemon/volume_files.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {
namespace {

using nss::NssVolume;
using test_support::NssEventName;
using test_support::NssNameForm;

std::string WriteEvent(const std::string& name, size_t size) {
  return "<file><name>" + name + "</name><action>1</action><size>" + std::to_string(size) +
         "</size></file>";
}

std::string DeleteEvent(const std::string& name, bool directory) {
  return "<file><name>" + name + "</name>" + (directory ? "<directory/>" : "") +
         "<action>2</action></file>";
}

std::string DirectoryRenameEvent(const std::string& from, const std::string& to) {
  return "<file><name>" + from + "</name><directory/><action>5</action><newName>" + to +
         "</newName></file>";
}

// A listing of `events` handled as a volume's pass handles it; an event
// that fails (a file its lookup did not find) leaves the others alone.
void List(nss::VolumeFiles& files, const std::string& events, const nss::VolumeFiles::FileHandler& handler) {
  std::string text = "<listFileEvents>" + events + "</listFileEvents>";
  rapidxml::xml_document<> document;
  document.parse<0>(&text[0]);
  const rapidxml::xml_node<>* list = document.first_node("listFileEvents");
  files.BeginListing(list);
  for (const rapidxml::xml_node<>* file = list->first_node("file"); file != nullptr;
       file = file->next_sibling("file")) {
    nss::FileEvent event;
    try {
      if (nss::ReadFileEvent(file, &event)) files.Check(file, event.name, event.size, handler);
    } catch (const std::exception&) {
      // The volume's ERROR line; the test looks at what follows.
    }
  }
  files.EndListing();
}

class VolumeFilesTest : public CollectNssTest {
 protected:
  // A file made behind the volume: NSS records no event of its own.
  void Make(const std::string& name) {
    const boost::filesystem::path path = m_nss->BackingDir("VOL1") + "/" + name;
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << "abc";
  }
  // A rename behind the volume, whose event the test injects itself.
  void Rename(const std::string& from, const std::string& to) {
    boost::filesystem::rename(m_nss->BackingDir("VOL1") + "/" + from,
                              m_nss->BackingDir("VOL1") + "/" + to);
  }
  std::string Call(const std::string& name) const { return FileCall(Vol(name), 3, OwnModifier()); }
  std::string GoneLine(const std::string& name, const std::string& reason) const {
    return "[" + Vol(name) + "] size=3 - not scanned: not found at its path, and " + reason;
  }
  std::vector<std::string> Messages(const std::string& level) const {
    return PolicyLogMessages(m_log, level);
  }
  // A pass whose requests the test keeps, as if they waited in the queue.
  static std::vector<nss::request_t> Queued(NssVolume& volume) {
    std::vector<nss::request_t> requests;
    volume.ProcessEvents([&](const std::string& path, uint64_t size, const std::string& modifier,
                             const std::shared_ptr<nss::RequestOrigin>& origin) {
      requests.emplace_back(new nss::CheckRequest(path, size, modifier), nss::CheckRequest::deleter());
      requests.back()->m_origin = origin;
    });
    return requests;
  }

  FileCalls m_files;
};

// The modifier lookup finds the file gone: a rename not listed yet may have
// moved it, so its event's failure waits. The next pass, which lists the
// rename, hands it on where it went, and its lookup never fails. Another
// one, gone for good, fails with the lookup's ERROR line (and is named at
// DEBUG) once a pass that succeeds has listed what came before it, and not
// before.
TEST_F(VolumeFilesTest, AFileTheLookupFindsGoneIsHandedOnWhereTheNextRenameListedPutIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d2/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3) + WriteEvent("\\x\\g.com", 3));
  const auto file_errors = [this] {
    std::vector<std::string> errors = Messages("ERROR");
    errors.erase(std::remove_if(errors.begin(), errors.end(),
                                [](const std::string& line) {
                                  return line.find("Error in processing some file") != 0;
                                }),
                 errors.end());
    return errors;
  };
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  EXPECT_TRUE(file_errors().empty());

  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2"));
  m_nss->FailNext("VOL1:removeEventEpoch", -5, "busy");
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("d2/f.com")}), m_files.Calls());
  const std::string forgotten = GoneLine("x/g.com", "no directory rename moved it");
  EXPECT_FALSE(m_log.HasLineEndingWith(forgotten));
  EXPECT_TRUE(file_errors().empty());

  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_log.HasLineEndingWith(forgotten));
  EXPECT_EQ(std::vector<std::string>(
                {"Error in processing some file on VOL1 volume: XML VFS response not successfully "
                 "(-2): no such file: " + Vol("x/g.com")}),
            file_errors());
  EXPECT_EQ(std::vector<std::string>({Call("d2/f.com")}), m_files.Calls());
  EXPECT_TRUE(Messages("WARN").empty());
}

// A request that waits moves with its file: its worker opens the file where
// the renames listed by then have put it, with no lookup and no request of
// its own there. Once the worker has opened it, a rename listed later waits
// for what the worker finds (the open may have come after the rename).
TEST_F(VolumeFilesTest, AWaitingRequestMovesWithItsFileUntilItsWorkerOpensIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/e/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\e\\f.com", 3));
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(1u, requests.size());
  ASSERT_TRUE(requests[0]->m_origin);

  Rename("d", "x");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\x"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  EXPECT_EQ(Vol("x/e/f.com"), requests[0]->m_origin->CurrentPath(*requests[0]));
  EXPECT_EQ(Vol("x/e/f.com"), requests[0]->m_origin->PathToOpen(*requests[0]));
  requests[0]->m_filename = Vol("x/e/f.com");

  // Opened: what its worker finds tells whether the rename came first. It
  // missed the file, which a rename listed since has taken elsewhere: the
  // request is queued again where it is, and nothing else checks it.
  Rename("x", "y");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\x", "\\y"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  ASSERT_TRUE(requests[0]->m_origin->TakeBackMissed(requests[0]));
  volume->ProcessEvents(m_files.Handler());
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("y/e/f.com")}), m_files.Calls());
  EXPECT_TRUE(Messages("ERROR").empty());
}

// A rename listed while a worker holds the file waits for what that worker
// finds: its check reached the file, which the rename moved unchanged, so
// nothing is checked again where it went.
TEST_F(VolumeFilesTest, ARenameOfAFileInAWorkersHandsWaitsForItsCheck) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3));
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(1u, requests.size());
  nss::request_t request = requests[0];
  requests.clear();
  request->m_filename = request->m_origin->PathToOpen(*request);
  request->m_file = std::make_shared<const nss::ScannedFile>(request->m_filename, m_conf);
  Rename("d", "d2");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  request->m_origin->FileChecked(request);
  request.reset();
  volume->ProcessEvents(m_files.Handler());
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
}

// Only a check that reached the file counts its name as checked: a lookup
// that found nothing because the directory was renamed away, and a rename
// back, leave the file to be checked at its old name.
TEST_F(VolumeFilesTest, ANameWhereTheLookupFoundNothingIsCheckedAgainWhenTheFileComesBack) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3));
  Rename("d", "d2");
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());

  Rename("d2", "d");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2") + DirectoryRenameEvent("\\d2", "\\d"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("d/f.com")}), m_files.Calls());
}

// A file whose check reached it is not looked up again where a rename puts
// it while the very file that check saw stands there unchanged (the same
// file, size and modification time); any other file, or one whose check
// did not reach it, is.
TEST_F(VolumeFilesTest, AFileACheckReachedIsCheckedAgainOnlyWhereItIsNotWhatThatCheckSaw) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  const struct {
    const char* directory;
    bool reached;
    void (*after)(VolumeFilesTest&, const std::string& file);
    bool checked_again;
  } cases[] = {
      {"same", true, nullptr, false},
      {"nothing", false, nullptr, true},
      {"rewritten", true,
       [](VolumeFilesTest&, const std::string& file) {
         std::ofstream(file, std::ios::binary | std::ios::app) << "more";
       },
       true},
      {"replaced", true,
       [](VolumeFilesTest&, const std::string& file) {
         const std::string other = file + ".new";
         std::ofstream(other, std::ios::binary) << "abc";
         boost::filesystem::rename(other, file);
       },
       true},
  };
  std::string writes;
  for (const auto& c : cases) {
    Make(std::string(c.directory) + "/f.com");
    writes += WriteEvent("\\" + std::string(c.directory) + "\\f.com", 3);
  }
  m_nss->InjectEvent("VOL1", writes);
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(4u, requests.size());
  std::string renames;
  std::vector<std::string> expected;
  for (size_t i = 0; i < requests.size(); ++i) {
    const nss::request_t& request = requests[i];
    request->m_filename = request->m_origin->PathToOpen(*request);
    if (cases[i].reached) {
      request->m_file = std::make_shared<const nss::ScannedFile>(request->m_filename, m_conf);
      request->m_origin->FileChecked(request);
    } else {
      request->m_origin->FileGone(request);
    }
    const std::string moved = std::string(cases[i].directory) + "2";
    Rename(cases[i].directory, moved);
    if (cases[i].after) cases[i].after(*this, m_nss->BackingDir("VOL1") + "/" + moved + "/f.com");
    renames += DirectoryRenameEvent("\\" + std::string(cases[i].directory), "\\" + moved);
    // Checked with the size it has now, whatever was listed.
    if (cases[i].checked_again) {
      expected.push_back(FileCall(Vol(moved + "/f.com"),
                                  boost::filesystem::file_size(m_nss->BackingDir("VOL1") + "/" + moved + "/f.com"),
                                  OwnModifier()));
    }
  }
  requests.clear();
  m_nss->InjectEvent("VOL1", renames);
  volume->ProcessEvents(m_files.Handler());
  std::vector<std::string> calls = m_files.Calls();
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, calls);
}

// Another user owns a directory named with the backslash of root's path
// ("p\\sub" beside "p/sub"), with a clean file of the same name. A check
// that reached the user's file counts for that file alone: root renames
// "p" (its request missed the file there) and the user renames theirs;
// root's file is checked where it went, the user's, unchanged, is not
// checked again. In both forms of the names NSS lists.
TEST_F(VolumeFilesTest, ACheckOfOneReadingsFileCountsForThatFileAlone) {
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    const std::string top = form == NssNameForm::kBackslash ? "bs" : "sl";
    SCOPED_TRACE(top);
    auto volume = NssVolume::Create("VOL1", &m_conf);
    Make(top + "/sub/evil.com");
    Make(top + "\\sub/evil.com");
    // In the backslash form both files are listed under one name.
    m_nss->InjectEvent("VOL1", WriteEvent(NssEventName(top + "/sub/evil.com", form), 3) +
                                   (form == NssNameForm::kSlash
                                        ? WriteEvent(NssEventName(top + "\\sub/evil.com", form), 3)
                                        : std::string()));
    std::vector<nss::request_t> requests = Queued(*volume);
    // One request a path, as the queue merges them.
    std::sort(requests.begin(), requests.end(), [](const nss::request_t& a, const nss::request_t& b) {
      return a->m_filename < b->m_filename;
    });
    requests.erase(std::unique(requests.begin(), requests.end(),
                               [](const nss::request_t& a, const nss::request_t& b) {
                                 return a->m_filename == b->m_filename;
                               }),
                   requests.end());
    ASSERT_EQ(2u, requests.size());
    Rename(top, top + "y");
    for (const nss::request_t& request : requests) {
      request->m_filename = request->m_origin->PathToOpen(*request);
      if (request->m_filename == Vol(top + "\\sub/evil.com")) {
        request->m_file = std::make_shared<const nss::ScannedFile>(request->m_filename, m_conf);
        request->m_origin->FileChecked(request);
      } else {
        ASSERT_EQ(Vol(top + "/sub/evil.com"), request->m_filename);
        ASSERT_TRUE(request->m_origin->TakeBackMissed(request));
      }
    }
    Rename(top + "\\sub", top + "z");
    m_nss->InjectEvent("VOL1", DirectoryRenameEvent(NssEventName(top, form), NssEventName(top + "y", form)) +
                                   DirectoryRenameEvent(NssEventName(top + "\\sub", form),
                                                        NssEventName(top + "z", form)));
    volume->ProcessEvents(m_files.Handler());
    volume->ProcessEvents(m_files.Handler());
    EXPECT_EQ(std::vector<std::string>({Call(top + "y/sub/evil.com")}), m_files.Calls());
    requests.clear();
    m_files.Clear();
  }
}

// A directory named with the backslash of root's path, made and deleted by
// another user while root's directory stands: its deletion ends the
// following of nothing, so root's file, which its lookup missed and no
// rename moved, is named as not found (a file NSS listed as deleted would
// not be). And a deletion of a name that a rename of it follows was not
// that directory's: root's file is checked where the rename put it. In both
// forms of the names.
TEST_F(VolumeFilesTest, ADeletionOfAnotherReadingEndsTheFollowingOfNoFile) {
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    const std::string top = form == NssNameForm::kBackslash ? "b" : "s";
    SCOPED_TRACE(top);
    auto volume = NssVolume::Create("VOL1", &m_conf);
    boost::filesystem::create_directories(m_nss->BackingDir("VOL1") + "/" + top + "1/dl");
    m_nss->InjectEvent("VOL1", WriteEvent(NssEventName(top + "1/dl/evil.com", form), 3) +
                                   DeleteEvent(NssEventName(top + "1\\dl", form), true));
    Make(top + "2/dl2/evil.com");  // where root's rename put it before the listing
    m_nss->InjectEvent("VOL1", WriteEvent(NssEventName(top + "2/dl/evil.com", form), 3));
    volume->ProcessEvents(m_files.Handler());  // both lookups miss
    m_nss->InjectEvent("VOL1", DeleteEvent(NssEventName(top + "2\\dl", form), true) +
                                   DirectoryRenameEvent(NssEventName(top + "2/dl", form),
                                                        NssEventName(top + "2/dl2", form)));
    volume->ProcessEvents(m_files.Handler());
    volume->ProcessEvents(m_files.Handler());
    EXPECT_EQ(std::vector<std::string>({Call(top + "2/dl2/evil.com")}), m_files.Calls());
    EXPECT_TRUE(m_log.HasLineEndingWith(GoneLine(top + "1/dl/evil.com", "no directory rename moved it")));
    m_files.Clear();
  }
}

// A listing's deletions ask the volume about the names deleted once per
// directory, not once per name: a file's name of one reading asks nothing,
// the file deleted being the one it names; the others share one read of
// their directory, and a name alone in its directory is looked up by
// itself, a bounded number of them for a listing, which the other readings
// of the names of the files below a directory deleted share. Such a
// deletion counts only where nothing stands at its name's first reading,
// nor at another reading of a file's name below it: the lookup that
// misses a file below a directory deleted there fails at once, while the
// one whose directory stands, or was not looked at, waits for a rename
// that may have moved the file.
TEST_F(VolumeFilesTest, AListingsDeletionsAskTheVolumeOncePerDirectory) {
  const struct {
    NssNameForm form;
    bool directories;      // the deletions are of directories, each above a file changed
    size_t deletions;
    bool alone;            // each name deleted alone in its directory
    size_t most_lstats;    // of the names below the directories deleted in
    bool standing_counts;  // the deletion of the name where something stands fails its check
    size_t looked_at;      // the deletions that may count
  } cases[] = {
      {NssNameForm::kSlash, false, 100, false, 0, false, 100},
      {NssNameForm::kSlash, true, 100, false, 0, false, 100},
      // The other readings of the files' names: one look in their directory
      // before it is read.
      {NssNameForm::kBackslash, true, 100, false, 1, false, 100},
      // A look for each name alone, and one for the other readings of its
      // file's name (which asks each directory once, then reads it).
      {NssNameForm::kBackslash, true, nss::ListedDeletions::kLooks + 10, true, nss::ListedDeletions::kLooks + 8,
       false, nss::ListedDeletions::kLooks / 2},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string top = "t" + std::to_string(row++);
    SCOPED_TRACE(top);
    const auto deleted = [&](size_t i) { return top + "/d" + std::to_string(i) + (c.alone ? "/s" : ""); };
    const auto changed = [&](size_t i) { return c.directories ? deleted(i) + "/f" : deleted(i); };
    // Something stands where the first one is deleted.
    const std::string standing = m_nss->BackingDir("VOL1") + "/" + deleted(0);
    boost::filesystem::create_directories(c.directories ? standing : m_nss->BackingDir("VOL1") + "/" + top);
    if (!c.directories) std::ofstream(standing) << "abc";
    std::string events;
    for (size_t i = 0; i < c.deletions; ++i) events += WriteEvent(NssEventName(changed(i), c.form), 3);
    for (size_t i = 0; i < c.deletions; ++i) events += DeleteEvent(NssEventName(deleted(i), c.form), c.directories);
    // The files checked: the one where something stands, and those about
    // the bound.
    const std::set<size_t> checked = {0, 1, c.looked_at - 1, c.looked_at, c.deletions - 1};
    std::vector<std::string> deleted_below;
    for (const size_t i : checked) {
      if (i < c.deletions && (i != 0 || c.standing_counts) && i < c.looked_at) {
        deleted_below.push_back(Vol(changed(i)));
      }
    }
    std::string text = "<listFileEvents>" + events + "</listFileEvents>";
    rapidxml::xml_document<> document;
    document.parse<0>(&text[0]);
    const rapidxml::xml_node<>* list = document.first_node("listFileEvents");
    nss::VolumeFiles files(m_nss->VolumePath("VOL1"));
    m_nss->CountLstats(top + "/d");
    files.BeginListing(list);
    EXPECT_LE(m_nss->LstatsCounted(), c.most_lstats);
    std::vector<std::string> failed;
    for (const rapidxml::xml_node<>* file = list->first_node("file"); file != nullptr;
         file = file->next_sibling("file")) {
      nss::FileEvent event;
      if (!nss::ReadFileEvent(file, &event)) continue;
      const std::string path = nss::VolumeFilePath(m_nss->VolumePath("VOL1"), event.name);
      if (std::none_of(checked.begin(), checked.end(), [&](size_t i) { return path == Vol(changed(i)); })) {
        continue;
      }
      try {
        files.Check(file, event.name, event.size, m_files.Handler());
      } catch (const nss::FileGoneError&) {
        failed.push_back(path);
      }
    }
    files.EndListing();
    EXPECT_EQ(deleted_below, failed);
  }
}

// The stop's last pass names a file where a rename listed after its change
// put it, once: not where it was listed, which the rename left empty.
TEST_F(VolumeFilesTest, TheStopsLastPassNamesAFileWhereALaterRenamePutIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d2/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3) + DirectoryRenameEvent("\\d", "\\d2"));
  volume->ProcessLastEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({FileCall(Vol("d2/f.com"), 3, "")}), m_files.Calls());
}

// Files of a directory queued, then the directory renamed and the rename
// listed, and then a stop: each file is named once where it is, whatever
// its request was doing. One whose check counted is not named (nor looked
// at again); one whose worker missed it after the rename is queued again
// where it went, and one missed while the stop's last pass runs is named
// there; one still queued is the queue's to name, where it is; one in a
// worker's hands is the worker's.
TEST_F(VolumeFilesTest, TheStopNamesEachWaitingFileOnceWhereARenamePutIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  std::string writes;
  for (const char* name : {"checked", "missed", "queued", "opened", "late"}) {
    Make(std::string("u/d/") + name);
    writes += WriteEvent(std::string("\\u\\d\\") + name, 3);
  }
  m_nss->InjectEvent("VOL1", writes);
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(5u, requests.size());
  const auto request = [&](const std::string& name) {
    for (const nss::request_t& r : requests) {
      if (r->m_filename == Vol("u/d/" + name)) return r;
    }
    return nss::request_t();
  };
  const nss::request_t checked = request("checked");
  checked->m_file = std::make_shared<const nss::ScannedFile>(checked->m_filename, m_conf);
  checked->m_origin->FileChecked(checked);
  requests.erase(std::find(requests.begin(), requests.end(), checked));
  Rename("u/d", "u/d1");
  // Opened after the rename, not listed yet: missed there.
  const nss::request_t missed = request("missed");
  missed->m_filename = missed->m_origin->PathToOpen(*missed);
  ASSERT_TRUE(missed->m_origin->TakeBackMissed(missed));
  const nss::request_t late = request("late");
  const nss::request_t opened = request("opened");
  opened->m_filename = opened->m_origin->PathToOpen(*opened);

  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\u\\d", "\\u\\d1"));
  volume->ProcessEvents(m_files.Handler());
  // Queued again where it went (the queue would name it there at the stop).
  EXPECT_EQ(std::vector<std::string>({FileCall(Vol("u/d1/missed"), 3, OwnModifier())}), m_files.Calls());
  m_files.Clear();
  EXPECT_EQ(Vol("u/d1/queued"), request("queued")->m_origin->CurrentPath(*request("queued")));
  late->m_filename = late->m_origin->PathToOpen(*late);
  EXPECT_EQ(Vol("u/d1/late"), late->m_filename);
  Rename("u/d1", "u/d2");  // after its open: missed, during the last pass
  ASSERT_TRUE(late->m_origin->TakeBackMissed(late));
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\u\\d1", "\\u\\d2"));
  volume->ProcessLastEvents(m_files.Handler());
  std::vector<std::string> calls = m_files.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(std::vector<std::string>({FileCall(Vol("u/d2/late"), 3, OwnModifier())}), calls);
  EXPECT_EQ(Vol("u/d2/queued"), request("queued")->m_origin->CurrentPath(*request("queued")));
}

// A file a check reached, and that went since (its action quarantined it),
// is not looked up where a rename of its directory listed afterwards puts
// it: nothing stands there to check, and no failure is written for it.
TEST_F(VolumeFilesTest, AFileRemovedAfterItsCheckIsNotLookedForWhereARenamePutsItsDirectory) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/evil.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\evil.com", 3));
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(1u, requests.size());
  const nss::request_t checked = requests.front();
  checked->m_file = std::make_shared<const nss::ScannedFile>(checked->m_filename, m_conf);
  checked->m_origin->FileOpened(checked);
  checked->m_origin->FileChecked(checked);
  ASSERT_EQ(0, unlink((m_nss->BackingDir("VOL1") + "/d/evil.com").c_str()));
  requests.clear();
  Rename("d", "d2");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2"));
  m_log.Clear();
  volume->ProcessEvents(m_files.Handler());
  volume->ProcessEvents(m_files.Handler());
  volume.reset();
  EXPECT_TRUE(m_files.Calls().empty());
  EXPECT_TRUE(Messages("ERROR").empty());
  for (const std::string& request : Requests(*m_nss)) {
    EXPECT_EQ(std::string::npos, request.find("d2/evil.com")) << request;
  }
}

// Root's file waits while root renames its directory, not listed yet, and a
// user puts a clean decoy where it was: the worker opens the decoy, and its
// check reached the decoy alone. A stop before a pass lists the rename
// names root's file where the rename put it, as a pass would check it
// there; one after the decoy's check of root's very file does not.
TEST_F(VolumeFilesTest, TheStopNamesAMovedFileWhoseCheckReachedAnotherFile) {
  for (const bool decoy : {true, false}) {
    SCOPED_TRACE(decoy ? "a decoy checked" : "the file itself checked");
    m_files.Clear();
    auto volume = NssVolume::Create("VOL1", &m_conf);
    // Written long before its check: its identity tells it unchanged since.
    const auto made_long_ago = [this](const std::string& name) {
      Make(name);
      const boost::filesystem::path path = m_nss->BackingDir("VOL1") + "/" + name;
      boost::filesystem::last_write_time(path, boost::filesystem::last_write_time(path) - 3600);
    };
    made_long_ago("d/f.com");
    m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3));
    std::vector<nss::request_t> requests = Queued(*volume);
    ASSERT_EQ(1u, requests.size());
    if (decoy) {
      Rename("d", "d2");
      made_long_ago("d/f.com");
    }
    // The worker's check ends, and the request goes.
    const nss::request_t request = requests.front();
    request->m_filename = request->m_origin->PathToOpen(*request);
    request->m_file = std::make_shared<const nss::ScannedFile>(request->m_filename, m_conf);
    request->m_origin->FileOpened(request);
    request->m_origin->FileChecked(request);
    requests.front()->m_origin.reset();
    requests.clear();
    if (!decoy) Rename("d", "d2");
    m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2"));
    volume->ProcessLastEvents(m_files.Handler());
    EXPECT_EQ(decoy ? std::vector<std::string>({FileCall(Vol("d2/f.com"), 3, "")}) : std::vector<std::string>(),
              m_files.Calls());
    volume.reset();
    boost::filesystem::remove_all(m_nss->BackingDir("VOL1") + "/d");
    boost::filesystem::remove_all(m_nss->BackingDir("VOL1") + "/d2");
  }
}

// The stop's naming searches a name's other readings while its time for
// questions lasts; after that the name goes at its first reading, as
// listed, where nothing may stand, and counts as unsearched. A name that
// reads one way only costs no question and never counts.
TEST_F(VolumeFilesTest, TheStopNamesANameAtItsFirstReadingOnlyOnceItsTimeIsUp) {
  Make("a\\b.com");
  Make("plain.com");
  const struct {
    const char* what;
    std::chrono::milliseconds time;
    std::vector<std::string> named;
    size_t unsearched;
  } cases[] = {
      {"time left", std::chrono::hours(1), {Vol("a\\b.com"), Vol("plain.com")}, 0},
      {"no time left", std::chrono::milliseconds(0), {Vol("a/b.com"), Vol("plain.com")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nss::VolumeFiles files(m_nss->VolumePath("VOL1"));
    const auto naming = std::make_shared<nss::StopNaming>(c.time);
    files.SetStopNaming(naming);
    files.SetNamingOnly(true);
    std::vector<std::string> named;
    files.BeginPass();
    const nss::VolumeFiles::FileHandler name = [&](const std::string& path, uint64_t, const std::string&,
                                                   const std::shared_ptr<nss::RequestOrigin>&) {
      named.push_back(path);
    };
    List(files, WriteEvent("\\a\\b.com", 3) + WriteEvent("\\plain.com", 3), name);
    // What the stop had no time to look for is named once its last pass is over.
    files.NameWhereTheyAreNow(name);
    EXPECT_EQ(c.named, named);
    EXPECT_EQ(c.unsearched, naming->Unsearched());
  }
}

// A decoy put where the directory was: the worker scanned it, and the file
// itself is checked where the rename put it.
TEST_F(VolumeFilesTest, AFileWhoseDirectoryADecoyReplacedIsCheckedWhereItWent) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3));
  Queued(*volume).clear();  // checked and done with: the decoy was scanned

  Rename("d", "d2");
  Make("d/f.com");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2") + WriteEvent("\\d\\f.com", 3));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("d/f.com"), Call("d2/f.com")}), m_files.Calls());
}

// Files written and deleted: NSS lists each deletion, and none is named as
// a file not scanned, nor kept.
TEST_F(VolumeFilesTest, DeletedFilesAreForgottenWithoutAWord) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  m_nss->InjectEvent("VOL1", WriteEvent("\\t\\a.o", 3) + DeleteEvent("\\t\\a.o", false) +
                                 WriteEvent("\\t\\b.o", 3));
  std::vector<nss::request_t> requests = Queued(*volume);
  m_nss->InjectEvent("VOL1", DeleteEvent("\\t\\b.o", false) + DeleteEvent("\\t", true));
  volume->ProcessEvents(m_files.Handler());
  for (const nss::request_t& request : requests) request->m_origin->FileGone(request);
  requests.clear();
  volume->ProcessEvents(m_files.Handler());
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(Messages("WARN").empty());
  EXPECT_FALSE(m_log.HasLineEndingWith("not found at its path, and no directory rename moved it"));
  EXPECT_EQ(0u, volume->GetFiles().Followed().Size());
}

// Root's file, missed by its lookup or its worker because root renamed its
// directory, and a user's files missed by their workers because the user
// renamed theirs: with room for 10, the user's 25 push out only their own.
// Whose each file is comes from its lookup: the user NSS names as its
// modifier, or the owner's uid where NSS names nobody (a name no request can
// carry), which keeps a filler apart from the files missed before any
// lookup found them.
TEST_F(VolumeFilesTest, AUserWhoFillsTheBoundPushesOutTheirOwnFilesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t kUser = 1000;
  const struct {
    const char* what;
    bool root_missed_by_lookup;
    const char* filler_leaf;  // before the file's number
  } cases[] = {
      {"names NSS names the modifier of", false, "f"},
      {"names no request can carry", true, "f\x01"},
  };
  int row = 0;
  for (const auto& c : cases) {
    m_log.Clear();
    const std::string admin = "admin" + std::to_string(row);
    const std::string user = "u" + std::to_string(row++);
    nss::VolumeFiles files(m_nss->VolumePath("VOL1"), 10);
    std::vector<nss::request_t> requests;
    const auto queue = [&](const std::string& path, uint64_t size, const std::string& modifier,
                           const std::shared_ptr<nss::RequestOrigin>& origin) {
      requests.emplace_back(new nss::CheckRequest(path, size, modifier),
                            nss::CheckRequest::deleter());
      requests.back()->m_origin = origin;
    };
    Make(admin + "/dl/evil.com");
    std::string events = WriteEvent("\\" + admin + "\\dl\\evil.com", 3);
    for (int i = 0; i < 25; ++i) {
      const std::string leaf = c.filler_leaf + std::to_string(i) + ".com";
      Make(user + "/" + leaf);
      ASSERT_EQ(0, ::chown((m_nss->BackingDir("VOL1") + "/" + user + "/" + leaf).c_str(), kUser,
                           kUser));
      events += WriteEvent("\\" + user + "\\" + leaf, 3);
    }
    if (c.root_missed_by_lookup) Rename(admin + "/dl", admin + "/dl2");
    files.BeginPass();
    List(files, events, queue);
    EXPECT_EQ(c.root_missed_by_lookup ? 25u : 26u, requests.size()) << c.what;
    if (!c.root_missed_by_lookup) Rename(admin + "/dl", admin + "/dl2");
    Rename(user, user + "2");
    for (const nss::request_t& request : requests) request->m_origin->FileGone(request);
    requests.clear();

    const std::vector<std::string> warned = Messages("WARN");
    EXPECT_EQ(16u, warned.size()) << c.what;
    for (const std::string& line : warned) {
      EXPECT_EQ(0u, line.find("[" + Vol(user + "/"))) << c.what << ": " << line;
    }
    files.BeginPass();
    List(files, DirectoryRenameEvent("\\" + admin + "\\dl", "\\" + admin + "\\dl2"), queue);
    files.FollowUp(
        true, queue, [](const std::exception& e) { ADD_FAILURE() << e.what(); },
        [] { return false; });
    std::vector<std::string> handed;
    for (const nss::request_t& request : requests) handed.push_back(request->m_filename);
    EXPECT_EQ(std::vector<std::string>({Vol(admin + "/dl2/evil.com")}), handed) << c.what;
  }
}

// A reload asks the scan thread to end and holds every worker until it has:
// asked once the listing is handled, the follow-up of the moved files waits
// for the next pass, which checks them all.
TEST_F(VolumeFilesTest, AFollowUpHaltedByARequestToEndIsLeftToTheNextPass) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/f1.com");
  Make("d/f2.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f1.com", 3) + WriteEvent("\\d\\f2.com", 3));
  std::vector<nss::request_t> requests = Queued(*volume);
  ASSERT_EQ(2u, requests.size());
  // Missed by their workers: the follow-up has them to check where they went.
  for (const nss::request_t& request : requests) request->m_origin->FileGone(request);
  requests.clear();

  Rename("d", "x");
  Make("new.com");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\x") + WriteEvent("\\new.com", 3));
  FileCalls at_stop;
  std::promise<void> started;
  boost::thread* scan_thread = nullptr;
  const NssVolume::FileHandler handler = m_files.Handler();
  boost::thread thread([&] {
    started.get_future().wait();
    // Asked as the listing's last event is handed on.
    volume->ProcessEvents(
        [&](const std::string& path, uint64_t size, const std::string& modifier,
            const std::shared_ptr<nss::RequestOrigin>& origin) {
          handler(path, size, modifier, origin);
          scan_thread->interrupt();
        },
        at_stop.Handler());
  });
  scan_thread = &thread;
  started.set_value();
  thread.join();
  EXPECT_EQ(std::vector<std::string>({Call("new.com")}), m_files.Calls());
  EXPECT_TRUE(at_stop.Calls().empty());

  volume->ProcessEvents(m_files.Handler());
  std::vector<std::string> calls = m_files.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(std::vector<std::string>({Call("new.com"), Call("x/f1.com"), Call("x/f2.com")}), calls);
  EXPECT_TRUE(Messages("ERROR").empty());
}

// Renames of names read otherwise, at two levels above a changed file, give
// it more names than are looked at. Each one is looked at, but a lookup is
// asked only where something stands: one lstat each, whatever a user's
// renames made of the file's names, and the listed name's lookup.
TEST_F(VolumeFilesTest, AFileWithManyNamesCostsALookupOnlyWhereSomethingStands) {
  ScratchDir scratch;
  ASSERT_EQ(0, ::mkdir((scratch / "a20").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((scratch / "a20/b20").c_str(), 0755));
  WriteWholeFile(scratch / "a20/b20/f.com", "abc");
  std::vector<std::string> lookups;
  nss::VolumeFiles files(scratch.Path(), 100, "VOL", [&lookups](const std::string& path) {
    lookups.push_back(path);
    if (nss::IsGoneFile(path)) throw nss::FileGoneError(path + ": No such file or directory");
    return std::string("root");
  });
  std::string events = WriteEvent("\\a0\\b0\\f.com", 3);
  const auto rename_fresh = [&events](const std::string& above, const std::string& stem) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = above + "\\" + stem + std::to_string(i);
      events += WriteEvent(name + "\\g", 3);
      events += DirectoryRenameEvent(name, above + "\\" + stem + std::to_string(i + 1));
    }
  };
  rename_fresh("", "a");
  rename_fresh("\\a20", "b");
  std::vector<std::string> handed;
  files.BeginPass();
  List(files, events,
       [&handed](const std::string& path, uint64_t, const std::string&,
                 const std::shared_ptr<nss::RequestOrigin>&) { handed.push_back(path); });
  EXPECT_EQ(std::vector<std::string>({scratch / "a20/b20/f.com"}), handed);
  std::vector<std::string> file_lookups;
  for (const std::string& path : lookups) {
    if (path.size() > 6 && path.compare(path.size() - 6, 6, "/f.com") == 0) file_lookups.push_back(path);
  }
  EXPECT_EQ(std::vector<std::string>({scratch / "a0/b0/f.com", scratch / "a20/b20/f.com"}), file_lookups);
}

// A volume in a scratch directory whose paths under "ex" the daemon does
// not scan, with the lookups given: which files the directories renamed out
// of "ex" hand on, and which lookups they cost. The requests handed on are
// kept, as the queue would keep them.
class ReleasedFiles {
 public:
  explicit ReleasedFiles(NssNameForm form)
      : m_form(form),
        m_files(m_scratch.Path(), nss::VolumeFiles::kFollowedFiles, "VOL",
                [this](const std::string& path) { return Lookup(path); }) {
    const std::string excluded = m_scratch / "ex";
    m_files.SetExclusion(
        [excluded](const std::string& path) { return path.compare(0, excluded.size(), excluded) == 0; });
  }

  // A file of 3 bytes, or a directory, made behind the volume.
  void Make(const std::string& relative) {
    boost::filesystem::create_directories(boost::filesystem::path(m_scratch / relative).parent_path());
    WriteWholeFile(m_scratch / relative, "abc");
  }
  void MakeDirectory(const std::string& relative) { boost::filesystem::create_directories(m_scratch / relative); }
  // A rename on the volume, and its event.
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, std::rename((m_scratch / from).c_str(), (m_scratch / to).c_str())) << from;
  }
  std::string Renamed(const std::string& from, const std::string& to) const {
    return DirectoryRenameEvent(NssEventName(from, m_form), NssEventName(to, m_form));
  }
  std::string Changed(const std::string& relative) const {
    return WriteEvent(NssEventName(relative, m_form), 3);
  }

  // A pass that lists each of `listings` in turn; its follow-up ends when
  // `halted` says so.
  void Pass(const std::vector<std::string>& listings, const std::function<bool()>& halted = [] { return false; }) {
    m_files.BeginPass();
    for (const std::string& events : listings) List(m_files, events, Handler());
    m_files.FollowUp(
        true, Handler(), [this](const std::exception& e) { m_failures.push_back(e.what()); }, halted);
  }
  nss::VolumeFiles& Files() { return m_files; }
  nss::VolumeFiles::FileHandler Handler() {
    return [this](const std::string& path, uint64_t size, const std::string& modifier,
                  const std::shared_ptr<nss::RequestOrigin>& origin) {
      m_handed.push_back(Relative(path));
      m_requests.emplace_back(new nss::CheckRequest(path, size, modifier), nss::CheckRequest::deleter());
      m_requests.back()->m_origin = origin;
    };
  }

  // What was handed on and looked up, relative to the volume, in order;
  // what the follow-ups reported.
  const std::vector<std::string>& Handed() const { return m_handed; }
  const std::vector<std::string>& Lookups() const { return m_lookups; }
  const std::vector<std::string>& Failures() const { return m_failures; }
  // Each lookup takes `time`; `then` runs after each.
  void SetLookupTime(std::chrono::milliseconds time) { m_lookup_time = time; }
  void AfterEachLookup(std::function<void()> then) { m_after_lookup = std::move(then); }

 private:
  std::string Relative(const std::string& path) const { return path.substr(m_scratch.Path().size() + 1); }
  std::string Lookup(const std::string& path) {
    m_lookups.push_back(Relative(path));
    std::this_thread::sleep_for(m_lookup_time);
    const bool gone = nss::IsGoneFile(path);
    if (m_after_lookup) m_after_lookup();
    if (gone) throw nss::FileGoneError(path + ": No such file or directory");
    return "user";
  }

  ScratchDir m_scratch;
  const NssNameForm m_form;
  std::vector<std::string> m_handed;
  std::vector<std::string> m_lookups;
  std::vector<std::string> m_failures;
  std::vector<nss::request_t> m_requests;
  std::chrono::milliseconds m_lookup_time{0};
  std::function<void()> m_after_lookup;
  nss::VolumeFiles m_files;
};

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The user's "ex/sub" (a file at its top and one in "z" below), skipped as
// configured, renamed out of "ex" and then renamed again, or a directory of
// it, before its walk: in one listing, or in the next listing of the same
// pass. Every file that came out is checked where the renames listed by
// then put it, once, with one lookup; none that went back is looked up.
TEST(VolumeFilesReleasedTest, EveryFileRenamedOutOfTheExcludedPathsIsCheckedWhereTheRenamesListedPutIt) {
  const struct {
    const char* what;
    std::vector<std::string> directories;  // made beside "ex/sub"
    std::vector<std::string> others;       // files made beside it
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> checked;
  } cases[] = {
      {"renamed out", {}, {}, {{"ex/sub", "pub"}}, {"pub/top.com", "pub/z/evil.com"}},
      {"renamed out, then once more", {}, {}, {{"ex/sub", "pub"}, {"pub", "pub2"}},
       {"pub2/top.com", "pub2/z/evil.com"}},
      {"renamed out, then a directory below it out of it", {}, {}, {{"ex/sub", "pub"}, {"pub/z", "pub2"}},
       {"pub/top.com", "pub2/evil.com"}},
      {"renamed out, then a directory above it", {"d"}, {}, {{"ex/sub", "d/pub"}, {"d", "d2"}},
       {"d2/pub/top.com", "d2/pub/z/evil.com"}},
      {"renamed out, then back", {}, {}, {{"ex/sub", "pub"}, {"pub", "ex/sub2"}}, {}},
      {"renamed out, then a directory below it back", {}, {}, {{"ex/sub", "pub"}, {"pub/z", "ex/z"}},
       {"pub/top.com"}},
      {"renamed out, then another reading's directory renamed from its name",
       {"a"},
       {"a\\b/clean.com"},
       {{"ex/sub", "a/b"}, {"a\\b", "c"}},
       {"a/b/top.com", "a/b/z/evil.com", "c/clean.com"}},
  };
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    for (const bool one_listing : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (one_listing ? ", in one listing" : ", in two listings") +
                     (form == NssNameForm::kSlash ? ", slash form" : ", backslash form"));
        SyslogCapture log;
        ReleasedFiles volume(form);
        volume.Make("ex/sub/top.com");
        volume.Make("ex/sub/z/evil.com");
        for (const std::string& directory : c.directories) volume.MakeDirectory(directory);
        for (const std::string& file : c.others) volume.Make(file);
        std::vector<std::string> listings(1);
        for (const auto& rename : c.renames) {
          volume.Move(rename.first, rename.second);
          if (!one_listing && !listings.back().empty()) listings.emplace_back();
          listings.back() += volume.Renamed(rename.first, rename.second);
        }
        volume.Pass(listings);
        volume.Pass({});
        EXPECT_EQ(c.checked, Sorted(volume.Handed()));
        EXPECT_EQ(c.checked, Sorted(volume.Lookups()));
        EXPECT_TRUE(volume.Failures().empty());
        EXPECT_TRUE(PolicyLogMessages(log, "WARN").empty());
      }
    }
  }
}

// A directory of many files renamed out of "ex": each lookup takes 20 ms,
// more than a pass's time for them all. A pass checks what its time allows;
// the next one checks the files listed meanwhile first, then goes on with
// the rest, each file once.
TEST(VolumeFilesReleasedTest, AReleasedDirectoryIsWalkedOverPassesAfterTheFilesListedMeanwhile) {
  constexpr int kFiles = 60;
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    SCOPED_TRACE(form == NssNameForm::kSlash ? "slash form" : "backslash form");
    ReleasedFiles volume(form);
    std::vector<std::string> released;
    for (int i = 0; i < kFiles; ++i) {
      volume.Make("ex/s0/f" + std::to_string(i));
      released.push_back("p0/f" + std::to_string(i));
    }
    volume.SetLookupTime(std::chrono::milliseconds(20));
    volume.Move("ex/s0", "p0");
    volume.Pass({volume.Renamed("ex/s0", "p0")});
    const size_t first = volume.Handed().size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, static_cast<size_t>(kFiles));

    volume.Make("u/other.com");
    for (int pass = 0; pass < 5 && volume.Handed().size() < kFiles + 1u; ++pass) {
      volume.Pass({pass == 0 ? volume.Changed("u/other.com") : std::string()});
    }
    ASSERT_LT(first, volume.Handed().size());
    EXPECT_EQ("u/other.com", volume.Handed()[first]);
    std::vector<std::string> walked = volume.Handed();
    walked.erase(walked.begin() + first);
    EXPECT_EQ(Sorted(released), Sorted(walked));
    EXPECT_TRUE(volume.Failures().empty());
  }
}

// The user's directory renamed out of "ex", and back while its files are
// being looked up (a walk halted after ten lookups a pass, as a pass's time
// would end it): the lookups that miss the files the rename back took are
// no failure, and no ERROR line is written for them, once they are found
// where that rename, listed next, put them, or ever. The files the walk had
// not reached are not looked up back under "ex".
TEST(VolumeFilesReleasedTest, ADirectoryRenamedOutAndBackCostsNoFailure) {
  constexpr size_t kFiles = 30;
  constexpr size_t kAPass = 10;
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    SCOPED_TRACE(form == NssNameForm::kSlash ? "slash form" : "backslash form");
    SyslogCapture log;
    std::vector<std::string> lookups;
    {
      ReleasedFiles volume(form);
      for (size_t i = 0; i < kFiles; ++i) volume.Make("ex/s0/f" + std::to_string(i));
      const auto ten_more = [&volume] {
        const size_t until = volume.Lookups().size() + kAPass;
        return [&volume, until] { return volume.Lookups().size() >= until; };
      };
      volume.Move("ex/s0", "p0");
      volume.Pass({volume.Renamed("ex/s0", "p0")}, ten_more());
      ASSERT_EQ(kAPass, volume.Handed().size());
      volume.Move("p0", "ex/s0");
      volume.Pass({}, ten_more());
      volume.Pass({volume.Renamed("p0", "ex/s0")});
      volume.Pass({});
      volume.Pass({});
      EXPECT_TRUE(volume.Failures().empty());
      lookups = volume.Lookups();
    }
    // Found at p0, missed at p0, then found back under ex by the follow-up
    // of the rename that took them there: none of the last ten.
    ASSERT_EQ(3 * kAPass, lookups.size());
    std::vector<std::string> missed(lookups.begin() + kAPass, lookups.begin() + 2 * kAPass);
    for (std::string& path : missed) path.replace(0, 2, "ex/s0");
    EXPECT_EQ(Sorted(missed), Sorted({lookups.begin() + 2 * kAPass, lookups.end()}));
    EXPECT_EQ(std::vector<std::string>(), PolicyLogMessages(log, "ERROR"));
  }
}

// The stop's last pass names the files renamed out of "ex" without a
// lookup, while the stop's time to read their directories lasts; what it
// could not read is named in a WARN line.
TEST(VolumeFilesReleasedTest, TheStopNamesTheReleasedFilesWhileItsTimeLasts) {
  const struct {
    const char* what;
    std::chrono::milliseconds time;
    std::vector<std::string> named;
    size_t warned;
  } cases[] = {
      {"time left", std::chrono::hours(1), {"pub/top.com", "pub/z/evil.com"}, 0},
      {"no time left", std::chrono::milliseconds(0), {}, 1},
  };
  for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (form == NssNameForm::kSlash ? ", slash form" : ", backslash form"));
      SyslogCapture log;
      ReleasedFiles volume(form);
      volume.Make("ex/sub/top.com");
      volume.Make("ex/sub/z/evil.com");
      volume.Files().SetStopNaming(std::make_shared<nss::StopNaming>(c.time));
      volume.Files().SetNamingOnly(true);
      volume.Move("ex/sub", "pub");
      volume.Pass({volume.Renamed("ex/sub", "pub")});
      EXPECT_EQ(c.named, Sorted(volume.Handed()));
      EXPECT_TRUE(volume.Lookups().empty());
      const std::vector<std::string> warned = PolicyLogMessages(log, "WARN");
      EXPECT_EQ(c.warned, warned.size());
      for (const std::string& line : warned) {
        EXPECT_NE(std::string::npos, line.find("/pub] - renamed out of the paths not scanned: no time left at the "
                                               "stop to name every file below it"))
            << line;
      }
    }
  }
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
