// VfsStream: one NSS management file ("files.cmd" or a volume's
// "FileEvents.xml") kept open across exchanges.
//
// Opening a management file costs a path walk through NSS, so a caller that
// sends many requests keeps one VfsStream. A failed exchange can leave a
// stream that will never work again (a failed write poisons its buffer, a
// short reply leaves it past the end), so any failure closes the stream and
// the next exchange opens the file afresh: one bad reply costs one request,
// never the ones after it. A request whose write failed is dropped, never
// sent again behind the caller's back by a later flush, seek or close.
//
// Thread-safety: none; one thread at a time.
#ifndef QUVEX_NSS_POLICY_VFS_STREAM_H_
#define QUVEX_NSS_POLICY_VFS_STREAM_H_

#include <fstream>
#include <istream>
#include <string>

#include <boost/noncopyable.hpp>

namespace quvex {
namespace nss {

struct VfsReply;

class VfsStream : private boost::noncopyable {
 public:
  // Names the file; nothing is opened yet.
  explicit VfsStream(std::string file_name);

  // Opens the file for reading and writing unless it is open. False, with
  // errno set, when it cannot be opened; the caller words the error.
  bool Open();
  bool IsOpen() const { return m_buffer.is_open(); }
  void Close();

  // RunVfsExchange on the stream, opening it first when it is closed (an
  // open that fails throws std::domain_error "error with VFS communication:
  // can`t open " + file name + ": " + strerror(errno)). Whatever the
  // exchange throws passes on, after the stream has been closed.
  void Exchange(const std::string& request, VfsReply* reply);

  const std::string& GetFileName() const { return m_file_name; }

 private:
  // std::filebuf keeps the bytes of a write that failed and writes them again
  // at the next flush, seek or close; this one drops them (see the .cpp).
  class RequestBuffer : public std::filebuf {
   protected:
    int_type overflow(int_type c) override;
  };

  std::string m_file_name;
  RequestBuffer m_buffer;
  std::iostream m_stream;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_VFS_STREAM_H_
