// listFileEvents replies as the daemon reads their "file" elements: the
// exchange's read and parse, ReadFileEvent on every "file" element of the
// reply, the Linux path of each event to scan (VolumeFilePath), also after
// the directory renames of the reply (ReadDirectoryRename, DirectoryRenames)
// have moved it, and the modifier names NSS may send (ParseModifierName).
//
// Besides "no fault": the path of an event is always below the volume: it
// begins with the volume's path and a '/', and no component of it is "..",
// whatever name a user of the file server gave the file or its directories.
//
// Input: NSS's reply on the volume's FileEvents.xml.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/management_file.h"
#include "nss/daemon/directory_renames.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/modifier.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"

namespace {

namespace nss = quvex::nss;

const char kVolume[] = "/nss/volumes/VOL1";

void CheckInsideVolume(const std::string& name, const std::string& path) {
  const std::string prefix = std::string(kVolume) + "/";
  bool inside = path.compare(0, prefix.size(), prefix) == 0;
  for (std::size_t start = prefix.size(); inside && start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    inside = path.compare(start, end - start, "..") != 0;
    start = end + 1;
  }
  if (!inside) {
    std::fprintf(stderr, "the event name [%s] leads to [%s]\n", name.c_str(), path.c_str());
    std::abort();
  }
}

void ReadRenames(const rapidxml::xml_node<>* element, nss::DirectoryRenames* renames) {
  for (const rapidxml::xml_node<>* child = element->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    nss::DirectoryRename rename;
    if (std::string(child->name(), child->name_size()) == "file" &&
        nss::ReadDirectoryRename(child, &rename)) {
      renames->Add(rename.from, rename.to);
    }
    ReadRenames(child, renames);
  }
}

void ReadEvents(const rapidxml::xml_node<>* element, const nss::DirectoryRenames& renames) {
  for (const rapidxml::xml_node<>* child = element->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    const std::string name(child->name(), child->name_size());
    try {
      if (name == "file") {
        nss::FileEvent event;
        if (nss::ReadFileEvent(child, &event)) {
          const std::string moved = renames.Map(event.name, 0);
          CheckInsideVolume(moved, nss::VolumeFilePath(kVolume, moved));
          CheckInsideVolume(event.name, nss::VolumeFilePath(kVolume, event.name));
        }
      } else if (name == "name") {
        nss::ParseModifierName(nss::GetVfsNodeText(child));
      }
    } catch (const std::exception&) {
      // An event without its parts, or with a name outside the volume, is
      // refused.
    }
    ReadEvents(child, renames);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  quvex::fuzz::SilenceAtDebug(nss::VfsLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::ManagementFile file_events(data, size);
  nss::VfsReply reply;
  try {
    nss::RunVfsExchange(file_events, nss::ListFileEventsRequest("1"), &reply);
  } catch (const std::exception&) {
    return 0;
  }
  nss::DirectoryRenames renames(1000);
  ReadRenames(&reply.document, &renames);
  ReadEvents(&reply.document, renames);
  return 0;
}
