// QxCheckEvents: the fixed table of check events that sorts every scan result
// into a kind of finding, and picks the event whose action applies.
//
//   #  event               default action  mask       may be configured
//   1  Incurable           quarantine      0xA0       quarantine, remove
//   2  Suspicious          quarantine      0x40
//   3  Infected            cure            0          cure, quarantine, remove
//   4  Adware              quarantine      0x400000
//   5  Dialers             quarantine      0x800000
//   6  Jokes               report          0x1000000
//   7  Riskware            report          0x2000000
//   8  Hacktools           report          0x4000000
//   9  ArchiveRestriction  quarantine      0x46000
//  10  DaemonError         quarantine      0x8017
//  11  SkipObject          report          0x1E08
//  12  ProcessingError     report          0
// (every other event: pass, report, quarantine, remove)
//
// Infected (a cured body came back) and ProcessingError (the check failed) are
// chosen by the worker, never by a result code. Every pass over the events
// goes through m_events, in table order.
//
// Thread-safety: Select, Infected and ProcessingError are read-only and run on
// many threads at once. RegisterOptions and ApplyActions run on the thread that
// loads the configuration while no other thread uses the table.
#ifndef QUVEX_NSS_POLICY_QX_CHECK_EVENTS_H_
#define QUVEX_NSS_POLICY_QX_CHECK_EVENTS_H_

#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/conf_parser.h"
#include "nss/policy/qx_check_event.h"

namespace quvex {
namespace nss {

class QxCheckEvents {
 public:
  // Builds the table with every default action resolved.
  QxCheckEvents();

  QxCheckEvents(const QxCheckEvents&) = delete;
  QxCheckEvents& operator=(const QxCheckEvents&) = delete;

  // Registers "Actions/<name>" for every event, in table order.
  void RegisterOptions(IfConfParserPtr parser);

  // Resolves every configured text, in table order. The first refused text
  // throws its std::invalid_argument: the events before it hold their new
  // actions, it and those after it keep the ones they had.
  void ApplyActions();

  // The event for a result code, or null when no mask matches. Among the
  // matching events the one whose action weighs most wins; on equal weight the
  // first in table order. Every matching event logs one DEBUG line
  // "<name> = <action text> matched with 0x<code>".
  const QxCheckEvent* Select(int code) const;

  const QxCheckEvent* Infected() const { return &m_infected; }
  const QxCheckEvent* ProcessingError() const { return &m_processing_error; }

 private:
  // One member per row, declared in table order (and so destroyed in reverse).
  QxCheckEvent m_incurable;
  QxCheckEvent m_suspicious;
  QxCheckEvent m_infected;
  QxCheckEvent m_adware;
  QxCheckEvent m_dialers;
  QxCheckEvent m_jokes;
  QxCheckEvent m_riskware;
  QxCheckEvent m_hacktools;
  QxCheckEvent m_archive_restriction;
  QxCheckEvent m_daemon_error;
  QxCheckEvent m_skip_object;
  QxCheckEvent m_processing_error;

 public:
  // The rows above, in table order.
  const std::vector<QxCheckEvent*> m_events;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QX_CHECK_EVENTS_H_
