// The stand-in scanner's gate: the two points of each request at which a test
// holds the scanner, to change the files in between.
//
// A scanner that reads a file by its name reads whatever the name leads to
// when it gets there. With --gate PATH the stand-in stops each request twice:
// before it judges (and, for a name-only request, reads) the object, and
// before it answers. At each stop it connects to the UNIX-domain socket at
// PATH, writes one line "<point> <form>\n" (point "judge" or "answer", form
// "name" or "contents") and waits until the peer writes a byte or closes. A
// gate it cannot reach holds nothing, and the stand-in's stop ends every wait.
//
// Thread-safety: Stop is called by every connection thread at once; Release
// by the thread that stops the server.
#ifndef QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_GATE_H_
#define QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_GATE_H_

#include <string>

#include "base/qx_descriptor.h"

namespace standin {

class Gate {
 public:
  // An empty path: a gate that never holds.
  explicit Gate(std::string path);

  // Holds the calling thread at `point` until the test lets it go.
  void Stop(const char* point, bool name_only) const;
  // Ends every wait, now and later.
  void Release() const;

 private:
  const std::string m_path;
  quvex::base::Descriptor m_released;  // an eventfd, readable once released
};

}  // namespace standin

#endif  // QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_GATE_H_
