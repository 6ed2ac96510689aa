// Records that would make the tool (often root) write outside the place the
// administrator asked for: refused, with nothing written there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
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

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

bool InStore(const std::string& data_path) {
  return Exists(data_path) && Exists(nss::QuarantineInfoPath(data_path));
}

nss::QuarantineInfo Record(const std::string& original) {
  nss::QuarantineInfo info;
  info.m_original_path = original;
  info.m_code = 0x20;
  info.m_viruses = {"Test.Virus"};
  info.m_size = 7;
  info.m_put_time = 1000;
  info.m_mode = 0100644;
  return info;
}

std::string Octal(mode_t mode) {
  std::ostringstream text;
  text << '0' << std::oct << mode;
  return text.str();
}

class ToolHostileRecordsTest : public ToolOnVolumeTest {};

TEST_F(ToolHostileRecordsTest, RefusesARecordThatNamesNoSafeTarget) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string dir = m_store->Outside("dir");
  const std::string restore_dir = m_store->Outside("restore");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(std::filesystem::create_directory(restore_dir));
  const std::string not_clean = "] is not an absolute path without '.' and '..' components";
  const std::string no_name = "] names no file to restore into " + restore_dir;
  struct Case {
    std::string original;
    std::string restore_dir;
    std::string reason_end;
    std::string must_not_exist;
  };
  const Case cases[] = {
      {dir + "/../escaped", "", not_clean, m_store->Outside("escaped")},
      {m_store->OnVolume("safe/../../escaped"), "", not_clean,
       m_store->OnVolume("../escaped")},
      {m_store->OnVolume("safe/./x"), "", not_clean, m_store->OnVolume("safe/x")},
      {"escaped-relative", "", not_clean, "escaped-relative"},
      {"/elsewhere/..", restore_dir, no_name, ""},
      {"/elsewhere/dir/", restore_dir, no_name, ""},
      {"", restore_dir, no_name, ""},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string entry =
        m_store->PutRecord("hostile" + std::to_string(++count), Record(c.original), "payload");
    std::vector<std::string> args{"--restore=hostile", "--answer=yes"};
    if (!c.restore_dir.empty()) args.push_back("--restore-dir=" + c.restore_dir);

    const ToolResult result = m_store->Run(args);

    EXPECT_EQ("", result.out);
    EXPECT_EQ(std::filesystem::path(entry).filename().string() +
                  " not restored: original path [" + c.original + c.reason_end + "\n",
              result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(InStore(entry));
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(Exists(c.must_not_exist));
    }
    m_store->Discard(entry);
  }
  EXPECT_TRUE(std::filesystem::is_empty(restore_dir));
}

TEST_F(ToolHostileRecordsTest, UnderARestoreDirectoryOnlyTheFileNameCounts) {
  const std::string restore_dir = m_store->Outside("restore");
  ASSERT_TRUE(std::filesystem::create_directory(restore_dir));
  const std::string entry = m_store->PutRecord("named", Record("../../x"), "payload");

  const ToolResult result = m_store->Run({"--restore=named", "--restore-dir=" + restore_dir});

  EXPECT_EQ("restore: named to \"" + restore_dir + "/x\"\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("payload", ReadWholeFile(restore_dir + "/x"));
  EXPECT_FALSE(InStore(entry));
}

// A symbolic link at the target, or below the volume on the way to it, is no
// file to replace: nothing is asked, the restore fails on it, and the file it
// points to stays as it was.
TEST_F(ToolHostileRecordsTest, NeverWritesThroughASymbolicLink) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string victim = m_store->Outside("victim");
  const std::string victim_dir = m_store->Outside("victim-dir");
  const std::string restore_dir = m_store->Outside("restore");
  WriteWholeFile(victim, "victim");
  ASSERT_TRUE(std::filesystem::create_directory(victim_dir));
  ASSERT_TRUE(std::filesystem::create_directory(restore_dir));

  struct Case {
    std::string name;
    std::string original;     // put from there, then replaced by the link
    std::string link;         // the link made after the put
    std::string link_target;
    std::string restore_dir;  // "" for the original path
    std::string target;       // where the restore would write
  };
  const Case cases[] = {
      {"at-target", m_store->OnVolume("safe/at-target"), m_store->OnVolume("safe/at-target"),
       victim, "", m_store->OnVolume("safe/at-target")},
      {"on-the-way", m_store->OnVolume("safe/sub/on-the-way"), m_store->OnVolume("safe/sub"),
       victim_dir, "", m_store->OnVolume("safe/sub/on-the-way")},
      {"in-restore-dir", m_store->OnVolume("safe/in-restore-dir"),
       restore_dir + "/in-restore-dir", victim, restore_dir, restore_dir + "/in-restore-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = c.original.substr(m_store->OnVolume("").size());
    const std::string entry = m_store->Put(relative, "payload");
    std::filesystem::remove_all(c.link);
    std::filesystem::create_symlink(c.link_target, c.link);
    std::vector<std::string> args{"--restore=" + c.name, "--answer=yes"};
    if (!c.restore_dir.empty()) args.push_back("--restore-dir=" + c.restore_dir);

    const ToolResult result = m_store->Run(args);

    EXPECT_EQ("", result.out);
    const std::string failure = "Processing error: can`t copy file: ";
    EXPECT_EQ(failure, result.err.substr(0, failure.size())) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("\"" + c.target + "\"")) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(InStore(entry));
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_EQ("victim", ReadWholeFile(victim));
    EXPECT_TRUE(std::filesystem::is_empty(victim_dir));
    m_store->Discard(entry);
  }
}

