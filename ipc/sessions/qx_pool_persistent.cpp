// The persistent pool manager: maintain loop, borrower waits, release and
// close of lent connections, cancel requests.
#include "ipc/sessions/qx_pool_persistent.h"

#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <boost/any.hpp>
#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/pool_events.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

namespace {

// Formats revents and command codes in lowercase hex without a prefix; the callers put "0x" in
// front.
std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Cancel requests are filed under this value and compared with it, so a request matches a thread
// only when it carries that thread's pthread_self.
unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(pthread_self());
}

// The maintain poll waits on the control pipe and on idle connections for data to read or a
// hang-up.
constexpr short kWaitReadable = POLLIN | POLLHUP;

}  // namespace

void QxPersistentPoolManager::WarnProbablyBroken(const QxIPC& connection,
                                                 unsigned revents) {
  QX_IPC_LOG(base::kLogWarn, connection.ToString() +
                                 " is probably broken (event=0x" +
                                 Hex(revents) + ") make pause...");
}

// Any of these codes ends one Sleep, except a cancel request, which only makes the loop go round
// to the cancel check.
const std::set<int> QxPersistentPoolManager::m_sleep_ids = {
    kEventCodeStateChanged, kEventCodeConnectionReady,
    kEventCodeConnectionClosed, kEventCodeCancelRequest};
const std::set<int> QxPersistentPoolManager::m_cancel_ids = {
    kEventCodeCancelAck};
// This is the out-of-class definition of the constexpr static member, needed when it is odr-used
// under pre-C++17 rules.
constexpr std::chrono::milliseconds QxPersistentPoolManager::kWatchAfter;

// m_maintainerWakesAt starts at time_point::max(), so before a first pass NeedsMaintainer is true
// for any connection; SendCommand then drops the command while no maintainer runs.
QxPersistentPoolManager::QxPersistentPoolManager(QxIpcFactory* factory)
    : QxSessionPoolManager(factory),
      m_cancelAck("PP-Manager::CancelationAcknowledge"),
      m_maintainerRunning(false),
      m_maintainerWakesAt(std::chrono::steady_clock::time_point::max()),
      m_waitingBorrowers(0),
      m_sleep_num(0),
      m_sleepGeneration(0),
      m_closedCount(0) {}

QxPersistentPoolManager::~QxPersistentPoolManager() { Shutdown(); }

void QxPersistentPoolManager::Shutdown() {
  // The maintainer stops before the lists are closed, so the maintain thread no longer polls or
  // changes connections that ClearPools is closing.
  StopMaintainer();
  ClearPools();
}

// ---------------------------------------------------------------------------
// Maintain thread and control pipe

bool QxPersistentPoolManager::RunMaintainer() {
  RefuseIfInherited("QxPersistentPoolManager::RunMaintainer");
  std::shared_ptr<base::QxControl> control;
  {
    boost::lock_guard<boost::mutex> lock(m_controlLock);
    // Both are checked under m_controlLock, so a second call while a pipe or thread exists fails
    // with logic_error instead of starting a second loop.
    if (m_keeper_ctl || m_keeper) {
      throw std::logic_error(
          "QxPersistentPoolManager::RunMaintainer - a maintainer already runs");
    }
    control = std::make_shared<base::QxControl>(m_name +
                                                " PoolManager::GControl");
    m_keeper_ctl = control;
    // The flag is set before the thread starts, so commands sent while it starts up are written to
    // the pipe and wait there to be read.
    m_maintainerRunning = true;
  }
  try {
    m_keeper.reset(new QxMaintainThread(this, m_name));
  } catch (...) {
    // No thread: leave no pipe behind either, so that a later open starts
    // afresh and nobody writes commands that nobody reads.
    boost::lock_guard<boost::mutex> lock(m_controlLock);
    m_keeper_ctl.reset();
    m_maintainerRunning = false;
    throw;
  }
  return true;
}

