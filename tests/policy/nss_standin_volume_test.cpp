// The stand-in NSS over a real mount: file events recorded with NSS's epoch
// semantics, their names in either form, the attributes taking effect, the metadata attribute, modifier
// names, the control channel and a clean stop.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/support/deep_tree.h"
#include "policy/support/nss_standin.h"

namespace quvex {
namespace test_support {
namespace {

// One raw exchange: the request written at offset 0, the reply read back
// from offset 0 up to the end (its zero byte included).
std::string Exchange(const std::string& file, const std::string& request) {
  // EXPECT rather than ASSERT: on a failed open the pread below fails too and the reply is empty.
  base::Descriptor fd(::open(file.c_str(), O_RDWR));
  EXPECT_TRUE(fd.IsValid()) << file;
  EXPECT_EQ(static_cast<ssize_t>(request.size()),
            ::pwrite(fd.Get(), request.data(), request.size(), 0));
  // Up to 65536 bytes are read back in one pread.
  std::string reply(65536, '\0');
  const ssize_t got = ::pread(fd.Get(), &reply[0], reply.size(), 0);
  // A failed read, such as the "eio" loss below, yields an empty reply rather than an error.
  reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return reply;
}

// Builds one self-closing request; for example EventRequest("changeEventEpoch", "1") gives
// <changeEventEpoch epochNumber="1"/> inside nssRequest/fileEventList, and with an empty epoch the
// attribute is left out.
std::string EventRequest(const std::string& operation, const std::string& epoch = "") {
  return "<nssRequest><fileEventList><" + operation +
         (epoch.empty() ? "" : " epochNumber=\"" + epoch + "\"") +
         "/></fileEventList></nssRequest>";
}

// Builds a success reply: an outer result 0, then the operation with its own result 0 around the
// body, ending with the zero byte that the reply carries.
std::string EventReply(const std::string& operation, const std::string& body) {
  return "<nssReply><fileEventList><result value=\"0\"/><" + operation +
         "><result value=\"0\"/>" + body + "</" + operation + "></fileEventList></nssReply>" +
         std::string(1, '\0');
}

// The outer result stays 0 and only the operation's result carries the code; the text goes in as
// given, so callers pass it already escaped (&apos;).
std::string EventError(const std::string& operation, int code, const std::string& text) {
  return "<nssReply><fileEventList><result value=\"0\"/><" + operation + "><result value=\"" +
         std::to_string(code) + "\"><description>" + text + "</description></result></" +
         operation + "></fileEventList></nssReply>" + std::string(1, '\0');
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

class NssStandinVolumeTest : public NssStandinTest {
 protected:
  // The file-event control file of VOL1, which every Exchange in this fixture writes to and reads
  // from.
  std::string Events() const { return m_nss->FileEvents("VOL1"); }
  std::string Vol(const std::string& name) const { return m_nss->VolumePath("VOL1") + "/" + name; }
  // Starts an epoch, ignores the reply and returns the epoch that m_nss reports as current; the
  // first call gives "1".
  std::string Start() {
    Exchange(Events(), EventRequest("startEventEpoch"));
    return m_nss->CurrentEpoch("VOL1");
  }
};

TEST_F(NssStandinVolumeTest, RecordsChangesIntoTheCurrentEpoch) {
  // Written before any epoch exists, so it appears in no list below.
  WriteFile(Vol("before.txt"), "unseen");  // no epoch yet: dropped
  ASSERT_EQ("1", Start());
  WriteFile(Vol("a.txt"), "hello");
  ASSERT_EQ(0, ::mkdir(Vol("dir").c_str(), 0755));
  ASSERT_EQ(0, ::rename(Vol("a.txt").c_str(), Vol("dir/b.txt").c_str()));
  ASSERT_EQ(0, ::chmod(Vol("dir/b.txt").c_str(), 0600));
  ASSERT_EQ(0, ::truncate(Vol("dir/b.txt").c_str(), 2));
  ASSERT_EQ(0, ::unlink(Vol("dir/b.txt").c_str()));
  ASSERT_EQ(0, ::rename(Vol("dir").c_str(), Vol("d2").c_str()));
  ASSERT_EQ(0, ::rmdir(Vol("d2").c_str()));

  // Changing epoch 1 closes it and makes 2 current; only a closed epoch can be listed (an active
  // one gets -3, see below).
  EXPECT_EQ(EventReply("changeEventEpoch", "<newEpoch number=\"2\"/>"),
            Exchange(Events(), EventRequest("changeEventEpoch", "1")));
  // Recorded into epoch 2, so it is missing from the list of 1.
  WriteFile(Vol("later.txt"), "x");  // into epoch 2
  // Names are relative to the volume with a leading separator; writes, mkdir, link and truncate
  // are action 1, a mode change 4, a rename 5 with newName, a removal 2; files carry their size at
  // that moment (5, then 2 after the truncate), while directories and removals carry none.
  EXPECT_EQ(EventReply("listFileEvents",
                       "<file><name>\\a.txt</name><action>1</action><size>5</size></file>"
                       "<file><name>\\dir</name><directory/><action>1</action></file>"
                       "<file><name>\\a.txt</name><action>5</action><newName>\\dir\\b.txt</newName>"
                       "<size>5</size></file>"
                       "<file><name>\\dir\\b.txt</name><action>4</action><size>5</size></file>"
                       "<file><name>\\dir\\b.txt</name><action>1</action><size>2</size></file>"
                       "<file><name>\\dir\\b.txt</name><action>2</action></file>"
                       "<file><name>\\dir</name><directory/><action>5</action>"
                       "<newName>\\d2</newName></file>"
                       "<file><name>\\d2</name><directory/><action>2</action></file>"),
            Exchange(Events(), EventRequest("listFileEvents", "1")));
  EXPECT_EQ(EventReply("removeEventEpoch", ""),
            Exchange(Events(), EventRequest("removeEventEpoch", "1")));
  // Epoch numbers keep growing after a removal: 3 follows 2.
  EXPECT_EQ(EventReply("changeEventEpoch", "<newEpoch number=\"3\"/>"),
            Exchange(Events(), EventRequest("changeEventEpoch", "2")));
  EXPECT_EQ(EventReply("listFileEvents",
                       "<file><name>\\later.txt</name><action>1</action><size>1</size></file>"),
            Exchange(Events(), EventRequest("listFileEvents", "2")));
}

// The names of recorded events in each form the stand-in is started with:
// a file event, a directory rename and the deletions of a file and of a
// directory, each name with a separator inside as well as before it.
TEST(NssStandinEventNames, RecordsNamesInTheFormItWasStartedWith) {
  QX_SKIP_WITHOUT_FUSE();
  const struct {
    NssNameForm form;
    std::string top, dir, file, renamed, moved;
  } cases[] = {
      {NssNameForm::kBackslash, "\\top", "\\top\\dir", "\\top\\dir\\a.txt", "\\top\\d2",
       "\\top\\d2\\a.txt"},
      {NssNameForm::kSlash, "/top", "/top/dir", "/top/dir/a.txt", "/top/d2", "/top/d2/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    // A fresh NssStandin per form, so each case starts without epochs.
    NssStandin nss({"VOL1"}, c.form);
    const std::string events = nss.FileEvents("VOL1");
    const auto vol = [&nss](const std::string& name) { return nss.VolumePath("VOL1") + "/" + name; };
    ASSERT_EQ(0, ::mkdir(vol("top").c_str(), 0755));  // no epoch yet: dropped
    Exchange(events, EventRequest("startEventEpoch"));
    ASSERT_EQ(0, ::mkdir(vol("top/dir").c_str(), 0755));
    WriteFile(vol("top/dir/a.txt"), "hello");
    ASSERT_EQ(0, ::rename(vol("top/dir").c_str(), vol("top/d2").c_str()));
    ASSERT_EQ(0, ::unlink(vol("top/d2/a.txt").c_str()));
    ASSERT_EQ(0, ::rmdir(vol("top/d2").c_str()));
    Exchange(events, EventRequest("changeEventEpoch", "1"));
    // The file removed after its directory's rename is recorded under the new directory name, and
    // the removed directory under its renamed name.
    EXPECT_EQ(EventReply("listFileEvents",
                         "<file><name>" + c.dir + "</name><directory/><action>1</action></file>"
                         "<file><name>" + c.file + "</name><action>1</action><size>5</size></file>"
                         "<file><name>" + c.dir + "</name><directory/><action>5</action>"
                         "<newName>" + c.renamed + "</newName></file>"
                         "<file><name>" + c.moved + "</name><action>2</action></file>"
                         "<file><name>" + c.renamed + "</name><directory/><action>2</action></file>"),
              Exchange(events, EventRequest("listFileEvents", "1")));
    // NssEventName gives the recorded form of a volume-relative path, the same form that the list
    // above holds.
    EXPECT_EQ(c.moved, NssEventName("top/d2/a.txt", c.form));
  }
}

// The form changed on a running stand-in applies to the events recorded
// from then on, within the same epoch; a backslash inside a component stays
// in either form.
TEST_F(NssStandinVolumeTest, SwitchesTheFormOfLaterEvents) {
  ASSERT_EQ(0, ::mkdir(Vol("top").c_str(), 0755));
  Start();
  // Under the backslash form this name lists as \top\a\b.txt, which reads like one level deeper;
  // under the slash form the backslash inside c\d.txt stays visible.
  WriteFile(Vol("top/a\\b.txt"), "1");
  m_nss->SetEventNames(NssNameForm::kSlash);
  WriteFile(Vol("top/c\\d.txt"), "22");
  m_nss->SetEventNames(NssNameForm::kBackslash);
  WriteFile(Vol("top/e.txt"), "333");
  // An unknown form value is refused with an exception.
  EXPECT_THROW(m_nss->Control("event-names\nforward"), std::runtime_error);
  Exchange(Events(), EventRequest("changeEventEpoch", "1"));
  EXPECT_EQ(EventReply("listFileEvents",
                       "<file><name>\\top\\a\\b.txt</name><action>1</action><size>1</size></file>"
                       "<file><name>/top/c\\d.txt</name><action>1</action><size>2</size></file>"
                       "<file><name>\\top\\e.txt</name><action>1</action><size>3</size></file>"),
            Exchange(Events(), EventRequest("listFileEvents", "1")));
}

// Epoch requests naming epochs in each state, after start (1, closed by
// change to 2) and a removal of 1 by an earlier case.
TEST_F(NssStandinVolumeTest, EpochRequestsFollowTheEpochsState) {
  Start();
  Exchange(Events(), EventRequest("changeEventEpoch", "1"));  // 1 closed, 2 current
  struct Case {
    std::string request;
    std::string reply;
  };
  // The cases run in order on shared state, each reply depending on those before it: removing 1
  // succeeds once and then gets -2, "01" is not taken as 1, and after the reset and the removal of
  // 2 a new start still gives 3, so numbers are not reused.
  const Case cases[] = {
      {EventRequest("listEpochs"),
       EventReply("listEpochs", "<activeEpochs><epoch number=\"2\"/></activeEpochs>"
                                "<usedEpochs><epoch number=\"1\"/></usedEpochs>")},
      {EventRequest("listFileEvents", "2"),
       EventError("listFileEvents", -3, "epoch &apos;2&apos; is still active")},
      {EventRequest("listFileEvents", "9"),
       EventError("listFileEvents", -2, "unknown epoch &apos;9&apos;")},
      {EventRequest("changeEventEpoch", "01"),
       EventError("changeEventEpoch", -2, "unknown epoch &apos;01&apos;")},
      {EventRequest("removeEventEpoch", "1"), EventReply("removeEventEpoch", "")},
      {EventRequest("removeEventEpoch", "1"),
       EventError("removeEventEpoch", -2, "unknown epoch &apos;1&apos;")},
      {"<nssRequest><fileEventList><setInactiveEpochInterval value=\"10\"/>"
       "</fileEventList></nssRequest>",
       EventReply("setInactiveEpochInterval", "")},
      {EventRequest("resetEventList"), EventReply("resetEventList", "")},
      {EventRequest("removeEventEpoch", "2"), EventReply("removeEventEpoch", "")},
      {EventRequest("listEpochs"),
       EventReply("listEpochs", "<activeEpochs></activeEpochs><usedEpochs></usedEpochs>")},
      {EventRequest("startEventEpoch"), EventReply("startEventEpoch", "<newEpoch number=\"3\"/>")},
      {EventRequest("bogus"),
       "<nssReply><fileEventList><result value=\"-1\"><description>unknown file-event "
       "request bogus</description></result></fileEventList></nssReply>" + std::string(1, '\0')},
      {"<nssRequest><fileEventList>",
       "<nssReply><fileEventList><result value=\"-1\"><description>malformed request: "
       "unexpected end of data</description></result></fileEventList></nssReply>" + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, Exchange(Events(), c.request)) << c.request;
  }
}

TEST_F(NssStandinVolumeTest, AttributesTakeEffect) {
  const std::string file = Vol("guarded.txt");
  WriteFile(file, "data");
  struct Case {
    const char* attribute;
    bool can_read, can_write, can_unlink;
  };
  // Each row says whether an attribute still lets the file be opened for reading, opened for
  // writing or truncated, and unlinked.
  const Case cases[] = {
      {"readOnly", true, false, true},
      {"deleteInhibit", true, true, false},
      {"copyInhibit", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    m_nss->SetAttributes(file, c.attribute);
    EXPECT_EQ(c.attribute, m_nss->Attributes(file));
    // Cleared so that the EACCES check reads the errno of the refused unlink only.
    errno = 0;
    EXPECT_EQ(c.can_read, base::Descriptor(::open(file.c_str(), O_RDONLY)).IsValid());
    EXPECT_EQ(c.can_write, base::Descriptor(::open(file.c_str(), O_WRONLY)).IsValid());
    // Truncating to 4 bytes leaves the 4-byte "data" as it was, which the check at the end relies
    // on.
    EXPECT_EQ(c.can_write, ::truncate(file.c_str(), 4) == 0);
    const std::string twin = Vol("twin.txt");
    // A hard link, so a refused unlink of twin shows that the attribute follows the file and not
    // its name.
    ASSERT_EQ(0, ::link(file.c_str(), twin.c_str()));  // the same file, another name
    EXPECT_EQ(c.can_unlink, ::unlink(twin.c_str()) == 0);
    // While unlink is refused, the attribute is cleared first so that twin can be removed and the
    // next case can link again.
    if (!c.can_unlink) {
      EXPECT_EQ(EACCES, errno);
      m_nss->SetAttributes(file, "");
      ASSERT_EQ(0, ::unlink(twin.c_str()));
    }
    m_nss->SetAttributes(file, "");
  }
  EXPECT_EQ("data", [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
}

TEST_F(NssStandinVolumeTest, KeepsTheMetadataAttributePerFile) {
  const std::string file = Vol("m.txt");
  WriteFile(file, "x");
  char buffer[64];
  // The attribute is absent until set: the call fails with ENODATA.
  EXPECT_EQ(-1, ::getxattr(file.c_str(), "netware.metadata", buffer, sizeof buffer));
  EXPECT_EQ(ENODATA, errno);
  // The length 7 is given because the value holds zero bytes, at which a plain C-string
  // constructor would stop.
  const std::string metadata("\0\x01meta\0", 7);
  ASSERT_EQ(0, ::setxattr(file.c_str(), "netware.metadata", metadata.data(), metadata.size(), 0));
  ASSERT_EQ(0, ::rename(file.c_str(), Vol("moved.txt").c_str()));
  // A null buffer asks only for the size; the value moved with the rename.
  EXPECT_EQ(7, ::getxattr(Vol("moved.txt").c_str(), "netware.metadata", nullptr, 0));
  ASSERT_EQ(7, ::getxattr(Vol("moved.txt").c_str(), "netware.metadata", buffer, sizeof buffer));
  EXPECT_EQ(metadata, std::string(buffer, 7));
  // A 3-byte buffer is too small for 7 bytes and fails with ERANGE.
  EXPECT_EQ(-1, ::getxattr(Vol("moved.txt").c_str(), "netware.metadata", buffer, 3));
  EXPECT_EQ(ERANGE, errno);
  // Only netware.metadata is taken; another attribute name is refused.
  EXPECT_EQ(-1, ::setxattr(Vol("moved.txt").c_str(), "user.other", "v", 1, 0));
  // An empty value can be stored, and reading it back then gives length 0.
  EXPECT_EQ(0, ::setxattr(Vol("moved.txt").c_str(), "netware.metadata", "", 0, 0));
  EXPECT_EQ(0, ::getxattr(Vol("moved.txt").c_str(), "netware.metadata", buffer, sizeof buffer));
}

// A files.cmd request asking for the modifier of one file, named by the absolute path as given.
std::string IdInfoRequest(const std::string& path) {
  return "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest><fileInfo>"
         "<getFileInfo><fileName>" + path + "</fileName><typeOfInfo><idInfo/></typeOfInfo>"
         "</getFileInfo></fileInfo></fileRequest>";
}

std::string IdInfoReply(const std::string& name) {
  return "<fileReply><result value=\"0\"/><fileInfo><getFileInfo><result value=\"0\"/>"
         "<idInfo><modifier><name>" + name + "</name></modifier></idInfo></getFileInfo>"
         "</fileInfo></fileReply>" + std::string(1, '\0');
}

TEST_F(NssStandinVolumeTest, ServesModifierNamesAndInjectedEvents) {
  const std::string file = Vol("m.txt");
  WriteFile(file, "x");
  // Before SetModifier a file reports the default modifier name.
  EXPECT_EQ(IdInfoReply(".CN=root.O=standin"), Exchange(m_nss->FilesCmd(), IdInfoRequest(file)));
  m_nss->SetModifier(file, "[Super<visor>]");
  // The name is escaped in the reply: < and > become &lt; and &gt;.
  EXPECT_EQ(IdInfoReply("[Super&lt;visor&gt;]"), Exchange(m_nss->FilesCmd(), IdInfoRequest(file)));
  EXPECT_EQ("<fileReply><result value=\"-1\"><description>unknown request</description>"
            "</result></fileReply>" + std::string(1, '\0'),
            Exchange(m_nss->FilesCmd(), "<other/>"));

  // An injected event needs an open epoch; without one the call throws.
  EXPECT_THROW(m_nss->InjectEvent("VOL1", "<file/>"), std::runtime_error);  // no epoch yet
  Start();
  const std::string raw = "<file><name><![CDATA[\\raw]]></name><action>1</action></file>";
  m_nss->InjectEvent("VOL1", raw);
  Exchange(Events(), EventRequest("changeEventEpoch", "1"));
  // The injected text is listed exactly as given, its CDATA section included.
  EXPECT_EQ(EventReply("listFileEvents", raw),
            Exchange(Events(), EventRequest("listFileEvents", "1")));
}

// Deep directories give paths longer than PATH_MAX below the mount, which no
// single call takes: every operation on an entry down there is served, and
// recorded under its long name, and so are the requests that name it.
TEST_F(NssStandinVolumeTest, ServesEntriesBelowAPathLongerThanPathMax) {
  // Directory names whose joined path is longer than PATH_MAX, so every call below works relative
  // to a descriptor.
  const std::vector<std::string> names = DeepDirectoryNames(PATH_MAX);
  const std::string deep = JoinedPath(names);
  // An O_PATH descriptor of the volume only serves as the base for the *at calls.
  const base::Descriptor volume(::open(Vol("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Made before Start, so the creation of these directories is not listed.
  const base::Descriptor bottom = MakeNestedDirectories(volume.Get(), names);  // no epoch yet
  ASSERT_TRUE(bottom.IsValid()) << std::strerror(errno);
  // A path through the bottom directory's descriptor, for calls without an
  // *at form.
  const std::string through = "/proc/self/fd/" + std::to_string(bottom.Get()) + "/";
  ASSERT_EQ("1", Start());
  {
    // In its own scope, so the descriptor is closed before the mode change.
    const base::Descriptor file(
        ::openat(bottom.Get(), "a.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.IsValid()) << std::strerror(errno);
    ASSERT_EQ(5, ::write(file.Get(), "hello", 5));
  }
  ASSERT_EQ(0, ::fchmodat(bottom.Get(), "a.txt", 0600, 0));
  ASSERT_EQ(0, ::renameat(bottom.Get(), "a.txt", bottom.Get(), "b.txt"));
  ASSERT_EQ(0, ::linkat(bottom.Get(), "b.txt", bottom.Get(), "c.txt", 0));
  ASSERT_EQ(0, ::symlinkat("b.txt", bottom.Get(), "link"));
  ASSERT_EQ(0, ::truncate((through + "b.txt").c_str(), 2));
  ASSERT_EQ(0, ::setxattr((through + "b.txt").c_str(), "netware.metadata", "m", 1, 0));
  char buffer[16] = {};
  EXPECT_EQ(1, ::getxattr((through + "b.txt").c_str(), "netware.metadata", buffer, sizeof buffer));
  // 5 is the length of the link's target "b.txt".
  EXPECT_EQ(5, ::readlinkat(bottom.Get(), "link", buffer, sizeof buffer));
  struct stat st;
  // c.txt is the same file as b.txt: it shows b.txt's mode 0600 and the size 2 left by the
  // truncate.
  ASSERT_EQ(0, ::fstatat(bottom.Get(), "c.txt", &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(2, st.st_size);
  struct statvfs volume_status;
  EXPECT_EQ(0, ::fstatvfs(bottom.Get(), &volume_status));
  std::vector<std::string> listed;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a new descriptor is
  // opened instead of handing over bottom.
  DIR* dir = ::fdopendir(::openat(bottom.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_NE(nullptr, dir);
  while (const dirent* entry = ::readdir(dir)) listed.push_back(entry->d_name);
  ::closedir(dir);
  // Sorted because readdir gives no order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", "b.txt", "c.txt", "link"}), listed);

  // The long path only goes into request text and into m_nss, never into a system call of its own.
  const std::string file = Vol(deep + "/b.txt");
  EXPECT_EQ(IdInfoReply(".CN=root.O=standin"), Exchange(m_nss->FilesCmd(), IdInfoRequest(file)));
  m_nss->SetAttributes(file, "deleteInhibit");
  EXPECT_EQ("deleteInhibit", m_nss->Attributes(file));
  // The deleteInhibit set through b.txt's name also blocks c.txt, the same file.
  EXPECT_NE(0, ::unlinkat(bottom.Get(), "c.txt", 0));  // the same file
  EXPECT_EQ(EACCES, errno);
  m_nss->SetAttributes(file, "");
  ASSERT_EQ(0, ::unlinkat(bottom.Get(), "c.txt", 0));

  const auto event = [&deep](const std::string& name, const std::string& rest) {
    return "<file><name>" + NssEventName(deep + "/" + name) + "</name>" + rest + "</file>";
  };
  Exchange(Events(), EventRequest("changeEventEpoch", "1"));
  // The order is that of the calls; SetAttributes and the reads add nothing to the list, and
  // setxattr is recorded as action 4 with the size at that time.
  EXPECT_EQ(EventReply("listFileEvents",
                       event("a.txt", "<action>1</action><size>5</size>") +
                           event("a.txt", "<action>4</action><size>5</size>") +
                           event("a.txt", "<action>5</action><newName>" +
                                              NssEventName(deep + "/b.txt") +
                                              "</newName><size>5</size>") +
                           event("c.txt", "<action>1</action><size>5</size>") +
                           event("link", "<action>1</action><size>5</size>") +
                           event("b.txt", "<action>1</action><size>2</size>") +
                           event("b.txt", "<action>4</action><size>2</size>") +
                           event("c.txt", "<action>2</action>")),
            Exchange(Events(), EventRequest("listFileEvents", "1")));
}

TEST_F(NssStandinVolumeTest, StallsARequestUntilReleased) {
  Start();
  // The key names the volume and the operation whose next request is held.
  m_nss->StallNext("VOL1:changeEventEpoch");
  // Runs on its own thread, because the exchange blocks until Release.
  std::future<std::string> stalled = std::async(std::launch::async, [this] {
    return Exchange(Events(), EventRequest("changeEventEpoch", "1"));
  });
  // Waits until one request is held, so the requests below surely run while it is stalled.
  m_nss->WaitStalled(1);
  // Other requests and files are served meanwhile.
  EXPECT_EQ(EventReply("listEpochs", "<activeEpochs><epoch number=\"1\"/></activeEpochs>"
                                     "<usedEpochs></usedEpochs>"),
            Exchange(Events(), EventRequest("listEpochs")));
  m_nss->Release();
  EXPECT_EQ(EventReply("changeEventEpoch", "<newEpoch number=\"2\"/>"), stalled.get());
}

// A request whose reply is lost is carried out all the same: no reply, half
// of it, or an EIO read (no bytes).
TEST_F(NssStandinVolumeTest, LosesTheReplyOfARequestItCarriedOut) {
  Start();  // 1
  const std::string changed = EventReply("changeEventEpoch", "<newEpoch number=\"2\"/>");
  // Each case names the epoch left current by the one before (1, 2, 3), so a lost reply still
  // advanced the epoch.
  const struct {
    const char* loss;
    std::string named;  // the epoch the change names
    std::string reply;
    std::string current;  // NSS's current epoch afterwards
  } cases[] = {
      {"empty", "1", "", "2"},
      // The first half of the reply, which does not reach the epoch number.
      {"cut", "2", std::string(changed, 0, changed.size() / 2) + '\0', "3"},
      {"eio", "3", "", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    m_nss->LoseReplyNext("VOL1:changeEventEpoch", c.loss);
    // "empty" gives no bytes, "cut" the first half and a zero byte, and "eio" a failed read that
    // Exchange turns into an empty reply.
    EXPECT_EQ(c.reply, Exchange(Events(), EventRequest("changeEventEpoch", c.named)));
    EXPECT_EQ(c.current, m_nss->CurrentEpoch("VOL1"));
    // Each loss rule is used up by the one request it matched.
    EXPECT_EQ(0, m_nss->PendingRules());
  }
}

TEST_F(NssStandinVolumeTest, ChangesOfAClosedEpochOpenANewOneOrAreRefused) {
  Start();
  Exchange(Events(), EventRequest("changeEventEpoch", "1"));  // 1 closed, 2 current
  // By default a change that names the closed epoch 1 still opens a new epoch, 3.
  EXPECT_EQ(EventReply("changeEventEpoch", "<newEpoch number=\"3\"/>"),
            Exchange(Events(), EventRequest("changeEventEpoch", "1")));
  // From here on such a change gets -4, and the current epoch stays 3.
  m_nss->RefuseClosedChange(true);
  EXPECT_EQ(EventError("changeEventEpoch", -4, "epoch &apos;1&apos; is closed"),
            Exchange(Events(), EventRequest("changeEventEpoch", "1")));
  EXPECT_EQ("3", m_nss->CurrentEpoch("VOL1"));
  EXPECT_EQ(EventReply("changeEventEpoch", "<newEpoch number=\"4\"/>"),
            Exchange(Events(), EventRequest("changeEventEpoch", "3")));
}

// Requests are logged verbatim, trailing newline and tab included, even when they are not XML;
// "where" holds the volume name, or files.cmd for the file requests.
TEST_F(NssStandinVolumeTest, LogsEveryRequestAsWritten) {
  const std::string odd = "<nssRequest><fileEventList><listEpochs/></fileEventList></nssRequest>\n\t";
  Exchange(Events(), odd);
  Exchange(m_nss->FilesCmd(), "not xml");
  const std::vector<LoggedRequest> requests = m_nss->Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("VOL1", requests[0].where);
  EXPECT_EQ(odd, requests[0].text);
  EXPECT_EQ("files.cmd", requests[1].where);
  EXPECT_EQ("not xml", requests[1].text);
  m_nss->ClearRequests();
  EXPECT_TRUE(m_nss->Requests().empty());
}

TEST(NssStandinLifetime, StopsCleanlyOnSigtermWithARequestStalled) {
  QX_SKIP_WITHOUT_FUSE();
  std::string mount;
  std::future<std::string> stalled;
  {
    // Scoped so that its destruction, with a request held, ends the block.
    NssStandin nss;
    mount = nss.MountDir();
    // "*" holds the next request of any kind, here the one to files.cmd.
    nss.StallNext("*");
    stalled = std::async(std::launch::async, [&nss] {
      return Exchange(nss.FilesCmd(), "<x/>");
    });
    nss.WaitStalled(1);
  }  // SIGTERM, wait, unmount
  // The reply is not checked; the call only has to return rather than block for ever.
  stalled.get();  // let go (answered or refused) when the stand-in stopped
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string all((std::istreambuf_iterator<char>(mounts)), {});
  // After the stop the mount directory no longer appears in this process's mount table.
  EXPECT_EQ(std::string::npos, all.find(mount));
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
