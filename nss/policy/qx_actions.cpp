// Names, weights and the shared instances of the action kinds.
#include "nss/policy/qx_actions.h"

#include <locale>
#include <stdexcept>
#include <vector>

namespace quvex {
namespace nss {

namespace {

const std::vector<boost::shared_ptr<QxAction>>& SharedActions() {
  // Created once, never destroyed before exit; the order is the order in
  // which Create compares the names.
  static const std::vector<boost::shared_ptr<QxAction>> actions{
      boost::shared_ptr<QxAction>(new QxCureAction),
      boost::shared_ptr<QxAction>(new QxQuarantineAction),
      boost::shared_ptr<QxAction>(new QxRemoveAction),
      boost::shared_ptr<QxAction>(new QxPassAction),
      boost::shared_ptr<QxAction>(new QxReportAction),
  };
  return actions;
}

bool EqualIgnoringCase(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (ctype.toupper(a[i]) != ctype.toupper(other[i])) return false;
  }
  return true;
}

}  // namespace

QxAction::~QxAction() = default;

boost::shared_ptr<QxAction> QxAction::Create(const std::string& text) {
  for (const auto& action : SharedActions()) {
    if (EqualIgnoringCase(text, action->Name())) return action;
  }
  throw std::invalid_argument("wrong action value: " + text);
}

const char* QxPassAction::Name() const { return "pass"; }
int32_t QxPassAction::Kind() const { return 1; }

const char* QxReportAction::Name() const { return "report"; }
int32_t QxReportAction::Kind() const { return 2; }

const char* QxCureAction::Name() const { return "cure"; }
int32_t QxCureAction::Kind() const { return 3; }

const char* QxQuarantineAction::Name() const { return "quarantine"; }
int32_t QxQuarantineAction::Kind() const { return 4; }

const char* QxRemoveAction::Name() const { return "remove"; }
int32_t QxRemoveAction::Kind() const { return 5; }

}  // namespace nss
}  // namespace quvex
