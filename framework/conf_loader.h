// ConfLoader: fetches a program's configuration from the control agent and
// writes it into the program's configuration holder.
//
// Each Load: a fresh ConfParser, the holder's RegisterOptions, one request of
// the configuration protocol (kind, component, process id) over the loader's
// agent session, every received pair handed to the parser in key order, and
// the holder's Validate. Zero and empty arguments stand for the values
// remembered from the first load, so a reload repeats the start-up request
// (a reload cannot move the loader to another agent). A value the parser
// refuses (an unknown key included) fails the load and skips Validate, but
// the values that did convert stay written; a key the agent does not deliver
// keeps its previous value. Daemonising that the validation asked for
// (daemonize.h) happens after a successful Validate, and not at all after a
// failed one.
//
// The agent session is owned by the loader and opened by the first load, with
// `count` permanent connections and no upper limit, so that a load never
// waits behind another exchange on the same session (the statistics sender
// borrows it through GetSession). A failed exchange closes the session (the
// next load opens it again) unless GetSession has handed it out: then other
// threads may be in exchanges on it, which a close would wait for, and it
// stays open. The timeout bounds each load's exchange in seconds;
// 0 and negative values mean no limit.
//
// A load waits up to its timeout for an agent that cannot be reached (its
// socket does not exist, the connect is refused), retrying the connect: at
// the start it may be starting with the program, at a reload it may be
// restarting. From the agent's first answer on, the exchanges of
// GetSession's users fail at once instead when it cannot be reached (after
// one connect made for them); an agent that takes the connection but is
// slow to answer keeps every exchange's deadline.
//
// Creating a loader creates the process-wide IPC factory (and with it the I/O
// runner thread) when nothing has yet.
//
// Thread-safety: Load and the flag and parameter operations run on one thread
// (the main thread); the session may be used by other threads at the same
// time.
#ifndef QUVEX_FRAMEWORK_CONF_LOADER_H_
#define QUVEX_FRAMEWORK_CONF_LOADER_H_

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>

namespace quvex {
namespace base {
class LogClass;
}  // namespace base
namespace ipc {
class QxClientSession;
}  // namespace ipc

class InterfaceConfHolder;

// The configuration kind of the daemon's configuration at the agent.
constexpr int kDaemonConfigCode = 108;
// The agent address used when the command line names none.
constexpr const char kDefaultAgentAddress[] = "local:/var/quvex/ipc/.agent";

class IfConfLoader {
 public:
  virtual ~IfConfLoader();
  virtual void SetParams(int code, const std::string& address, int timeout,
                         int count, int pid) = 0;
  virtual bool Load(int code, const std::string& component, int pid,
                    const std::string& address, int count,
                    InterfaceConfHolder* holder, base::LogClass* log) = 0;
  virtual void ClearFirstLoad() = 0;
  virtual void SetFirstLoad() = 0;
  virtual bool IsNotFirstLoad() const = 0;
  virtual const std::string& GetAddress() const = 0;
  // The component name the agent is asked for, as remembered ("" until
  // remembered): the program's name in what it tells its caller.
  virtual const std::string& GetComponent() const = 0;
  virtual InterfaceConfHolder* GetHolder() const = 0;

  // Daemonising (CompleteDaemon) forks at the end of a load whose
  // validation asked for it. Before the fork the loader closes what it keeps
  // open between loads (the agent session: its maintain thread joined, its
  // connections closed), so that no thread but the I/O runner (which parks
  // itself across a fork) runs IPC; the process that goes on reopens it.
  // Both default to nothing.
  virtual void CloseForFork();
  virtual void ReopenAfterFork();
};

class ConfLoader : private boost::noncopyable, public IfConfLoader {
 public:
  // `holder` is not owned and must outlive the loader; `timeout` is in
  // seconds (0 or negative: no limit).
  ConfLoader(InterfaceConfHolder* holder, int timeout);
  ~ConfLoader() override;

  // Stores the timeout, then remembers code, address, count and pid.
  void SetParams(int code, const std::string& address, int timeout, int count,
                 int pid) override;
  // One complete load; see the file comment. A null holder means the one
  // given at construction, a null log the main log. Throws only what the
  // holder's RegisterOptions or Validate throw.
  bool Load(int code, const std::string& component, int pid,
            const std::string& address, int count, InterfaceConfHolder* holder,
            base::LogClass* log) override;
  void ClearFirstLoad() override;
  void SetFirstLoad() override;
  // Load sets the flag first and clears it once the agent's exchange has
  // succeeded, so after a failed Load it tells a load that got no
  // configuration (false) from one whose configuration was refused (true).
  bool IsNotFirstLoad() const override;
  // The remembered agent address ("" until remembered).
  const std::string& GetAddress() const override;
  const std::string& GetComponent() const override;
  InterfaceConfHolder* GetHolder() const override;
  void CloseForFork() override;
  // Opens the session again with the address and settings of the last
  // opening; throws as the session's Open does.
  void ReopenAfterFork() override;

  // The agent session, owned by the loader: every user must be gone before
  // the loader is destroyed.
  ipc::QxClientSession* GetSession();

  struct Pimpl;

 private:
  boost::scoped_ptr<Pimpl> m_pimpl;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_LOADER_H_
