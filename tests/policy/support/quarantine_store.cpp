/*
 * Sets up a scratch quarantine store for tests. The constructor creates the store directory,
 * points the configuration holder at it and raises the main log to debug; the destructor puts the
 * saved level back. Entries are written as a data file and an info file, and the directory can be
 * listed in sorted order.
 */
#include "policy/support/quarantine_store.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"

namespace quvex {
namespace test_support {

namespace fs = boost::filesystem;

QuarantineStore::QuarantineStore() : m_saved_level(base::Log.GetLevel()) {
  fs::create_directory(m_scratch / "store");
  m_conf.m_quarantine_path = m_scratch / "store/";
  m_conf.m_quarantine_files_mode = 0640;
  m_conf.m_nss_volumes_mount_dir = m_scratch / "no-volumes/";
  m_conf.UpdateNameMax();
  base::Log.SetLevel(base::kLogDebug);
}

QuarantineStore::~QuarantineStore() { base::Log.SetLevel(m_saved_level); }

bool QuarantineStore::Logged(const std::string& level,
                             const std::string& text) const {
  return m_log.HasLineEndingWith(" " + level + " " + text);
}

std::string QuarantineStore::WriteEntry(const std::string& name,
                                        const nss::QuarantineInfo& info,
                                        const std::string& data) const {
  const std::string path = Dir() + name;
  WriteWholeFile(path, data);
  // The info file sits beside the data file, named after it plus "-info", and holds the record's
  // saved text.
  WriteWholeFile(path + "-info", nss::SaveQuarantineRecord(info));
  return path;
}

std::vector<std::string> QuarantineStore::Names() const {
  std::vector<std::string> names;
  for (fs::directory_iterator it(Dir()), end; it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat status;
  // A failed lstat, as for an absent path, gives 0, which no existing file's mode can be because
  // st_mode always carries type bits.
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

}  // namespace test_support
}  // namespace quvex
