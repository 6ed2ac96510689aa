// CheckRequest: one file that the daemon has to scan, and request_t, the
// shared pointer that carries it.
//
// A collector makes one request for every created or changed file and pushes
// it into the check queue; exactly one check worker takes it, scans the file,
// counts it and applies the selected action. The request is plain data: the
// path, the modifier and the size are set by the constructor; while the
// request waits in the queue, a later change of its file may still give it
// a newer size and modifier, and a collector that goes the path where its
// origin knows the file is then; the worker that takes it gives it the path
// where its origin knows the file is now, and from then on they are only
// read.
// The quarantine path is empty until the quarantine store has saved the
// file, and the action's log line then shows where it went.
//
// Thread-safety: a request is handed from the collector thread to one worker
// through the queue's mutex, under which alone the queue rewrites it, and
// from then on belongs to that worker, or to the thread it hands the request
// on to under a mutex (a file waiting for a lease's break, back to the queue
// after), so its fields need no lock of their own.
#ifndef QUVEX_NSS_POLICY_CHECK_REQUEST_H_
#define QUVEX_NSS_POLICY_CHECK_REQUEST_H_

#include <time.h>

#include <cstdint>

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

namespace quvex {
namespace nss {

class RequestOrigin;
class ScannedFile;

class CheckRequest {
 public:
  // The deleter every request_t carries (requests are always made with new).
  struct deleter {
    void operator()(CheckRequest* request) const { delete request; }
  };

  // Copies the three values; the quarantine path starts empty. A filename
  // that is empty or not absolute throws std::invalid_argument
  // "CheckRequest: wrong filename '" + filename + "'".
  CheckRequest(const std::string& filename, uint64_t size,
               const std::string& modifier);

  // True when the collector must not queue the request because of its size,
  // limit being NSS/MaxFileSizeToScan: an empty file is never scanned; a
  // limit of 0 means no limit; otherwise a file larger than the limit is
  // skipped (one exactly as large is scanned). A size that does not fit a
  // signed 64-bit value throws boost::numeric::positive_overflow ("bad
  // numeric conversion: positive overflow") unless the limit is 0.
  bool IsSkippedBySize(int64_t limit) const;

  // The prefix of every log line about the request, "[" + path + "] size=" +
  // size, followed by `then`.
  std::string Describe(const char* then = "") const;
  // The same line for the file of `size` bytes at `path`: a request's file
  // named where it is now.
  static std::string Describe(const std::string& path, uint64_t size, const char* then = "");

  // Absolute path of the file as the daemon sees it.
  std::string m_filename;
  // NSS user who last changed the file; empty from the test collector.
  std::string m_modifier;
  // Size in bytes as the collector saw it.
  uint64_t m_size;
  // Path of the quarantine data file once the quarantine store has the file.
  std::string m_quarantine_path;
  // The file's modification time when the quarantine store began its copy
  // (after its attribute requests), set with the quarantine path: the
  // removal that follows leaves a file written since, whose save the copy
  // does not hold.
  struct timespec m_copied_mtime = {0, 0};
  // Set while the request holds one of the few places that the daemon's
  // lease waiter gives files opened after a lease's break (descriptors that
  // the waiter must keep within a bound): the place is given back when the
  // request goes, after its file below has closed its descriptors. Empty
  // for every other request.
  std::shared_ptr<void> m_lease_place;
  // The file as the worker opened it for the scan (scanned_file.h), empty
  // until then: every later step acts on that very file, never on one a
  // user put in its place since.
  std::shared_ptr<const ScannedFile> m_file;
  // Who made the request and follows its file up when the worker finds it
  // gone (request_origin.h); empty when nobody does.
  std::shared_ptr<RequestOrigin> m_origin;
};

typedef boost::shared_ptr<CheckRequest> request_t;

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_CHECK_REQUEST_H_
