// GoneFiles: the bounds of the memory of files not found at their path, each
// drop named in a WARN line; and the hand-over of a request whose file a
// worker found gone.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/gone_files.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using Clock = GoneFiles::Clock;

// Every request made here has size 7, which is where the "size=7" in the expected warnings and
// `taken[0].size` come from.
CheckRequest Request(const std::string& path) { return CheckRequest(path, 7, ""); }

// Keeps the entries' order, so each comparison checks the order in which Take returned them as
// well as which names are there.
std::vector<std::string> Names(const std::vector<GoneFiles::Entry>& entries) {
  std::vector<std::string> names;
  for (const GoneFiles::Entry& entry : entries) names.push_back(entry.name);
  return names;
}

// Each test gets a memory bounded to 2 files and 60 s, whose clock is the lambda returning
// `m_now`, so a test moves time only by changing `m_now`.
class GoneFilesTest : public ::testing::Test {
 protected:
  std::vector<std::string> Warnings() const {
    return test_support::PolicyLogMessages(m_log, "WARN");
  }

  test_support::SyslogCapture m_log;
  Clock::time_point m_now = Clock::now();
  GoneFiles m_gone{2, std::chrono::seconds(60), [this] { return m_now; }};
};

TEST_F(GoneFilesTest, AFullMemoryDropsItsOldestFileWithAWarning) {
  m_gone.Add(Request("/v/a"), "\\a", 0);
  m_gone.Add(Request("/v/b"), "\\b", 1);
  EXPECT_TRUE(Warnings().empty());
  // A third file over a bound of 2: the oldest, `\a`, is dropped and named by its request's path
  // and size.
  m_gone.Add(Request("/v/c"), "\\c", 2);
  EXPECT_EQ(std::vector<std::string>({"[/v/a] size=7 - not scanned: not found at its path, and "
                                      "more than 2 such files wait for a directory rename"}),
            Warnings());
  const std::vector<GoneFiles::Entry> taken = m_gone.Take();
  EXPECT_EQ(std::vector<std::string>({"\\b", "\\c"}), Names(taken));
  EXPECT_EQ(1u, taken[0].position);
  EXPECT_EQ(7u, taken[0].size);
  EXPECT_EQ(0u, m_gone.Size());

  // Put back, they come before the files that came meanwhile, and the
  // bound drops the oldest of all.
  m_log.Clear();
  // `\d` arrives while `\b` and `\c` are out; PutBack puts them ahead of it, giving `\b`, `\c`,
  // `\d`, one over the bound, so `\b` is dropped and `\c`, `\d` remain.
  m_gone.Add(Request("/v/d"), "\\d", 3);
  m_gone.PutBack(taken);
  EXPECT_EQ(std::vector<std::string>({"[/v/b] size=7 - not scanned: not found at its path, and "
                                      "more than 2 such files wait for a directory rename"}),
            Warnings());
  EXPECT_EQ(std::vector<std::string>({"\\c", "\\d"}), Names(m_gone.Take()));
}

TEST_F(GoneFilesTest, AFileKeptLongerThanTheLifetimeIsDroppedWithAWarning) {
  m_gone.Add(Request("/v/old"), "\\old", 0);
  m_now += std::chrono::seconds(30);
  m_gone.Add(Request("/v/new"), "\\new", 0);
  // Now `\old` is 60 s old and `\new` 30 s: a file exactly at the lifetime is not yet expired.
  m_now += std::chrono::seconds(30);
  // Exactly the lifetime: still kept.
  std::vector<GoneFiles::Entry> taken = m_gone.Take();
  EXPECT_EQ(std::vector<std::string>({"\\old", "\\new"}), Names(taken));
  EXPECT_TRUE(Warnings().empty());
  m_gone.PutBack(taken);
  // At 61 s `\old` is past the lifetime and the next Take drops it with a warning, while `\new`,
  // at 31 s, stays.
  m_now += std::chrono::seconds(1);
  EXPECT_EQ(std::vector<std::string>({"\\new"}), Names(m_gone.Take()));
  EXPECT_EQ(std::vector<std::string>({"[/v/old] size=7 - not scanned: not found at its path, and "
                                      "no directory rename listed within 60 s moved it"}),
            Warnings());
}

TEST_F(GoneFilesTest, AnEntryKnowsWhetherItCameBeforeAPass) {
  m_gone.Add(Request("/v/a"), "\\a", 0);
  // Entries added before BeginPass carry a smaller pass number than the one it returns; those
  // added after carry exactly that number.
  const uint64_t pass = m_gone.BeginPass();
  m_gone.Add(Request("/v/b"), "\\b", 0);
  const std::vector<GoneFiles::Entry> taken = m_gone.Take();
  ASSERT_EQ(2u, taken.size());
  EXPECT_LT(taken[0].pass, pass);
  EXPECT_EQ(pass, taken[1].pass);
}

// The origin of every request the NSS collector makes.
class RecordingOrigin : public RequestOrigin {
 public:
  // Records only the path of each request handed back, so a case expects either its own path once
  // or nothing.
  void FileGone(const request_t& request) override { gone.push_back(request->m_filename); }
  std::vector<std::string> gone;
};

TEST(HandOverIfGoneTest, OnlyARequestWhoseFileIsGoneGoesBackToItsOrigin) {
  test_support::ScratchDir dir;
  test_support::WriteWholeFile(dir / "here", "x");
  test_support::WriteWholeFile(dir / "file", "x");
  const struct {
    std::string path;
    bool handed;
  } cases[] = {
      {dir / "gone", true},
      {dir / "gone/below", true},
      {dir / "file/below", true},  // ENOTDIR: a directory on the way is a file now
      {dir / "here", false},
      {dir.Path(), false},
  };
  for (const auto& c : cases) {
    const auto origin = std::make_shared<RecordingOrigin>();
    const request_t request(new CheckRequest(c.path, 1, ""), CheckRequest::deleter());
    request->m_origin = origin;
    // Each case's request has its own origin, so what `origin->gone` holds comes from this one
    // call.
    HandOverIfGone(request);
    EXPECT_EQ(c.handed ? std::vector<std::string>({c.path}) : std::vector<std::string>(),
              origin->gone)
        << c.path;
  }
  // Without an origin nothing happens.
  HandOverIfGone(request_t(new CheckRequest(dir / "gone", 1, ""), CheckRequest::deleter()));
}

TEST(ListedFileTest, AFileOfAVolumeThatHasGoneIsNobodysToFollow) {
  auto gone = std::make_shared<GoneFiles>(10, std::chrono::seconds(60));
  ListedFile listed("\\d\\f", 3, gone);
  const request_t request(new CheckRequest("/v/d/f", 5, ""), CheckRequest::deleter());
  listed.FileGone(request);
  const std::vector<GoneFiles::Entry> taken = gone->Take();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ("\\d\\f", taken[0].name);
  EXPECT_EQ(3u, taken[0].position);
  // The description is the request's path and size in the same form that begins the drop warnings.
  EXPECT_EQ("[/v/d/f] size=5", taken[0].description);
  // The reset destroys this test's only GoneFiles; the second FileGone is required only to return,
  // with nothing left to take the file.
  gone.reset();
  listed.FileGone(request);
}

}  // namespace
}  // namespace nss
}  // namespace quvex
