// QxSingleton: the process-wide instance of a type, made on first use and
// never destroyed (it may still be in use by threads that are never joined
// while the process exits).
//
// Thread-safety: Instance() is safe to call from any thread; the first call
// creates the object exactly once.
#ifndef QUVEX_IPC_TRANSPORT_QX_SINGLETON_H_
#define QUVEX_IPC_TRANSPORT_QX_SINGLETON_H_

#include <mutex>

namespace quvex {
namespace patterns {

template <class T>
class QxSingleton {
 public:
  static T* Instance() {
    std::call_once(m_once, [] { m_instance = new T; });
    return m_instance;
  }

 private:
  static T* m_instance;
  static std::once_flag m_once;
};

template <class T>
T* QxSingleton<T>::m_instance = nullptr;
template <class T>
std::once_flag QxSingleton<T>::m_once;

}  // namespace patterns
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_SINGLETON_H_
