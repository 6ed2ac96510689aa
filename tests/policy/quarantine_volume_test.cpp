// The quarantine store on a volume of the mounted stand-in NSS: the whole
// round trip (put, record, restore with metadata, remove), originals that
// must be refused without touching anything, long names, and puts that fail
// half way without leaving half an entry.
#include "nss/policy/quarantine.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_time.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/scanned_file.h"
#include "policy/support/nss_standin.h"
#include "policy/support/quarantine_store.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace nss {
namespace {

namespace fs = boost::filesystem;
using test_support::ModeOf;
using test_support::NssStandinTest;
using test_support::QuarantineStore;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

const std::string kMetadata("\x01\0NSS\xff metadata", 14);

std::string Metadata(const std::string& path) {
  char buffer[256];
  const ssize_t size =
      getxattr(path.c_str(), kNssMetadataName, buffer, sizeof(buffer));
  return size < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(size));
}

class QuarantineOnVolume : public NssStandinTest {
 protected:
  void SetUp() override {
    NssStandinTest::SetUp();
    if (IsSkipped()) return;
    m_store.reset(new QuarantineStore);
    Conf().m_nss_volumes_mount_dir = m_nss->VolumesDir();
  }

  ConfHolder& Conf() { return m_store->Conf(); }
  std::string Volume(const std::string& relative) const {
    return m_nss->VolumePath("VOL1") + "/" + relative;
  }
  // A file on the volume with contents, mode and NSS metadata.
  std::string Original(const std::string& relative, const std::string& contents,
                       mode_t mode = 0644) {
    const std::string path = Volume(relative);
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, contents);
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    EXPECT_EQ(0, setxattr(path.c_str(), kNssMetadataName, kMetadata.data(),
                          kMetadata.size(), 0));
    return path;
  }
  request_t Request(const std::string& path, uint64_t size) {
    return request_t(new CheckRequest(path, size, "admin"),
                     CheckRequest::deleter());
  }
  // A finished scan as the worker hands it to the action: nothing found.
  const ipc::ScanProto& CleanScan() {
    if (!m_clean) m_clean.reset(new ipc::ScanProto(&Conf(), 30));
    return *m_clean;
  }
  // The store's entry for a data path: both file names.
  std::vector<std::string> Entry(const std::string& data_path) const {
    const std::string name = fs::path(data_path).filename().string();
    return {name, name + "-info"};
  }

  std::unique_ptr<QuarantineStore> m_store;
  std::unique_ptr<ipc::ScanProto> m_clean;
};

