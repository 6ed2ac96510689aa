// Wire helpers shared by the control agent's protocols.
#include "ipc/protocols/qx_agent_wire.h"

#include "ipc/sessions/qx_pdu.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace mobex {

bool AddConfigPairs(ipc::QxPDU* unit,
                    const std::map<std::string, std::string>& values,
                    std::string* failed_key) {
  for (const auto& pair : values) {
    if (!unit->AddString(pair.first) || !unit->AddString(pair.second)) {
      if (failed_key != nullptr) *failed_key = pair.first;
      return false;
    }
  }
  return true;
}

void GetConfigPairs(ipc::QxPDU* unit, int32_t count,
                    std::map<std::string, std::string>& out) {
  for (int32_t i = 0; i < count; ++i) {
    std::string key = unit->GetString();
    // Assignment, not insert: a key that comes twice keeps the later value.
    out[key] = unit->GetString();
  }
}

int ConnectionHandle(ipc::QxPDU* unit) {
  const auto connection = unit->GetConnection();
  return connection ? connection->GetHandle() : -1;
}

}  // namespace mobex
}  // namespace quvex
