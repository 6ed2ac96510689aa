// Parsing of address specs and conversion between socket addresses
// and their shown forms.
#include "ipc/transport/qx_ipc_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <locale>

#include <boost/system/system_error.hpp>

#include "ipc/transport/transport_log.h"

namespace quvex {
namespace ipc {

using base::kLogDebug;
using base::kLogError;
using base::kLogWarn;

namespace {

const char kLocalPrefix[] = "local:";
const char kUnixPrefix[] = "unix:";
const char kInetPrefix[] = "inet:";
// One byte of sun_path stays free, and Parse zeroes the endpoint first, so even a path of the
// maximum length ends in a NUL byte.
constexpr std::size_t kMaxUnixPath = sizeof(sockaddr_un::sun_path) - 1;  // 107
constexpr int kMaxInetSockaddr = 128;
constexpr int kUnixSockaddrSize = sizeof(sockaddr_un);                  // 110

// A text shorter than the prefix compares unequal, so "uni" does not match "unix:".
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Wraps an errno value in the system category so callers get the same error kind as from the asio
// socket calls.
[[noreturn]] void ThrowSystem(int err) {
  throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()));
}

// Owns the list that getaddrinfo() returned.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// AF_UNSPEC lets the resolver return IPv4 or IPv6, while SOCK_STREAM and IPPROTO_TCP keep only TCP
// entries, so a service name resolves to its TCP port.
int Resolve(const char* node, const char* service, int flags, AddrInfoList& out) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return getaddrinfo(node, service, &hints, &out.head);
}

}  // namespace

// ---------------------------------------------------------------- QxIpcAddress

QxIpcAddress::QxIpcAddress(const std::string& spec, int domain) : m_spec(spec), m_domain(domain) {}

QxIpcAddress::~QxIpcAddress() = default;

const std::string& QxIpcAddress::GetSpec() const { return m_spec; }

int QxIpcAddress::GetDomain() const { return m_domain; }

bool QxIpcAddress::SetSpec(const std::string& spec) {
  m_spec = spec;
  return Parse();
}

// ------------------------------------------------------------- QxSocketAddress

bool QxSocketAddress::GetLocalSocketAddress(int fd) {
  // sockaddr_storage has room for either family, and the reported length is clamped to it before
  // the bytes are copied.
  sockaddr_storage name;
  socklen_t length = sizeof(name);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
    // errno is saved at once because the logging that follows may change it.
    const int err = errno;
    IpcLogAt(kLogWarn, [&] { return std::string("GetLocalSocketAddress: cannot get local name: ") + strerror(err); });
    return false;
  }
  // The address changes only here, after success; on failure it keeps its previous contents.
  TakeSystemName(&name, std::min<std::size_t>(length, sizeof(name)));
  return true;
}

bool QxSocketAddress::GetRemoteSocketAddress(int fd) {
  sockaddr_storage name;
  socklen_t length = sizeof(name);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
    const int err = errno;
    IpcLogAt(kLogWarn, [&] {
      return err == ENOTCONN
                 ? std::string("GetRemoteSocketAddress: can`t get remote name because socket does not connected")
                 : std::string("GetRemoteSocketAddress: cannot get remote name: ") + strerror(err);
    });
    return false;
  }
  TakeSystemName(&name, std::min<std::size_t>(length, sizeof(name)));
  return true;
}

// --------------------------------------------------------- QxUnixSocketAddress

QxUnixSocketAddress::QxUnixSocketAddress(const std::string& spec) : QxSocketAddress(spec, kDomainUnix) {
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  m_endpoint.sun_family = AF_UNIX;
}

QxUnixSocketAddress::QxUnixSocketAddress(const QxIpcAddress* other) : QxSocketAddress("", kDomainNone) {
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  m_endpoint.sun_family = AF_UNIX;
  // Both the dynamic type and the domain must be UNIX; a UNIX object whose Parse failed still
  // counts. m_path is not copied, since GetPath rebuilds it.
  const QxUnixSocketAddress* unix_other = dynamic_cast<const QxUnixSocketAddress*>(other);
  if (unix_other != nullptr && other->GetDomain() == kDomainUnix) {
    m_spec = unix_other->m_spec;
    m_domain = unix_other->m_domain;
    m_endpoint = unix_other->m_endpoint;
    m_path_length = unix_other->m_path_length;
  }
}