// A store that other users may add files to (sticky and open to all, as
// /tmp; one open to all without the sticky bit is refused as a whole, see
// below): what such a user puts there is not the daemon's. Their own record
// would make the tool (root) create any file they name with their contents;
// a data file of theirs, a link put in place of a data file, a FIFO in place
// of an info file are each refused, and nothing is written or read through
// them.
TEST_F(ToolHostileRecordsTest, EntriesThatAnotherUserPutInTheStoreAreRefused) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const uid_t kOtherUser = 65534;
  const std::string target_dir = m_store->Outside("etc");
  const std::string secret = m_store->Outside("secret");
  ASSERT_TRUE(std::filesystem::create_directory(target_dir));
  ASSERT_TRUE(std::filesystem::create_directory(m_store->OnVolume("safe")));
  WriteWholeFile(secret, "secret");
  struct Case {
    std::string name;
    mode_t store_mode;
    bool foreign_info;  // the info file belongs to the other user
    bool foreign_data;  // the data file belongs to the other user
    bool linked_data;   // the data file is a link to the secret
    bool fifo_info;     // the info file is a FIFO
    std::string error;  // what the run ends with
  };
  const std::string no_info = "Processing error: can`t open info file";
  const std::string no_copy = "Processing error: can`t copy file";
  const Case cases[] = {
      {"record", 01777, true, true, false, false, no_info},
      {"foreign-data", 01777, false, true, false, false, no_copy},
      {"linked-data", 01777, false, false, true, false, no_copy},
      {"fifo", 01777, false, false, false, true, no_info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::chmod(m_store->StoreDir().c_str(), c.store_mode));
    // A record of the other user's own: a file they may write, or one that
    // names a place only root may write.
    const std::string original =
        c.foreign_info ? target_dir + "/" + c.name : m_store->OnVolume("safe/" + c.name);
    const std::string entry = m_store->PutRecord(c.name, Record(original), "payload");
    const std::string info = nss::QuarantineInfoPath(entry);
    if (c.foreign_info) {
      ASSERT_EQ(0, ::chown(info.c_str(), kOtherUser, kOtherUser));
    }
    if (c.foreign_data) {
      ASSERT_EQ(0, ::chown(entry.c_str(), kOtherUser, kOtherUser));
    }
    if (c.linked_data) {
      std::filesystem::remove(entry);
      std::filesystem::create_symlink(secret, entry);
    }
    if (c.fifo_info) {
      std::filesystem::remove(info);
      ASSERT_EQ(0, ::mkfifo(info.c_str(), 0644));
    }

    const ToolResult result = m_store->Run({"--restore=" + c.name, "--answer=yes"});

    EXPECT_EQ("", result.out);
    EXPECT_EQ(c.error, result.err.substr(0, c.error.size())) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_FALSE(Exists(original));
    EXPECT_TRUE(Exists(entry));
    EXPECT_TRUE(Exists(info));
    EXPECT_EQ("secret", ReadWholeFile(secret));
    std::filesystem::remove(entry);
    std::filesystem::remove(info);
  }
  EXPECT_TRUE(std::filesystem::is_empty(target_dir));
}

