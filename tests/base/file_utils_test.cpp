// File and directory utilities: results, file contents, permission bits and
// the exact log lines, with paths that hold the quoting characters.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::ReadWholeFile;
using test_support::ScratchDir;
using test_support::SyslogCapture;
using test_support::WriteWholeFile;

namespace fs = boost::filesystem;

// A name that needs quoting: both escaped characters and a blank.
const char kAwkwardName[] = "a \"b\" & c.txt";

// "<dir>/a "b" & c.txt" as messages write it.
std::string Quoted(const std::string& path) {
  // Wraps the path in double quotes and puts '&' before each '"' and '&', so `/d/a "b"` becomes
  // `"/d/a &"b&""`; the expected log lines below are built with it.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

// The message part of the only captured line, after "[tid] quvex-nss".
std::string OnlyMessage(const SyslogCapture& capture) {
  // Expects exactly one captured line. If the "] quvex-nss " marker is missing, it returns the
  // whole text so the mismatch shows in the failure.
  const auto texts = capture.Texts();
  EXPECT_EQ(1u, texts.size());
  if (texts.empty()) return "";
  const std::string& text = texts.back();
  const size_t at = text.find("] quvex-nss ");
  // 12 is the length of "] quvex-nss ", so the result starts at the level word, e.g. "WARN ...".
  return at == std::string::npos ? text : text.substr(at + 12);
}

// Uses lstat, so a symlink is reported as itself and not as its target. The 07777 mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t PermissionsOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask; it is kept so the destructor can restore it, even when an
  // ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
  ~ScopedUmask() { umask(m_old); }

 private:
  mode_t m_old;
};

TEST(QuotedPathTest, EscapesQuoteAndAmpersand) {
  // Each '"' and '&' gains a leading '&', and an empty path still yields the two quotes.
  EXPECT_EQ("\"/v/a &\"b&\" && c\"", QuotedPath("/v/a \"b\" & c"));
  EXPECT_EQ("\"\"", QuotedPath(""));
  // The same form as the path type writes to a stream.
  std::ostringstream streamed;
  // The trailing "&&" checks that consecutive escape characters are each escaped.
  streamed << fs::path("/v/a \"b\" & c&&");
  EXPECT_EQ(streamed.str(), QuotedPath("/v/a \"b\" & c&&"));
}

// Each test gets its own scratch directory and syslog capture. Path() joins a name onto that
// directory and returns a plain string.
class FileUtilsTest : public ::testing::Test {
 protected:
  ScratchDir m_dir;
  SyslogCapture m_capture;
  std::string Path(const std::string& name) const { return m_dir / name; }
};

TEST_F(FileUtilsTest, LoadFileReadsExactlyTheAskedBytes) {
  const std::string path = Path(kAwkwardName);
  WriteWholeFile(path, "0123456789");
  std::vector<char> out;
  // A size of 4 reads only the first 4 of the 10 bytes. The fs::path overload without a size then
  // reads the whole file into the same vector, replacing the earlier contents.
  EXPECT_TRUE(LoadFile(path, out, 4, kLogError));
  EXPECT_EQ("0123", std::string(out.begin(), out.end()));
  EXPECT_TRUE(LoadFile(fs::path(path), out, kLogError));
  EXPECT_EQ("0123456789", std::string(out.begin(), out.end()));

  WriteWholeFile(Path("empty"), "");
  // Size 0 on an empty file counts as success, leaves the vector empty and logs nothing.
  EXPECT_TRUE(LoadFile(Path("empty"), out, 0, kLogError));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(m_capture.Texts().empty());
}

