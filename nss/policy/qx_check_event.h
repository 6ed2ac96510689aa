// QxCheckEvent: one kind of finding (Incurable, Adware, DaemonError ...) with
// the result-code bits that belong to it, the action an administrator
// configured for it under "Actions/" + name, and the restrictions on which
// actions may be configured there.
//
// The configured text lives in m_action_text, which the configuration parser
// writes directly; SetAction then resolves it into m_action. m_action is set
// from the constructor on and is replaced only by a text that resolves and is
// allowed, so a refused text leaves the previous action in force.
//
// Thread-safety: Matches and the fields are read by many threads at once
// without locks. SetAction and RegisterOption run only on the thread that
// loads the configuration, while nobody else reads the event.
#ifndef QUVEX_NSS_POLICY_QX_CHECK_EVENT_H_
#define QUVEX_NSS_POLICY_QX_CHECK_EVENT_H_

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/conf_parser.h"
#include "nss/policy/qx_actions.h"

namespace quvex {
namespace nss {

class QxCheckEvent {
 public:
  // Restriction bits of m_flags.
  static constexpr uint32_t kCureAllowed = 1;          // cure may be configured
  static constexpr uint32_t kPassReportForbidden = 2;  // pass, report may not

  // Resolves the default action at once. An empty name throws
  // std::invalid_argument "QxCheckEvent: you can`t use empty event name";
  // flags of 4 or more "QxCheckEvent: wrong flag setting".
  QxCheckEvent(const std::string& name, const std::string& default_action,
               uint32_t mask, uint32_t flags);

  QxCheckEvent(const QxCheckEvent&) = delete;
  QxCheckEvent& operator=(const QxCheckEvent&) = delete;

  // Resolves m_action_text and puts the action in force. Throws
  // std::invalid_argument for a text that names no action ("wrong action
  // value: " + text), for cure where it is not allowed ("you can`t use cure
  // action in " + name) and for pass or report where they are forbidden
  // ("you can`t use " + text + " action in " + name).
  void SetAction();

  // True when the result code has a bit of this event's mask.
  bool Matches(int code) const {
    return (static_cast<uint32_t>(code) & m_mask) != 0;
  }

  // Registers "Actions/" + name as a string key stored in m_action_text,
  // defaulting to m_default_action.
  void RegisterOption(IfConfParserPtr parser);

  boost::shared_ptr<QxAction> m_action;  // the action in force
  uint32_t m_mask;               // result-code bits; 0: never selected by code
  std::string m_name;            // event name, last part of its key
  std::string m_action_text;     // the configured action text
  std::string m_default_action;  // the built-in action text
  uint32_t m_flags;              // kCureAllowed | kPassReportForbidden
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QX_CHECK_EVENT_H_
