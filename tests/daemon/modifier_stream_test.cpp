// The modifier lookup's "files.cmd" stream on the mounted stand-in NSS: one
// stream per thread, kept across lookups, left ready by every exchange,
// replaced after a failed one, and gone with its thread.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "nss/daemon/modifier.h"

namespace quvex {
namespace test_support {
namespace {

// The descriptors of this process open on `file`.
int OpenDescriptors(const std::string& file) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  while (const dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && file == std::string(target, static_cast<size_t>(length))) ++count;
  }
  ::closedir(fds);
  return count;
}

// What a lookup returned: the modifier, or "error: " + what().
std::string ModifierOf(const std::string& path) {
  try {
    return nss::GetModifierName(path);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

class ModifierStreamTest : public CollectNssTest {
 protected:
  void SetUp() override {
    CollectNssTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"a.txt", "b.txt"}) {
      std::ofstream(m_nss->BackingDir("VOL1") + "/" + name) << "x";
    }
    m_nss->SetModifier(Vol("a.txt"), ".CN=anne.O=corp");
    m_nss->SetModifier(Vol("b.txt"), "[bert]");
  }
  int IdInfoRequests() const {
    int count = 0;
    for (const LoggedRequest& request : m_nss->Requests()) {
      count += request.text.find("<idInfo/>") != std::string::npos;
    }
    return count;
  }
};

TEST_F(ModifierStreamTest, LookupsOfOneThreadShareOneStream) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ("anne", ModifierOf(Vol("a.txt")));
    ASSERT_EQ("bert", ModifierOf(Vol("b.txt")));
  }
  EXPECT_EQ(1, OpenDescriptors(m_nss->FilesCmd()));
  EXPECT_EQ(40, IdInfoRequests());

  // Another thread has a stream of its own, which ends with the thread.
  std::string other;
  std::thread([&] { other = ModifierOf(Vol("b.txt")); }).join();
  EXPECT_EQ("bert", other);
  EXPECT_EQ(1, OpenDescriptors(m_nss->FilesCmd()));
  EXPECT_EQ("anne", ModifierOf(Vol("a.txt")));
}

// Every way an exchange can fail: once on the stream kept from the lookups
// before, the request goes again on a fresh stream and the lookup succeeds;
// twice, the lookup fails with the exchange's error. Either way the next
// lookup works, on one stream.
TEST_F(ModifierStreamTest, AFailedExchangeCostsNoLaterLookup) {
  const std::string eio = std::strerror(EIO);
  const struct {
    const char* fault;
    std::function<void(const NssStandin&, int)> inject;
    std::string error;
    int logged;  // 1 when NSS sees the failed request, 0 when its write failed
  } cases[] = {
      {"refused write",
       [](const NssStandin& nss, int count) { nss.RefuseWrite("files.cmd:idInfo", EIO, count); },
       "error with VFS communication: " + eio, 0},
      {"refused read",
       [](const NssStandin& nss, int count) { nss.RefuseRead("files.cmd:idInfo", EIO, count); },
       "error in read response from VFS: " + eio, 1},
      {"no reply at all",
       [](const NssStandin& nss, int count) { nss.ReplyNext("files.cmd:idInfo", "", false, count); },
       "error in read response from VFS: empty reply", 1},
      {"malformed reply",
       [](const NssStandin& nss, int count) {
         nss.ReplyNext("files.cmd:idInfo", "<fileReply><result", true, count);
       },
       "expected >", 1},
  };
  ASSERT_EQ("anne", ModifierOf(Vol("a.txt")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    m_nss->ClearRequests();
    c.inject(*m_nss, 1);
    EXPECT_EQ("bert", ModifierOf(Vol("b.txt")));
    EXPECT_EQ(1 + c.logged, IdInfoRequests());

    c.inject(*m_nss, 2);
    EXPECT_EQ("error: " + c.error, ModifierOf(Vol("b.txt")));
    EXPECT_EQ("anne", ModifierOf(Vol("a.txt")));
    EXPECT_EQ(2 + 3 * c.logged, IdInfoRequests());
    EXPECT_EQ(1, OpenDescriptors(m_nss->FilesCmd()));
  }
}

// A negative answer is NSS's verdict on the file, not a broken stream: it
// is not asked again, and the stream stays.
TEST_F(ModifierStreamTest, ANegativeAnswerIsNotAskedAgain) {
  ASSERT_EQ("anne", ModifierOf(Vol("a.txt")));
  m_nss->ClearRequests();
  m_nss->FailNext("files.cmd:idInfo", -5, "busy");
  EXPECT_EQ("error: XML VFS response not successfully (-5): busy", ModifierOf(Vol("a.txt")));
  EXPECT_EQ("bert", ModifierOf(Vol("b.txt")));
  EXPECT_EQ(2, IdInfoRequests());
  EXPECT_EQ(1, OpenDescriptors(m_nss->FilesCmd()));
}

// The management directory is read at every lookup: a new one gets a new
// stream, and the old file is closed.
TEST_F(ModifierStreamTest, ANewManagementDirectoryGetsANewStream) {
  ASSERT_EQ("anne", ModifierOf(Vol("a.txt")));
  NssStandin second;
  std::ofstream(second.BackingDir("VOL1") + "/c.txt") << "x";
  const std::string c = second.VolumePath("VOL1") + "/c.txt";
  second.SetModifier(c, "[carl]");
  {
    ScopedEnv manage("QX_NSS_MANAGE", second.ManageDir().c_str());
    EXPECT_EQ("carl", ModifierOf(c));
    EXPECT_EQ(0, OpenDescriptors(m_nss->FilesCmd()));
    EXPECT_EQ(1, OpenDescriptors(second.FilesCmd()));
  }
  EXPECT_EQ("anne", ModifierOf(Vol("a.txt")));
  EXPECT_EQ(0, OpenDescriptors(second.FilesCmd()));
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
