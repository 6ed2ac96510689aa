// A volume's passes on the mounted stand-in NSS when a directory rename moves
// a file after its event was listed: the file the modifier lookup or a
// worker finds gone is handed on where the renames listed next put it; one
// that no rename moved is forgotten once a pass has listed all that came
// before; and one listed before more renames than are kept is named in a
// WARN line.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "nss/daemon/nss_volume.h"
#include "nss/daemon/volume_files.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {
namespace {

using nss::NssVolume;

std::string WriteEvent(const std::string& name, size_t size) {
  return "<file><name>" + name + "</name><action>1</action><size>" + std::to_string(size) +
         "</size></file>";
}

std::string DirectoryRenameEvent(const std::string& from, const std::string& to) {
  return "<file><name>" + from + "</name><directory/><action>5</action><newName>" + to +
         "</newName></file>";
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

  FileCalls m_files;
};

// The modifier lookup finds the file gone: its event fails as it always did,
// and the next pass, which lists the rename, hands it on where it went.
// Another one, deleted, is forgotten at DEBUG once a pass that succeeds has
// listed what came before it, and not before.
TEST_F(VolumeFilesTest, AFileTheLookupFindsGoneIsHandedOnWhereTheNextRenameListedPutIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d2/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3) + WriteEvent("\\x\\g.com", 3));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  EXPECT_EQ(std::vector<std::string>(
                {"Error in processing some file on VOL1 volume: XML VFS response not successfully "
                 "(-2): no such file: " + Vol("d/f.com"),
                 "Error in processing some file on VOL1 volume: XML VFS response not successfully "
                 "(-2): no such file: " + Vol("x/g.com")}),
            Messages("ERROR"));

  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\d2"));
  m_nss->FailNext("VOL1:removeEventEpoch", -5, "busy");
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("d2/f.com")}), m_files.Calls());
  const std::string forgotten = GoneLine("x/g.com", "no directory rename moved it");
  EXPECT_FALSE(m_log.HasLineEndingWith(forgotten));

  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_log.HasLineEndingWith(forgotten));
  EXPECT_EQ(std::vector<std::string>({Call("d2/f.com")}), m_files.Calls());
  EXPECT_TRUE(Messages("WARN").empty());
}

// A worker found the file of a request gone: the request's origin keeps it
// until a pass lists the rename that moved it, even one listed before the
// worker came.
TEST_F(VolumeFilesTest, AFileAWorkerFindsGoneIsHandedOnWhereARenameListedSincePutIt) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  Make("d/e/f.com");
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\e\\f.com", 3));
  std::vector<nss::request_t> requests;
  volume->ProcessEvents([&](const std::string& path, uint64_t size, const std::string& modifier,
                            const std::shared_ptr<nss::RequestOrigin>& origin) {
    requests.emplace_back(new nss::CheckRequest(path, size, modifier), nss::CheckRequest::deleter());
    requests.back()->m_origin = origin;
  });
  ASSERT_EQ(1u, requests.size());
  ASSERT_TRUE(requests[0]->m_origin);

  Rename("d", "x");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\d", "\\x"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_TRUE(m_files.Calls().empty());
  requests[0]->m_origin->FileGone(requests[0]);
  Rename("x", "y");
  m_nss->InjectEvent("VOL1", DirectoryRenameEvent("\\x", "\\y"));
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({Call("y/e/f.com")}), m_files.Calls());
  EXPECT_TRUE(Messages("ERROR").empty());
}

// More renames listed since a file was listed than the volume keeps: where
// it went cannot be told any more, and a WARN line names it.
TEST_F(VolumeFilesTest, AFileListedBeforeMoreRenamesThanAreKeptIsNamedInAWarning) {
  auto volume = NssVolume::Create("VOL1", &m_conf);
  m_nss->InjectEvent("VOL1", WriteEvent("\\d\\f.com", 3));
  volume->ProcessEvents(m_files.Handler());
  std::string renames;
  for (size_t i = 0; i <= nss::VolumeFiles::kRenameHistory; ++i) {
    renames += DirectoryRenameEvent("\\r" + std::to_string(i), "\\s" + std::to_string(i));
  }
  m_nss->InjectEvent("VOL1", renames);
  volume->ProcessEvents(m_files.Handler());
  EXPECT_EQ(std::vector<std::string>({GoneLine(
                "d/f.com", "more directory renames were listed since than are kept")}),
            Messages("WARN"));
  EXPECT_TRUE(m_files.Calls().empty());
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