TEST_F(QuarantineOnVolume, RoundTrip) {
  // The scan reply comes from the stand-in scanner, so that code, virus
  // names and report lines are what the worker would hand over.
  test_support::StandinProcess::Config scanner_config;
  scanner_config.rules = {
      "@QUARANTINE@ code=0xa0 virus=EICAR-Test-File virus=Two\\swords "
      "report=line\\sone report=line\\stwo"};
  test_support::StandinProcess scanner(scanner_config);
  ipc::ScanProto scan(&Conf(), test_support::kSystemScanOptions);
  const std::string contents("@QUARANTINE@ body\0with zero", 27);
  scan.SetBody(contents.data(), static_cast<int>(contents.size()));
  ASSERT_TRUE(test_support::OpenSession(scanner.UnixSpec())
                  ->Execute(&scan, base::QxDeadline(base::QxTimeout(
                                       20, base::QxTimeout::Seconds))));

  const std::string original = Original("dir/eicar.com", contents, 04755);
  m_nss->SetAttributes(original, "deleteInhibit copyInhibit");
  request_t request = Request(original, contents.size());
  const long before = time(nullptr);

  PutToQuarantine(request, scan, Conf());

  const std::string data = request->m_quarantine_path;
  ASSERT_EQ(m_store->Dir() + "eicar.com", data.substr(0, data.size() - 6));
  EXPECT_EQ(Entry(data), m_store->Names());
  EXPECT_EQ(contents, ReadWholeFile(data));
  EXPECT_EQ(S_IFREG | 0640u, ModeOf(data));
  EXPECT_EQ(S_IFREG | 0640u, ModeOf(data + "-info"));
  EXPECT_EQ("", m_nss->Attributes(original));
  EXPECT_EQ(contents, ReadWholeFile(original));  // the action removes it
  EXPECT_TRUE(m_store->Logged("DEBUG", "filename=eicar.com left=15 right=" +
                                           std::to_string(
                                               Conf().m_quarantine_name_max)));
  EXPECT_TRUE(m_store->Logged("DEBUG", "[" + original + "] size=27 success "
                                       "saved to " + data));

  const boost::shared_ptr<QuarantineInfo> info = LoadQuarantineInfo(data);
  EXPECT_EQ(original, info->m_original_path);
  EXPECT_EQ(kMetadata, info->m_nss_metadata);
  EXPECT_EQ(0xa0, info->m_code);
  EXPECT_EQ((std::vector<std::string>{"EICAR-Test-File", "Two words"}),
            info->m_viruses);
  EXPECT_EQ((std::vector<std::string>{"line one", "line two"}),
            info->m_daemon_report);
  EXPECT_EQ(27u, info->m_size);
  EXPECT_LE(before, info->m_put_time);
  EXPECT_GE(time(nullptr), info->m_put_time);
  EXPECT_EQ(S_IFREG | 04755u, info->m_mode);

  // Back to where it came from, as the tool restores it: metadata back,
  // setuid gone.
  fs::remove(original);
  RestoreFromQuarantine(data, UserFile(original, Conf()), original, Conf());
  EXPECT_EQ(contents, ReadWholeFile(original));
  EXPECT_EQ(S_IFREG | 0755u, ModeOf(original));
  EXPECT_EQ(kMetadata, Metadata(original));
  EXPECT_TRUE(m_store->Names().empty());

  // Once more, restored into another directory of the volume.
  request_t again = Request(original, contents.size());
  PutToQuarantine(again, scan, Conf());
  fs::create_directory(Volume("elsewhere"));
  const std::string moved = Volume("elsewhere/eicar.com");
  RestoreFromQuarantine(again->m_quarantine_path, UserFile(moved, Conf()), moved, Conf());
  EXPECT_EQ(contents, ReadWholeFile(moved));
  EXPECT_EQ(kMetadata, Metadata(moved));
  EXPECT_TRUE(m_store->Names().empty());
}

TEST_F(QuarantineOnVolume, MetadataThatCannotBeReadIsStoredEmpty) {
  const std::string original = Volume("plain.txt");
  WriteWholeFile(original, "no metadata");
  request_t request = Request(original, 11);
  PutToQuarantine(request, CleanScan(), Conf());
  const std::string data = request->m_quarantine_path;
  EXPECT_EQ("", LoadQuarantineInfo(data)->m_nss_metadata);
  EXPECT_TRUE(m_store->Logged("ERROR", "can`t get size of netware.metadata "
                                       "attribute in file " + original +
                                       ": No data available"));
  // Restored below the mount directory, the empty value is written all the
  // same.
  fs::remove(original);
  RestoreFromQuarantine(data, UserFile(original, Conf()), original, Conf());
  EXPECT_EQ("", Metadata(original));
}