bool QxUnixSocketAddress::Parse() {
  std::size_t start;
  if (StartsWith(m_spec, kLocalPrefix)) {
    start = sizeof(kLocalPrefix) - 1;
  } else if (StartsWith(m_spec, kUnixPrefix)) {
    start = sizeof(kUnixPrefix) - 1;
  } else {
    IpcLogAt(kLogDebug, [&] {
      return "UnixSocketAddress::Parse(" + m_spec + ") failed - specifiers 'unix:' or 'local:' were not found";
    });
    return false;
  }
  std::string path = m_spec.substr(start);
  // The path ends at the first NUL byte in the spec; without one, all of it is kept.
  path = path.substr(0, path.find('\0'));
  // Throws before the endpoint is touched, so a too-long path leaves the previous socket address
  // in place.
  if (path.size() > kMaxUnixPath) ThrowSystem(ENAMETOOLONG);
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  m_endpoint.sun_family = AF_UNIX;
  std::memcpy(m_endpoint.sun_path, path.data(), path.size());
  // An empty path after the prefix ("unix:") still succeeds, with path length 0.
  m_path_length = static_cast<uint32_t>(path.size());
  m_domain = kDomainUnix;
  return true;
}

bool QxUnixSocketAddress::BuildSpec() {
  // Always writes the "local:" prefix, so an address parsed from "unix:/x" shows as "local:/x"
  // once rebuilt.
  m_spec = std::string(kLocalPrefix) + std::string(m_endpoint.sun_path, m_path_length);
  return true;
}

const std::string& QxUnixSocketAddress::ToString() const { return m_spec; }

// The 2 covers sun_family ahead of sun_path; for example, path "/tmp/s" gives 8, with no trailing
// NUL counted.
int QxUnixSocketAddress::GetSockaddrLength() const { return static_cast<int>(m_path_length) + 2; }

// The copy constructor, unlike the pointer constructor, also copies m_path.
std::unique_ptr<QxIpcAddress> QxUnixSocketAddress::Clone() const {
  return std::unique_ptr<QxIpcAddress>(new QxUnixSocketAddress(*this));
}

void QxUnixSocketAddress::TakeSystemName(const void* data, std::size_t length) {
  length = std::min(length, sizeof(m_endpoint));
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  std::memcpy(&m_endpoint, data, length);
  m_endpoint.sun_family = AF_UNIX;
  // A name of 2 bytes or fewer is an unnamed socket and gives an empty path; for "/tmp/s" the
  // system usually reports 2+6+1 = 9, so the path length is 7.
  std::size_t path_length = length > 2 ? length - 2 : 0;
  // Drops one trailing NUL, which turns the 7 above into 6, so the spec and path length match what
  // Parse would produce.
  if (path_length > 0 && m_endpoint.sun_path[path_length - 1] == '\0') --path_length;
  m_path_length = static_cast<uint32_t>(std::min(path_length, kMaxUnixPath));
  BuildSpec();
}

void QxUnixSocketAddress::SetSockaddr(const void* data, int length) {
  // A negative length or one larger than sockaddr_un throws before any byte is copied.
  if (length < 0 || length > kUnixSockaddrSize) ThrowSystem(EINVAL);
  TakeSystemName(data, static_cast<std::size_t>(length));
}

const struct sockaddr* QxUnixSocketAddress::GetSockaddr() const {
  return reinterpret_cast<const sockaddr*>(&m_endpoint);
}

const char* QxUnixSocketAddress::GetPath() {
  // Rebuilt on each call from exactly m_path_length bytes, so it always matches the current
  // endpoint.
  m_path.assign(m_endpoint.sun_path, m_path_length);
  return m_path.c_str();
}

// --------------------------------------------------------- QxInetSocketAddress

