// The tool's commands, run as a process on a quarantine store that the
// daemon's quarantine code filled from files on the stand-in NSS volume.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_file_utils.h"
#include "base/support/log_capture.h"
#include "nss/policy/quarantine_info.h"
#include "nss/policy/quarantine_name.h"
#include "rozodeva/support/volume_quarantine.h"

namespace quvex {
namespace test_support {
namespace {

const char kQuestionEnd[] = "Remove it? [yes/no] ";

std::string NameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// True when the entry's data file and info file are both in the store.
bool InStore(const std::string& data_path) {
  return Exists(data_path) && Exists(nss::QuarantineInfoPath(data_path));
}

std::multiset<std::string> LinesOf(const std::string& text) {
  const std::vector<std::string> lines = SplitLines(text);
  return std::multiset<std::string>(lines.begin(), lines.end());
}

class ToolCommandsTest : public ToolOnVolumeTest {};

TEST_F(ToolCommandsTest, ShowsTheEntriesWhoseFullPathMatches) {
  const std::string report = m_store->Put("docs/report.doc", "report");
  const std::string letter = m_store->Put("mail/letter.txt", "letter");
  const std::string archive = m_store->Put("data/archive.zip", "archive");
  ASSERT_EQ(6u, m_store->Names().size());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{}, {report, letter, archive}},
      {{"--show=.*"}, {report, letter, archive}},
      {{"--show=doc"}, {report}},
      {{"--show=letter|archive"}, {letter, archive}},
      // The pattern is searched in the full path: the store's directory part
      // matches every entry, and '^' anchors at the start of the path.
      {{"--show=quarantine/"}, {report, letter, archive}},
      {{"--show=^" + m_store->StoreDir()}, {report, letter, archive}},
      {{"--show=^report"}, {}},
      // An info file matches but is never shown.
      {{"--show=-info"}, {}},
      {{"--show=report", "--show=doc"}, {report, report}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolResult result = m_store->Run(c.args);
    std::multiset<std::string> expected;
    for (const std::string& entry : c.shown) expected.insert(m_store->ShowLine(entry));
    EXPECT_EQ(expected, LinesOf(result.out));
    EXPECT_EQ(c.shown.size(), std::count(result.out.begin(), result.out.end(), '\n'));
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
  }
  EXPECT_EQ(6u, m_store->Names().size());
}

TEST_F(ToolCommandsTest, ShowsBeforeItRemovesWhateverTheOptionOrder) {
  const std::string letter = m_store->Put("mail/letter.txt", "letter");
  const std::string report = m_store->Put("docs/report.doc", "report");
  const std::string show_line = m_store->ShowLine(letter);
  const std::string description = show_line.substr(NameOf(letter).size() + 2);

  const ToolResult result = m_store->Run({"--remove=letter", "--show=letter"});

  EXPECT_EQ(show_line + "\nremove: " + NameOf(letter) + " " + description + "\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_FALSE(Exists(letter));
  EXPECT_FALSE(Exists(nss::QuarantineInfoPath(letter)));
  EXPECT_TRUE(InStore(report));
}

// "--remove=$NAME" with NAME unset: an empty pattern would match every entry.
TEST_F(ToolCommandsTest, AnEmptyPatternAfterTheEqualsSignIsRefused) {
  const std::string letter = m_store->Put("mail/letter.txt", "letter");
  const std::string report = m_store->Put("docs/report.doc", "report");
  for (const std::string option : {"remove", "restore", "rescan", "show", "rem"}) {
    SCOPED_TRACE(option);
    const ToolResult result = m_store->Run({"--" + option + "=", "--answer=yes"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("options parser error: the argument for option '--" + option +
                  "' should follow immediately after the equal sign\n",
              result.err);
    EXPECT_EQ(1, result.status);
  }
  EXPECT_TRUE(InStore(letter));
  EXPECT_TRUE(InStore(report));
}

// A command with nothing to act on, or that leaves a file where it is,
// writes nothing and succeeds: a script that runs the tool takes its silence
// and status 0 for "nothing done".
TEST_F(ToolCommandsTest, ACommandWithNothingToDoWritesNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--show=."}, {"--restore=."}, {"--rescan=."}}) {
    SCOPED_TRACE("empty store, " + ::testing::PrintToString(args));
    const ToolResult result = m_store->Run(args);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
  }
  const std::string infected = m_store->Put("docs/infected.txt", kEicar);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--show=nomatch"}, {"--restore=nomatch"}, {"--rescan=nomatch"}, {"--rescan=infected"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolResult result = m_store->Run(args);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(InStore(infected));
  }
  EXPECT_EQ(1u, m_rescan_scanner->Requests().size());
}

// The tool validates the daemon's configuration as the daemon does, before
// any command: where the volumes' mount directory or the store it names is
// missing (NSS not mounted, say), no command runs, a listing included.
TEST_F(ToolCommandsTest, AConfigurationWithoutItsDirectoriesStopsEveryCommand) {
  const std::string entry = m_store->Put("docs/report.doc", "report");
  const std::string missing = m_store->Outside("missing");
  const struct {
    std::string config;
    std::string error;
  } cases[] = {
      {"NSS/NSSVolumesMountDir=" + missing + "\n",
       "options parser error: Wrong NSSVolumesMountDir: '" + missing + "' not a directory\n"},
      {"Quarantine/Path=" + missing + "\n",
       "options parser error: Wrong Quarantine/Path: '" + missing + "/' not a directory\n"},
  };
  for (const auto& c : cases) {
    m_store->Serve(c.config);
    for (const std::string command : {"--show=.", "--remove=.", "--restore=.", "--rescan=."}) {
      SCOPED_TRACE(c.config + command);
      const ToolResult result = m_store->Run({command, "--answer=yes"});
      EXPECT_EQ("", result.out);
      EXPECT_EQ(c.error, result.err);
      EXPECT_EQ(1, result.status);
    }
  }
  EXPECT_TRUE(InStore(entry));
  EXPECT_TRUE(m_rescan_scanner->Requests().empty());
}

TEST_F(ToolCommandsTest, RestoresOnlyWhereTheDaemonWouldNotScan) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string scanned = m_store->Put("docs/report.doc", "report");
  const std::string excluded = m_store->Put("safe/notes.txt", "notes");

  ToolResult result = m_store->Run({"--restore=report", "--restore=notes"});
  EXPECT_EQ("restore: " + NameOf(excluded) + " to \"" + m_store->OnVolume("safe/notes.txt") +
                "\"\n",
            result.out);
  EXPECT_EQ(NameOf(scanned) +
                " is infected! Please, add original path [VOL1/docs/report.doc] to "
                "ExcludedPaths (and remove from IncludedPaths) before restore.\n",
            result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("notes", ReadWholeFile(m_store->OnVolume("safe/notes.txt")));
  EXPECT_FALSE(Exists(excluded));
  EXPECT_TRUE(InStore(scanned));
  EXPECT_FALSE(Exists(m_store->OnVolume("docs/report.doc")));

  // A restore directory outside the volumes is never scanned.
  const std::string dir = m_store->Outside("restored");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  result = m_store->Run({"--restore=report", "--restore-dir=" + dir});
  EXPECT_EQ("restore: " + NameOf(scanned) + " to \"" + dir + "/report.doc\"\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("report", ReadWholeFile(dir + "/report.doc"));
  EXPECT_FALSE(Exists(scanned));
}

// The question is answered through a pipe once it has been seen on the
// output, so a question left in the tool's buffer fails the test.
TEST_F(ToolCommandsTest, AsksBeforeItReplacesAnExistingFile) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string target = m_store->OnVolume("safe/q.txt");
  const std::string question =
      "File [\"" + target + "\"] already exists.\n" + kQuestionEnd;
  struct Case {
    std::string input;
    bool replaced;
    std::string err;
  };
  const Case cases[] = {
      {"N\n", false, ""},
      {"no\n", false, ""},
      {"YE\n", true, ""},
      {"y\n", true, ""},
      {"maybe\nYes\n", true, std::string("\nWrong answer 'maybe'.\n") + kQuestionEnd},
      {"maybe\n\nn\n", false,
       std::string("\nWrong answer 'maybe'.\n") + kQuestionEnd + "\nWrong answer ''.\n" +
           kQuestionEnd},
      // The end of the input counts as no.
      {"", false, ""},
      {"maybe\n", false, std::string("\nWrong answer 'maybe'.\n") + kQuestionEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const std::string entry = m_store->Put("safe/q.txt", "quarantined");
    WriteWholeFile(target, "existing");
    std::unique_ptr<ToolProcess> tool = m_store->Start({"--restore=q.txt"});
    ASSERT_TRUE(tool->WaitForOutputEnding(question)) << tool->OutSoFar();
    tool->Write(c.input);
    const ToolResult result = tool->Finish();

    const std::string outcome =
        c.replaced ? "restore: " + NameOf(entry) + " to \"" + target + "\"\n"
                   : "\nfile [\"" + target + "\"] exists - skip restoring\n";
    EXPECT_EQ(question + outcome, result.out);
    EXPECT_EQ(c.err, result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(c.replaced ? "quarantined" : "existing", ReadWholeFile(target));
    EXPECT_EQ(!c.replaced, InStore(entry));
    if (!c.replaced) m_store->Discard(entry);
  }
}

// The answer gives up the file the question named. Where users share a
// directory they may all write, one can rename another's directory into the
// target's path while the tool waits: that user's file is not removed, and
// the restore's exclusive create refuses it.
TEST_F(ToolCommandsTest, AFileRenamedInWhileTheQuestionWaitsIsNotRemoved) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string entry = m_store->Put("safe/mine/q.txt", "quarantined");
  const std::string target = m_store->OnVolume("safe/mine/q.txt");
  WriteWholeFile(target, "existing");
  ASSERT_EQ(0, ::mkdir(m_store->OnVolume("safe/theirs").c_str(), 0755));
  WriteWholeFile(m_store->OnVolume("safe/theirs/q.txt"), "another user's");
  std::unique_ptr<ToolProcess> tool = m_store->Start({"--restore=q.txt"});
  ASSERT_TRUE(tool->WaitForOutputEnding(kQuestionEnd)) << tool->OutSoFar();
  ASSERT_EQ(0, ::rename(m_store->OnVolume("safe/mine").c_str(), m_store->OnVolume("safe/mine.old").c_str()));
  ASSERT_EQ(0, ::rename(m_store->OnVolume("safe/theirs").c_str(), target.substr(0, target.rfind('/')).c_str()));
  tool->Write("yes\n");
  const ToolResult result = tool->Finish();

  EXPECT_EQ("another user's", ReadWholeFile(target));
  EXPECT_EQ("existing", ReadWholeFile(m_store->OnVolume("safe/mine.old/q.txt")));
  EXPECT_TRUE(InStore(entry));
  EXPECT_NE(std::string::npos, result.err.find(std::strerror(EEXIST))) << result.err;
}

// Two entries of one name restored into one directory: the second must not
// replace the first, whose entry is already gone, whatever the answer.
TEST_F(ToolCommandsTest, ARestoreNeverReplacesAFileRestoredByTheSameRun) {
  const std::string dir = m_store->Outside("restored");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string first = m_store->Put("a/invoice.pdf", "from a");
  const std::string second = m_store->Put("b/invoice.pdf", "from b");

  const ToolResult result =
      m_store->Run({"--restore=invoice", "--restore-dir=" + dir, "--answer=yes"});

  ASSERT_NE(InStore(first), InStore(second));
  const std::string restored = InStore(first) ? second : first;
  const std::string kept = InStore(first) ? first : second;
  EXPECT_EQ("restore: " + NameOf(restored) + " to \"" + dir + "/invoice.pdf\"\n", result.out);
  EXPECT_EQ(NameOf(kept) + " not restored: \"" + dir +
                "/invoice.pdf\" holds a file that this run restored\n",
            result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(restored == first ? "from a" : "from b", ReadWholeFile(dir + "/invoice.pdf"));
}

// A user's own directory receives their file: opened once without links,
// it cannot lead the write elsewhere, whoever owns it. A link to it is
// still refused, for what it is.
TEST_F(ToolCommandsTest, RestoresIntoADirectoryOfAnOrdinaryUser) {
  const uid_t kUser = 4242;
  const std::string home = m_store->Outside("home");
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(home.c_str(), kUser, kUser));
  const std::string link = m_store->Outside("home-link");
  std::filesystem::create_directory_symlink(home, link);
  nss::QuarantineInfo record;
  record.m_original_path = m_store->OnVolume("docs/letter.txt");
  record.m_size = 6;
  record.m_mode = 0100640;
  const std::string entry = m_store->PutRecord("letter.txtAbC123", record, "letter");

  ToolResult result = m_store->Run({"--restore=letter", "--restore-dir=" + link});
  EXPECT_EQ("", result.out);
  EXPECT_EQ("Processing error: can`t restore into directory \"" + link +
                "\": it is reached through a symbolic link\n",
            result.err);
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(InStore(entry));
  EXPECT_TRUE(std::filesystem::is_empty(home));

  result = m_store->Run({"--restore=letter", "--restore-dir=" + home});
  const std::string restored = home + "/letter.txt";
  EXPECT_EQ("restore: " + NameOf(entry) + " to \"" + restored + "\"\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("letter", ReadWholeFile(restored));
  struct stat status;
  ASSERT_EQ(0, ::lstat(restored.c_str(), &status));
  EXPECT_EQ(S_IFREG | 0640u, status.st_mode);
  EXPECT_FALSE(Exists(entry));
}

TEST_F(ToolCommandsTest, AnswerOptionReplacesWithoutReadingInput) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string target = m_store->OnVolume("safe/q.txt");
  const std::string entry = m_store->Put("safe/q.txt", "quarantined");
  WriteWholeFile(target, "existing");

  const ToolResult result = m_store->Run({"--restore=q.txt", "--answer=yes"}, "no\n");

  EXPECT_EQ("File [\"" + target + "\"] already exists.\n" + kQuestionEnd + "restore: " +
                NameOf(entry) + " to \"" + target + "\"\n",
            result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("quarantined", ReadWholeFile(target));
  EXPECT_FALSE(InStore(entry));
}

// A listing written to a full disk is no listing: the run fails, and an
// entry whose remove line cannot be written is not removed. A restore is
// done before its line, so the run ends after the first one.
TEST_F(ToolCommandsTest, OutputThatCannotBeWrittenFailsTheRun) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string letter = m_store->Put("safe/letter.txt", "letter");
  const std::string report = m_store->Put("safe/report.doc", "report");
  const std::string failure = "Processing error: can`t write to standard output\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--show=."}, {"--remove=."}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolResult result = m_store->RunWithOutputTo("/dev/full", args);
    EXPECT_EQ(failure, result.err);
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(InStore(letter));
    EXPECT_TRUE(InStore(report));
  }

  const ToolResult result = m_store->RunWithOutputTo("/dev/full", {"--restore=."});
  EXPECT_EQ(failure, result.err);
  EXPECT_EQ(1, result.status);
  EXPECT_NE(InStore(letter), Exists(m_store->OnVolume("safe/letter.txt")));
  EXPECT_NE(InStore(report), Exists(m_store->OnVolume("safe/report.doc")));
  EXPECT_EQ(1, InStore(letter) + InStore(report));
}

// The quarantined copy goes only once the restored one is on the disk, with
// its name: a write-back that fails (here the volume's fsync of the file or
// of its directory) fails the restore, removes the file it made and keeps
// the entry, with or without a restore directory and whatever the answer to
// the question replaced.
TEST_F(ToolCommandsTest, ARestoreThatCannotBeSyncedKeepsTheEntry) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string target = m_store->OnVolume("safe/notes.txt");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string existing;
    bool directory;  // the fault is the sync of the target's directory
  };
  const std::string restore_dir = "--restore-dir=" + m_store->OnVolume("safe/restored");
  const Case cases[] = {
      {"to the original path", {"--restore=notes"}, "", false},
      {"into a restore directory on the volume", {"--restore=notes", restore_dir}, "", false},
      {"over an existing file", {"--restore=notes", "--answer=yes"}, "existing", false},
      {"its name: the original path", {"--restore=notes"}, "", true},
      {"its name: a restore directory", {"--restore=notes", restore_dir}, "", true},
  };
  ASSERT_TRUE(std::filesystem::create_directories(m_store->OnVolume("safe/restored")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = m_store->Put("safe/notes.txt", "notes");
    if (!c.existing.empty()) WriteWholeFile(target, c.existing);
    m_nss->FailFsync(c.directory ? "VOL1/safe" : "notes.txt", EIO, 1, c.directory);

    const ToolResult result = m_store->Run(c.args);

    const std::string failure = "Processing error: can`t copy file: ";
    EXPECT_EQ(failure, result.err.substr(0, failure.size())) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(std::strerror(EIO))) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(std::string::npos, result.out.find("restore: ")) << result.out;
    EXPECT_TRUE(InStore(entry));
    EXPECT_EQ("notes", ReadWholeFile(entry));
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(m_store->OnVolume("safe/restored/notes.txt")));
    m_store->Discard(entry);
  }
}

