// Descriptor: the owner of one file descriptor.
//
// A Descriptor holds one descriptor number, -1 meaning none; its destructor
// closes a held descriptor with Close(). Ownership moves, it is never shared:
// moving hands the number over and leaves the giver holding -1.
//
// Thread-safety: a Descriptor requires external synchronization.
#ifndef QUVEX_BASE_QX_DESCRIPTOR_H_
#define QUVEX_BASE_QX_DESCRIPTOR_H_

namespace quvex {
namespace base {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : m_fd(fd) {}
  virtual ~Descriptor();

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : m_fd(other.Release()) {}
  // Closes the held descriptor first.
  Descriptor& operator=(Descriptor&& other) noexcept;

  int Get() const { return m_fd; }
  bool IsValid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it; the object then holds -1.
  int Release();
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1);

  // True at once when nothing is held. Otherwise close() is called exactly
  // once: on Linux the number is released even when close() fails with
  // EINTR, and a retry could close a descriptor that another thread has just
  // been given. EINTR therefore counts as closed. On success (or EINTR) the
  // object holds -1 and returns true; on any other failure it logs at ERROR
  // "close error: " + strerror(errno), then at DEBUG "error socket=" + the
  // number, keeps holding the number and returns false.
  bool Close();
  // For a file that was written, whose failed close may be a lost write
  // the caller reports: closes the held descriptor once, without a line,
  // and gives it up whatever the result; 0, or the errno of the failure
  // (EINTR counts as closed, as above).
  int CloseWritten();

 private:
  int m_fd = -1;
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_DESCRIPTOR_H_
