// IPC addresses: an address spec (a short text) together with what it parses to.
//
//   "local:" + path  or  "unix:" + path   -> QxUnixSocketAddress (AF_UNIX)
//   "inet:" + port + "@" + host           -> QxInetSocketAddress (AF_INET or AF_INET6)
//
// The prefix must stand at position 0 and is case-sensitive. A UNIX path is at
// most 107 bytes. The TCP port is the text up to the first "@", resolved as a
// service; the host is everything after it, resolved by name (first result;
// an empty host is the loopback address).
//
// Parsing never rewrites the address text. BuildSpec() replaces it with the
// shown form of the socket address ("local:" + path, or "inet:" + numeric
// address + ":" + port with an IPv6 address in square brackets); that happens
// when the address is filled from the system (a descriptor's name, the bytes
// that accept() returned).
//
// Address objects are held by shared pointers; Clone() makes a new one that
// the caller owns. Thread-safety: none; an address belongs to one connection
// or to the caller that made it. SetPort()/Resolve() block in the system
// resolver.
#ifndef QUVEX_IPC_TRANSPORT_QX_IPC_ADDRESS_H_
#define QUVEX_IPC_TRANSPORT_QX_IPC_ADDRESS_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quvex {
namespace ipc {

class QxIpcAddress {
 public:
  // Values of GetDomain().
  enum { kDomainNone = 0, kDomainUnix = 1, kDomainInet = 2 };

  virtual ~QxIpcAddress();

  // Parses the address spec (per kind); false after a logged reason.
  virtual bool Parse() = 0;
  // Replaces the address spec with the shown form; returns true.
  virtual bool BuildSpec() = 0;
  // The address spec (both kinds).
  virtual const std::string& ToString() const = 0;
  virtual const std::string& GetSpec() const;
  // kDomainNone, kDomainUnix or kDomainInet.
  virtual int GetDomain() const;
  // The length to pass to bind()/connect().
  virtual int GetSockaddrLength() const = 0;
  // A copy of every field.
  virtual std::unique_ptr<QxIpcAddress> Clone() const = 0;
  // Stores the text and returns Parse().
  virtual bool SetSpec(const std::string& spec);
  // Fill the socket address from the local (getsockname) or peer
  // (getpeername) name of a descriptor, then BuildSpec(). False after a
  // WARN line; the address then keeps its previous contents.
  virtual bool GetLocalSocketAddress(int fd) = 0;
  virtual bool GetRemoteSocketAddress(int fd) = 0;
  // Fills the socket address from raw bytes, then BuildSpec(). A length
  // above the kind's limit (TCP 128, UNIX 110) throws
  // boost::system::system_error (EINVAL).
  virtual void SetSockaddr(const void* data, int length) = 0;

 protected:
  QxIpcAddress(const std::string& spec, int domain);
  QxIpcAddress(const QxIpcAddress&) = default;
  QxIpcAddress& operator=(const QxIpcAddress&) = default;

  std::string m_spec;
  int32_t m_domain;
};

// An address with a raw socket address behind it.
class QxSocketAddress : public QxIpcAddress {
 public:
  virtual const struct sockaddr* GetSockaddr() const = 0;
  bool GetLocalSocketAddress(int fd) override;
  bool GetRemoteSocketAddress(int fd) override;

 protected:
  using QxIpcAddress::QxIpcAddress;

  // Takes `length` bytes of a name returned by the system, then BuildSpec().
  virtual void TakeSystemName(const void* data, std::size_t length) = 0;
};

class QxUnixSocketAddress : public QxSocketAddress {
 public:
  // Stores the address spec without parsing it; the domain is UNIX and the
  // socket address empty (AF_UNIX, no path).
  explicit QxUnixSocketAddress(const std::string& spec);
  // Copies the address spec, domain and socket address of another UNIX
  // address; a null or non-UNIX address gives spec "" and domain 0.
  explicit QxUnixSocketAddress(const QxIpcAddress* other);

  // Paths longer than 107 bytes throw boost::system::system_error
  // (ENAMETOOLONG); the only exception Parse lets out.
  bool Parse() override;
  bool BuildSpec() override;
  const std::string& ToString() const override;
  int GetSockaddrLength() const override;
  std::unique_ptr<QxIpcAddress> Clone() const override;
  void SetSockaddr(const void* data, int length) override;
  const struct sockaddr* GetSockaddr() const override;

  // The path of the socket file; valid until the address changes.
  virtual const char* GetPath();
  uint32_t GetPathLength() const { return m_path_length; }

 protected:
  void TakeSystemName(const void* data, std::size_t length) override;

 private:

  struct sockaddr_un m_endpoint;
  uint32_t m_path_length = 0;
  std::string m_path;
};

class QxInetSocketAddress : public QxSocketAddress {
 public:
  // Stores the address spec without parsing it; the domain is TCP and the
  // socket address 0.0.0.0 port 0.
  explicit QxInetSocketAddress(const std::string& spec);
  // Copies the address spec, domain and socket address of another TCP
  // address; a null or non-TCP address gives spec "" and domain 0.
  explicit QxInetSocketAddress(const QxIpcAddress* other);

  bool Parse() override;
  bool BuildSpec() override;
  const std::string& ToString() const override;
  // 16 for AF_INET, else 28.
  int GetSockaddrLength() const override;
  std::unique_ptr<QxIpcAddress> Clone() const override;
  void SetSockaddr(const void* data, int length) override;
  const struct sockaddr* GetSockaddr() const override;

  // Refuses a host with white space ("wrong host name '...'"), else stores
  // it and resolves it.
  virtual bool SetHost(const std::string& host, bool resolve);
  // Resolves the text as a TCP service (numeric or from the services
  // database) and stores the port.
  virtual bool SetPort(const std::string& port);
  // By name (first result, port kept) or as a numeric address (port 0).
  virtual bool Resolve(bool byName);
  virtual const char* GetHost() const;

  int GetFamily() const { return m_endpoint.ss_family; }
  // Numeric address ":" port, IPv6 in square brackets.
  std::string EndpointText() const;

 protected:
  void TakeSystemName(const void* data, std::size_t length) override;

 private:

  // Sized for anything the kernel may return.
  struct sockaddr_storage m_endpoint;
  std::string m_host;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_IPC_ADDRESS_H_