TEST_F(FileUtilsTest, LoadFileFailureMessages) {
  const std::string path = Path(kAwkwardName);
  WriteWholeFile(path, "short");
  struct Row {
    std::string path;
    uint64_t size;
    std::string reason;
  };
  // Asking 6 bytes of the 5-byte "short" fails at the read, the missing name fails at open, and
  // UINT64_MAX is refused before reading. Each row expects exactly one WARN line whose text ends
  // with that reason.
  const Row rows[] = {
      {path, 6, "error reading from file"},
      {Path("missing \"&\""), 1, "open error: No such file or directory"},
      {path, UINT64_MAX, "file size 18446744073709551615 does not fit in memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    m_capture.Clear();
    std::vector<char> out;
    EXPECT_FALSE(LoadFile(row.path, out, row.size, kLogWarn));
    EXPECT_EQ("WARN can`t load file " + Quoted(row.path) + " : " + row.reason,
              OnlyMessage(m_capture));
    const auto lines = m_capture.Lines();
    ASSERT_FALSE(lines.empty());
    // The level passed to LoadFile also sets the syslog priority: kLogWarn arrives as LOG_WARNING
    // under the mail facility.
    EXPECT_EQ(LOG_MAIL | LOG_WARNING, lines[0].priority);
  }
  // Nothing is written when Log does not write the asked level.
  m_capture.Clear();
  std::vector<char> out;
  // The 6-byte request still fails, so a false return with no captured line shows the message is
  // dropped by level.
  EXPECT_FALSE(LoadFile(path, out, 6, kLogAll));
  EXPECT_TRUE(m_capture.Texts().empty());
}

// The cure reads a file by the size its check request recorded: whatever is
// at the path by then is refused unless it is a regular file, and a FIFO
// there must not hold the worker until a writer comes.
TEST_F(FileUtilsTest, LoadFileRefusesAnythingButARegularFile) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string directory = Path("dir");
  ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
  // Three paths that are not regular files: a FIFO with no writer, a directory and the character
  // device /dev/null.
  for (const std::string& path : {fifo, directory, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    m_capture.Clear();
    std::vector<char> out;
    // Runs on its own thread so that an open blocking on the FIFO cannot hang the test runner. The
    // lambda holds references to path and out.
    std::future<bool> loaded =
        std::async(std::launch::async, [&] { return LoadFile(path, out, 4, kLogWarn); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer that comes and goes ends the blocked open, and the read
      // then meets the end of the stream, before the test fails.
      const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      // Waiting before FAIL keeps path and out alive until the lambda has returned.
      loaded.wait();
      FAIL() << "LoadFile waits on a FIFO";
    }
    EXPECT_FALSE(loaded.get());
    EXPECT_EQ("WARN can`t load file " + Quoted(path) + " : not a regular file", OnlyMessage(m_capture));
  }
}

TEST_F(FileUtilsTest, LoadFileToStringReplacesOrLeavesTheTarget) {
  const std::string path = Path(kAwkwardName);
  // The body has an embedded NUL, so the string must be loaded by length and not stop at the first
  // zero byte.
  WriteWholeFile(path, std::string("a\0b", 3));
  std::string out = "old contents";
  EXPECT_TRUE(LoadFileToString(path, out, kLogError));
  EXPECT_EQ(std::string("a\0b", 3), out);

  const std::string missing = Path("gone & \"away\"");
  out = "untouched";
  // On failure the target keeps its old value instead of being cleared.
  EXPECT_FALSE(LoadFileToString(missing, out, kLogError));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ("ERROR can`t load file " + Quoted(missing) +
                ": cannot determine file size: No such file or directory",
            OnlyMessage(m_capture));
}

TEST_F(FileUtilsTest, SaveStringToFileTruncatesInPlace) {
  const std::string path = Path(kAwkwardName);
  WriteWholeFile(path, "a much longer old body");
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  // The 6-byte string ends in a NUL, which must be written too. The equal inode numbers show the
  // old file was truncated and rewritten, not replaced by a new file.
  EXPECT_TRUE(SaveStringToFile(path, std::string("cured\0", 6)));
  EXPECT_EQ(std::string("cured\0", 6), ReadWholeFile(path));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An empty string leaves an empty file and still returns true.
  EXPECT_TRUE(SaveStringToFile(path, ""));
  EXPECT_EQ("", ReadWholeFile(path));

  // The mask stays 027 until the end of the test; the newly created file must come out 0640.
  ScopedUmask mask(027);
  EXPECT_TRUE(SaveStringToFile(Path("new"), "n"));
  EXPECT_EQ("n", ReadWholeFile(Path("new")));
  EXPECT_EQ(0640u, PermissionsOf(Path("new")));
  EXPECT_TRUE(m_capture.Texts().empty());
}

TEST_F(FileUtilsTest, SaveStringToFileRefusesWhatIsNotARegularFile) {
  const std::string victim = Path("victim");
  WriteWholeFile(victim, "precious");
  const std::string link = Path("link & \"l\"");
  // The link points at a file with contents, so the final checks can show the link was not
  // followed into it.
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string fifo_with_reader = Path("fifo2");
  ASSERT_EQ(0, mkfifo(fifo_with_reader.c_str(), 0600));
  // Opening a FIFO read-only with O_NONBLOCK returns at once. This gives fifo2 a reader for the
  // whole loop, so the two FIFO rows cover both the no-reader and the reader case.
  const int reader = open(fifo_with_reader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  struct Row {
    std::string path;
    const char* reason;
  };
  const Row rows[] = {
      {link, "Too many levels of symbolic links"},
      {fifo, "No such device or address"},  // no reader: refused, not blocked
      {fifo_with_reader, "Invalid argument"},
      {m_dir.Path(), "Is a directory"},
      {Path("no/such/dir"), "No such file or directory"},
  };
  // Every row must fail with one ERROR line. There is no space after "string:" before the reason.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    m_capture.Clear();
    EXPECT_FALSE(SaveStringToFile(row.path, "evil"));
    EXPECT_EQ("ERROR error in open file [" + Quoted(row.path) +
                  "] to write string:" + row.reason,
              OnlyMessage(m_capture));
  }
  close(reader);
  // The victim keeps its contents and the link is still a link, so no row wrote through or
  // replaced it.
  EXPECT_EQ("precious", ReadWholeFile(victim));
  struct stat info;
  ASSERT_EQ(0, lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(FileUtilsTest, SaveStringToFileReportsAFailedWrite) {
  // A file-size limit of 4 bytes makes the write fail with EFBIG half way.
  const std::string path = Path(kAwkwardName);
  struct rlimit old_limit;
  // Saves the old limit so it can be restored; only the soft limit is lowered, to 4 bytes.
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  // Ignoring SIGXFSZ makes an over-limit write return an error instead of ending the process with
  // that signal.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const bool saved = SaveStringToFile(path, "0123456789");
  // The limit and handler are restored before any expectation, so a failure here cannot affect
  // later tests. The message reports all 10 requested bytes.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_EQ("ERROR error in save 10 bytes to file " + Quoted(path) +
                ": File too large",
            OnlyMessage(m_capture));
}

// One creation case: the naming mode, the permission bits asked for, the umask in force, and the
// bits the file must end up with.
struct TempFileCase {
  int naming_mode;
  int mode;
  mode_t mask;
  mode_t expected_bits;
};

// Accepts only digits and 'A'-'F', the characters "%08lX" produces in the rand48 test below.
int IsUpperHex(int c) { return isdigit(c) || (c >= 'A' && c <= 'F'); }

// Whether `rest` (the created name after the prefix) has the naming mode's
// form for the name "a.txt".
bool NameFits(int naming_mode, const std::string& rest) {
  using test_support::AllOf;
  const std::string name = "a.txt";
  // For "a.txt": std is the name plus 6 alphanumerics. Tai is 10 digits, '.', 10 digits, '.', the
  // name and 6 alphanumerics, 22 + 5 + 6 = 33 characters. rand48 is the name plus 8 uppercase hex
  // digits.
  switch (naming_mode) {
    case kNamingStd:
      return rest.compare(0, name.size(), name) == 0 &&
             AllOf(rest.substr(name.size()), 6, isalnum);
    case kNamingTai:
      return rest.size() == 22 + name.size() + 6 &&
             AllOf(rest.substr(0, 10), 10, isdigit) && rest[10] == '.' &&
             AllOf(rest.substr(11, 10), 10, isdigit) && rest[21] == '.' &&
             rest.compare(22, name.size(), name) == 0 &&
             AllOf(rest.substr(22 + name.size()), 6, isalnum);
    case kNamingRand48:
      return rest.compare(0, name.size(), name) == 0 &&
             AllOf(rest.substr(name.size()), 8, IsUpperHex);
  }
  // An unknown naming mode never fits.
  return false;
}

TEST_F(FileUtilsTest, CreateUniqueTempFileNamesAndPermissions) {
  const std::string prefix = m_dir.Path() + "/q/";
  ASSERT_EQ(0, mkdir(prefix.c_str(), 0700));
  const std::string name = "a.txt";
  // For rand48 the asked bits are cut by the umask, e.g. 0666 under 022 gives 0644 and 0640 under
  // 077 gives 0600. The std and tai rows expect the asked bits unchanged.
  const TempFileCase cases[] = {
      // std and tai: exactly the asked bits, whatever the umask
      {kNamingStd, 0640, 022, 0640},
      {kNamingStd, 0640, 077, 0640},
      {kNamingStd, 0600, 077, 0600},
      {kNamingStd, 0666, 077, 0666},
      {kNamingTai, 0644, 022, 0644},
      {kNamingTai, 0644, 077, 0644},
      // rand48: created with the asked bits under the umask
      {kNamingRand48, 0640, 022, 0640},
      {kNamingRand48, 0640, 077, 0600},
      {kNamingRand48, 0666, 022, 0644},
  };
  for (const TempFileCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.naming_mode) + " perm " +
                 std::to_string(c.mode) + " umask " + std::to_string(c.mask));
    ScopedUmask mask(c.mask);
    std::string path;
    Descriptor fd;
    // The prefix names a directory and ends in '/', so the created name is the prefix followed by
    // the naming mode's form.
    ASSERT_TRUE(CreateUniqueTempFile(prefix, c.naming_mode, name, c.mode, path, &fd));
    ASSERT_EQ(0u, path.find(prefix));
    EXPECT_TRUE(NameFits(c.naming_mode, path.substr(prefix.size()))) << path;
    EXPECT_EQ(c.expected_bits, PermissionsOf(path));
    ASSERT_TRUE(fd.IsValid());
    // The descriptor handed back must be close-on-exec.
    EXPECT_TRUE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC);
    struct stat by_fd, by_name;
    ASSERT_EQ(0, fstat(fd.Get(), &by_fd));
    ASSERT_EQ(0, stat(path.c_str(), &by_name));
    // The descriptor and the returned name must refer to the same, still empty, file.
    EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
    EXPECT_EQ(0, by_name.st_size);
  }
  EXPECT_TRUE(m_capture.Texts().empty());
}

