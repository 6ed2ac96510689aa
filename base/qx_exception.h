// The exception family of the base and IPC libraries.
//
// Every failure of the base and IPC layers is reported by throwing a class of
// this family, all rooted in QxException (itself a std::logic_error). Callers
// catch by class: sessions single out QxNeedRecall, QxSessionDestroyed,
// QxThreadCanceled and QxTimedOut; the socket layer catches QxSystemError;
// loops over work items log what() and carry on.
//
// The message of each class is built once, in its constructor, and stored as
// the logic_error's text; what() returns it unchanged. The classes are plain
// copyable values (a caught QxTimedOut is copied and thrown again).
//
// Thread-safety: objects are immutable after construction; safe to share.
#ifndef QUVEX_BASE_QX_EXCEPTION_H_
#define QUVEX_BASE_QX_EXCEPTION_H_

#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace quvex {
namespace base {

class QxTimeout;
class QxTime;

// Root of the family; the message is exactly the given text.
class QxException : public std::logic_error {
 public:
  explicit QxException(const std::string& text);
  ~QxException() override;
};

// A bad argument: "<where>: the '<param>' parameter contains invalid value
// '<value>'", or "<where>: the '<param>' parameter is invalid" without a value.
// Callers turn numbers into decimal text themselves.
class QxParameterError : public QxException {
 public:
  QxParameterError(const std::string& where, const std::string& param,
                   const std::string& value);
  QxParameterError(const std::string& where, const std::string& param);
  ~QxParameterError() override;
};

// A failed system call: "<where>: [<err>] <strerror(err)>"; keeps err.
class QxSystemError : public QxException {
 public:
  QxSystemError(const std::string& where, int err);
  ~QxSystemError() override;

  virtual int GetErrno() const;

 private:
  int m_errno;
};

// A wait that ran out of time. Three forms:
//  - timeout:  "a waiting of <what>: timed out (timeout=<QxTimeout text>)"
//  - deadline: "<what>: timed out (deadline=<QxTime text>)" (no prefix)
//  - duration: "a waiting of <what>: timed out (timeout=<hh:mm:ss[.ffffff]>)"
class QxTimedOut : public QxException {
 public:
  QxTimedOut(const std::string& what, const QxTimeout& timeout);
  QxTimedOut(const std::string& what, const QxTime& deadline);
  QxTimedOut(const std::string& what,
             const boost::posix_time::time_duration& duration);
  ~QxTimedOut() override;
};

// The current thread must stop what it is doing:
// "<where>: thread has been canceled", or "thread has been canceled" alone.
class QxThreadCanceled : public QxException {
 public:
  QxThreadCanceled();
  explicit QxThreadCanceled(const std::string& where);
  ~QxThreadCanceled() override;
};

// "session has been closed: thread has been canceled".
class QxSessionClosed : public QxThreadCanceled {
 public:
  QxSessionClosed();
  ~QxSessionClosed() override;
};

// "<where>session has been deleted: thread has been canceled" (no separator
// between the place and the text, as the session states rely on).
class QxSessionDestroyed : public QxThreadCanceled {
 public:
  explicit QxSessionDestroyed(const std::string& where);
  ~QxSessionDestroyed() override;
};

// The caller must call again (the state it acted on has changed).
class QxNeedRecall : public QxException {
 public:
  explicit QxNeedRecall(const std::string& text);
  ~QxNeedRecall() override;
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_EXCEPTION_H_