namespace {

void SetAnyIPv4(sockaddr_storage& endpoint) {
  std::memset(&endpoint, 0, sizeof(endpoint));
  reinterpret_cast<sockaddr_in&>(endpoint).sin_family = AF_INET;
}

uint16_t PortOf(const sockaddr_storage& endpoint) {
  // Anything other than AF_INET6 is read as IPv4, including an endpoint whose family is unset. The
  // port stays in network byte order.
  return endpoint.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(endpoint).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(endpoint).sin_port;
}

void SetPortOf(sockaddr_storage& endpoint, uint16_t port_network_order) {
  if (endpoint.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(endpoint).sin6_port = port_network_order;
  } else {
    reinterpret_cast<sockaddr_in&>(endpoint).sin_port = port_network_order;
  }
}

}  // namespace

QxInetSocketAddress::QxInetSocketAddress(const std::string& spec) : QxSocketAddress(spec, kDomainInet) {
  SetAnyIPv4(m_endpoint);
}

QxInetSocketAddress::QxInetSocketAddress(const QxIpcAddress* other) : QxSocketAddress("", kDomainNone) {
  SetAnyIPv4(m_endpoint);
  // m_host is not copied, so GetHost on the copy returns an empty string.
  const QxInetSocketAddress* inet_other = dynamic_cast<const QxInetSocketAddress*>(other);
  if (inet_other != nullptr && other->GetDomain() == kDomainInet) {
    m_spec = inet_other->m_spec;
    m_domain = inet_other->m_domain;
    m_endpoint = inet_other->m_endpoint;
  }
}

bool QxInetSocketAddress::Parse() {
  if (!StartsWith(m_spec, kInetPrefix)) {
    IpcLogAt(kLogDebug,
             [&] { return "InetSocketAddress::Parse(" + m_spec + ") failed - specifier 'inet:' was not found"; });
    m_domain = kDomainNone;
    return false;
  }
  // The port is the text between "inet:" and the first '@', and the host is everything after that;
  // for "inet:8080@db1", the port is "8080" and the host is "db1".
  const std::size_t at = m_spec.find('@');
  if (at == std::string::npos) {
    IpcLogAt(kLogError, [&] { return "inet parser (" + m_spec + ") failed - separator '@' was not found"; });
    m_domain = kDomainNone;
    return false;
  }
  const std::size_t port_start = sizeof(kInetPrefix) - 1;
  const std::string port = at > port_start ? m_spec.substr(port_start, at - port_start) : std::string();
  // The port goes into m_endpoint first; name resolution in SetHost reads it and writes it back,
  // so the final endpoint carries both.
  if (!SetPort(port)) {
    IpcLogAt(kLogError, [&] { return "inet parser (" + m_spec + ") failed - cannot get port from " + port; });
    m_domain = kDomainNone;
    return false;
  }
  const std::string host = m_spec.substr(at + 1);
  if (!SetHost(host, true)) {
    IpcLogAt(kLogError, [&] { return "inet parser (" + m_spec + ") failed - cannot get host from " + host; });
    m_domain = kDomainNone;
    return false;
  }
  m_domain = kDomainInet;
  return true;
}

std::string QxInetSocketAddress::EndpointText() const {
  // INET6_ADDRSTRLEN is large enough for either family's text form.
  char text[INET6_ADDRSTRLEN] = "";
  std::string result;
  if (m_endpoint.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(m_endpoint).sin6_addr, text, sizeof(text));
    result = std::string("[") + text + "]";
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(m_endpoint).sin_addr, text, sizeof(text));
    result = text;
  }
  return result + ":" + std::to_string(ntohs(PortOf(m_endpoint)));
}

bool QxInetSocketAddress::BuildSpec() {
  m_spec = std::string(kInetPrefix) + EndpointText();
  return true;
}

const std::string& QxInetSocketAddress::ToString() const { return m_spec; }

int QxInetSocketAddress::GetSockaddrLength() const {
  // Every family other than AF_INET gets the IPv6 size.
  return m_endpoint.ss_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                         : static_cast<int>(sizeof(sockaddr_in6));
}

std::unique_ptr<QxIpcAddress> QxInetSocketAddress::Clone() const {
  return std::unique_ptr<QxIpcAddress>(new QxInetSocketAddress(*this));
}