TEST_F(FileUtilsTest, CreateUniqueTempFileWithoutDescriptorClosesIt) {
  // Passing nullptr for the descriptor must leave the count of open descriptors unchanged while
  // the file remains on disk.
  const int before = test_support::OpenDescriptorCount();
  std::string path;
  EXPECT_TRUE(CreateUniqueTempFile(m_dir.Path() + "/", kNamingStd, "x", 0600, path,
                                   nullptr));
  EXPECT_EQ(before, test_support::OpenDescriptorCount());
  EXPECT_EQ(0, access(path.c_str(), F_OK));
}

TEST_F(FileUtilsTest, CreateUniqueTempFileRand48RetriesOnCollision) {
  const std::string prefix = m_dir.Path() + "/";
  // Drawing the first two lrand48 values from seed 12345 predicts the names the function will try.
  // The first name is then taken and the seed reset, so its first draw collides and it must move
  // on to the second.
  srand48(12345);
  char first[16], second[16];
  snprintf(first, sizeof first, "%08lX", static_cast<unsigned long>(lrand48()));
  snprintf(second, sizeof second, "%08lX", static_cast<unsigned long>(lrand48()));
  WriteWholeFile(prefix + "n" + first, "taken");
  srand48(12345);
  std::string path;
  ASSERT_TRUE(CreateUniqueTempFile(prefix, kNamingRand48, "n", 0600, path, nullptr));
  EXPECT_EQ(prefix + "n" + second, path);
  // The collision must not overwrite the existing file.
  EXPECT_EQ("taken", ReadWholeFile(prefix + "n" + first));
}