// A store that others may add files to: a user's link to a file only root
// may read, or a file of their own, put there as an entry, is not scanned.
// Over TCP the tool sends the bytes itself: nothing of either reaches
// quvexd, and the run ends on the refused open. A genuine entry is then
// scanned from its data file and restored, and it is all quvexd received.
TEST_F(ToolHostileRecordsTest, ARescanSendsNothingOfAFileAnotherUserPutInTheStore) {
  StandinProcess scanner;
  m_store->Serve("DaemonCommunication/Address=" + scanner.TcpSpec() + "\n");
  ASSERT_EQ(0, ::chmod(m_store->StoreDir().c_str(), 01777));
  const uid_t kOtherUser = 65534;
  const std::string private_dir = m_store->Outside("private");
  ASSERT_EQ(0, ::mkdir(private_dir.c_str(), 0700));
  const std::string secret = private_dir + "/secret";
  WriteWholeFile(secret, "root-only bytes");
  const std::string link = m_store->StoreDir() + "linked";
  ASSERT_EQ(0, ::symlink(secret.c_str(), link.c_str()));
  ASSERT_EQ(0, ::lchown(link.c_str(), kOtherUser, kOtherUser));
  const std::string own = m_store->StoreDir() + "own";
  WriteWholeFile(own, "a user's bytes");
  ASSERT_EQ(0, ::chown(own.c_str(), kOtherUser, kOtherUser));
  const struct {
    std::string entry;
    int error;
  } cases[] = {{link, ELOOP}, {own, EPERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const ToolResult result =
        m_store->Run({"--rescan=" + std::filesystem::path(c.entry).filename().string()});

    EXPECT_EQ("", result.out);
    EXPECT_EQ("Processing error: can`t open file " + c.entry + ": " + std::strerror(c.error) + "\n",
              result.err);
    EXPECT_EQ(1, result.status);
  }
  const std::string genuine = m_store->Put("docs/genuine.txt", "genuine bytes");
  const ToolResult result = m_store->Run({"--rescan=genuine"});
  EXPECT_EQ("File " + base::QuotedPath(genuine) + " is clear now. Try to restore it:\n" +
                "restore: " + std::filesystem::path(genuine).filename().string() + " to \"" +
                m_store->OnVolume("docs/genuine.txt") + "\"\n",
            result.out);
  EXPECT_EQ(0, result.status);

  const std::vector<StandinProcess::LoggedRequest> requests = scanner.Requests();
  for (const StandinProcess::LoggedRequest& request : requests) {
    EXPECT_EQ(std::string::npos, request.bytes.find("root-only bytes"));
    EXPECT_EQ(std::string::npos, request.bytes.find("a user's bytes"));
  }
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].bytes.find("genuine bytes"));
  EXPECT_EQ("genuine bytes", ReadWholeFile(m_store->OnVolume("docs/genuine.txt")));
  EXPECT_EQ("root-only bytes", ReadWholeFile(secret));
}

