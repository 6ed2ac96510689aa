// The maintain thread of the persistent pools.
#include "ipc/sessions/maintain_thread.h"

#include <exception>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"

namespace quvex {
namespace ipc {

QxMaintainThread::QxMaintainThread(QxIfMaintainedPool* pool,
                                   const std::string& name)
    : m_pool(pool), m_name(name) {
  if (pool == nullptr) {
    QX_IPC_LOG(base::kLogFatal,
               m_name + " MaintainThread::ctor - maintained pool doesn't "
                        "specified");
    throw base::QxParameterError("MaintainThread::ctor", "PoolManager");
  }
  try {
    m_thread = boost::thread(&QxMaintainThread::run, this);
  } catch (const boost::thread_resource_error&) {
    // Reported below: the thread object is then not joinable.
  }
  if (!m_thread.joinable()) {
    QX_IPC_LOG(base::kLogFatal,
               m_name + " MaintainThread::ctor - cannot create thread");
    throw base::QxException("MaintainThread::ctor - cannot create thread");
  }
}

QxMaintainThread::~QxMaintainThread() {
  if (m_thread.joinable()) m_thread.join();
}

void QxMaintainThread::run() {
  try {
    m_pool->Maintain();
  } catch (const base::QxThreadCanceled&) {
    QX_IPC_LOG(base::kLogDebug, "QxMaintainThread: catch stop thread");
  } catch (const std::exception& e) {
    // Maintenance ends here; the owner's later stop joins the ended thread.
    QX_IPC_LOG(base::kLogFatal,
               m_name + " MaintainThread::run exception(" + e.what() + ")");
  } catch (...) {
    QX_IPC_LOG(base::kLogFatal,
               m_name + " MaintainThread::run exception(unknown)");
  }
}

}  // namespace ipc
}  // namespace quvex
