// ConnSettings: the settings of one connection pool.
//
// A plain value copied into every pool manager: the minimum number of
// connections the pool opens and keeps (they never expire), the maximum it may
// want (0 = no bound, at most 65535, never below the minimum), the idle
// timeout in seconds after which a connection beyond the minimum is closed,
// and whether the pool collects statistics. The all-zero record is what a
// pool holds before it is opened and after it is closed.
//
// Construction validates the values (Check), so a ConnSettings with bad
// values never exists.
//
// Thread-safety: a value; not synchronised.
#ifndef QUVEX_IPC_SESSIONS_CONN_SETTINGS_H_
#define QUVEX_IPC_SESSIONS_CONN_SETTINGS_H_

namespace quvex {
namespace ipc {

struct ConnSettings {
  // Throws QxParameterError ("ConnSettings::Check", ...) for bad values.
  explicit ConnSettings(int min = 0, int max = 0, int timeout = 0,
                        bool stat = false);

  // Both comparisons take the values as unsigned 32-bit numbers, so a
  // negative maximum is "too much" and a negative minimum exceeds any
  // non-zero maximum:
  //  - max > 65535: parameter "max number of connections", value
  //    "<max>(too much)";
  //  - max != 0 and max < min: parameter "min is greater than max", value
  //    "<min>><max>".
  void Check() const;

  int min;
  int max;
  int timeout;
  bool stat;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_CONN_SETTINGS_H_