// Whoever may still write the store (its owner, the daemon's account where
// that is not root) can rename the data file of one entry over that of
// another. The record, read by its name, no longer describes the bytes: the
// entry is not restored, neither by the restore (also where the answer would
// replace a file there) nor after a rescan; the original path keeps what it
// held and the entry stays.
TEST_F(ToolHostileRecordsTest, ADataFileRenamedOverAnotherEntrysIsNotRestored) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string original = m_store->OnVolume("safe/budget.xls");
  const std::string roots(68, 'r');
  const std::string members(90, 'm');
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string existing;  // at the original path before the run
    bool rescan;
  } cases[] = {
      {"restore", {"--restore=budget"}, "", false},
      {"restore over a file", {"--restore=budget", "--answer=yes"}, "a newer budget", false},
      {"rescan", {"--rescan=budget"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = m_store->Put("safe/budget.xls", roots);
    const std::string theirs = m_store->Put("safe/notes.txt", members);
    ASSERT_EQ(0, ::rename(theirs.c_str(), entry.c_str()));
    if (!c.existing.empty()) WriteWholeFile(original, c.existing);

    const ToolResult result = m_store->Run(c.args);

    EXPECT_EQ(c.rescan ? "File " + base::QuotedPath(entry) + " is clear now. Try to restore it:\n"
                       : "",
              result.out);
    EXPECT_EQ("Processing error: can`t restore " + entry +
                  ": the data file holds 90 bytes where its record says 68\n",
              result.err);
    EXPECT_EQ(1, result.status);
    if (c.existing.empty()) {
      EXPECT_FALSE(Exists(original));
    } else {
      EXPECT_EQ(c.existing, ReadWholeFile(original));
    }
    EXPECT_TRUE(InStore(entry));
    EXPECT_EQ(members, ReadWholeFile(entry));
    m_store->Discard(entry);
    std::filesystem::remove(nss::QuarantineInfoPath(theirs));
    std::filesystem::remove(original);
  }
}

// In a store its group (or anyone) may write, without the sticky bit, a
// member makes a file of exactly the size of root's entry (sizes are there
// to see) and renames it over root's data file: the record still describes
// the bytes as far as it can. Neither the restore nor the rescan takes
// anything from such a store, and nothing reaches quvexd; the entry stays,
// and the administrator can still look at it and remove it.
TEST_F(ToolHostileRecordsTest, AStoreOthersMayWriteWithoutTheStickyBitIsNotRestoredFrom) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string original = m_store->OnVolume("safe/budget.xls");
  const std::string roots(68, 'r');
  const std::string members(68, 'm');
  const std::string reason = " from quarantine directory " + base::QuotedPath(m_store->StoreDir()) +
                             ": it is writable by other users than its owner\n";
  const struct {
    mode_t store_mode;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {0770, {"--restore=budget"}, "Processing error: can`t restore" + reason},
      {0770, {"--rescan=budget"}, "Processing error: can`t rescan" + reason},
      {0777, {"--restore=budget"}, "Processing error: can`t restore" + reason},
      {0777, {"--rescan=budget"}, "Processing error: can`t rescan" + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " in a store of mode " + Octal(c.store_mode));
    ASSERT_EQ(0, ::chmod(m_store->StoreDir().c_str(), c.store_mode));
    const std::string entry = m_store->Put("safe/budget.xls", roots);
    const std::string theirs = m_store->Put("safe/notes.txt", members);
    ASSERT_EQ(0, ::rename(theirs.c_str(), entry.c_str()));
    std::filesystem::remove(nss::QuarantineInfoPath(theirs));
    const size_t scans = m_rescan_scanner->Requests().size();

    ToolResult result = m_store->Run(c.args);

    EXPECT_EQ("", result.out);
    EXPECT_EQ(c.error, result.err);
    EXPECT_EQ(1, result.status);
    EXPECT_FALSE(Exists(original));
    EXPECT_EQ(scans, m_rescan_scanner->Requests().size());
    ASSERT_TRUE(InStore(entry));
    EXPECT_EQ(members, ReadWholeFile(entry));

    const std::string show_line = m_store->ShowLine(entry);
    result = m_store->Run({"--show=budget"});
    EXPECT_EQ(show_line + "\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);

    result = m_store->Run({"--remove=budget"});
    const std::string name = std::filesystem::path(entry).filename().string();
    EXPECT_EQ("remove: " + name + " " + show_line.substr(name.size() + 2) + "\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_FALSE(Exists(entry));
    EXPECT_FALSE(Exists(nss::QuarantineInfoPath(entry)));
  }
}

// Where only the owner may replace the store's entries (sticky, or written
// by the owner alone), restores and rescans go on as before.
TEST_F(ToolHostileRecordsTest, AStoreWhoseEntriesOnlyItsOwnerMayReplaceIsRestoredFrom) {
  m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
  const std::string original = m_store->OnVolume("safe/budget.xls");
  const struct {
    mode_t store_mode;
    bool rescan;
  } cases[] = {{01770, false}, {01770, true}, {01777, false}, {0755, false}, {0755, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rescan ? "rescan" : "restore") + " in a store of mode " +
                 Octal(c.store_mode));
    ASSERT_EQ(0, ::chmod(m_store->StoreDir().c_str(), c.store_mode));
    const std::string entry = m_store->Put("safe/budget.xls", "root's budget");

    const ToolResult result = m_store->Run({c.rescan ? "--rescan=budget" : "--restore=budget"});

    const std::string restored = "restore: " + std::filesystem::path(entry).filename().string() +
                                 " to " + base::QuotedPath(original) + "\n";
    EXPECT_EQ(c.rescan ? "File " + base::QuotedPath(entry) +
                             " is clear now. Try to restore it:\n" + restored
                       : restored,
              result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("root's budget", ReadWholeFile(original));
    EXPECT_FALSE(Exists(entry));
    std::filesystem::remove(original);
  }
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
