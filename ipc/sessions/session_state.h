// The session state machine.
//
// A session hands each lifecycle operation to its current state, which calls
// the session's pool manager and moves the session on:
//
//   Initial --Open--> Opened --Suspend--> Suspended --Resume--> Opened
//   Opened/Suspended --Close--> Closed --Open--> Opened
//   any --Destroy--> Terminal (everything refused with QxSessionDestroyed)
//
// The five states carry no data; one object of each kind is created once per
// process and shared by every session (QxSessionStateTable, reached through
// SessionStates() or the global States). A session always calls a state
// operation on a private copy (Clone), so an operation may block (waiting
// for a connection, or for the end of a suspension) without holding a lock.
//
// Closing and destroying wake every borrower that waits for a connection:
// once the state has changed, the pool's Wakeup makes each waiter call again
// and meet the Closed or Terminal state.
//
// Thread-safety: the states are stateless and safe for concurrent use; the
// session's SetState takes the session's state lock.
#ifndef QUVEX_IPC_SESSIONS_SESSION_STATE_H_
#define QUVEX_IPC_SESSIONS_SESSION_STATE_H_

#include <list>
#include <memory>
#include <string>

#include "base/qx_time.h"
#include "ipc/sessions/conn_settings.h"

namespace quvex {
namespace ipc {

class QxIPC;
class QxSession;
class QxIfPoolManager;
class QxIfSessionManager;

class QxSessionState {
 public:
  virtual ~QxSessionState() = default;

  virtual std::unique_ptr<QxSessionState> Clone() const = 0;
  virtual void Open(QxSession& session, const std::string& spec,
                    const ConnSettings& settings) const;
  virtual void Open(QxSession& session,
                    const std::list<std::string>& addresses,
                    const ConnSettings& settings) const;
  virtual void Close(QxSession& session) const;
  virtual void Suspend(QxSession& session) const;
  virtual void Resume(QxSession& session) const;
  virtual void Destroy(QxSession& session) const;
  virtual bool CancelThread(QxSession& session, unsigned long threadId) const;
  // Lending and giving back connections. These two look the session's pool
  // up; the forms below take it as the caller already holds it (Execute
  // looks it up once per call), a null pool meaning that the session is
  // being destroyed.
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, const base::QxDeadline& deadline) const;
  void ReleaseConnection(QxSession& session,
                         std::shared_ptr<QxIPC> connection) const;
  virtual std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const;
  virtual void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                                 std::shared_ptr<QxIPC> connection) const;
  virtual void SetSessionManager(QxSession& session,
                                 QxIfSessionManager* manager) const;
  virtual std::string GetName() const;
};

class QxInitialSessionState : public QxSessionState {
 public:
  std::unique_ptr<QxSessionState> Clone() const override;
  void Open(QxSession& session, const std::string& spec,
            const ConnSettings& settings) const override;
  void Open(QxSession& session, const std::list<std::string>& addresses,
            const ConnSettings& settings) const override;
  void Destroy(QxSession& session) const override;
  using QxSessionState::AquireConnection;
  using QxSessionState::ReleaseConnection;
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const override;
  void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                         std::shared_ptr<QxIPC> connection) const override;
  std::string GetName() const override;
};

class QxOpenedSessionState : public QxSessionState {
 public:
  std::unique_ptr<QxSessionState> Clone() const override;
  void Open(QxSession& session, const std::string& spec,
            const ConnSettings& settings) const override;
  void Open(QxSession& session, const std::list<std::string>& addresses,
            const ConnSettings& settings) const override;
  void Close(QxSession& session) const override;
  void Suspend(QxSession& session) const override;
  void Destroy(QxSession& session) const override;
  bool CancelThread(QxSession& session,
                    unsigned long threadId) const override;
  using QxSessionState::AquireConnection;
  using QxSessionState::ReleaseConnection;
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const override;
  void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                         std::shared_ptr<QxIPC> connection) const override;
  std::string GetName() const override;
};

class QxSuspendedSessionState : public QxSessionState {
 public:
  std::unique_ptr<QxSessionState> Clone() const override;
  void Open(QxSession& session, const std::string& spec,
            const ConnSettings& settings) const override;
  void Open(QxSession& session, const std::list<std::string>& addresses,
            const ConnSettings& settings) const override;
  void Close(QxSession& session) const override;
  void Resume(QxSession& session) const override;
  void Destroy(QxSession& session) const override;
  bool CancelThread(QxSession& session,
                    unsigned long threadId) const override;
  using QxSessionState::AquireConnection;
  using QxSessionState::ReleaseConnection;
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const override;
  void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                         std::shared_ptr<QxIPC> connection) const override;
  std::string GetName() const override;
};

class QxClosedSessionState : public QxSessionState {
 public:
  std::unique_ptr<QxSessionState> Clone() const override;
  void Open(QxSession& session, const std::string& spec,
            const ConnSettings& settings) const override;
  void Open(QxSession& session, const std::list<std::string>& addresses,
            const ConnSettings& settings) const override;
  void Destroy(QxSession& session) const override;
  using QxSessionState::AquireConnection;
  using QxSessionState::ReleaseConnection;
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const override;
  void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                         std::shared_ptr<QxIPC> connection) const override;
  std::string GetName() const override;
};

class QxTerminalSessionState : public QxSessionState {
 public:
  std::unique_ptr<QxSessionState> Clone() const override;
  void Open(QxSession& session, const std::string& spec,
            const ConnSettings& settings) const override;
  void Open(QxSession& session, const std::list<std::string>& addresses,
            const ConnSettings& settings) const override;
  void Close(QxSession& session) const override;
  void Suspend(QxSession& session) const override;
  void Resume(QxSession& session) const override;
  void Destroy(QxSession& session) const override;
  bool CancelThread(QxSession& session,
                    unsigned long threadId) const override;
  using QxSessionState::AquireConnection;
  using QxSessionState::ReleaseConnection;
  std::shared_ptr<QxIPC> AquireConnection(
      QxSession& session, QxIfPoolManager* pool,
      const base::QxDeadline& deadline) const override;
  void ReleaseConnection(QxSession& session, QxIfPoolManager* pool,
                         std::shared_ptr<QxIPC> connection) const override;
  void SetSessionManager(QxSession& session,
                         QxIfSessionManager* manager) const override;
  std::string GetName() const override;
};

// The five shared states, created once and never freed.
struct QxSessionStateTable {
  QxSessionStateTable();
  QxSessionStateTable(const QxSessionStateTable&) = delete;
  QxSessionStateTable& operator=(const QxSessionStateTable&) = delete;

  const QxSessionState* initial;
  const QxSessionState* opened;
  const QxSessionState* closed;
  const QxSessionState* suspended;
  const QxSessionState* terminal;
};

// The process-wide table (created on first use, thread-safe).
const QxSessionStateTable& SessionStates();
// The same table, set during static initialisation.
extern const QxSessionStateTable* const States;

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_SESSION_STATE_H_
