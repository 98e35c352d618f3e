#pragma once
// MissingDisconnects: the process-wide list of DISCONN requests owed to
// network devices (a device that could not be reached at close, or whose data
// connection was lost unexpectedly, still holds a registration of this
// program). An owed DISCONN is settled when a later CONNECT to the same
// device is answered "too many users" for the same slot.
//
// Each entry is "UserID=" + slot + "Port=" + 4 upper-case hex digits (the
// data server port of the registration), stored with the device's IPv4
// address, so several devices in one process never settle each other's
// debts. Slots match exactly ("UserID=2" is not "UserID=255"). All operations
// are thread-safe (the caller's thread and every data server thread use it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct TMissingDisconnect {
  std::string DeviceIP;  // as the device was given (dotted text)
  std::string Entry;     // "UserID=2Port=C350"
  uint8_t Slot = 255;
  uint16_t Port = 0;
};

class TMissingDisconnectList {
 public:
  // Visitor of TakeMatching: the entry's index in the list as it was, the
  // entry, and whether it was taken.
  using Visitor = std::function<void(size_t index, const TMissingDisconnect& item, bool taken)>;

  // Appends an entry; returns its text.
  std::string Add(const std::string& deviceIP, uint8_t slot, uint16_t port);
  // Examines every entry once, in order, and removes those that belong to
  // deviceIP (the same address) and name exactly slot. Returns them in list
  // order. visit (optional) is called for each entry examined, under the
  // list's lock: it may log, nothing more.
  std::vector<TMissingDisconnect> TakeMatching(const std::string& deviceIP, uint8_t slot,
                                               const Visitor& visit = nullptr);
  bool Empty() const;
  size_t Count() const;
  std::vector<TMissingDisconnect> Items() const;
  void Clear();

 private:
  mutable std::mutex FLock;
  std::vector<TMissingDisconnect> FItems;
};

// The process's list.
TMissingDisconnectList& MissingDisconnects();