TEST_F(FileUtilsTest, CreateUniqueTempFileFailures) {
  // The prefix directory does not exist, so creation fails in both naming modes. The path is still
  // filled in, starting with prefix + "f", and appears unquoted in the message.
  const std::string prefix = m_dir.Path() + "/missing & \"x\"/";
  for (int naming : {kNamingStd, kNamingRand48}) {
    m_capture.Clear();
    std::string path;
    EXPECT_FALSE(CreateUniqueTempFile(prefix, naming, "f", 0640, path, nullptr));
    EXPECT_EQ(0u, path.find(prefix + "f"));
    EXPECT_EQ("ERROR can`t open temp file " + path + ": No such file or directory",
              OnlyMessage(m_capture));
  }
  m_capture.Clear();
  std::string path;
  // 7 is no naming mode; the call fails with EINVAL's text, and the message shows only the prefix.
  EXPECT_FALSE(CreateUniqueTempFile(m_dir.Path() + "/", 7, "f", 0640, path, nullptr));
  EXPECT_EQ("ERROR can`t open temp file " + m_dir.Path() + "/: Invalid argument",
            OnlyMessage(m_capture));
}

TEST_F(FileUtilsTest, ParseNamingMode) {
  // Names match case-insensitively and map std, tai and rand48 to 0, 1 and 2.
  const std::pair<const char*, int> good[] = {
      {"std", 0}, {"STD", 0}, {"Tai", 1}, {"RAND48", 2}};
  for (const auto& row : good) {
    std::string text = row.first;
    int mode = -1;
    EXPECT_TRUE(ParseNamingMode(text, mode)) << row.first;
    EXPECT_EQ(row.second, mode);
    // The parser lowercases its argument in place.
    EXPECT_EQ(text, [&] {
      std::string lower = row.first;
      for (char& c : lower) c = static_cast<char>(tolower(c));
      return lower;
    }());
  }
  std::string bad = "Random";
  int mode = 9;
  // On a bad name the output keeps its old value, 9, and the message shows the lowercased text.
  EXPECT_FALSE(ParseNamingMode(bad, mode));
  EXPECT_EQ(9, mode);
  EXPECT_EQ("ERROR invalid naming mode = [random]. Wait: std | tai | rand48",
            OnlyMessage(m_capture));
}

