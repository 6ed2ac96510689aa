// ConfLoader: one configuration load = register, fetch, apply, validate.
#include "framework/conf_loader.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "framework/conf_holder.h"
#include "framework/conf_parser.h"
#include "framework/daemonize.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {

IfConfLoader::~IfConfLoader() = default;
void IfConfLoader::CloseForFork() {}
void IfConfLoader::ReopenAfterFork() {}

namespace {

void Write(base::LogClass& log, int level, const std::string& text) {
  log.Write(level, text.c_str());
}

}  // namespace

struct ConfLoader::Pimpl {
  Pimpl(InterfaceConfHolder* holder, int timeout)
      : holder(holder),
        pool(std::make_shared<ipc::QxPersistentClientPoolManager>(
            patterns::QxSingleton<ipc::QxIpcFactory>::Instance())),
        session(pool),
        code(0),
        pid(0),
        count(0),
        timeout(timeout),
        first_load(true),
        opened_settings(0, 0, 0, false),
        opened(false),
        shared(false) {}

  // The first values given stay for the life of the loader.
  void Remember(int new_code, const std::string& new_address, int new_count,
                int new_pid) {
    if (new_code != 0 && code == 0) code = new_code;
    if (!new_address.empty() && address.empty()) address = new_address;
    if (new_pid != 0 && pid == 0) pid = new_pid;
    if (count == 0) {
      count = 1;
    } else if (new_count != 0) {
      count = new_count;
    }
  }

  bool FetchAndApply(ConfParser& parser, int new_code,
                     const std::string& new_component, int new_pid,
                     const std::string& new_address, int new_count,
                     base::LogClass& log);
  void Exchange(mobex::QxConfigClient& client, const std::string& spec,
                int connections, base::LogClass& log);

  InterfaceConfHolder* const holder;
  // The session's pool, which the session owns.
  const std::shared_ptr<ipc::QxPersistentClientPoolManager> pool;
  ipc::QxClientSession session;
  std::string address;
  int code;
  std::string component;
  int pid;
  int count;
  int timeout;
  bool first_load;
  // What the session was last opened with, for the reopening after a fork.
  std::string opened_address;
  ipc::ConnSettings opened_settings;
  bool opened;
  // GetSession has handed the session to other users.
  bool shared;
};

void ConfLoader::Pimpl::Exchange(mobex::QxConfigClient& client,
                                 const std::string& spec, int connections,
                                 base::LogClass& log) {
  // No upper limit: a load must never wait for a connection that another
  // thread (the statistics sender) holds. Only the minimum stays open.
  const ipc::ConnSettings settings(connections, 0, 0, false);
  settings.Check();
  session.Open(spec, settings);
  opened_address = spec;
  opened_settings = settings;
  opened = true;
  // A passed deadline means no time at all, so 0 cannot mean "at once" here:
  // both 0 and the negative values wait without limit.
  const base::QxTimeout limit =
      timeout > 0 ? base::QxTimeout(timeout, base::QxTimeout::Seconds)
                  : base::QxTimeout();
  try {
    {
      // A load waits up to its deadline for an agent that cannot be reached:
      // at the start it may be starting with the program, at a reload it may
      // be restarting, and a failed reload ends the daemon.
      ipc::FailedConnectKeepsWait waitForAgent;
      if (!session.Execute(&client, base::QxDeadline(limit))) {
        throw std::logic_error("IPC execute error for " + spec +
                               " and timeout " + std::to_string(timeout));
      }
    }
    // From this first answer on, an agent that cannot be reached has gone,
    // for good or for a restart, and the exchanges of GetSession's users (the
    // statistics exports, the last one of a stop among them, and the
    // workers' infection records) do not wait out their deadlines for it: an
    // export keeps its counts for the next one, and a file whose records
    // cannot be sent gets its error action. Only the loads wait on.
    pool->SetFailedConnectEndsWaits(true);
  } catch (...) {
    // The stream position of a failed exchange is unknown: start afresh at
    // the next load. A session handed out (GetSession) stays open: other
    // threads may be in exchanges of their own on it, some of them held by
    // the pause check for the very reload that failed, and Close would wait
    // for them for ever. The session has dropped the failed connection
    // itself.
    if (shared) throw;
    try {
      session.Close();
      opened = false;
    } catch (const std::exception& e) {
      if (log.IsErrorEnabled()) {
        Write(log, base::kLogError,
              std::string("Error in closing agent session: ") + e.what());
      }
    }
    throw;
  }
}

