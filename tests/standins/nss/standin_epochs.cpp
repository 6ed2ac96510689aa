/*
 * Keeps a volume's file events grouped in numbered epochs. Record appends events to the current
 * epoch, Start and Change close the current epoch and open the next one, List reads a closed
 * epoch's events, and Remove deletes an epoch. Epoch ids come from m_next and are compared as
 * exact decimal text through Find. Every public method takes m_mutex; OpenNew and Find run with it
 * already held. Events that arrive while no epoch is current are only counted as dropped.
 */
#include "standin_epochs.h"

namespace nss_standin {
namespace {

// Only the decimal text the stand-in handed out names an epoch: "07" or
// " 7" is another, unknown, epoch.
bool ParseEpoch(const std::string& text, uint64_t* id) {
  // At most 19 digits keeps the value below 2^64, so it cannot overflow. The leading-zero test
  // also rejects "0" itself.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *id = value;
  return true;
}

}  // namespace

bool EventEpochs::Record(const std::string& file_element) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With no current epoch (before Start, or after the current one is removed), the event is
  // counted in m_dropped and refused.
  if (!m_has_current) {
    ++m_dropped;
    return false;
  }
  m_current_events.push_back(file_element);
  return true;
}

std::string EventEpochs::OpenNew() {
  // The moved-from vector is valid but unspecified, so clear is needed to start the new epoch
  // empty. When there is no current epoch, nothing is stored in m_closed.
  if (m_has_current) m_closed[m_current] = std::move(m_current_events);
  m_current_events.clear();
  // Ids only increase, so an id that was removed or closed is never handed out again.
  m_current = m_next++;
  m_has_current = true;
  return std::to_string(m_current);
}

EventEpochs::Lookup EventEpochs::Find(const std::string& named) const {
  uint64_t id;
  if (!ParseEpoch(named, &id)) return kUnknown;
  if (m_has_current && id == m_current) return kCurrent;
  return m_closed.count(id) ? kClosed : kUnknown;
}

std::string EventEpochs::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return OpenNew();
}

EventEpochs::Lookup EventEpochs::Change(const std::string& named,
                                        std::string* new_epoch,
                                        bool closed_too) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Lookup found = Find(named);
  // A closed epoch opens a new one only if closed_too is set, and it stays closed. For example,
  // with current 3 and closed {1,2}, Change("2", ..., true) closes 3, opens the next id and
  // returns kClosed. Otherwise *new_epoch is left untouched.
  if (found == kCurrent || (found == kClosed && closed_too)) {
    *new_epoch = OpenNew();
  }
  return found;
}

EventEpochs::Lookup EventEpochs::List(const std::string& named,
                                      std::vector<std::string>* events) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Lookup found = Find(named);
  // Find returns kClosed only after ParseEpoch accepted the text and m_closed held the id, so
  // stoull and at() here cannot throw.
  if (found == kClosed) *events = m_closed.at(std::stoull(named));
  return found;
}

EventEpochs::Lookup EventEpochs::Remove(const std::string& named) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Lookup found = Find(named);
  if (found == kClosed) m_closed.erase(std::stoull(named));
  // After the current epoch is removed, Record drops events until Start or a Change of a closed
  // epoch with closed_too opens a new epoch.
  if (found == kCurrent) {
    m_has_current = false;
    m_current_events.clear();
  }
  return found;
}

// Only events are forgotten. The current id, m_next and m_dropped stay, so recording continues in
// the same current epoch.
void EventEpochs::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed.clear();
  m_current_events.clear();
}

void EventEpochs::SetInactiveInterval(int value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inactive_interval = value;
}

std::string EventEpochs::Current() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_has_current ? std::to_string(m_current) : std::string();
}

std::vector<std::string> EventEpochs::Closed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> ids;
  for (const auto& epoch : m_closed) ids.push_back(std::to_string(epoch.first));
  return ids;
}

std::string EventEpochs::Dump(const std::string& volume) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text = "volume " + volume + " current=" +
                     (m_has_current ? std::to_string(m_current) : "-") +
                     " events=" + std::to_string(m_current_events.size()) +
                     " dropped=" + std::to_string(m_dropped) +
                     " interval=" + std::to_string(m_inactive_interval) + "\n";
  for (const auto& epoch : m_closed) {
    text += "epoch " + volume + " " + std::to_string(epoch.first) +
            " events=" + std::to_string(epoch.second.size()) + "\n";
  }
  return text;
}

}  // namespace nss_standin