TEST_F(FileUtilsTest, CreateUniqueDir) {
  ScopedUmask mask(077);
  std::string templ = m_dir.Path() + "/d-XXXXXX";
  // The template is rewritten in place: the XXXXXX becomes the real name and a '/' is appended.
  ASSERT_TRUE(CreateUniqueDir(templ));
  ASSERT_EQ('/', templ.back());
  const std::string made = templ.substr(0, templ.size() - 1);
  ASSERT_EQ(0u, made.find(m_dir.Path() + "/d-"));
  // The 3 skips "/d-", leaving the 6 characters that replaced the Xs.
  EXPECT_TRUE(test_support::AllOf(made.substr(m_dir.Path().size() + 3), 6, isalnum))
      << made;
  // 0770 despite umask 077, so the directory's bits are not those of the umask.
  EXPECT_EQ(0770u, PermissionsOf(made));

  std::string bad = m_dir.Path() + "/none/d-XXXXXX";
  EXPECT_FALSE(CreateUniqueDir(bad));
  EXPECT_EQ("ERROR error in creating unique dir (mkdtemp) [" + bad +
                "]: No such file or directory",
            OnlyMessage(m_capture));
}

TEST_F(FileUtilsTest, CreateDirAndCreateNewDir) {
  const std::string dir = Path("d & \"e\"");
  // CreateDir succeeds silently on a directory that already exists, while CreateNewDir treats one
  // as an error.
  EXPECT_TRUE(CreateDir(dir));
  EXPECT_TRUE(CreateDir(dir));
  EXPECT_TRUE(m_capture.Texts().empty());
  EXPECT_FALSE(CreateNewDir(dir));
  EXPECT_EQ("ERROR Dir " + Quoted(dir) + " already exists!", OnlyMessage(m_capture));

  m_capture.Clear();
  const std::string nested = Path("no/such");
  // The parent "no" is missing and CreateDir does not create it.
  EXPECT_FALSE(CreateDir(nested));
  EXPECT_EQ("ERROR Creating dir " + Quoted(nested) +
                " error: No such file or directory",
            OnlyMessage(m_capture));
  EXPECT_TRUE(CreateNewDir(Path("fresh")));
}