TEST_F(ToolCommandsTest, RescanRestoresWhatIsCleanNowAndKeepsTheRest) {
  const std::string clean = m_store->Put("docs/clean.txt", "harmless now");
  const std::string infected = m_store->Put("docs/infected.txt", kEicar);

  // Two patterns: the second reuses the connection set of the first.
  const ToolResult result = m_store->Run({"--rescan=infected", "--rescan=clean"});

  EXPECT_EQ("File " + base::QuotedPath(clean) + " is clear now. Try to restore it:\n" +
                "restore: " + NameOf(clean) + " to \"" + m_store->OnVolume("docs/clean.txt") +
                "\"\n",
            result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  // Restored although the daemon scans that place: the scan has just said clean.
  EXPECT_EQ("harmless now", ReadWholeFile(m_store->OnVolume("docs/clean.txt")));
  EXPECT_FALSE(Exists(clean));
  EXPECT_TRUE(InStore(infected));
  EXPECT_FALSE(Exists(m_store->OnVolume("docs/infected.txt")));

  const std::vector<StandinProcess::LoggedRequest> requests = m_rescan_scanner->Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].bytes.find(infected));
  EXPECT_NE(std::string::npos, requests[1].bytes.find(clean));
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(ToolCommandsTest, RescanFailureEndsTheRun) {
  const std::string entry = m_store->Put("docs/clean.txt", "harmless now");
  m_rescan_scanner->Stop();

  const ToolResult result = m_store->Run({"--rescan=clean", "--timeout=1"});

  EXPECT_EQ("", result.out);
  const std::string failure = "Processing error: can`t try to send request to next server: ";
  EXPECT_EQ(failure, result.err.substr(0, failure.size()));
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(InStore(entry));
}

// A tool detached from its terminal would lose its listing: it stays in the
// foreground whatever the configuration says.
TEST_F(ToolCommandsTest, NeverDaemonises) {
  m_store->Serve("General/RunForeground=no\n");
  const std::string entry = m_store->Put("docs/report.doc", "report");

  const ToolResult result = m_store->Run({"--show=report"});

  EXPECT_EQ(m_store->ShowLine(entry) + "\n", result.out);
  EXPECT_EQ(0, result.status);
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
