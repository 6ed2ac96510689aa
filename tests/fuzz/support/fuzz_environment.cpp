// The fuzz targets' common set-up.
#include "fuzz/support/fuzz_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <boost/filesystem.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_log.h"

namespace quvex {
namespace fuzz {
namespace {

// Reports errno's text, so it must be called straight after the failing call, before anything else
// can change errno; it aborts rather than returning.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz environment: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// Held on the heap and never freed, so RemoveScratch can still read it at exit, whatever order the
// statics are destroyed in.
std::string* g_scratch = nullptr;

void RemoveScratch() {
  // Errors are collected, not thrown, so a directory that cannot be removed does not end the exit
  // with an exception.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(*g_scratch, ignored);
}

// Swallows whatever is written to it.
class NullBuffer : public std::streambuf {
 protected:
  // Returning not_eof(c) reports success even when c is EOF, so a stream on this buffer never sets
  // badbit.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  // Claims every byte as written, so a long write is not cut short either.
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Shared by std::cout and std::cerr while a QuietStandardStreams lives.
NullBuffer g_nullBuffer;

}  // namespace

void SilenceAtDebug(base::LogClass& log) {
  log.SetTarget("/dev/null", base::kLogDebug, log.GetFacility(), false, false, "");
}

void SetUpFuzzEnvironment() {
  // Silencing comes first; the names and levels are then set again by RestoreLogChannels.
  SilenceAtDebug(base::Log);
  SilenceAtDebug(base::IpcLog());
  RestoreLogChannels();
}

void RestoreLogChannels() {
  // The names the daemon's channels have once the "ipc" channel inherited
  // from the main one.
  const std::string main_name = base::kMainLogDefaultName;
  // The ipc name is derived from the main one: a main name "x" gives "x.ipc".
  const std::string ipc_name = main_name + ".ipc";
  if (base::Log.GetName() != main_name) base::Log.SetName(main_name);
  if (base::IpcLog().GetName() != ipc_name) base::IpcLog().SetName(ipc_name);
  base::Log.SetLevel(base::kLogDebug);
  base::IpcLog().SetLevel(base::kLogDebug);
}

// rdbuf returns the buffer it replaces, which is kept for the destructor.
QuietStandardStreams::QuietStandardStreams()
    : m_out(std::cout.rdbuf(&g_nullBuffer)), m_err(std::cerr.rdbuf(&g_nullBuffer)) {}

QuietStandardStreams::~QuietStandardStreams() {
  std::cout.rdbuf(m_out);
  std::cerr.rdbuf(m_err);
}

const std::string& ScratchDirectory() {
  // Only the first call makes the directory; later calls return the same path.
  if (g_scratch == nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, giving "/tmp/quvex-fuzz-XXXXXX"; mkdtemp
    // replaces the six X's in place, hence the writable &pattern[0].
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/quvex-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp " + pattern);
    g_scratch = new std::string(pattern);
    // Registered once, since g_scratch is no longer null after this call.
    std::atexit(RemoveScratch);
  }
  return *g_scratch;
}

void WriteScratchFile(const std::string& path, const uint8_t* data, std::size_t size,
                      unsigned mode) {
  ::unlink(path.c_str());
  // The earlier unlink is what lets O_EXCL succeed when the file was already there; a failed
  // unlink of a missing file is ignored.
  base::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.IsValid()) Fail("create " + path);
  // The mode must hold whatever the umask says: readers check it.
  if (::fchmod(file.Get(), mode) != 0) Fail("chmod " + path);
  std::size_t done = 0;
  // Loops over short writes and retries EINTR; a zero or failed write aborts, and size 0 leaves an
  // empty file.
  while (done < size) {
    const ssize_t put = ::write(file.Get(), data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail("write " + path);
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace fuzz
}  // namespace quvex
