// Test helpers of the collectors on the mounted stand-in NSS.
#include "daemon/support/collect_nss.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>

namespace quvex {
namespace test_support {

// The bound handler holds a raw this pointer, so this FileCalls must outlive every use of the
// handler.
nss::NssVolume::FileHandler FileCalls::Handler() {
  using namespace boost::placeholders;
  return boost::bind(&FileCalls::Add, this, _1, _2, _3);
}

// This returns a copy taken under the mutex, so callers can read while handler threads keep
// adding.
std::vector<std::string> FileCalls::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void FileCalls::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

void FileCalls::Add(const std::string& path, uint64_t size,
                    const std::string& modifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(FileCall(path, size, modifier));
}

// A file at /a of 3 bytes with modifier root gives "/a size=3 modifier=root".
std::string FileCall(const std::string& path, uint64_t size,
                     const std::string& modifier) {
  return path + " size=" + std::to_string(size) + " modifier=" + modifier;
}

std::string EventRequest(const std::string& operation,
                         const std::string& epoch) {
  // An empty epoch leaves out the epochNumber attribute. For example, ("op", "7") gives <op
  // epochNumber="7"/> inside fileEventList.
  return "<nssRequest><fileEventList><" + operation +
         (epoch.empty() ? "" : " epochNumber=\"" + epoch + "\"") +
         "/></fileEventList></nssRequest>";
}

std::string IdInfoRequest(const std::string& path) {
  return "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest>"
         "<fileInfo><getFileInfo><fileName>" +
         path +
         "</fileName><typeOfInfo><idInfo/></typeOfInfo></getFileInfo>"
         "</fileInfo></fileRequest>";
}

// Each logged request becomes "where text", in the order Requests() returns them.
std::vector<std::string> Requests(const NssStandin& nss) {
  std::vector<std::string> lines;
  for (const LoggedRequest& request : nss.Requests()) {
    lines.push_back(request.where + " " + request.text);
  }
  return lines;
}

// When no passwd entry exists for the current uid, the numeric uid is used as text instead.
std::string OwnModifier() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::getuid());
}

void CollectNssTest::SetUp() {
  NssStandinTest::SetUp();
  // When the base SetUp skipped the test, return before m_nss is used.
  if (IsSkipped()) return;
  m_conf.m_nss_volumes_mount_dir = m_nss->VolumesDir();
}

}  // namespace test_support
}  // namespace quvex
