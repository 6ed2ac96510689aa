// Message helpers shared by the thread-pool sources (not part of the pool's
// interface): a line is built only when its channel writes its level, and the
// "tid/id" form of a thread's name used in the pool messages.
#ifndef QUVEX_FRAMEWORK_THREADS_POOL_LOG_H_
#define QUVEX_FRAMEWORK_THREADS_POOL_LOG_H_

#include <sstream>
#include <string>

#include <boost/thread/thread.hpp>

#include "base/qx_log.h"
#include "framework/threads_pool.h"

namespace threads_pool_log {

// Writes the text that `make` builds when `log` writes lines of `level`.
template <class MakeText>
void Write(const quvex::base::LogClass& log, int level, MakeText make) {
  if (!log.IsEnabled(level)) return;
  const std::string text = make();
  log.Write(level, text.c_str());
}

// A thread id as the threading library prints it ("{Not-any-thread}" for
// none).
inline std::string IdText(const boost::thread::id& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// The record's native handle in decimal, "/", and the id of its thread object
// (which no longer names a thread once it has been joined or detached).
inline std::string TidText(const BaseThreadsPool::Thread& record) {
  boost::thread::id id;
  if (record.m_thread) id = record.m_thread->get_id();
  return std::to_string(record.m_tid) + "/" + IdText(id);
}

}  // namespace threads_pool_log

#endif  // QUVEX_FRAMEWORK_THREADS_POOL_LOG_H_
