// An in-memory NSS management file: the stream that the exchange code is
// given, answering each written request with the next reply of the fuzz input.
//
// A management file answers a request written at offset 0 with a reply read
// back from offset 0. Here the input is the sequence of replies, each ended by
// a zero byte (as NSS ends them); a flush after a write makes the next one
// current, so a walk of several exchanges meets a reply at each step, and once
// they run out every further read finds the end of the file. Seeks go to
// offset 0 only, as the exchange code uses them.
//
// Thread-safety: one object per input, used by one thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_MANAGEMENT_FILE_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_MANAGEMENT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace quvex {
namespace fuzz {

class ManagementFileBuffer : public std::streambuf {
 public:
  ManagementFileBuffer(const uint8_t* data, std::size_t size);

  // Every request written so far.
  const std::vector<std::string>& Requests() const { return m_requests; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  void ShowReply();

  std::vector<std::string> m_replies;  // each with its zero byte, when it had one
  std::size_t m_next = 0;              // the reply the next request gets
  std::string m_current;
  std::string m_pending;  // written, not yet flushed
  std::vector<std::string> m_requests;
};

class ManagementFile : public std::iostream {
 public:
  ManagementFile(const uint8_t* data, std::size_t size);
  const ManagementFileBuffer& Buffer() const { return m_buffer; }

 private:
  ManagementFileBuffer m_buffer;
};

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_MANAGEMENT_FILE_H_