bool QxPersistentPoolManager::StopMaintainer() {
  if (IsInherited()) {
    AbandonMaintainer();
    return true;
  }
  std::shared_ptr<base::QxControl> control;
  bool running;
  {
    boost::lock_guard<boost::mutex> lock(m_controlLock);
    // These are copied out under the lock and used without it, because sending and joining must
    // not hold m_controlLock, which MaintainerEnded takes as the thread ends.
    control = m_keeper_ctl;
    running = m_maintainerRunning;
  }
  // Without a pipe no maintainer was started, or it was already stopped, so there is nothing to
  // stop.
  if (!control) return true;
  // Releases a creation held by the suspend gate.
  Cancel();
  // running is false once the loop has ended by itself on a broken pipe; then no command is
  // written and the thread is only joined.
  if (running) {
    try {
      control->Clear();
      control->Send(CmdStopMaintainer);
    } catch (const std::exception& e) {
      QX_IPC_LOG(base::kLogError,
                 std::string("StopMaintainer: control error - ") + e.what());
    }
  }
  m_keeper.reset();  // joins the thread
  boost::lock_guard<boost::mutex> lock(m_controlLock);
  m_keeper_ctl.reset();
  m_maintainerRunning = false;
  return true;
}

void QxPersistentPoolManager::AbandonMaintainer() {
  // The thread object of a thread that exists only in the parent, and the
  // pipe to it, are kept for the life of this process: joining would wait for
  // ever, and a stop command would reach the parent's maintain thread.
  m_keeper.release();
  if (m_keeper_ctl) {
    // The heap copy is never deleted, so the pipe stays referenced for the life of the process
    // while m_keeper_ctl itself is left empty.
    new std::shared_ptr<base::QxControl>(std::move(m_keeper_ctl));
  }
}

void QxPersistentPoolManager::MaintainerEnded() {
  boost::lock_guard<boost::mutex> lock(m_controlLock);
  // Maintain's EndMark calls this on every exit of the loop, so later SendCommand calls write
  // nothing to a pipe that nobody reads.
  m_maintainerRunning = false;
}

void QxPersistentPoolManager::SendCommand(int command) {
  std::shared_ptr<base::QxControl> control;
  {
    boost::lock_guard<boost::mutex> lock(m_controlLock);
    // The flag is checked under the lock and the write is done outside it, so a full pipe blocks
    // only this sender and not the threads that take m_controlLock.
    if (!m_maintainerRunning) return;
    control = m_keeper_ctl;
  }
  if (control) control->Send(command);
}

void QxPersistentPoolManager::Repoll() { SendCommand(CmdRepoll); }

void QxPersistentPoolManager::OnAddressesChanged(
    const std::list<std::string>& /*added*/) {
  // The next pass's connects use the whole list.
  Repoll();
}

bool QxPersistentPoolManager::Resume() {
  const bool result = QxSessionPoolManager::Resume();
  // The repoll is sent whatever the base returned, so the maintain thread recomputes its pass
  // after a resume.
  SendCommand(CmdRepoll);
  return result;
}

void QxPersistentPoolManager::Maintain() {
  // EndMark's destructor runs whether Maintain returns or leaves by exception (QxThreadCanceled on
  // a stop), so m_maintainerRunning always goes false with the loop.
  struct EndMark {
    QxPersistentPoolManager* pool;
    ~EndMark() { pool->MaintainerEnded(); }
  } endMark{this};
  std::shared_ptr<base::QxControl> control;
  {
    boost::lock_guard<boost::mutex> lock(m_controlLock);
    control = m_keeper_ctl;
  }
  if (!control) {
    throw std::logic_error("QxPersistentPoolManager::Maintain - no control");
  }
  // Each pass returns true to go on; only a broken control pipe returns false, and a stop command
  // leaves by exception.
  while (MaintainPass(control)) {
  }
}