TEST_F(QuarantineOnVolume, RefusesWhatIsNotTheRegularFileNamed) {
  // Another tree that a user would like the daemon to copy (or clear the
  // attributes of) in place of the file on the volume.
  const std::string secret = m_store->Outside("secret");
  fs::create_directory(secret);
  WriteWholeFile(secret + "/eicar.com", "secret");
  struct Case {
    const char* what;
    std::string relative;
    std::function<void(const std::string& path)> make;
  } const cases[] = {
      {"a symbolic link in place of the file", "link.com",
       [&](const std::string& path) {
         ASSERT_EQ(0, symlink((secret + "/eicar.com").c_str(), path.c_str()));
       }},
      {"a directory on the path swapped for a link", "swapped/eicar.com",
       [&](const std::string&) {
         ASSERT_EQ(0, symlink(secret.c_str(), Volume("swapped").c_str()));
       }},
      {"a FIFO in place of the file", "fifo.com",
       [&](const std::string&) {
         // Made behind the mount: the volume's own file system holds it.
         const std::string fifo = m_nss->BackingDir("VOL1") + "/fifo.com";
         ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
       }},
      {"a directory in place of the file", "dir.com",
       [&](const std::string& path) { fs::create_directory(path); }},
      {"no file at all", "missing.com", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Volume(c.relative);
    c.make(path);
    m_nss->ClearRequests();
    request_t request = Request(path, 6);
    EXPECT_THROW(PutToQuarantine(request, CleanScan(), Conf()),
                 std::domain_error);
    EXPECT_TRUE(m_store->Names().empty());
    EXPECT_EQ("", request->m_quarantine_path);
    EXPECT_TRUE(m_nss->Requests().empty()) << "an attribute request was sent";
    EXPECT_EQ("secret", ReadWholeFile(secret + "/eicar.com"));
  }
}

// A file whose size changed since it was scanned is not quarantined: a user
// could otherwise make the store hold gigabytes (a sparse file truncated to
// 2 GiB) under a record of the scanned size. Nothing is lost: the original
// stays as it is, and no attribute is touched.
TEST_F(QuarantineOnVolume, AFileThatChangedSinceTheScanIsNotQuarantined) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    uint64_t size_after;
  } const cases[] = {
      {"truncated up to 2 GiB",
       [](const std::string& path) { ASSERT_EQ(0, truncate(path.c_str(), 2LL << 30)); },
       2ull << 30},
      {"shrunk", [](const std::string& path) { WriteWholeFile(path, "ab"); }, 2},
      {"grown",
       [](const std::string& path) { WriteWholeFile(path, std::string(100, 'g')); }, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Volume("grows.com");
    WriteWholeFile(path, std::string(68, 'v'));
    request_t request = Request(path, 68);
    ActionFile(*request, Conf());  // as the worker opens it for the scan
    c.change(path);
    m_nss->ClearRequests();
    try {
      PutToQuarantine(request, CleanScan(), Conf());
      ADD_FAILURE() << "quarantined";
    } catch (const std::domain_error& e) {
      EXPECT_EQ("can`t put file " + path + " to quarantine: it changed since it was scanned",
                std::string(e.what()));
    }
    EXPECT_TRUE(m_store->Names().empty());
    EXPECT_TRUE(m_nss->Requests().empty()) << "an attribute request was sent";
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(c.size_after, static_cast<uint64_t>(status.st_size));
    fs::remove(path);
  }
}

