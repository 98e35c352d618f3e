// The fake adapter library: see fake_pcan.h.
#include "tests/support/fake_pcan/fake_pcan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/wire_constants.h"

namespace {

// One queued read result: a nonzero status is what CAN_Read returns in place of a frame, with the
// caller's message left untouched, and status 0 hands over msg.
struct Rx {
  TPCANStatus status = 0;
  TPCANMsg msg{};
};

// The single adapter that every fakepcan control and every CAN_ entry point shares, with all
// fields guarded by m. Its defaults match what Reset restores, except texts, which stays empty
// until Reset fills it through defaultTexts.
struct State {
  std::mutex m;
  std::vector<std::string> calls;
  TPCANStatus channelStatus = kPcanErrNotInitialized;
  TPCANStatus initResult = 0, resetResult = 0, filterResult = 0, writeResult = 0;
  TPCANStatus idleStatus = kPcanErrQueueEmpty;
  TPCANStatus statusAhead = 0;
  // A forced value and result per parameter, which CAN_GetValue prefers over anything CAN_SetValue
  // stored in values.
  std::map<TPCANParameter, std::pair<uint32_t, TPCANStatus>> getValues;
  std::map<TPCANParameter, TPCANStatus> setValueResults;
  std::map<TPCANParameter, uint32_t> values;
  std::map<TPCANStatus, std::string> texts;
  std::deque<Rx> rx;
  std::vector<TPCANMsg> written;
  std::function<void(const TPCANMsg&)> responder;
  // The descriptor the program registered as its receive event through CAN_SetValue; -1 means
  // none, and signal then does nothing.
  int eventFd = -1;
  uint64_t idleReads = 0;
  size_t refusedWrites = 0;
  // When set, CAN_Read passes over frames whose ID falls in no range of filters.
  bool hold = false;
  // Inclusive ID ranges from the successful CAN_FilterMessages calls; only Reset and pulling the
  // adapter clear them.
  std::vector<std::pair<uint32_t, uint32_t>> filters;
  bool present = true;  // the adapter is plugged in
  bool lost = false;    // it was pulled and has not been initialised since
};

// A function-local static built on first use that lives for the whole process, so its state
// carries from test to test unless Reset is called.
State& state() {
  static State s;
  return s;
}

// Uppercase hex, zero-padded to at least digits: hex(0x51, 2) gives "51" and hex(0x1C, 4) gives
// "001C".
std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

void defaultTexts(State& s) {
  s.texts = {{kPcanErrBusLight, "Bus error: an error counter reached the 'light' limit"},
             {kPcanErrBusHeavy, "Bus error: an error counter reached the 'heavy' limit"},
             {kPcanErrBusOff, "Bus error: the CAN controller is in bus-off state"},
             {kPcanErrQueueEmpty, "Receive queue is empty"},
             {kPcanErrIllegalHardware, "Hardware handle is invalid"},
             {kPcanErrIllegalClient, "Client handle is invalid"},
             {kPcanErrNotInitialized, "Channel is not initialized"}};
}

// Under s.m: what a call that needs the initialised adapter gets instead
// while the adapter is out or not set up again (0: it may go on).
TPCANStatus missing(const State& s) {
  // Absence is checked before lost: an adapter pulled and plugged back in without a successful
  // CAN_Initialize gets kPcanErrNotInitialized, and one still out gets kPcanErrIllegalHardware.
  if (!s.present) return kPcanErrIllegalHardware;
  return s.lost ? kPcanErrNotInitialized : 0;
}

// Under s.m: wakes the program's reader.
void signal(State& s) {
  if (s.eventFd < 0) return;
  // Writes the 8-byte count 1 to the registered descriptor; the write's result is ignored.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.eventFd, &one, sizeof one);
}

}  // namespace

namespace fakepcan {

// Puts the shared state back to its starting values, including the default error texts. The
// receive descriptor is forgotten without a signal.
void Reset() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.clear();
  s.channelStatus = kPcanErrNotInitialized;
  s.initResult = s.resetResult = s.filterResult = s.writeResult = 0;
  s.idleStatus = kPcanErrQueueEmpty;
  s.statusAhead = 0;
  s.getValues.clear();
  s.setValueResults.clear();
  s.values.clear();
  defaultTexts(s);
  s.rx.clear();
  s.written.clear();
  s.responder = nullptr;
  s.eventFd = -1;
  s.idleReads = 0;
  s.refusedWrites = 0;
  s.hold = false;
  s.filters.clear();
  s.present = true;
  s.lost = false;
}

void SetAdapterPresent(bool present) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.present = present;
  // Plugging back in only sets present; lost stays set, so calls that need the adapter keep
  // failing until CAN_Initialize succeeds.
  if (present) return;
  // Everything the program set up goes with the adapter.
  s.lost = true;
  s.channelStatus = kPcanErrNotInitialized;
  s.filters.clear();
  s.values.clear();
  s.rx.clear();
  // The reader is woken before eventFd is dropped, because signal does nothing once it is -1; the
  // reader then finds the adapter gone.
  signal(s);
  s.eventFd = -1;
}

