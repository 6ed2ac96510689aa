// Message building of the exception family (see qx_exception.h).
#include "base/qx_exception.h"

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/qx_time.h"
#include "base/qx_timeout.h"

namespace quvex {
namespace base {

namespace {

// strerror() may share a buffer between threads; the GNU strerror_r returns a
// pointer either to its own static text or to buf.
std::string SystemText(int err) {
  // The GNU strerror_r returns a pointer to either buf or its own static text, so either one is
  // copied into the string before buf goes out of scope.
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

}  // namespace

// The text becomes the logic_error message unchanged, and what() returns exactly it.
QxException::QxException(const std::string& text) : std::logic_error(text) {}
QxException::~QxException() = default;

QxParameterError::QxParameterError(const std::string& where,
                                   const std::string& param,
                                   const std::string& value)
    : QxException(where + ": the '" + param +
                  "' parameter contains invalid value '" + value + "'") {}

QxParameterError::QxParameterError(const std::string& where,
                                   const std::string& param)
    : QxException(where + ": the '" + param + "' parameter is invalid") {}

QxParameterError::~QxParameterError() = default;

// With where "open" and err 13, the message starts "open: [13] " and the system's text for that
// number follows it. GetErrno returns the number without parsing it back out of the text.
QxSystemError::QxSystemError(const std::string& where, int err)
    : QxException(where + ": [" + std::to_string(err) + "] " + SystemText(err)),
      m_errno(err) {}

QxSystemError::~QxSystemError() = default;

int QxSystemError::GetErrno() const { return m_errno; }

// The timeout and duration forms add the "a waiting of " prefix. The deadline form below does not.
QxTimedOut::QxTimedOut(const std::string& what, const QxTimeout& timeout)
    : QxException("a waiting of " + what + ": timed out (timeout=" +
                  timeout.ToString() + ")") {}

QxTimedOut::QxTimedOut(const std::string& what, const QxTime& deadline)
    : QxException(what + ": timed out (deadline=" + deadline.ToString() + ")") {}

// to_simple_string prints a 90-second duration as "00:01:30", with fractional digits only when
// they are nonzero.
QxTimedOut::QxTimedOut(const std::string& what,
                       const boost::posix_time::time_duration& duration)
    : QxException("a waiting of " + what + ": timed out (timeout=" +
                  boost::posix_time::to_simple_string(duration) + ")") {}

QxTimedOut::~QxTimedOut() = default;

QxThreadCanceled::QxThreadCanceled()
    : QxException("thread has been canceled") {}

QxThreadCanceled::QxThreadCanceled(const std::string& where)
    : QxException(where + ": thread has been canceled") {}

QxThreadCanceled::~QxThreadCanceled() = default;

// "session has been closed" is passed as the place, so the base adds ": thread has been canceled"
// after it.
QxSessionClosed::QxSessionClosed()
    : QxThreadCanceled("session has been closed") {}

QxSessionClosed::~QxSessionClosed() = default;

// No separator is inserted here. Given the place "Send: ", the message is "Send: session has been
// deleted: thread has been canceled".
QxSessionDestroyed::QxSessionDestroyed(const std::string& where)
    : QxThreadCanceled(where + "session has been deleted") {}

QxSessionDestroyed::~QxSessionDestroyed() = default;

QxNeedRecall::QxNeedRecall(const std::string& text) : QxException(text) {}
QxNeedRecall::~QxNeedRecall() = default;

}  // namespace base
}  // namespace quvex
