// The five actions that the check events can carry: pass, report, cure,
// quarantine and remove.
//
// An action is a stateless object with a name (the text an administrator
// writes under Actions/<event>), a weight (`Kind`, which decides between
// several matching events: the heavier action wins) and `Exec`, which runs it
// on one checked file. Actions compare by their weight.
//
// `QxAction::Create` hands out the process-wide instances: the five are made on
// its first call and live until the process exits, so every check event shares
// them. An action that runs another as its next step (cure and remove report,
// quarantine removes) builds a short-lived local instance of that kind.
//
// The actions change users' files, whose names any user of the file server
// chooses and whose directories a user may swap for links meanwhile: every
// action works through the request's ScannedFile (scanned_file.h), the one
// descriptor opened beneath the volume for the scan, and checks before each
// NSS request that the path still leads to that file (SetAttr's recheck);
// cure writes only into that very inode, only while it has the scanned size.
//
// Any exception of a step ends the action at once: the later steps of its
// chain do not run. Mail and report command failures are logged, never
// thrown (mail_notification.h).
//
// Thread-safety: actions hold no data; any thread may call any member of any
// instance at any time. The first call of Create is safe from several threads.
#ifndef QUVEX_NSS_POLICY_QX_ACTIONS_H_
#define QUVEX_NSS_POLICY_QX_ACTIONS_H_

#include <cstdint>
#include <string>

#include <boost/operators.hpp>
#include <boost/shared_ptr.hpp>

#include "nss/policy/check_request.h"

namespace quvex {
namespace ipc {
class ScanProto;
}  // namespace ipc

namespace nss {

class ConfHolder;
class QxCheckEvent;

class QxAction : boost::totally_ordered<QxAction> {
 public:
  virtual const char* Name() const = 0;
  virtual ~QxAction();
  // The weight: pass 1, report 2, cure 3, quarantine 4, remove 5.
  virtual int32_t Kind() const = 0;
  // Runs the action on one checked file. Failures leave as exceptions; the
  // later steps of the action's chain then do not run.
  virtual void Exec(request_t request, const ipc::ScanProto& proto,
                    const ConfHolder& conf, const QxCheckEvent* event) const = 0;

  // The shared instance whose Name equals text without regard to case.
  // Anything else (a leading blank included): std::invalid_argument
  // "wrong action value: " + text.
  static boost::shared_ptr<QxAction> Create(const std::string& text);

  friend bool operator<(const QxAction& a, const QxAction& b) {
    return a.Kind() < b.Kind();
  }
  friend bool operator==(const QxAction& a, const QxAction& b) {
    return a.Kind() == b.Kind();
  }
};

// Runs action.Exec, then (WARN enabled on `Log`) writes the decision:
//   "[" + path + "] size=" + size + " setting=" + event name + " action=" +
//   action name [+ " viruses=[" + names joined by ", " + "]"] + " code=0x" +
//   result code in lower-case hex [+ " quarantine=" + quoted quarantine path]
// Exceptions of Exec pass through, and no line is written then.
void ApplyAction(const QxAction& action, request_t request,
                 const ipc::ScanProto& proto, const ConfHolder& conf,
                 const QxCheckEvent* event);

// Does nothing with the file.
class QxPassAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Sends the notification mail when Notifications/SendMail is on, then runs
// the report command Notifications/ExternalProgram when it is not empty:
// the template with every macro value shell-quoted for its place
// (ExpandCommandTemplate), DEBUG "Going to exec: '" + command + "'...", run
// as "/bin/sh -c" and waited for, its status logged (ReportCommandStatus). A
// template with a macro where no quoting is safe is not run: ERROR "Error in
// report command '" + template + "': " + the reason.
class QxReportAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Writes the cured body that came back from the scan over the file, then
// reports. Only for a scan that returned a cured body (std::logic_error
// otherwise). When the scan carried the contents, every refusal below is a
// std::domain_error "can`t save cured body to file " + path + ": " + the
// reason, and nothing is written then:
//  - the request must hold the file opened for the scan ("it was not opened
//    for the scan"), still of the scanned size and not written since it was
//    opened (its modification time: "it changed since it was scanned");
//  - clears readOnly (ClearAttrBeforeAction: not asked for a name NSS
//    requests cannot carry; the path checked to lead to that file first:
//    "it is no longer the file that was scanned", or strerror), remembering
//    whether it was set;
//  - reopens that file's inode for writing (strerror on failure), checks its
//    size again, truncates, writes the body and syncs; a failure throws
//    std::domain_error "can`t save cured body to file";
//  - sets readOnly again when it was set; DEBUG "Success save cured body to "
//    + path.
// readOnly stays cleared when the write is refused or fails. After a scan
// that sent only the path nothing is written.
class QxCureAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Saves the file into the quarantine store (PutToQuarantine, which sets the
// request's quarantine path), then removes it.
class QxQuarantineAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Clears deleteInhibit (not restored), unlinks the file beneath its volume's
// directory, then reports. The file is the request's ScannedFile (opened now
// when the worker had not: a link or a non-regular file is refused with
// std::domain_error "can`t open file "). The path must still lead to it, now
// and again before the NSS request, else std::domain_error "can`t remove
// originale file " + path + ": " + the reason (a file already gone:
// strerror(ENOENT)); a file written since it was opened (another size, or
// another modification time than at its opening, or, after a quarantine
// put, than when the put began its copy) is left, with the same text and
// "it changed since it was scanned".
// Only that very file is unlinked: another entry at the path by then (the
// directory renamed meanwhile) is refused with the same text and "it is no
// longer the file that was scanned". A failed unlink throws
// boost::filesystem::filesystem_error "boost::filesystem::remove" with the
// path and errno (ENOENT: "can`t remove originale file "). The report does
// not run then.
class QxRemoveAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QX_ACTIONS_H_
