// Resolution and registration of one check event's action.
#include "nss/policy/qx_check_event.h"

#include <stdexcept>

namespace quvex {
namespace nss {

// A name and both action texts are copied before the checks below, so a refused event is never
// constructed at all.
QxCheckEvent::QxCheckEvent(const std::string& name,
                           const std::string& default_action, uint32_t mask,
                           uint32_t flags)
    : m_mask(mask),
      m_name(name),
      m_action_text(default_action),
      m_default_action(default_action),
      m_flags(flags) {
  if (m_name.empty()) {
    throw std::invalid_argument("QxCheckEvent: you can`t use empty event name");
  }
  // The two restriction bits together make 3, the largest accepted value; any other bit, such as
  // flags 4, makes the value exceed it.
  if (m_flags > (kCureAllowed | kPassReportForbidden)) {
    throw std::invalid_argument("QxCheckEvent: wrong flag setting");
  }
  // Resolving the default here means m_action is set from construction on; a default that is
  // refused throws out of the constructor.
  SetAction();
}

void QxCheckEvent::SetAction() {
  // The action is resolved into a local candidate, so a refusal below leaves the action already in
  // force unchanged.
  boost::shared_ptr<QxAction> candidate = QxAction::Create(m_action_text);
  const QxAction* action = candidate.get();
  if (dynamic_cast<const QxCureAction*>(action) != nullptr &&
      (m_flags & kCureAllowed) == 0) {
    throw std::invalid_argument("you can`t use cure action in " + m_name);
  }
  if ((dynamic_cast<const QxPassAction*>(action) != nullptr ||
       dynamic_cast<const QxReportAction*>(action) != nullptr) &&
      (m_flags & kPassReportForbidden) != 0) {
    throw std::invalid_argument("you can`t use " + m_action_text +
                                " action in " + m_name);
  }
  // Only after both restriction checks pass is the candidate put in force.
  m_action = candidate;
}

void QxCheckEvent::RegisterOption(IfConfParserPtr parser) {
  // The parser writes into m_action_text only; the configured text takes effect once SetAction
  // runs afterwards.
  parser->Register("Actions/" + m_name, &m_action_text, kConfTypeString,
                   &m_default_action);
}

}  // namespace nss
}  // namespace quvex
