/*
 * Keeps a process-wide, mutex-guarded list of disconnects still owed to device slots. Add records
 * one and returns its entry text. TakeMatching removes and returns the items for one device and
 * slot, keeping the rest in their order. The other members read or clear the list under the same
 * lock, and MissingDisconnects gives the single shared list.
 */
#include "transports/network/missing_disconnects.h"

#include "transports/network/icmp_ping.h"
#include "transports/network/network_wire.h"

namespace {

// The same device: equal addresses, or equal text when either is no address.
bool sameDevice(const std::string& a, const std::string& b) {
  const uint32_t ia = IPStrToAddr(a), ib = IPStrToAddr(b);
  // Two valid addresses compare as numbers, so text that differs only by blanks still matches;
  // otherwise the raw texts must be equal.
  if (ia != 0 && ib != 0) return ia == ib;
  return a == b;
}

}  // namespace

std::string TMissingDisconnectList::Add(const std::string& deviceIP, uint8_t slot, uint16_t port) {
  // The entry text is built once here and stored with the item.
  TMissingDisconnect item{deviceIP, MissingDisconnectEntry(slot, port), slot, port};
  std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(item);
  return item.Entry;
}

std::vector<TMissingDisconnect> TMissingDisconnectList::TakeMatching(const std::string& deviceIP, uint8_t slot,
                                                                     const Visitor& visit) {
  std::vector<TMissingDisconnect> taken;
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TMissingDisconnect> kept;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const TMissingDisconnect& item = FItems[i];
    const bool match = item.Slot == slot && sameDevice(item.DeviceIP, deviceIP);
    // The visitor sees every item with its index in the list before removal, while the lock is
    // held, so it must not call back into this list.
    if (visit) visit(i, item, match);
    (match ? taken : kept).push_back(item);
  }
  // Only unmatched items remain, in their old order.
  FItems.swap(kept);
  return taken;
}

bool TMissingDisconnectList::Empty() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.empty();
}

size_t TMissingDisconnectList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

std::vector<TMissingDisconnect> TMissingDisconnectList::Items() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems;
}

void TMissingDisconnectList::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FItems.clear();
}

TMissingDisconnectList& MissingDisconnects() {
  // Created on first use and shared by all callers.
  static TMissingDisconnectList list;
  return list;
}