TEST_F(FileUtilsTest, RemoveFileMessages) {
  const std::string file = Path(kAwkwardName);
  WriteWholeFile(file, "x");
  // Success is logged at DEBUG, and a second removal of the same name at WARN.
  EXPECT_TRUE(RemoveFile(file));
  EXPECT_EQ("DEBUG RemoveFile: success remove file [" + Quoted(file) + "]",
            OnlyMessage(m_capture));

  m_capture.Clear();
  EXPECT_FALSE(RemoveFile(file));
  EXPECT_EQ("WARN RemoveFile: failed to remove file [" + Quoted(file) + "]",
            OnlyMessage(m_capture));

  m_capture.Clear();
  const std::string full = Path("full");
  ASSERT_EQ(0, mkdir(full.c_str(), 0700));
  WriteWholeFile(full + "/inside", "x");
  // A non-empty directory fails with the system's reason in parentheses.
  EXPECT_FALSE(RemoveFile(full));
  EXPECT_EQ("WARN RemoveFile: error in removing [" + Quoted(full) +
                "] file: (Directory not empty)",
            OnlyMessage(m_capture));
}

TEST_F(FileUtilsTest, RemoveDirectoryAndRecursively) {
  const std::string empty = Path("empty");
  ASSERT_EQ(0, mkdir(empty.c_str(), 0700));
  EXPECT_TRUE(RemoveDirectory(empty));
  EXPECT_TRUE(m_capture.Texts().empty());

  const std::string tree = Path("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0700));
  WriteWholeFile(tree + "/a", "1");
  WriteWholeFile(tree + "/sub/b", "2");
  // The non-recursive removal fails on a tree and reports it at DEBUG, with the path in single
  // quotes and not escaped.
  EXPECT_FALSE(RemoveDirectory(tree));
  EXPECT_EQ("DEBUG Couldn't non-recursively remove directory '" + tree + "'",
            OnlyMessage(m_capture));

  m_capture.Clear();
  // Two lines are expected, the second counting 4 items: tree, tree/sub, tree/a and tree/sub/b.
  // The directory must be gone afterwards.
  EXPECT_TRUE(RemoveDirectoryRecursively(tree));
  const auto texts = m_capture.Texts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos,
            texts[1].find(" DEBUG Directory '" + tree +
                          "' has been recursively removed with 4 items"));
  EXPECT_NE(0, access(tree.c_str(), F_OK));
}

