/*
 * Runs a loopback SMTP server for tests. The constructor binds a port the kernel picks, makes a
 * stop pipe and starts a thread whose Serve loop accepts one client at a time and hands it to
 * Converse. Converse answers each CRLF line and, after DATA, appends the message to the list that
 * Messages copies under the mutex. Closing the pipe's write end in the destructor wakes both the
 * accept poll and any pending line read, so the thread returns and join can finish.
 */
#include "policy/support/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quvex {
namespace test_support {

namespace {

// Reads one line (up to LF, CR LF removed); false at end of input, on an
// error, or when the stop pipe becomes readable.
bool ReadLine(int fd, int stop_fd, std::string& buffer, std::string& line) {
  for (;;) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer.erase(0, end + 1);
      return true;
    }
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Watching the stop pipe too lets the destructor end a client that is connected but silent:
    // closing the write end makes the read end readable.
    if (poll(watched, 2, -1) < 0 || watched[1].revents != 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

void Reply(int fd, const std::string& text) {
  const std::string line = text + "\r\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE in the test process; a
    // failed send just drops the rest of the reply.
    const ssize_t put = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

std::string Address(const std::string& argument) {
  const size_t open = argument.find('<');
  const size_t close = argument.rfind('>');
  // Without an ordered pair of angle brackets the argument is used as it stands: "a@b" stays
  // "a@b", while " <a@b> SIZE=5" gives "a@b".
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return argument;
  }
  return argument.substr(open + 1, close - open - 1);
}

bool StartsWithVerb(const std::string& line, const char* verb) {
  const std::string word(verb);
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // Only the line is upper-cased, so verbs are passed in capitals and "mail from:" still matches
    // "MAIL FROM:".
    if (toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

SmtpSink::SmtpSink() {
  m_listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0 so the kernel chooses one; getsockname later reads the chosen port back
  // into address.
  socklen_t length = sizeof(address);
  int fds[2];
  if (!m_listener.IsValid() ||
      bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(m_listener.Get(), 8) != 0 ||
      getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("SmtpSink: cannot listen on 127.0.0.1");
  }
  m_stop_read.Reset(fds[0]);
  m_stop_write.Reset(fds[1]);
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

SmtpSink::~SmtpSink() {
  m_stop_write.Close();
  m_thread.join();
}

std::vector<SmtpMessage> SmtpSink::Messages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

void SmtpSink::Serve() {
  for (;;) {
    pollfd watched[2] = {{m_listener.Get(), POLLIN, 0}, {m_stop_read.Get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 || watched[1].revents != 0) return;
    base::Descriptor client(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.IsValid()) Converse(client.Get());
  }
}

void SmtpSink::Converse(int fd) {
  std::string buffer;
  std::string line;
  SmtpMessage message;
  Reply(fd, "220 sink ESMTP ready");
  while (ReadLine(fd, m_stop_read.Get(), buffer, line)) {
    if (StartsWithVerb(line, "EHLO")) {
      Reply(fd, "250-sink");
      Reply(fd, "250 8BITMIME");
    } else if (StartsWithVerb(line, "HELO") || StartsWithVerb(line, "NOOP")) {
      Reply(fd, "250 ok");
    } else if (StartsWithVerb(line, "MAIL FROM:")) {
      // MAIL starts a new envelope, dropping any recipients left from an earlier message on the
      // same connection.
      message = SmtpMessage();
      // 10 is the length of "MAIL FROM:", so the rest is the address argument; 8 below is the
      // length of "RCPT TO:".
      message.from = Address(line.substr(10));
      Reply(fd, "250 ok");
    } else if (StartsWithVerb(line, "RCPT TO:")) {
      message.to.push_back(Address(line.substr(8)));
      Reply(fd, "250 ok");
    } else if (StartsWithVerb(line, "DATA")) {
      Reply(fd, "354 go ahead");
      std::string data;
      while (ReadLine(fd, m_stop_read.Get(), buffer, line) && line != ".") {
        // A line the client dot-stuffed loses its first dot, so "..x" is stored as ".x"; a lone
        // "." ends the data.
        data += (line.compare(0, 1, ".") == 0 ? line.substr(1) : line) + "\r\n";
      }
      message.data = data;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
      }
      Reply(fd, "250 accepted");
    } else if (StartsWithVerb(line, "RSET")) {
      message = SmtpMessage();
      Reply(fd, "250 ok");
    } else if (StartsWithVerb(line, "QUIT")) {
      Reply(fd, "221 bye");
      return;
    } else {
      Reply(fd, "502 not implemented");
    }
  }
}

std::vector<std::string> MailHeaders(const SmtpMessage& message) {
  std::vector<std::string> headers;
  size_t start = 0;
  for (;;) {
    const size_t end = message.data.find("\r\n", start);
    // Stops at the first empty line (end == start) or when no further CRLF remains.
    if (end == std::string::npos || end == start) return headers;
    headers.push_back(message.data.substr(start, end - start));
    start = end + 2;
  }
}

std::string MailBody(const SmtpMessage& message) {
  const size_t blank = message.data.find("\r\n\r\n");
  std::string body = blank == std::string::npos ? std::string() : message.data.substr(blank + 4);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // A CR is dropped only where an LF follows it, so a lone CR stays in the body.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out += body[i];
  }
  return out;
}

}  // namespace test_support
}  // namespace quvex
