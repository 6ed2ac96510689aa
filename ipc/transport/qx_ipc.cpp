// The connection base: flags, addresses, idle expiry and the one-line
// description.
#include "ipc/transport/qx_ipc.h"

#include <utility>

namespace quvex {
namespace ipc {

// Static so that GetAddressSpec can hand out a reference that stays valid after the call returns.
const std::string QxIPC::kNoAddress = "*";
const std::string QxIPC::kEmptySpec = "";

// All four flags start false, so a new connection is client side, not opened, not listening and
// not permanent.
QxIPC::QxIPC(std::shared_ptr<io_service_runner_t> runner)
    : m_runner(std::move(runner)), m_expiry(QxTime::UndefinedTag()) {}

// Drops both addresses and then the runner, so the runner the socket objects were made on is
// released last, as the reverse member order would also do.
QxIPC::~QxIPC() {
  m_remoteAddress.reset();
  m_localAddress.reset();
  m_runner.reset();
}

bool QxIPC::IsOpened() const { return m_opened; }
bool QxIPC::IsServerSide() const { return m_serverSide; }
// There is no third state: client side means only that the server-side flag is clear.
bool QxIPC::IsClientSide() const { return !m_serverSide; }
bool QxIPC::IsListening() const { return m_listening; }
bool QxIPC::IsPermanent() const { return m_permanent; }
void QxIPC::SetServerSide(bool serverSide) { m_serverSide = serverSide; }
void QxIPC::SetOpened(bool opened) { m_opened = opened; }
void QxIPC::SetListening(bool listening) { m_listening = listening; }
void QxIPC::SetPermanent() { m_permanent = true; }
QxIpcAddressPtr QxIPC::GetLocalAddress() const { return m_localAddress; }
QxIpcAddressPtr QxIPC::GetRemoteAddress() const { return m_remoteAddress; }
void QxIPC::SetLocalAddress(const QxIpcAddressPtr& address) { m_localAddress = address; }
void QxIPC::SetRemoteAddress(const QxIpcAddressPtr& address) { m_remoteAddress = address; }
QxTime& QxIPC::GetExpiry() { return m_expiry; }
// The base keeps no read-ahead, so there is never anything to hand out.
std::size_t QxIPC::Buffered() const { return 0; }
bool QxIPC::TakeBuffered(char*, std::size_t) { return false; }

bool QxIPC::InputPending(bool* closedByPeer) {
  // Clears the out flag first so a caller never reads a value left over from an earlier call.
  if (closedByPeer != nullptr) *closedByPeer = false;
  return false;
}

// Both a null address and one whose spec is "" give "*", so a log line always has something in
// that place.
const std::string& QxIPC::GetAddressSpec(const QxIpcAddressPtr& address) const {
  if (!address || address->GetSpec().empty()) return kNoAddress;
  return address->GetSpec();
}

const std::string& QxIPC::GetLocalSpec() const { return GetAddressSpec(m_localAddress); }

const std::string& QxIPC::GetRemoteSpec() const { return GetAddressSpec(m_remoteAddress); }

// Example: a listening server with fd 7 and local spec "local:/tmp/s" and no remote address gives
// "a listening connection (fd->7, local->local:/tmp/s)".
std::string QxIPC::ToString() const {
  std::string text;
  if (m_listening) text += "a listening ";
  text += "connection (fd->";
  const int handle = GetHandle();
  text += handle == -1 ? std::string("invalid") : std::to_string(handle);
  if (m_localAddress) text += ", local->" + GetLocalSpec();
  // The peer of a server-side connection is a client and the peer of a client-side one is a
  // server, so the label follows the side flag.
  if (m_remoteAddress) text += (m_serverSide ? ", client->" : ", server->") + GetRemoteSpec();
  text += ")";
  return text;
}

bool QxIPC::SendWithFile(boost::asio::const_buffer prefix, const char* path, int offset, int length,
                         const QxTimeout& timeout) {
  // The deadline starts before Send, so SendFile gets only what remains; with a 5 s timeout and a
  // Send taking 2 s, SendFile has about 3 s.
  const base::QxDeadline deadline(timeout);
  // Send throws on failure, so the file part runs only after the whole prefix is written.
  Send(prefix, timeout);
  return SendFile(path, offset, length, deadline.TimeLeft());
}

bool QxIPC::SendWithOpenFile(boost::asio::const_buffer prefix, int fd, int offset, int length,
                             const QxTimeout& timeout) {
  const base::QxDeadline deadline(timeout);
  Send(prefix, timeout);
  return SendOpenFile(fd, offset, length, deadline.TimeLeft());
}

void QxIPC::SetExpiry(int seconds) {
  // A permanent connection keeps whatever expiry it has, so the pool never sees it age.
  if (m_permanent) return;
  m_expiry.SetNow();
  m_expiry += QxTimeout(seconds, QxTimeout::Seconds);
}

}  // namespace ipc
}  // namespace quvex
