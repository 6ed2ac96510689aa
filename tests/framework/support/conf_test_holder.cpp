// ConfTestHolder and ConfLogGuard.
#include "framework/support/conf_test_holder.h"

#include "base/qx_log.h"

namespace quvex {
namespace test_support {

bool ConfTestHolder::RegisterOptions(IfConfParserPtr parser) {
  // When the switch is set, registration is refused before the base class runs, so not even the
  // General and Logging keys get registered.
  if (m_refuse_registration) return false;
  if (!ConfHolderShared::RegisterOptions(parser)) return false;
  // The default is in static storage, so the address handed to Register stays valid after this
  // call returns.
  static const int32_t kNumberDefault = 0;
  parser->Register("Test/Number", &m_number, kConfTypeInt, &kNumberDefault);
  parser->Register("Test/Names", &m_names, kConfTypeStringList, nullptr);
  return true;
}

bool ConfTestHolder::Validate(IfConfLoader* loader) {
  // The count rises before the base check, so a validation that fails is counted too.
  ++m_validations;
  return ConfHolderShared::Validate(loader);
}

ConfLogGuard::ConfLogGuard()
    : m_main{base::Log.GetName(), base::Log.GetLevel(),
             base::Log.GetFacility(), base::Log.GetPrintToConsole()},
      m_ipc{base::IpcLog().GetName(), base::IpcLog().GetLevel(),
            base::IpcLog().GetFacility(), base::IpcLog().GetPrintToConsole()} {}

ConfLogGuard::~ConfLogGuard() {
  // Each log gets its saved level, facility and console flag back first, then its saved name.
  base::Log.SetTarget(nullptr, m_main.level, m_main.facility, m_main.console,
                      false, "");
  base::Log.SetName(m_main.name);
  base::IpcLog().SetTarget(nullptr, m_ipc.level, m_ipc.facility, m_ipc.console,
                           false, "");
  base::IpcLog().SetName(m_ipc.name);
}

std::string ConfTestAgentFile(const std::string& base_dir,
                              const std::string& log_file,
                              const std::string& extra) {
  // `extra` is appended unchanged, so it must end its own lines. With base_dir "/b", log_file
  // "syslog" and extra "" the text is five lines, the last being "Logging/FileName=syslog".
  return "General/BaseDir=" + base_dir + "\n" +
         "General/RunForeground=yes\n"
         "Logging/Level=debug\n"
         "Logging/IpcLevel=alert\n"
         "Logging/FileName=" + log_file + "\n" + extra;
}

}  // namespace test_support
}  // namespace quvex
