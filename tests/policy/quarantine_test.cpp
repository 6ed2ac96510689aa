// The quarantine store's reading side on plain directories: descriptions of
// entries, loading errors, restores outside the volumes (mode, refusals that
// change nothing) and removal.
#include "nss/policy/quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "policy/support/quarantine_store.h"

namespace quvex {
namespace nss {
namespace {

namespace fs = boost::filesystem;
using test_support::ModeOf;
using test_support::QuarantineStore;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

const std::string kGoldenPath =
    std::string(QX_TEST_SOURCE_DIR) + "/policy/data/quarantine_record.golden";

// Builds a fixed record. The metadata is built with an explicit length so that its zero byte is
// kept, and m_size stays 11 whatever the data file holds.
QuarantineInfo Record(long put_time, int32_t code,
                      const std::vector<std::string>& viruses, uint32_t mode) {
  QuarantineInfo info;
  info.m_original_path = "/media/nss/VOL1/a.exe";
  info.m_nss_metadata = std::string("m\0d", 3);
  info.m_code = code;
  info.m_viruses = viruses;
  info.m_daemon_report = {"report"};
  info.m_size = 11;
  info.m_put_time = put_time;
  info.m_mode = mode;
  return info;
}

// A record whose size is that of the data file `contents`, as every put
// writes it.
QuarantineInfo RecordOf(const std::string& contents, uint32_t mode) {
  // m_size is set to the data length, e.g. 8 for "infected", so that a restore accepts the entry.
  QuarantineInfo info = Record(5, 1, {"V"}, mode);
  info.m_size = contents.size();
  return info;
}

std::string Describe(const std::string& data_path) {
  std::ostringstream out;
  PrintQuarantineInfo(out, data_path);
  return out.str();
}

TEST(QuarantineEntries, DescribeTheGoldenRecord) {
  QuarantineStore store;
  // The info file is the data path with "-info" appended.
  const std::string data = store.Dir() + "eicar.comAbC123";
  WriteWholeFile(data, "data");
  WriteWholeFile(data + "-info", ReadWholeFile(kGoldenPath));
  const std::string line =
      "original=[/media/nss/VOL1/dir/eicar.com] size=68 put_time=2011-Mar-04 "
      "09:05:07 viruses=[EICAR-Test-File, Two words] code=0xa0 mode=0100644";
  // Two descriptions on one stream whose flags a caller left in hex: both
  // sizes stay decimal and the stream's flags are the caller's.
  std::ostringstream out;
  // The stream is left in hex on purpose. The size must still print as decimal 68, and the flags
  // must still be hex afterwards.
  out << std::hex;
  PrintQuarantineInfo(out, data);
  out << "|";
  PrintQuarantineInfo(out, data);
  EXPECT_EQ(line + "|" + line, out.str());
  EXPECT_TRUE(out.flags() & std::ios::hex);
  EXPECT_EQ("/media/nss/VOL1/dir/eicar.com", GetOriginalPath(data));
}

// put_time prints as a UTC calendar time while it lies in 1400..9999, and as a plain number
// outside that range; 253402300800 is one second past 9999-Dec-31 23:59:59. The code prints as
// 32-bit hex, so -1 becomes 0xffffffff, and the mode prints as octal with a leading zero, so 0
// becomes "00".
TEST(QuarantineEntries, DescriptionsOfEdgeValues) {
  struct Case {
    QuarantineInfo info;
    const char* line;
  } const cases[] = {
      {Record(0, 160, {}, 0100644),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=1970-Jan-01 00:00:00 "
       "viruses=[] code=0xa0 mode=0100644"},
      {Record(1700000000, -1, {"A"}, 0104755),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=2023-Nov-14 22:13:20 "
       "viruses=[A] code=0xffffffff mode=0104755"},
      // The calendar's first and last second, and a damaged record's times
      // beyond them, shown as numbers.
      {Record(-17987443200L, 1, {}, 0),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=1400-Jan-01 00:00:00 "
       "viruses=[] code=0x1 mode=00"},
      {Record(253402300799L, 1, {}, 0),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=9999-Dec-31 23:59:59 "
       "viruses=[] code=0x1 mode=00"},
      {Record(253402300800L, 1, {}, 0),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=253402300800 "
       "viruses=[] code=0x1 mode=00"},
      {Record(12992129573831L, 1, {}, 0),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=12992129573831 "
       "viruses=[] code=0x1 mode=00"},
      {Record(-9223372036854775807L - 1, 1, {}, 0),
       "original=[/media/nss/VOL1/a.exe] size=11 put_time=-9223372036854775808 "
       "viruses=[] code=0x1 mode=00"},
  };
  QuarantineStore store;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own entry name, e0, e1 and so on.
    const std::string data =
        store.WriteEntry("e" + std::to_string(n++), c.info, "x");
    EXPECT_EQ(c.line, Describe(data));
  }
}

TEST(QuarantineEntries, LoadingErrorsNameThePath) {
  QuarantineStore store;
  const std::string data = store.WriteEntry("gone", Record(0, 1, {}, 0), "x");
  // Only the data file is removed, and the error names that data path.
  fs::remove(data);
  try {
    LoadQuarantineInfo(data);
    FAIL() << "loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ("can`t find file " + data, error.what());
  }
  // A data file with no info file fails with a filesystem_error whose path1 is the info path.
  const std::string lonely = store.Dir() + "lonely";
  WriteWholeFile(lonely, "x");
  try {
    LoadQuarantineInfo(lonely);
    FAIL() << "loaded";
  } catch (const fs::filesystem_error& error) {
    // Only the first 21 characters are compared, the fixed text before the rest of what().
    EXPECT_EQ("can`t open info file ", std::string(error.what()).substr(0, 21));
    EXPECT_EQ(lonely + "-info", error.path1().string());
  }
}

TEST(QuarantineEntries, RestoreOutsideTheVolumesDropsSetuidAndRemovesTheEntry) {
  QuarantineStore store;
  // The contents are built with an explicit length so that the embedded zero byte is kept, 13
  // bytes in all.
  const std::string contents("program\0bytes", 13);
  const std::string data =
      store.WriteEntry("a.exeQwErTy", RecordOf(contents, 0106755), contents);
  fs::create_directory(store.Outside("restored"));
  // The quotes and the ampersand test the log quoting, in which each " and & is preceded by &.
  const std::string target = store.Outside("restored") + "/a \"b\" & c.exe";

  RestoreFromQuarantine(data, UserFile(target, store.Conf()), target, store.Conf());

  EXPECT_EQ(contents, ReadWholeFile(target));
  EXPECT_EQ(S_IFREG | 0755u, ModeOf(target));
  // A successful restore removes both the data file and the info file.
  EXPECT_TRUE(store.Names().empty());
  const std::string quoted = "\"" + store.Outside("restored") +
                             "/a &\"b&\" && c.exe\"";
  EXPECT_TRUE(store.Logged("WARN",
                           "setuid/setgid bits dropped from mode 0106755 of "
                           "restored file " + quoted));
  EXPECT_TRUE(store.Logged("DEBUG",
                           "skip restore NSS attributes: path prefix not equel "
                           "to " + store.Conf().m_nss_volumes_mount_dir));
  EXPECT_TRUE(store.Logged("INFO",
                           "success restore from quarantine file to " + quoted));
  EXPECT_TRUE(store.Logged("INFO", "success remove from quarantine file " + data));
}

TEST(QuarantineEntries, RefusedRestoresChangeNothing) {
  enum Setup { kExistingFile, kLinkAtTarget, kMissingDirectory, kDamagedRecord,
               kMissingInfo, kDataOfAnotherSize };
  struct Case {
    const char* what;
    Setup setup;
  } const cases[] = {
      {"the target exists", kExistingFile},
      {"a link stands at the target", kLinkAtTarget},
      {"the target's directory is missing", kMissingDirectory},
      {"the record is damaged", kDamagedRecord},
      {"the info file is missing", kMissingInfo},
      {"the data file is not the one its record describes", kDataOfAnotherSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuarantineStore store;
    const std::string data =
        store.WriteEntry("a.exeQwErTy", RecordOf("infected", 0100644), "infected");
    // The target is not const because the missing-directory case replaces it.
    std::string target = store.Outside("target");
    const std::string other = store.Outside("other");
    WriteWholeFile(other, "someone else's");
    switch (c.setup) {
      case kExistingFile:
        WriteWholeFile(target, "old");
        break;
      case kLinkAtTarget:
        ASSERT_EQ(0, symlink(other.c_str(), target.c_str()));
        break;
      case kMissingDirectory:
        target = store.Outside("missing/target");
        break;
      case kDamagedRecord:
        WriteWholeFile(data + "-info", "0 0 99999999999 /x");
        break;
      case kMissingInfo:
        fs::remove(data + "-info");
        break;
      case kDataOfAnotherSize:
        // 21 bytes against a record that says 8, so the data file does not match its record.
        WriteWholeFile(data, "another entry's bytes");
        break;
    }
    // The store, the data, the info and the target are captured before the call, so that any
    // change the failed restore makes shows up in the comparisons below.
    const std::string bytes = ReadWholeFile(data);
    const std::vector<std::string> names = store.Names();
    const std::string info =
        fs::exists(data + "-info") ? ReadWholeFile(data + "-info") : "";
    const unsigned target_mode = ModeOf(target);

    // Any exception is accepted; the checks that follow are about what the failed restore left
    // untouched.
    EXPECT_ANY_THROW(RestoreFromQuarantine(data, UserFile(target, store.Conf()), target, store.Conf()));

    EXPECT_EQ(names, store.Names());
    EXPECT_EQ(bytes, ReadWholeFile(data));
    // The captured info text is empty only when the info file was removed, as in the missing-info
    // case.
    if (!info.empty()) {
      EXPECT_EQ(info, ReadWholeFile(data + "-info"));
    }
    EXPECT_EQ(target_mode, ModeOf(target));
    // The link's target must not be written through.
    EXPECT_EQ("someone else's", ReadWholeFile(other));
    if (c.setup == kExistingFile) {
      EXPECT_EQ("old", ReadWholeFile(target));
    }
  }
}

TEST(QuarantineEntries, DamagedRecordIsAnArchiveError) {
  QuarantineStore store;
  const std::string data = store.WriteEntry("d", Record(5, 1, {}, 0100644), "x");
  // A path length of 2^64-1 must fail as an archive error rather than ask for that much memory.
  WriteWholeFile(data + "-info", "0 0 18446744073709551615 ");
  EXPECT_THROW(LoadQuarantineInfo(data), boost::archive::archive_exception);
  std::ostringstream out;
  EXPECT_THROW(PrintQuarantineInfo(out, data),
               boost::archive::archive_exception);
  // Nothing is printed for an entry whose record cannot be read.
  EXPECT_EQ("", out.str());
}

TEST(QuarantineEntries, RemoveDeletesBothFiles) {
  QuarantineStore store;
  const std::string whole = store.WriteEntry("whole", Record(5, 1, {}, 0), "x");
  const std::string half = store.WriteEntry("half", Record(5, 1, {}, 0), "x");
  // An entry whose info file is already gone must still be removed and logged.
  fs::remove(half + "-info");
  RemoveFromQuarantine(whole);
  RemoveFromQuarantine(half);
  EXPECT_TRUE(store.Names().empty());
  EXPECT_TRUE(store.Logged("INFO", "success remove from quarantine file " + half));
}

TEST(QuarantineEntries, DataFileThatCannotBeDeletedKeepsItsInfoFile) {
  QuarantineStore store;
  // A data path that is a directory with something in it cannot be removed.
  const std::string data = store.Dir() + "stuck";
  // A non-empty directory at the data path cannot be removed.
  fs::create_directory(data);
  WriteWholeFile(data + "/inside", "x");
  WriteWholeFile(data + "-info", "record");
  EXPECT_THROW(RemoveFromQuarantine(data), fs::filesystem_error);
  // When the data file stays, its info file stays too, so the record still describes the entry.
  EXPECT_EQ("record", ReadWholeFile(data + "-info"));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