void QxInetSocketAddress::TakeSystemName(const void* data, std::size_t length) {
  length = std::min(length, sizeof(m_endpoint));
  std::memset(&m_endpoint, 0, sizeof(m_endpoint));
  // Unlike the UNIX kind, the family is not forced; it comes from the copied bytes, and
  // EndpointText then formats by it.
  std::memcpy(&m_endpoint, data, length);
  BuildSpec();
}

void QxInetSocketAddress::SetSockaddr(const void* data, int length) {
  // The limit is checked before anything is copied; TakeSystemName then clamps again to the
  // storage size.
  if (length < 0 || length > kMaxInetSockaddr) ThrowSystem(EINVAL);
  TakeSystemName(data, static_cast<std::size_t>(length));
}

const struct sockaddr* QxInetSocketAddress::GetSockaddr() const {
  return reinterpret_cast<const sockaddr*>(&m_endpoint);
}

bool QxInetSocketAddress::SetHost(const std::string& host, bool resolve) {
  // A default-constructed locale is a copy of the global one, so what counts as white space
  // follows the global locale.
  const std::locale locale;
  for (char c : host) {
    if (std::isspace(c, locale)) {
      IpcLogAt(kLogError, [&] { return "wrong host name '" + host + "'"; });
      return false;
    }
  }
  // The host is stored before resolving, so GetHost returns it even when resolution fails.
  m_host = host;
  return Resolve(resolve);
}

bool QxInetSocketAddress::SetPort(const std::string& port) {
  AddrInfoList found;
  // An empty text is no service at all (as for the host), which the resolver
  // refuses together with the missing host.
  const int rc =
      ::quvex::ipc::Resolve(nullptr, port.empty() ? nullptr : port.c_str(), AI_PASSIVE | AI_ADDRCONFIG, found);
  if (rc != 0 || found.head == nullptr) {
    IpcLogAt(kLogError, [&] { return "can`t resolve port number " + port + ": " + gai_strerror(rc); });
    return false;
  }
  sockaddr_storage first;
  std::memset(&first, 0, sizeof(first));
  std::memcpy(&first, found.head->ai_addr, std::min<std::size_t>(found.head->ai_addrlen, sizeof(first)));
  // The port is kept in network byte order, as the resolver returned it.
  SetPortOf(m_endpoint, PortOf(first));
  return true;
}

bool QxInetSocketAddress::Resolve(bool byName) {
  // The port is saved before the endpoint is overwritten, because the name lookup asks for service
  // "0".
  const uint16_t port = PortOf(m_endpoint);
  if (byName) {
    AddrInfoList found;
    const int rc =
        ::quvex::ipc::Resolve(m_host.empty() ? nullptr : m_host.c_str(), "0", AI_ADDRCONFIG, found);
    if (rc != 0 || found.head == nullptr) {
      IpcLogAt(kLogError, [&] { return "resolve (" + m_host + ") failed: " + gai_strerror(rc); });
      return false;
    }
    std::memset(&m_endpoint, 0, sizeof(m_endpoint));
    // Only the first result is taken, so when a name has both IPv4 and IPv6 addresses, the family
    // depends on the resolver's order.
    std::memcpy(&m_endpoint, found.head->ai_addr, std::min<std::size_t>(found.head->ai_addrlen, sizeof(m_endpoint)));
    SetPortOf(m_endpoint, port);
  } else {
    sockaddr_storage numeric;
    std::memset(&numeric, 0, sizeof(numeric));
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(numeric);
    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(numeric);
    // IPv4 is tried before IPv6. The numeric path drops the stored port, so the endpoint ends up
    // with port 0.
    if (inet_pton(AF_INET, m_host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, m_host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
    } else {
      // The resolver's "no such name" text is reused, so numeric and by-name failures read alike
      // in the log.
      IpcLogAt(kLogError, [&] { return "resolve (" + m_host + ") failed: " + gai_strerror(EAI_NONAME); });
      return false;
    }
    m_endpoint = numeric;
  }
  IpcLogAt(kLogDebug, [&] { return "InetSocket::Resolve(" + m_host + ") done to " + EndpointText(); });
  return true;
}

const char* QxInetSocketAddress::GetHost() const { return m_host.c_str(); }

}  // namespace ipc
}  // namespace quvex
