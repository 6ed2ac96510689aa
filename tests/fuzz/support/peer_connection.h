// A connection of the project's transport on which a peer has already sent
// the fuzz input and then shut its sending side down, as a peer that sends a
// reply or a request and stops would.
//
// The two ends are a UNIX-domain socket pair: the reader's end is a
// QxUnixSocket (so every receive goes through the transport exactly as in the
// programs), the peer's end stays open, so what the reader sends back is
// buffered rather than refused. The whole input must fit the pair's buffer
// (run the targets with a -max_len below it); a larger one aborts.
//
// Thread-safety: one object per exchange, used by one thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_PEER_CONNECTION_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_PEER_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/qx_descriptor.h"
#include "base/qx_time.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace fuzz {

// The remote address the reader's end reports: a UNIX-domain one, or a TCP
// one (the scan protocol sends file contents rather than names over TCP).
enum class PeerKind { kUnix, kTcp };

class PeerConnection {
 public:
  PeerConnection(const uint8_t* data, std::size_t size, PeerKind kind = PeerKind::kUnix);
  ~PeerConnection();

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::shared_ptr<ipc::QxIPC>& Connection() const { return m_connection; }
  // A deadline for the exchange; every read finds its bytes or the end at
  // once, so it only bounds a reply that would not fit the peer's buffer.
  static base::QxDeadline Deadline();

 private:
  base::Descriptor m_peer;
  std::shared_ptr<ipc::QxIPC> m_connection;
};

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_PEER_CONNECTION_H_
