// The file-event epochs of one stand-in volume.
//
// Changes made through the mount are recorded as "file" elements into the
// volume's current epoch; there is no current epoch until startEventEpoch
// (or after the current one was removed), and changes made then are dropped,
// as NSS drops them when nobody listens. Closing an epoch (start or change)
// keeps it, listable, among the used epochs until it is removed.
//
// Epoch identifiers are decimal numbers, increasing per volume from 1.
//
// Thread-safety: every member takes the object's mutex; safe from any thread.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_EPOCHS_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_EPOCHS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nss_standin {

class EventEpochs {
 public:
  enum Lookup { kUnknown, kCurrent, kClosed };

  // Appends one "file" element to the current epoch; false when there is none.
  bool Record(const std::string& file_element);

  // Closes the current epoch (if any) and opens a new one; its identifier.
  std::string Start();
  // The same, when `named` is the current epoch, or a closed one and
  // `closed_too`; else nothing changes and `new_epoch` stays as it is.
  Lookup Change(const std::string& named, std::string* new_epoch,
                bool closed_too);
  // The events of a closed epoch.
  Lookup List(const std::string& named, std::vector<std::string>* events) const;
  // Drops a closed epoch, or the current one (leaving none current).
  Lookup Remove(const std::string& named);
  // Drops every closed epoch and empties the current one.
  void Reset();
  void SetInactiveInterval(int value);

  // "" when there is no current epoch.
  std::string Current() const;
  std::vector<std::string> Closed() const;
  // One line per epoch plus the volume's counters, for the control's dump.
  std::string Dump(const std::string& volume) const;

 private:
  Lookup Find(const std::string& named) const;  // m_mutex held
  std::string OpenNew();                        // m_mutex held

  mutable std::mutex m_mutex;
  uint64_t m_next = 1;
  bool m_has_current = false;
  uint64_t m_current = 0;
  std::vector<std::string> m_current_events;
  std::map<uint64_t, std::vector<std::string>> m_closed;
  int m_inactive_interval = -1;
  uint64_t m_dropped = 0;
};

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_EPOCHS_H_
