// SmtpSink: a small SMTP server on 127.0.0.1 that takes every message it is
// given, so that a test can send mail through a real sendmail-compatible
// program and read what was delivered.
//
// It speaks enough SMTP for a plain client without TLS or authentication:
// EHLO/HELO, MAIL, RCPT, DATA (dot-stuffing undone), RSET, NOOP, QUIT. One
// connection is served at a time, on a thread of its own.
//
// Thread-safety: Messages() may be called from any thread while the sink runs.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_SMTP_SINK_H_
#define QUVEX_TESTS_POLICY_SUPPORT_SMTP_SINK_H_

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace test_support {

struct SmtpMessage {
  std::string from;                 // the MAIL FROM address, without <>
  std::vector<std::string> to;      // the RCPT TO addresses, without <>
  std::string data;                 // the message with CRLF line ends
};

class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int Port() const { return m_port; }
  std::vector<SmtpMessage> Messages() const;

 private:
  void Serve();
  void Converse(int fd);

  base::Descriptor m_listener;
  base::Descriptor m_stop_read;
  base::Descriptor m_stop_write;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<SmtpMessage> m_messages;  // guarded by m_mutex
  std::thread m_thread;
};

// The header lines of a message (before its first empty line) and its body,
// with CRLF turned into LF.
std::vector<std::string> MailHeaders(const SmtpMessage& message);
std::string MailBody(const SmtpMessage& message);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_SMTP_SINK_H_