bool QxPersistentPoolManager::MaintainPass(
    const std::shared_ptr<base::QxControl>& control) {
  BeginPass();

  QxEventList list;
  // Entry 0 is always the control pipe; the code below relies on index 0 meaning a command.
  list.push_back(QxEventEntry{control->ReadDescriptor(), kWaitReadable, 0,
                              std::shared_ptr<QxIPC>()});
  base::QxTimeout timeout = base::kTimeoutInfinite;
  {
    // The ready pool is locked only while the idle entries and the deadline are built and
    // published; the poll itself runs without the lock.
    boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
    const std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::now();
    WatchIdle(list, timeout, now);
    ComputeIdleTimeout(timeout);
    // Example: a 700 ms timeout taken at now publishes now+700 ms, and Release compares a returned
    // connection's due moment with this value to decide whether to send CmdConnectionReleased.
    m_maintainerWakesAt =
        timeout.IsInfinite()
            ? std::chrono::steady_clock::time_point::max()
            : now + std::chrono::milliseconds(
                        timeout.AsUnit(base::QxTimeout::Milliseconds));
  }
  // Entries from 1 up to established are watched idle connections; those from established on are
  // the pending connects the subclass appended.
  const std::size_t established = list.size();
  const bool pending = AddPendingToWaitList(list);

  std::size_t index;
  try {
    index = SelectReady(list, timeout.ToDuration());
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogWarn,
               std::string("Maintain: polling exception - ") + e.what());
    // A polling error costs only this pass, because the next pass rebuilds the list.
    return true;
  }

  if (index == kSelectTimedOut) {
    if (timeout.IsInfinite()) {
      // A timed-out poll can only happen with a finite timeout; with an infinite one it raises
      // logic_error, which ends the thread.
      throw std::logic_error("Maintain: !aTimeout.IsInfinite()");
    }
    // The deadline was an idle expiry or the next watch moment; the subclass removes what expired,
    // and the next pass rebuilds the list.
    RemoveExpired();
    return true;
  }

  if (index == 0) {
    int command = 0;
    std::string broken;
    // After a hang-up on the pipe no command can be read again, so the loop ends without trying to
    // read.
    if ((list[0].revents & POLLHUP) != 0) {
      broken = "Maintain: hung up";
    } else {
      try {
        command = control->Read();
      } catch (const base::QxThreadCanceled&) {
        // Cancellation passes through and ends the thread; any other error marks the pipe broken,
        // and the pass returns false.
        throw;
      } catch (const std::exception& e) {
        broken = e.what();
        if (broken.empty()) broken = "unknown";
      } catch (...) {
        QX_IPC_LOG(base::kLogFatal, "Maintain: control is down");
        return false;
      }
    }
    if (!broken.empty()) {
      QX_IPC_LOG(base::kLogFatal, "Maintain: control is broken - " + broken);
      return false;
    }
    QX_IPC_LOG(base::kLogDebug,
               "Maintain: got control command -> 0x" +
                   Hex(static_cast<unsigned>(command)));
    switch (command) {
      case CmdStopMaintainer:
        // A stop leaves Maintain by this exception; EndMark still clears the running flag.
        throw base::QxThreadCanceled("QxPersistentPoolManager::Maintain");
      // These commands only end the poll, so the next pass rebuilds the wait list and the deadline
      // from the current pools.
      case CmdRepoll:
      case CmdConnectionReleased:
      case CmdConnectionClosed:
        break;
      // An unknown command is logged, and the loop goes on.
      default:
        QX_IPC_LOG(base::kLogError, "Maintain: unknown control command -> " +
                                        std::to_string(command));
        break;
    }
    return true;
  }

  // Example: the control pipe plus 2 watched idle connections gives established 3, so index 2 is
  // an idle connection and index 3 or more is a pending connect.
  if (index < established) {
    ProcessEstablishedPool(list[index]);
  } else if (pending) {
    ProcessDonorPool(list.at(index));
  } else {
    QX_IPC_LOG(base::kLogError,
               "Maintain: poller return position behind a waitlist");
  }
  return true;
}

void QxPersistentPoolManager::WatchIdle(
    QxEventList& list, base::QxTimeout& timeout,
    std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::duration nextDue =
      std::chrono::steady_clock::duration::max();
  // Example with kWatchAfter at 1000 ms: a connection idle for 1200 ms is watched now, one idle
  // for 300 ms is due in 700 ms, and the smallest such remainder becomes the candidate timeout.
  for (const std::shared_ptr<QxIPC>& connection : m_readyPool.connections) {
    const std::chrono::steady_clock::duration idle =
        now - connection->IdleSince();
    if (idle >= kWatchAfter) {
      list.push_back(
          QxEventEntry{connection->GetHandle(), kWaitReadable, 0, connection});
    } else if (kWatchAfter - idle < nextDue) {
      nextDue = kWatchAfter - idle;
    }
  }
  // If no connection is still waiting to become due, the timeout stays as the caller set it.
  if (nextDue == std::chrono::steady_clock::duration::max()) return;
  // Rounded up: a wait that ends a little early would find nothing due yet
  // and go round again without waiting.
  const auto milliseconds =
      std::chrono::ceil<std::chrono::milliseconds>(nextDue).count();
  const base::QxTimeout due(static_cast<int>(milliseconds),
                            base::QxTimeout::Milliseconds);
  // This only lowers the timeout, so an earlier deadline already there is kept.
  if (due < timeout) timeout = due;
}

