// The stand-in NSS mounted for a test: a fresh FUSE mount of nss-standin in a
// temporary directory, with one empty backing directory per volume, stopped
// and unmounted when the object goes (fusermount3 -u, lazily when busy), so
// no test leaves a mount behind.
//
// Layout: ManageDir() is the management directory (give it to the code under
// test as QX_NSS_MANAGE, or use NssStandinTest, which does); VolumesDir() is
// the volumes' mount directory (NSS/NSSVolumesMountDir), ending with '/';
// VolumePath(name) is one volume. Files made under VolumePath() are recorded
// as file events once the volume has a current epoch (startEventEpoch).
//
// The control methods drive the stand-in's control channel (the commands are
// listed in tests/standins/nss/standin_control.cpp); a SELECTOR is
// "[<where>:]<operation>" with <where> "files.cmd" or a volume name and
// <operation> a request element ("getFileInfo", "setFileInfo",
// "changeEventEpoch", ...), "standardInfo", "idInfo", or "*". Every control
// call throws std::runtime_error with the stand-in's reason when refused.
//
// Thread-safety: the control methods may be called from any thread (each
// opens its own handle on the control file); construction and destruction
// belong to one thread.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_NSS_STANDIN_H_
#define QUVEX_TESTS_POLICY_SUPPORT_NSS_STANDIN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/support/child_process.h"
#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace test_support {

// True when FUSE can be used here (/dev/fuse exists); else false and why.
bool NssStandinAvailable(std::string* reason);

// Skips the current test, with the reason, when FUSE is not available.
#define QX_SKIP_WITHOUT_FUSE()                                   \
  do {                                                           \
    std::string qx_fuse_reason;                                  \
    if (!::quvex::test_support::NssStandinAvailable(&qx_fuse_reason)) { \
      GTEST_SKIP() << qx_fuse_reason;                            \
    }                                                            \
  } while (0)

// The separator between the components of the names in the file events a
// stand-in records: NSS's backslash (the default), or '/', which NSS may
// list too.
enum class NssNameForm { kBackslash, kSlash };

// The name NSS lists in a file event for the path `relative` within its
// volume: a backslash before it and in place of each '/'.
std::string NssEventName(const std::string& relative);
// The same name in the slash form: "/" + `relative`.
std::string NssSlashEventName(const std::string& relative);
// The name in the form `form`, for tables of both forms.
std::string NssEventName(const std::string& relative, NssNameForm form);
// The suffix of a test that runs in each form: "Backslash" or "Slash".
std::string NssNameFormTestName(const ::testing::TestParamInfo<NssNameForm>& form);

struct LoggedRequest {
  std::string where;  // "files.cmd" or the volume name
  std::string text;   // the request's bytes exactly as written
};

class NssStandin {
 public:
  // Mounts the stand-in with these volumes, recording the names of file
  // events in the form `names`. Throws std::runtime_error (with the
  // stand-in's own error output) when it cannot be started or mounted.
  explicit NssStandin(const std::vector<std::string>& volumes = {"VOL1"},
                      NssNameForm names = NssNameForm::kBackslash);
  ~NssStandin();
  NssStandin(const NssStandin&) = delete;
  NssStandin& operator=(const NssStandin&) = delete;

  const std::string& MountDir() const { return m_mount; }
  std::string ManageDir() const { return m_mount + "/manage"; }
  std::string FilesCmd() const { return ManageDir() + "/files.cmd"; }
  std::string FileEvents(const std::string& volume) const {
    return ManageDir() + "/Volume/" + volume + "/FileEvents.xml";
  }
  std::string VolumesDir() const { return m_mount + "/volumes/"; }
  std::string VolumePath(const std::string& volume) const { return VolumesDir() + volume; }
  // The directory behind a volume: changes made there directly are not
  // recorded as events and bypass the attributes.
  std::string BackingDir(const std::string& volume) const;

  // One control command (lines: verb, then arguments); its output.
  std::string Control(const std::string& command) const;

  // Appends a raw "file" element to the volume's current epoch.
  void InjectEvent(const std::string& volume, const std::string& file_xml) const;
  // The next `count` requests matching `selector` get result `code` with
  // `description` at their operation's level.
  void FailNext(const std::string& selector, int code, const std::string& description,
                int count = 1) const;
  // ... get exactly `raw` as reply, followed by a zero byte or not.
  void ReplyNext(const std::string& selector, const std::string& raw, bool zero_byte = true,
                 int count = 1) const;
  // ... have their write (or the read of their reply) fail with `error`.
  void RefuseWrite(const std::string& selector, int error, int count = 1) const;
  void RefuseRead(const std::string& selector, int error, int count = 1) const;
  // ... wait for their reply until Release().
  void StallNext(const std::string& selector, int count = 1) const;
  // ... are carried out, but their reply is lost: `loss` "empty" (no byte),
  // "cut" (the first half) or "eio" (the read fails with EIO).
  void LoseReplyNext(const std::string& selector, const std::string& loss,
                     int count = 1) const;
  // Faults of the volumes' files, hitting the files whose path through the
  // mount holds `text`: the next `count` fsyncs fail with `error` (of
  // directories with `directory`); reads end at `length` bytes while the
  // size stays, as long as the mount lives.
  void FailFsync(const std::string& text, int error, int count = 1,
                 bool directory = false) const;
  void CutReads(const std::string& text, uint64_t length) const;
  // Whether a changeEventEpoch naming a closed epoch is refused (result -4)
  // rather than answered with a new epoch.
  void RefuseClosedChange(bool refuse) const;
  // The form of the names in the file events recorded from now on, on every
  // volume; the events recorded before keep theirs.
  void SetEventNames(NssNameForm form) const;
  // Every lstat of a volume entry from now on, the kernel's (getattr, and so
  // each lookup of a path component) and NSS's own (a file named in a
  // request), waits `delay` first: a slow volume. Zero ends it.
  void SetLstatDelay(std::chrono::microseconds delay) const;
  // Counts from now on the lstats of the volume entries whose path within
  // their volume holds `text`, the kernel's and NSS's own as above; how many
  // there were since.
  void CountLstats(const std::string& text) const;
  uint64_t LstatsCounted() const;
  // How many of the rules above are not used up yet.
  int PendingRules() const;
  // Returns once `count` requests are stalled (fails the test after 10 s).
  void WaitStalled(int count) const;
  void Release() const;

  // The modifier name NSS reports for the file at `path` (a full path).
  void SetModifier(const std::string& path, const std::string& name) const;
  // The file's attributes, blank-separated in the order readOnly,
  // deleteInhibit, copyInhibit ("" for none).
  std::string Attributes(const std::string& path) const;
  void SetAttributes(const std::string& path, const std::string& names) const;

  // The volume's current epoch ("" for none) and its closed ones.
  std::string CurrentEpoch(const std::string& volume) const;
  std::vector<std::string> ClosedEpochs(const std::string& volume) const;

  // Every request received since the start or the last ClearRequests.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests() const;
  std::string Dump() const;

 private:
  void Unmount();

  std::string m_scratch;
  std::string m_mount;
  ChildProcess m_process;
};

// A test with a mounted stand-in (volume VOL1) and QX_NSS_MANAGE pointing at
// its management directory; skipped when FUSE is not available.
class NssStandinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<NssStandin> m_nss;
  std::unique_ptr<ScopedEnv> m_manage_env;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_NSS_STANDIN_H_