TEST_F(FileUtilsTest, CopyDirectoryCopiesRegularFilesOnly) {
  const std::string from = Path("from & \"f\"");
  const std::string to = Path("to");
  ASSERT_EQ(0, mkdir(from.c_str(), 0700));
  ASSERT_EQ(0, mkdir((from + "/sub").c_str(), 0700));
  WriteWholeFile(from + "/one", "1");
  // A symlink to an existing regular file, next to a subdirectory and a plain file.
  ASSERT_EQ(0, symlink("/etc/passwd", (from + "/link").c_str()));
  EXPECT_TRUE(CopyDirectory(from, to));
  EXPECT_EQ("1", ReadWholeFile(to + "/one"));
  // The subdirectory is not copied.
  EXPECT_NE(0, access((to + "/sub").c_str(), F_OK));
  // The link's status is that of its target, a regular file: it is copied as
  // a file (its contents), not as a link.
  struct stat info;
  ASSERT_EQ(0, lstat((to + "/link").c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  const auto texts = m_capture.Texts();
  ASSERT_FALSE(texts.empty());
  // The first line announces creating the target; each copy line names the source file and the
  // target directory.
  EXPECT_NE(std::string::npos, texts[0].find(" DEBUG Create " + Quoted(to) + " dir..."));
  bool saw_copy = false;
  for (const auto& t : texts) {
    if (t.find(" DEBUG success copy '" + Quoted(from + "/one") + "' to '" + Quoted(to) +
               "'") != std::string::npos) {
      saw_copy = true;
    }
  }
  EXPECT_TRUE(saw_copy);
}

TEST_F(FileUtilsTest, CopyDirectoryErrorKeepsATargetItDidNotCreate) {
  const std::string from = Path("from");
  const std::string to = Path("to & \"t\"");
  ASSERT_EQ(0, mkdir(from.c_str(), 0700));
  ASSERT_EQ(0, mkdir(to.c_str(), 0700));
  WriteWholeFile(from + "/same", "new");
  WriteWholeFile(to + "/same", "old");
  WriteWholeFile(to + "/mine", "keep");
  // "same" exists on both sides, so the copy fails with "File exists". The target's old files must
  // be left as they were.
  EXPECT_FALSE(CopyDirectory(from, to));
  EXPECT_EQ("old", ReadWholeFile(to + "/same"));
  EXPECT_EQ("keep", ReadWholeFile(to + "/mine"));
  const auto texts = m_capture.Texts();
  ASSERT_FALSE(texts.empty());
  const std::string head = " ERROR copy error from '" + Quoted(from) + "' to '" +
                           Quoted(to) + "': File exists (";
  EXPECT_NE(std::string::npos, texts.back().find(head)) << texts.back();
  // The error line ends with a parenthesized part.
  EXPECT_EQ(')', texts.back().back());
}

TEST_F(FileUtilsTest, CopyDirectoryErrorRemovesATargetItCreated) {
  const std::string from = Path("absent");
  const std::string to = Path("made");
  // With the source absent the copy fails, and the target it made must be removed again.
  EXPECT_FALSE(CopyDirectory(from, to));
  EXPECT_NE(0, access(to.c_str(), F_OK));
  const auto texts = m_capture.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(std::string::npos,
            texts.back().find(" ERROR copy error from '" + Quoted(from) + "' to '" +
                              Quoted(to) + "': No such file or directory ("));
}

TEST_F(FileUtilsTest, CreateEmptyFileAndChangeFileOwner) {
  const std::string file = Path(kAwkwardName);
  WriteWholeFile(file, "something");
  // An existing file is truncated to zero length.
  EXPECT_TRUE(CreateEmptyFile(file));
  EXPECT_EQ("", ReadWholeFile(file));
  // Giving the file to its current user and group needs no privilege.
  EXPECT_TRUE(ChangeFileOwner(file, static_cast<int>(getuid()),
                              static_cast<int>(getgid())));
  EXPECT_TRUE(m_capture.Texts().empty());

  const std::string missing = Path("no/file");
  EXPECT_FALSE(CreateEmptyFile(missing));
  EXPECT_EQ("ERROR can`t create file " + missing + ": No such file or directory",
            OnlyMessage(m_capture));
  m_capture.Clear();
  EXPECT_FALSE(ChangeFileOwner(missing, 0, 0));
  EXPECT_EQ("ERROR chown error on file " + missing + ": No such file or directory",
            OnlyMessage(m_capture));
}

// Filter with a (buffer, count) signature. It uppercases the first *count bytes in place.
void Upper(char* buffer, int* count) {
  for (int i = 0; i < *count; ++i) buffer[i] = static_cast<char>(toupper(buffer[i]));
}

TEST_F(FileUtilsTest, CopyByDescriptors) {
  // An 'a' every 1000 bytes makes uppercasing visible: the filtered row must turn them to 'A'.
  std::string body(200000, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = 'a';
  WriteWholeFile(Path("in"), body);
  struct Row {
    int length;
    bool filter;
    std::string expected;
  };
  std::string upper = body;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // A length past the end stops at end of file, a partial length runs through the filter, and 0
  // copies nothing.
  const Row rows[] = {
      {static_cast<int>(body.size()), false, body},
      {1000000, false, body},  // stops at end of file
      {81921, true, upper.substr(0, 81921)},
      {0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    // Fresh descriptors per row. The output is truncated, so each row's result stands alone.
    Descriptor in(open(Path("in").c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor out(open(Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(CopyByDescriptors(in.Get(), out.Get(), row.length,
                                  row.filter ? &Upper : nullptr, nullptr));
    EXPECT_EQ(row.expected, ReadWholeFile(Path("out")));
  }
  Descriptor out(open(Path("out").c_str(), O_WRONLY | O_CLOEXEC));
  // Invalid input descriptor: two lines are captured, and the second must report the read failure
  // with fd=-1.
  EXPECT_FALSE(CopyByDescriptors(-1, out.Get(), 10, nullptr, nullptr));
  const auto texts = m_capture.Texts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos,
            texts[1].find(" ERROR during copy file - error in read from file (fd=-1): "));

  m_capture.Clear();
  Descriptor in(open(Path("in").c_str(), O_RDONLY | O_CLOEXEC));
  // An invalid output descriptor must be reported as a write error.
  EXPECT_FALSE(CopyByDescriptors(in.Get(), -1, 10, nullptr, nullptr));
  EXPECT_NE(std::string::npos,
            m_capture.Texts().back().find(
                " ERROR during copy file - error in write to file (fd=-1): "));
}

}  // namespace
}  // namespace base
}  // namespace quvex
