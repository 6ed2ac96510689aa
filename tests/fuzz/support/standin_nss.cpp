// The stand-in NSS's Service over one scratch volume.
#include "fuzz/support/standin_nss.h"

#include <fstream>

#include <boost/filesystem.hpp>

namespace quvex {
namespace fuzz {
namespace {

const char kMountDir[] = "/nss";

// Runs before m_service is built, so the backing directory exists when the Service is given it.
nss_standin::Service::Options OptionsFor(const std::string& root) {
  boost::filesystem::create_directories(root + "/backing");
  nss_standin::Service::Options options;
  options.mount_dir = kMountDir;
  options.volumes.emplace_back(StandinNss::kVolume, root + "/backing");
  return options;
}

// The predicate given to Respond; it always answers false.
bool NeverExiting() { return false; }

}  // namespace

// OptionsFor takes the argument, not m_root, so member order does not matter here.
StandinNss::StandinNss(const std::string& root) : m_root(root), m_service(OptionsFor(root)) {}

std::string StandinNss::VolumePath(const std::string& name) const {
  // The name "a.txt" gives "/nss/volumes/VOL1/a.txt".
  return std::string(kMountDir) + "/volumes/" + kVolume + "/" + name;
}

std::string StandinNss::CreateFile(const std::string& name, const std::string& contents) {
  const std::string backing = m_root + "/backing/" + name;
  // An existing backing file is left as it is, and `contents` is then ignored; the stream is
  // closed at the end of the statement.
  if (!boost::filesystem::exists(backing)) std::ofstream(backing, std::ios::binary) << contents;
  return VolumePath(name);
}

std::string StandinNss::AskFilesCmd(const std::string& request) {
  // Only the answer's bytes are passed back.
  return m_service.Respond("files.cmd", request, NeverExiting).bytes;
}

std::string StandinNss::AskVolume(const std::string& request) {
  return m_service.Respond(kVolume, request, NeverExiting).bytes;
}

std::string StandinNss::Control(const std::string& command) { return m_service.Control(command); }

}  // namespace fuzz
}  // namespace quvex
