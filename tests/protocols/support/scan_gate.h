// ScanGate: the test's end of the stand-in scanner's gate (quvexd-standin
// --gate, StandinProcess::Config::gate), which holds the scanner at two
// points of every request: before it judges the object (for a request that
// carries only a name, before it reads the file by that name) and before it
// answers. A test changes the files while the scanner is held there, as a
// user may while quvexd is about to read a name, or has just read it.
//
// Ownership: the gate owns its socket, the connection of the stop it holds
// and, once opened, the thread that lets every stop go; a scanner that
// stops after the gate has gone is not held.
// Thread-safety: one test thread drives an instance.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_GATE_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_GATE_H_

#include <string>
#include <thread>

#include "base/qx_descriptor.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace test_support {

class ScanGate {
 public:
  // Where the scanner stopped.
  struct Stop {
    std::string point;  // "judge" or "answer"
    bool name_only;     // the request carried only the name
  };

  ScanGate();
  ~ScanGate();
  ScanGate(const ScanGate&) = delete;
  ScanGate& operator=(const ScanGate&) = delete;

  // The socket's path, for the stand-in's --gate.
  std::string Path() const { return m_dir / "gate.sock"; }

  // The next stop, at which the scanner waits until Pass (or Open). Throws
  // std::runtime_error when no stop comes within 60 seconds, or one held is
  // not passed yet.
  Stop Next();
  // Lets the scanner go on from the stop Next returned.
  void Pass();
  // Lets the stop held, if any, and every later one go at once.
  void Open();

 private:
  void PassEvery();

  ScratchDir m_dir;
  base::Descriptor m_listener;
  base::Descriptor m_held;
  base::Descriptor m_closing;  // an eventfd that ends PassEvery
  std::thread m_opener;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_GATE_H_
