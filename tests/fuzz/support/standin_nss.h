// The stand-in NSS's answering part without its file system: the Service
// that answers requests written to "files.cmd" and to a volume's
// "FileEvents.xml", over one volume "VOL1" whose files live in a directory
// of the caller's. Nothing is mounted; paths name the files as a client of
// a stand-in mounted at "/nss" would ("/nss/volumes/VOL1/..."), the same for
// every root.
//
// Thread-safety: one object per input, used by one thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_STANDIN_NSS_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_STANDIN_NSS_H_

#include <string>

#include "standins/nss/standin_service.h"

namespace quvex {
namespace fuzz {

class StandinNss {
 public:
  static constexpr const char* kVolume = "VOL1";

  // Makes <root>/backing (the volume's files) when missing.
  explicit StandinNss(const std::string& root);

  // The full path of a file of the volume, and its file in the backing
  // directory (created with `contents` when missing).
  std::string VolumePath(const std::string& name) const;
  std::string CreateFile(const std::string& name, const std::string& contents);

  // The answer to a request written to "files.cmd" or to the volume.
  std::string AskFilesCmd(const std::string& request);
  std::string AskVolume(const std::string& request);
  // A command of the stand-in's control channel; its answer.
  std::string Control(const std::string& command);

 private:
  std::string m_root;
  nss_standin::Service m_service;
};

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_STANDIN_NSS_H_