void SetHoldUnfiltered(bool hold) {
  std::lock_guard<std::mutex> l(state().m);
  state().hold = hold;
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(state().m);
  return state().calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> l(state().m);
  state().calls.clear();
}

void SetChannelStatus(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().channelStatus = status;
}

void SetInitializeResult(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().initResult = status;
}

void SetResetResult(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().resetResult = status;
}

void SetFilterResult(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().filterResult = status;
}

void SetGetValue(TPCANParameter parameter, uint32_t value, TPCANStatus result) {
  std::lock_guard<std::mutex> l(state().m);
  state().getValues[parameter] = {value, result};
}

void SetSetValueResult(TPCANParameter parameter, TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().setValueResults[parameter] = status;
}

void SetWriteResult(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().writeResult = status;
}

size_t RefusedWrites() {
  std::lock_guard<std::mutex> l(state().m);
  return state().refusedWrites;
}

void SetErrorText(TPCANStatus status, const std::string& text) {
  std::lock_guard<std::mutex> l(state().m);
  // An empty text removes the entry, so CAN_GetErrorText answers 0x4000 for that status.
  if (text.empty())
    state().texts.erase(status);
  else
    state().texts[status] = text;
}

// A negative len takes LEN from data.size(); otherwise LEN is len as given, whatever data holds.
// At most 8 bytes are copied, and the rest of DATA stays zero. A frame pushed while the adapter is
// out is dropped.
void PushRx(uint32_t id, uint8_t type, const std::string& data, int len) {
  Rx r;
  r.msg.ID = id;
  r.msg.MSGTYPE = type;
  r.msg.LEN = static_cast<uint8_t>(len < 0 ? data.size() : static_cast<size_t>(len));
  std::memcpy(r.msg.DATA, data.data(), data.size() < 8 ? data.size() : 8);
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  if (!s.present) return;
  s.rx.push_back(r);
  signal(s);
}

void PushStream(uint32_t id, const std::string& bytes) {
  // Cuts bytes into extended frames of 8: 20 bytes become frames of 8, 8 and 4, and an empty
  // string pushes nothing.
  for (size_t p = 0; p < bytes.size(); p += 8) PushRx(id, kPcanMessageExtended, bytes.substr(p, 8));
}

// Unlike PushRx, the status is queued even while the adapter is out.
void PushReadStatus(TPCANStatus status) {
  Rx r;
  r.status = status;
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.rx.push_back(r);
  signal(s);
}

void SetIdleStatus(TPCANStatus status) {
  std::lock_guard<std::mutex> l(state().m);
  state().idleStatus = status;
}

void SetStatusAhead(TPCANStatus status) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  // While nonzero, every CAN_Read that passes the presence check returns this status and leaves
  // the queue as it is.
  s.statusAhead = status;
  // Lifted with frames still queued: the reader may read them now.
  if (status == 0 && !s.rx.empty()) signal(s);
}

size_t PendingRx() {
  std::lock_guard<std::mutex> l(state().m);
  return state().rx.size();
}

uint64_t IdleReads() {
  std::lock_guard<std::mutex> l(state().m);
  return state().idleReads;
}

std::vector<TPCANMsg> Written() {
  std::lock_guard<std::mutex> l(state().m);
  return state().written;
}

void ClearWritten() {
  std::lock_guard<std::mutex> l(state().m);
  state().written.clear();
}

void SetResponder(std::function<void(const TPCANMsg&)> responder) {
  std::lock_guard<std::mutex> l(state().m);
  state().responder = std::move(responder);
}

}  // namespace fakepcan

extern "C" {

TPCANStatus CAN_Initialize(TPCANHandle channel, TPCANBaudrate btr, TPCANType hwType, uint32_t ioPort,
                           uint16_t interrupt) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  // The call is recorded even when it fails. A failing initResult leaves channelStatus and lost as
  // they were.
  s.calls.push_back("Initialize(" + hex(channel, 2) + "," + hex(btr, 4) + "," + std::to_string(hwType) + "," +
                    std::to_string(ioPort) + "," + std::to_string(interrupt) + ")");
  if (!s.present) return kPcanErrIllegalHardware;
  if (s.initResult == 0) {
    s.channelStatus = 0;
    s.lost = false;
  }
  return s.initResult;
}

TPCANStatus CAN_Uninitialize(TPCANHandle channel) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back("Uninitialize(" + hex(channel, 2) + ")");
  if (!s.present) return kPcanErrIllegalHardware;
  // Filters, stored values and queued entries survive; only the channel status and the receive
  // descriptor go.
  s.channelStatus = kPcanErrNotInitialized;
  s.eventFd = -1;
  return 0;
}

TPCANStatus CAN_Reset(TPCANHandle channel) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back("Reset(" + hex(channel, 2) + ")");
  if (const TPCANStatus m = missing(s)) return m;
  // A reset empties the channel's queues; the controller's state, which a
  // pushed read status stands for, stays.
  if (s.resetResult == 0) std::erase_if(s.rx, [](const Rx& r) { return r.status == 0; });
  return s.resetResult;
}