bool ConfLoader::Pimpl::FetchAndApply(ConfParser& parser, int new_code,
                                      const std::string& new_component,
                                      int new_pid,
                                      const std::string& new_address,
                                      int new_count, base::LogClass& log) {
  try {
    Remember(new_code, new_address, new_count, new_pid);
    if (!new_component.empty() && component.empty()) {
      component = new_component;
    }
    const int own_pid = new_pid != 0 ? new_pid : static_cast<int>(::getpid());
    const int kind = new_code != 0 ? new_code : code;
    const int connections = new_count != 0 ? new_count : count;
    const std::string& name = !new_component.empty() ? new_component : component;
    const std::string& spec = !new_address.empty() ? new_address : address;

    mobex::QxConfigClient client(kind, name, own_pid, !first_load);
    Exchange(client, spec, connections, log);
    first_load = false;

    bool result = true;
    int accepted = 0;
    for (const auto& pair : client.GetValues()) {
      if (parser.SetNewVal(pair.first, pair.second)) {
        if (log.IsDebugEnabled()) {
          Write(log, base::kLogDebug, "  success set variable");
        }
        ++accepted;
      } else {
        if (log.IsDebugEnabled()) {
          Write(log, base::kLogDebug, "  error in set variable");
        }
        result = false;
      }
    }
    if (log.IsDebugEnabled()) {
      Write(log, base::kLogDebug,
            "ParserSettings: success accept " + std::to_string(accepted) +
                " variables");
    }
    return result;
  } catch (const std::exception& e) {
    if (log.IsErrorEnabled()) {
      Write(log, base::kLogError,
            std::string("Error in setting parser: ") + e.what());
    }
    return false;
  }
}

ConfLoader::ConfLoader(InterfaceConfHolder* holder, int timeout)
    : m_pimpl(new Pimpl(holder, timeout)) {}

ConfLoader::~ConfLoader() = default;

void ConfLoader::SetParams(int code, const std::string& address, int timeout,
                           int count, int pid) {
  m_pimpl->timeout = timeout;
  m_pimpl->Remember(code, address, count, pid);
}

bool ConfLoader::Load(int code, const std::string& component, int pid,
                      const std::string& address, int count,
                      InterfaceConfHolder* holder, base::LogClass* log) {
  InterfaceConfHolder* const target =
      holder != nullptr ? holder : m_pimpl->holder;
  if (target == nullptr) {
    throw std::invalid_argument("ConfLoader::Load - no configuration holder");
  }
  const boost::shared_ptr<ConfParser> parser =
      boost::make_shared<ConfParser>(&base::Log);
  if (!target->RegisterOptions(parser)) return false;
  SetFirstLoad();
  if (!m_pimpl->FetchAndApply(*parser, code, component, pid, address, count,
                              log != nullptr ? *log : base::Log)) {
    return false;
  }
  // Daemonising asked for by the General keys waits for the whole
  // validation: a configuration refused by a later check fails the start
  // in the foreground, where its reason reaches the caller.
  bool valid = false;
  try {
    valid = target->Validate(this);
  } catch (...) {
    CancelDaemon();
    throw;
  }
  if (!valid) {
    CancelDaemon();
    return false;
  }
  CompleteDaemon(this);
  return true;
}

void ConfLoader::ClearFirstLoad() { m_pimpl->first_load = false; }
void ConfLoader::SetFirstLoad() { m_pimpl->first_load = true; }
bool ConfLoader::IsNotFirstLoad() const { return !m_pimpl->first_load; }
const std::string& ConfLoader::GetAddress() const { return m_pimpl->address; }
const std::string& ConfLoader::GetComponent() const { return m_pimpl->component; }
InterfaceConfHolder* ConfLoader::GetHolder() const { return m_pimpl->holder; }

void ConfLoader::CloseForFork() {
  m_pimpl->session.Close();
}

void ConfLoader::ReopenAfterFork() {
  if (m_pimpl->opened) {
    m_pimpl->session.Open(m_pimpl->opened_address, m_pimpl->opened_settings);
  }
}

ipc::QxClientSession* ConfLoader::GetSession() {
  m_pimpl->shared = true;
  return &m_pimpl->session;
}

}  // namespace quvex
