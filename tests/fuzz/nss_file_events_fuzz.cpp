// listFileEvents replies as the daemon reads their "file" elements: the
// exchange's read and parse, ReadFileEvent on every "file" element of the
// reply, the Linux path of each event to scan (VolumeFilePath), also after
// the directory renames and deletions of the reply (PeekFileEvent,
// FollowedFiles) have moved it, and the modifier names NSS may send
// (ParseModifierName).
//
// Besides "no fault": the path of an event is always below the volume: it
// begins with the volume's path and a '/', and no component of it is "..",
// whatever name a user of the file server gave the file or its directories;
// and once every hold has ended and the passes have listed everything, the
// followed files keep nothing.
//
// Input: NSS's reply on the volume's FileEvents.xml.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <map>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/management_file.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/followed_files.h"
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

// The changes of the reply, each with its followed file.
typedef std::map<const rapidxml::xml_node<>*, nss::FollowedFile*> Listed;

void ReadEffects(const rapidxml::xml_node<>* element, nss::FollowedFiles* followed, Listed* listed) {
  for (const rapidxml::xml_node<>* child = element->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    if (std::string(child->name(), child->name_size()) == "file") {
      const nss::EventEffect effect = nss::PeekFileEvent(child);
      switch (effect.kind) {
        case nss::EventEffect::Kind::kChange:
          (*listed)[child] = followed->Listed(effect.name);
          break;
        case nss::EventEffect::Kind::kDeletion:
        case nss::EventEffect::Kind::kDirectoryDeletion:
          followed->Deleted(effect.name, effect.kind == nss::EventEffect::Kind::kDirectoryDeletion);
          break;
        case nss::EventEffect::Kind::kDirectoryRename:
          followed->Renamed(effect.name, effect.new_name);
          break;
        case nss::EventEffect::Kind::kNone:
          break;
      }
    }
    ReadEffects(child, followed, listed);
  }
}

void ReadEvents(const rapidxml::xml_node<>* element, nss::FollowedFiles* followed,
                const Listed& listed) {
  for (const rapidxml::xml_node<>* child = element->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    const std::string name(child->name(), child->name_size());
    try {
      if (name == "file") {
        nss::FileEvent event;
        const auto file = listed.find(child);
        if (nss::ReadFileEvent(child, &event) && file != listed.end()) {
          for (const std::string& check : followed->NamesToCheck(file->second, event.name, 1)) {
            CheckInsideVolume(check, nss::VolumeFilePath(kVolume, check));
          }
        }
      } else if (name == "name") {
        nss::ParseModifierName(nss::GetVfsNodeText(child));
      }
    } catch (const std::exception&) {
      // An event without its parts, or with a name outside the volume, is
      // refused.
    }
    ReadEvents(child, followed, listed);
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
  auto followed = std::make_shared<nss::FollowedFiles>(kVolume, 1000, std::chrono::seconds(60));
  followed->BeginPass();
  Listed listed;
  ReadEffects(&reply.document, followed.get(), &listed);
  ReadEvents(&reply.document, followed.get(), listed);
  for (const auto& file : listed) followed->Release(file.second);
  for (const nss::FollowedFiles::Move& move : followed->TakeMoves()) {
    for (const std::string& check : move.names) {
      try {
        CheckInsideVolume(check, nss::VolumeFilePath(kVolume, check));
      } catch (const std::exception&) {
      }
    }
    followed->Release(move.file);
  }
  followed->BeginPass();
  followed->Settle(true);
  if (followed->Size() != 0 || followed->Directories() != 1) {
    std::fprintf(stderr, "followed files kept after every hold ended: %zu in %zu directories\n",
                 followed->Size(), followed->Directories());
    std::abort();
  }
  return 0;
}