TPCANStatus CAN_GetStatus(TPCANHandle channel) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back("GetStatus(" + hex(channel, 2) + ")");
  if (!s.present) return kPcanErrIllegalHardware;
  return s.channelStatus;
}

// CAN_Read is not recorded in calls. The checks run in order: adapter missing, statusAhead, then
// the queue head. With hold, statuses are never skipped, only unfiltered frames: with a filter
// 0x100..0x1FF and a queue of 0x300 then 0x150, the read returns 0x150 and 0x300 stays queued.
TPCANStatus CAN_Read(TPCANHandle, TPCANMsg* msg, void*) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  if (const TPCANStatus m = missing(s)) return m;
  if (s.statusAhead != 0) return s.statusAhead;
  auto it = s.rx.begin();
  if (s.hold)
    while (it != s.rx.end() && it->status == 0 && !std::any_of(s.filters.begin(), s.filters.end(), [&](const auto& f) {
             return it->msg.ID >= f.first && it->msg.ID <= f.second;
           }))
      ++it;
  if (it == s.rx.end()) {
    // Nothing readable counts an idle read and returns idleStatus, which defaults to
    // kPcanErrQueueEmpty.
    ++s.idleReads;
    return s.idleStatus;
  }
  const Rx r = *it;
  s.rx.erase(it);
  if (r.status == 0) *msg = r.msg;
  return r.status;
}

TPCANStatus CAN_Write(TPCANHandle, TPCANMsg* msg) {
  State& s = state();
  std::function<void(const TPCANMsg&)> responder;
  {
    std::lock_guard<std::mutex> l(s.m);
    if (const TPCANStatus m = missing(s)) return m;
    // A refused write is counted but not added to written, and the responder does not run.
    if (s.writeResult != 0) {
      ++s.refusedWrites;
      return s.writeResult;
    }
    s.written.push_back(*msg);
    responder = s.responder;
  }
  // The responder runs after the lock is released, so it may call PushRx or other controls without
  // locking the non-recursive mutex a second time.
  if (responder) responder(*msg);
  return 0;
}

TPCANStatus CAN_FilterMessages(TPCANHandle, uint32_t from, uint32_t to, TPCANMode mode) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back("FilterMessages(" + hex(from, 8) + "," + hex(to, 8) + "," + std::to_string(mode) + ")");
  if (const TPCANStatus m = missing(s)) return m;
  // A failing filterResult stores no range, so frames held back under hold stay held back.
  if (s.filterResult == 0) {
    s.filters.emplace_back(from, to);
    // Frames held for this filter may pass now; an adapter with nothing
    // received leaves the event alone.
    if (!s.rx.empty()) signal(s);
  }
  return s.filterResult;
}

TPCANStatus CAN_GetValue(TPCANHandle, TPCANParameter parameter, void* buffer, uint32_t length) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back("GetValue(" + std::to_string(parameter) + ")");
  if (!s.present) return kPcanErrIllegalHardware;
  uint32_t value = 0;
  TPCANStatus result = 0;
  // Order of preference: a forced getValues entry, then a value from CAN_SetValue, then 0 with
  // success. The buffer is written only on success and only when it holds at least 4 bytes.
  if (auto it = s.getValues.find(parameter); it != s.getValues.end()) {
    value = it->second.first;
    result = it->second.second;
  } else if (auto v = s.values.find(parameter); v != s.values.end()) {
    value = v->second;
  }
  if (result == 0 && buffer && length >= sizeof value) std::memcpy(buffer, &value, sizeof value);
  return result;
}

TPCANStatus CAN_SetValue(TPCANHandle, TPCANParameter parameter, void* buffer, uint32_t length) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  uint32_t value = 0;
  // A missing or short buffer reads as value 0.
  if (buffer && length >= sizeof value) std::memcpy(&value, buffer, sizeof value);
  // The receive event's value is a descriptor that changes from run to run.
  s.calls.push_back("SetValue(" + std::to_string(parameter) +
                    (parameter == kPcanReceiveEvent ? std::string() : std::string(",").append(std::to_string(value))) +
                    ")");
  if (!s.present) return kPcanErrIllegalHardware;
  // A forced nonzero result stores nothing and leaves eventFd unchanged.
  if (auto it = s.setValueResults.find(parameter); it != s.setValueResults.end() && it->second != 0)
    return it->second;
  if (parameter == kPcanReceiveEvent) s.eventFd = static_cast<int>(value);
  s.values[parameter] = value;
  return 0;
}

#ifndef FAKE_PCAN_WITHOUT_ERROR_TEXT
TPCANStatus CAN_GetErrorText(TPCANStatus error, TPCANLanguage, char* buffer) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  auto it = s.texts.find(error);
  if (it == s.texts.end()) return 0x4000;  // no text for this status
  // The text is copied into at most 256 bytes of buffer, terminator included, and longer texts are
  // cut short.
  std::snprintf(buffer, 256, "%s", it->second.c_str());
  return 0;
}
#endif

}  // extern "C"
