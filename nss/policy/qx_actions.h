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
// What each `Exec` does, and the errors it throws, are described in
// qx_action_exec.h; this header only declares the kinds.
//
// Thread-safety: actions hold no data; any thread may call any member of any
// instance at any time. The first call of Create is safe from several threads.
#ifndef QUVEX_NSS_POLICY_QX_ACTIONS_H_
#define QUVEX_NSS_POLICY_QX_ACTIONS_H_

#include <cstdint>
#include <string>

#include <boost/operators.hpp>
#include <boost/shared_ptr.hpp>

namespace quvex {
namespace ipc {
class ScanProto;
}  // namespace ipc

namespace nss {

class CheckRequest;
class ConfHolder;
class QxCheckEvent;

// The check request as it travels from the collector to one worker.
typedef boost::shared_ptr<CheckRequest> request_t;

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

// Does nothing with the file.
class QxPassAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Sends the notification mail and runs the report command, as configured.
class QxReportAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Writes the cured body that came back from the scan over the file, then
// reports.
class QxCureAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Saves the file into the quarantine store, then removes it.
class QxQuarantineAction : public QxAction {
 public:
  const char* Name() const override;
  int32_t Kind() const override;
  void Exec(request_t request, const ipc::ScanProto& proto,
            const ConfHolder& conf, const QxCheckEvent* event) const override;
};

// Clears deleteInhibit and deletes the file, then reports.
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