bool QxPersistentPoolManager::NeedsMaintainer(
    const QxIPC& connection, std::chrono::steady_clock::time_point now) const {
  // This is the earliest moment the maintainer must look at the connection: when it becomes
  // watched, or its idle expiry if that comes first.
  std::chrono::steady_clock::time_point due = now + kWatchAfter;
  if (!connection.IsPermanent()) {
    const int seconds = IdleTimeout();
    // A negative idle timeout means no expiry, and permanent connections skip this check, so for
    // them only the watch moment counts.
    if (seconds >= 0) {
      const std::chrono::steady_clock::time_point expiry =
          now + std::chrono::seconds(seconds);
      if (expiry < due) due = expiry;
    }
  }
  // Example: with an idle timeout of 5 s and a maintainer waiting until now+30 s, due is now+1 s
  // and the thread must be woken; if the wait ends at now+500 ms, it is not woken.
  return due < m_maintainerWakesAt;
}

// ---------------------------------------------------------------------------
// Borrowers

bool QxPersistentPoolManager::Sleep(const base::QxDeadline& deadline,
                                    boost::unique_lock<boost::mutex>& lock) {
  QX_IPC_LOG(base::kLogDebug,
             "QxPersistentPoolManager::Sleep: " + deadline.ToString());
  unsigned long long generation;
  {
    boost::lock_guard<boost::mutex> sleepLock(m_sleepLock);
    generation = m_sleepGeneration;
    // The sleeper is filed under the generation current on entry, so a WakeUpAll started after
    // this point does not wait for it.
    ++m_sleepers[generation];
    ++m_sleep_num;
  }
  // Leave runs on every exit, including QxTimedOut and QxThreadCanceled, so the count always drops
  // and WakeUpAll is notified.
  struct Leave {
    QxPersistentPoolManager* pool;
    unsigned long long generation;
    ~Leave() {
      {
        boost::lock_guard<boost::mutex> sleepLock(pool->m_sleepLock);
        auto it = pool->m_sleepers.find(generation);
        if (it != pool->m_sleepers.end() && --it->second == 0) {
          pool->m_sleepers.erase(it);
        }
        --pool->m_sleep_num;
      }
      pool->m_sleepCond.notify_all();
    }
  } leave{this, generation};

  for (;;) {
    // The check runs before each wait and after each cancel event, so a cancel request for this
    // thread throws here with the caller's lock held.
    CheckCancelAndExitIfNeed();
    lock.unlock();
    base::QxMultiEvent::Value value;
    try {
      // The caller's lock is released while waiting and taken again before a rethrow, because the
      // caller's unique_lock expects to own it on exit.
      value = m_event.WaitFor(m_sleep_ids, deadline);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    if (value.code == kEventCodeCancelRequest) {
      const unsigned long id = boost::any_cast<unsigned long>(value.argument);
      QX_IPC_LOG(base::kLogDebug,
                 "QxPersistentPoolManager::Sleep - got event for a "
                 "cancelation of " + std::to_string(id) + " thread");
      continue;  // the check at the top throws when the id is ours
    }
    QX_IPC_LOG(base::kLogDebug,
               "QxPersistentPoolManager::Sleep(): go out with signal " +
                   std::to_string(value.code));
    break;
  }
  return true;
}

void QxPersistentPoolManager::WakeUpAll() {
  boost::unique_lock<boost::mutex> lock(m_sleepLock);
  QX_IPC_LOG(base::kLogDebug, "WakeUpAll: num of sleeping threads = " +
                                  std::to_string(m_sleep_num));
  // Example: with sleepers filed under 0 and 1, the call makes generation 2 and waits until both
  // have left; a thread that sleeps again now is filed under 2 and is not waited for.
  const unsigned long long generation = ++m_sleepGeneration;
  // The base Wakeup is what ends the sleeps; the loop below only waits for the sleepers of earlier
  // generations to leave.
  QxSessionPoolManager::Wakeup();
  while (!m_sleepers.empty() && m_sleepers.begin()->first < generation) {
    // Each sleeper's Leave notifies m_sleepCond, and the wait releases m_sleepLock so the sleepers
    // can take it.
    m_sleepCond.wait(lock);
    QX_IPC_LOG(base::kLogDebug,
               "WakeUpAll: some thread wake up: check it (m_sleep_num=" +
                   std::to_string(m_sleep_num) + ")");
  }
}

void QxPersistentPoolManager::Wakeup() { WakeUpAll(); }

bool QxPersistentPoolManager::RequestCancel(unsigned long threadId) {
  // An id of zero names no thread, so nothing is filed and the call reports success.
  if (threadId == 0) return true;
  {
    boost::lock_guard<boost::mutex> lock(m_cancelLock);
    // The id is pushed and broadcast under m_cancelLock, so a waiter woken by the broadcast
    // already finds it in the list.
    m_cancelRequests.push_front(threadId);
    m_event.Broadcast(
        base::QxMultiEvent::Value{kEventCodeCancelRequest, boost::any(threadId)});
  }
  QX_IPC_LOG(base::kLogDebug, "request for cancelation of the thread " +
                                  std::to_string(threadId));
  try {
    const base::QxDeadline deadline(
        base::QxTimeout(3, base::QxTimeout::Seconds));
    const base::QxMultiEvent::Value value =
        m_cancelAck.WaitFor(m_cancel_ids, deadline);
    // Any acknowledgement within 3 seconds ends the wait; a non-empty argument makes the result
    // true.
    return !value.argument.empty();
  } catch (const base::QxTimedOut&) {
    QX_IPC_LOG(base::kLogWarn, "a request for a cancelation of the " +
                                   std::to_string(threadId) +
                                   " thread is timed out");
    return false;
  }
}

void QxPersistentPoolManager::HonourCancel(unsigned long threadId) {
  {
    boost::lock_guard<boost::mutex> lock(m_cancelLock);
    // std::list::remove drops every entry with this id, so repeated requests for one thread are
    // all answered by one acknowledgement.
    m_cancelRequests.remove(threadId);
  }
  m_cancelAck.Set(EventCancelAck);
  throw base::QxThreadCanceled("PP-Manager::GetReady");
}

void QxPersistentPoolManager::CheckCancelAndExitIfNeed() {
  const unsigned long self = CurrentThreadId();
  {
    boost::lock_guard<boost::mutex> lock(m_cancelLock);
    bool found = false;
    for (unsigned long id : m_cancelRequests) {
      if (id == self) {
        found = true;
        break;
      }
    }
    // HonourCancel runs after the lock is let go, because it takes m_cancelLock itself and
    // boost::mutex is not recursive.
    if (!found) return;
  }
  QX_IPC_LOG(base::kLogDebug,
             "CheckCancelAndExitIfNeed - find request for my cancel");
  HonourCancel(self);
}

void QxPersistentPoolManager::_WaitReady(const base::QxDeadline& deadline) {
  // The maintain thread gets a new pass, with the subclass's BeginPass, before this thread starts
  // waiting.
  Repoll();
  CheckCancelAndExitIfNeed();

  // Waits in steps of at most one second: a connection set free while this
  // thread was not the one woken (a set value wakes one waiter only) is found
  // at the next look at the ready pool.
  base::QxDeadline step = deadline;
  bool last = true;
  // Without stepping, or with at most a second left, the single wait runs to the deadline, and its
  // timeout is final because last stays true.
  if (WaitInSteps()) {
    const base::QxDeadline oneSecond(
        base::QxTimeout(1, base::QxTimeout::Seconds));
    if (oneSecond < deadline) {
      step = oneSecond;
      last = false;
    }
  }
  // The one-second steps left until the deadline: its whole seconds, but at
  // least one (also for an undefined deadline, waited for step by step).
  const base::QxTimeout left = deadline.TimeLeft();
  int steps = left.AsUnit(base::QxTimeout::Seconds);
  // steps only feeds the log messages; for example, 5 whole seconds left gives 5, and 0 or 1 gives
  // 1.
  if (steps < 2) steps = 1;
  QX_IPC_LOG(base::kLogDebug,
             "_WaitReady: num=" + std::to_string(steps) +
                 " is infinite=" + (deadline.IsUndefined() ? "1" : "0") +
                 " timeout=" + left.ToString());

  base::QxMultiEvent::Value value;
  try {
    value = m_event.Wait(step);
  } catch (const base::QxTimedOut&) {
    QX_IPC_LOG(base::kLogDebug,
               "_WaitReady: timeout with num=" +
                   std::to_string(last ? 0 : (steps > 1 ? steps - 1 : 1)));
    // On the final step the timeout reaches the caller; after a one-second step the method returns
    // so the caller looks at the ready pool again.
    if (last) throw;
    return;
  }

  switch (value.code) {
    case 1:
      throw base::QxThreadCanceled("PP-Manager::GetReady - destroy");
    case kEventCodeStateChanged:
      QX_IPC_LOG(base::kLogDebug, "PP-Manager::GetReady - a state is "
                                  "changed, recall is nessessary");
      throw base::QxNeedRecall("function should be recalled");
    case kEventCodeConnectionReady:
      QX_IPC_LOG(base::kLogDebug,
                 "PP-Manager::GetReady - a new connection is ready");
      return;
    case kEventCodeConnectionClosed:
      QX_IPC_LOG(base::kLogDebug,
                 "PP-Manager::GetReady - one connection is closed");
      return;
    case kEventCodeConnectFailed:
      QX_IPC_LOG(base::kLogDebug,
                 "PP-Manager::GetReady - a connect has failed");
      return;
    case kEventCodeCancelRequest: {
      const unsigned long id = boost::any_cast<unsigned long>(value.argument);
      QX_IPC_LOG(base::kLogDebug,
                 "PP-Manager::GetReady - got event for a cancelation of " +
                     std::to_string(id) + " thread");
      // A cancel meant for another thread only ends this wait, and the caller looks again and
      // waits anew.
      if (id != CurrentThreadId()) return;
      // HonourCancel never returns, so the fall-through into default is never reached from here.
      HonourCancel(id);
    }
    default:
      throw base::QxException("PP-Manager::GetReady got unsupported event " +
                              std::to_string(value.code));
  }
}

void QxPersistentPoolManager::Adopt(const std::shared_ptr<QxIPC>& connection) {
  boost::lock_guard<boost::mutex> lock(m_registryLock);
  // The registry holds raw pointers and owns nothing; ICloseConnection removes an entry before the
  // connection is closed.
  m_registry.insert(connection.get());
}

void QxPersistentPoolManager::PutReady(
    const std::shared_ptr<QxIPC>& connection) {
  // Idle time is measured from here: WatchIdle counts kWatchAfter from this moment, and Release
  // passes it to NeedsMaintainer as "now".
  connection->SetIdleSince(std::chrono::steady_clock::now());
  m_readyPool.connections.push_back(connection);
}

void QxPersistentPoolManager::Lend(const std::shared_ptr<QxIPC>& connection) {
  connection->SetLent(true);
  // m_inUse goes up here and goes down in Release only when the connection is pooled again.
  ++m_inUse;
}

void QxPersistentPoolManager::ICloseConnection(
    std::shared_ptr<QxIPC>& connection, bool inUse) {
  if (!connection) return;
  {
    boost::lock_guard<boost::mutex> lock(m_registryLock);
    m_registry.erase(connection.get());
  }
  connection->SetLent(false);
  QxSessionPoolManager::ICloseConnection(connection, inUse);
}

void QxPersistentPoolManager::AbortLent() {
  boost::lock_guard<boost::mutex> lock(m_registryLock);
  for (QxIPC* connection : m_registry) {
    // Only lent connections are shut down; idle ones stay for the maintain thread.
    if (!connection->IsLent()) continue;
    const int fd = connection->GetHandle();
    // Not closed: the borrower still owns the descriptor and closes it
    // through the pool when its exchange has failed.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

void QxPersistentPoolManager::Release(
    const std::shared_ptr<QxIPC>& connection) {
  if (!connection) return;
  // A connection the exchange left closed is not pooled but closed through the pool, so the
  // statistics count it and the maintain thread gets the closed command.
  if (!connection->IsOpened()) {
    CloseConnection(connection);
    return;
  }
  // Bytes read ahead behind the reply (a second reply, junk) would be read
  // by the next borrower as its own reply.
  if (connection->Buffered() > 0) {
    WarnProbablyBroken(*connection, POLLIN);
    CloseConnection(connection);
    return;
  }
  bool pooled = false;
  bool wake = false;
  try {
    boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
    // Asked under the ready pool's lock: a ReInit changes the address list
    // before it closes the ready connections of removed addresses, so a
    // connection is either refused here or closed there.
    if (Poolable(connection)) {
      // The expiry comes from the pool's idle timeout at the moment of give-back.
      connection->SetExpiry(IdleTimeout());
      connection->SetLent(false);
      PutReady(connection);
      // The in-use count drops only once the connection is pooled; a refused or failing connection
      // goes to CloseConnection instead.
      --m_inUse;
      if (m_waitingBorrowers.load() > 0) m_event.Set(EventConnectionReady);
      // PutReady has just set IdleSince to now, so it serves as the moment passed to
      // NeedsMaintainer.
      wake = NeedsMaintainer(*connection, connection->IdleSince());
      pooled = true;
    }
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogError, "can`t release " + connection->ToString() +
                                    ": " + e.what());
    CloseConnection(connection);
    return;
  }
  if (!pooled) {
    QX_IPC_LOG(base::kLogInfo, "Release: " + connection->ToString() +
                                   " serves an address no longer listed");
    CloseConnection(connection);
    return;
  }
  // The command is sent after the ready pool's lock is let go, and most give-backs send nothing
  // because the published deadline is early enough.
  if (wake) SendCommand(CmdConnectionReleased);
}

void QxPersistentPoolManager::CloseConnection(
    const std::shared_ptr<QxIPC>& connection) {
  QxSessionPoolManager::CloseConnection(connection);
  try {
    // Only a real connection is counted, but the closed command goes out even for a null one.
    if (connection) CountClosed();
    SendCommand(CmdConnectionClosed);
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogError,
               std::string("can`t notify a manager about closing a "
                           "connection: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Pools

void QxPersistentPoolManager::ClearPools() {
  // The lists of an inherited pool are the parent's, under its locks: they
  // are left as they are.
  if (IsInherited()) return;
  // Through ICloseConnection, so that the subclass's count of connections
  // goes down with them: a pool opened again must make its minimum anew.
  for (ConnectionPool* pool : {&m_readyPool, &m_pendingPool}) {
    boost::lock_guard<boost::mutex> lock(pool->lock);
    // ICloseConnection takes the pointer by non-const reference, so the copy leaves the list
    // element untouched while the loop walks the list, which is emptied afterwards.
    for (std::shared_ptr<QxIPC>& connection : pool->connections) {
      std::shared_ptr<QxIPC> copy = connection;
      ICloseConnection(copy, false);
    }
    pool->connections.clear();
  }
}

void QxPersistentPoolManager::CloseSurplus(unsigned count) {
  unsigned closed;
  {
    boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
    const std::size_t size = m_pendingPool.connections.size();
    // Example: a count of 5 with 2 pending connects closes both, then up to 3 from the front of
    // the ready pool, which holds its oldest connections.
    closed = count < size ? count : static_cast<unsigned>(size);
    CloseFirst(m_pendingPool.connections, closed);
  }
  // Pending connects go first, and the ready pool is locked only if they were not enough.
  if (closed == count) return;
  boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
  const std::size_t size = m_readyPool.connections.size();
  const unsigned rest = count - closed;
  CloseFirst(m_readyPool.connections,
             rest < size ? rest : static_cast<unsigned>(size));
}

void QxPersistentPoolManager::CountClosed() {
  // A close is counted only while statistics are on.
  if (StatisticsOn()) ++m_closedCount;
}

void QxPersistentPoolManager::PrintStatistics(std::ostream& out,
                                              int seconds) {
  // exchange(0) resets the count with each report; for example, 30 closes over 10 seconds print
  // "closed: 30 (3 num/sec)".
  const int closed = m_closedCount.exchange(0);
  out << "closed: " << closed << " ("
      << static_cast<double>(closed) / seconds << " num/sec)\n";
}

}  // namespace ipc
}  // namespace quvex