TEST_F(QuarantineOnVolume, LongNamesKeepBothFilesWithinTheLimit) {
  const int limit = Conf().m_quarantine_name_max;
  const size_t longest = static_cast<size_t>(limit) - 12;
  for (size_t length : {240u, 243u, 244u, 245u, 248u, 249u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const std::string original = Volume(name);
    WriteWholeFile(original, "long");
    request_t request = Request(original, 4);
    PutToQuarantine(request, CleanScan(), Conf());
    const std::string data_name =
        fs::path(request->m_quarantine_path).filename().string();
    EXPECT_EQ(name.substr(0, std::min(length, longest)),
              data_name.substr(0, data_name.size() - 6));
    EXPECT_EQ(Entry(request->m_quarantine_path), m_store->Names());
    EXPECT_EQ(original, GetOriginalPath(request->m_quarantine_path));
    RemoveFromQuarantine(request->m_quarantine_path);
    fs::remove(original);
  }
}

TEST_F(QuarantineOnVolume, FailedPutLeavesNoHalfEntry) {
  struct Case {
    const char* what;
    std::string name;
    int name_max;  // 0 keeps the directory's own limit
    bool nss_refuses;
  } const cases[] = {
      {"NSS refuses the attribute request", "victim.com", 0, true},
      // A limit above the directory's real one lets the data file be made
      // and refuses the longer info file name.
      {"the info file cannot be created", std::string(249, 'v'), 262, false},
  };
  const int own_limit = Conf().m_quarantine_name_max;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = Original(c.name, "contents");
    Conf().m_quarantine_name_max = c.name_max != 0 ? c.name_max : own_limit;
    if (c.nss_refuses) m_nss->FailNext("files.cmd:getFileInfo", -2, "busy");
    request_t request = Request(original, 8);
    EXPECT_ANY_THROW(PutToQuarantine(request, CleanScan(), Conf()));
    EXPECT_TRUE(m_store->Names().empty());
    EXPECT_EQ("", request->m_quarantine_path);
    EXPECT_EQ("contents", ReadWholeFile(original));
  }
}

// The action removes the original right after the put, so a put must not
// succeed unless the whole scanned file is in the store and on disk. Each case
// is a copy that write() and close() let through: a write the kernel can only
// carry out at fsync (EIO, ENOSPC), or reads that end early while the file
// keeps its size. The store is on the volume, where the faults can be made.
TEST_F(QuarantineOnVolume, APutNotWholeOnDiskFailsAndLeavesNoEntry) {
  const std::string store = Volume("store/");
  fs::create_directory(store);
  Conf().m_quarantine_path = store;
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string error;
  } const cases[] = {
      {"the data file's fsync fails", [&] { m_nss->FailFsync("/store/", EIO); },
       "Input/output error"},
      {"the info file's fsync fails", [&] { m_nss->FailFsync("-info", ENOSPC); },
       "No space left on device"},
      {"the store directory's fsync fails",
       [&] { m_nss->FailFsync("VOL1/store", EIO, 1, true); },
       "can`t sync quarantine directory"},
      {"reads of the original end early", [&] { m_nss->CutReads("cut.exe", 3); },
       "can`t put file " + Volume("cut.exe") +
           " to quarantine: only 3 of its 8 bytes could be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = Original("cut.exe", "contents");
    c.fault();
    request_t request = Request(original, 8);
    try {
      PutToQuarantine(request, CleanScan(), Conf());
      ADD_FAILURE() << "the put succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
    }
    EXPECT_EQ(0, std::distance(fs::directory_iterator(store), fs::directory_iterator()));
    EXPECT_EQ("", request->m_quarantine_path);
    // Behind the mount, where no read is cut.
    EXPECT_EQ("contents", ReadWholeFile(m_nss->BackingDir("VOL1") + "/cut.exe"));
  }
}

// A restore removes the entry, the only other copy, once the target is
// written: a target whose bytes do not reach the disk must keep the entry.
TEST_F(QuarantineOnVolume, ARestoreWhoseTargetFailsToSyncKeepsTheEntry) {
  const std::string original = Original("restored.com", "contents");
  request_t request = Request(original, 8);
  PutToQuarantine(request, CleanScan(), Conf());
  const std::string data = request->m_quarantine_path;
  fs::remove(original);
  m_nss->FailFsync("restored.com", EIO);
  try {
    RestoreFromQuarantine(data, UserFile(original, Conf()), original, Conf());
    ADD_FAILURE() << "the restore succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(EIO, e.code().value()) << e.what();
  }
  EXPECT_EQ(Entry(data), m_store->Names());
  EXPECT_EQ("contents", ReadWholeFile(data));
  EXPECT_FALSE(fs::exists(original)) << "the unsynced target stayed";
}

}  // namespace
}  // namespace nss
}  // namespace quvex
