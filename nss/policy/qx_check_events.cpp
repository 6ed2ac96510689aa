// The event table and the choice of an event for a result code.
#include "nss/policy/qx_check_events.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/qx_log.h"

namespace quvex {
namespace nss {

namespace {

constexpr uint32_t kCure = QxCheckEvent::kCureAllowed;
constexpr uint32_t kNoPassReport = QxCheckEvent::kPassReportForbidden;

std::string Hex(int code) {
  char text[16];
  // A negative code prints as its unsigned bits, so -1 gives ffffffff with a 32-bit unsigned; the
  // buffer holds those 8 digits and the terminator.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
  return text;
}

}  // namespace

// The rows are built in declaration order, each resolving its default action, and m_events is
// declared after them, so it is filled once every row exists.
QxCheckEvents::QxCheckEvents()
    : m_incurable("Incurable", "quarantine", 0xA0, kNoPassReport),
      m_suspicious("Suspicious", "quarantine", 0x40, 0),
      m_infected("Infected", "cure", 0, kCure | kNoPassReport),
      m_adware("Adware", "quarantine", 0x400000, 0),
      m_dialers("Dialers", "quarantine", 0x800000, 0),
      m_jokes("Jokes", "report", 0x1000000, 0),
      m_riskware("Riskware", "report", 0x2000000, 0),
      m_hacktools("Hacktools", "report", 0x4000000, 0),
      m_archive_restriction("ArchiveRestriction", "quarantine", 0x46000, 0),
      m_daemon_error("DaemonError", "quarantine", 0x8017, 0),
      m_skip_object("SkipObject", "report", 0x1E08, 0),
      m_processing_error("ProcessingError", "report", 0, 0),
      m_events{&m_incurable,    &m_suspicious,  &m_infected,
               &m_adware,       &m_dialers,     &m_jokes,
               &m_riskware,     &m_hacktools,   &m_archive_restriction,
               &m_daemon_error, &m_skip_object, &m_processing_error} {}

void QxCheckEvents::RegisterOptions(IfConfParserPtr parser) {
  for (QxCheckEvent* event : m_events) event->RegisterOption(parser);
}

void QxCheckEvents::ApplyActions() {
  for (QxCheckEvent* event : m_events) event->SetAction();
}

const QxCheckEvent* QxCheckEvents::Select(int code) const {
  const QxCheckEvent* candidate = nullptr;
  for (const QxCheckEvent* event : m_events) {
    // The Infected and ProcessingError rows have mask 0, so no result code ever selects them here.
    if (!event->Matches(code)) continue;
    // The check skips building the log line when DEBUG is off.
    if (base::Log.IsDebugEnabled()) {
      const std::string line = event->m_name + " = " + event->m_action_text +
                               " matched with 0x" + Hex(code);
      base::Log.Write(base::kLogDebug, line.c_str());
    }
    // Strictly heavier only: on equal weight the earlier row stays.
    if (candidate == nullptr ||
        candidate->m_action->Kind() < event->m_action->Kind()) {
      // Example with default actions: code 0x8040 matches Suspicious (0x40) and DaemonError
      // (0x8000 of 0x8017); both quarantine, so Suspicious, the earlier row, is kept.
      candidate = event;
    }
  }
  // Code 0 shares no bit with any mask, so it yields null.
  return candidate;
}

}  // namespace nss
}  // namespace quvex
