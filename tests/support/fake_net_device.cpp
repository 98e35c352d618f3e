/*
 * Simulates a network flash device for tests. A TCP server reads the program's management requests
 * (set-port, keyword, CMD and block requests), records each one as a Request, and answers with a
 * scripted reply or a default one. When a CONNECT registers a user, the device opens a data
 * connection back to the program. Each of the four user slots is a Registration that holds that
 * connection and the slot's stream position, and every byte sent to a slot goes through
 * sendPlaced. Commands are acted on in arrival order under cmdOrder_, by the model, by tools
 * answers or by EspStore, which may hold answers back for the late-sender thread. mutex_ guards
 * the shared state, changed_ wakes its waiters, and cmdOrder_ is taken before mutex_, never while
 * mutex_ is held.
 */
#include "tests/support/fake_net_device.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/byte_string.h"
#include "core/frames/cdc_block.h"
#include "core/ip_text.h"

namespace testsupport {

namespace {

using ConnectionPtr = platform::TcpServer::ConnectionPtr;

// Time allowed for the rest of a request once its first bytes are here (the
// program writes each request in one piece).
constexpr uint32_t kRestOfRequestMs = 500;
// Read time-out of one execute pass: short, so stop() is never held up.
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kConnectBackMs = 1000;  // a connect-back, and an answer's wait for it
// Longest block the device takes (the block transfer's own limit).
constexpr uint32_t kMaxBlock = 0x100000;

// A zero delay skips the sleep call entirely.
void sleepMs(uint32_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads four bytes little-endian starting at `at`, so s[at..at+3] must exist. For example, bytes
// 01 02 03 04 give 0x04030201.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// True when the first byte is at or above 0x80, except 0x85 and 0xBC..0xBF. For example, "\x81"
// counts and "\x85\x10" does not. An empty command never counts.
bool isStreamCommand(const std::string& cmd) {
  if (cmd.empty()) return false;
  const uint8_t c = static_cast<uint8_t>(cmd[0]);
  return c >= 0x80 && c != 0x85 && (c < 0xBC || c > 0xBF);
}

std::string joined(const FakeNetDevice::Reply& r) {
  std::string s;
  for (const auto& p : r.parts) s += p;
  return s;
}

// Only a Send reply whose parts join to exactly "ok\r\n" counts. So text("ok"), raw("ok\r\n") and
// split("o", n, "k\r\n") all pass, while close() and noReply() never do.
bool isOk(const FakeNetDevice::Reply& r) {
  return r.action == FakeNetDevice::Reply::Action::Send && joined(r) == "ok\r\n";
}

}  // namespace

// One user slot's state. Slots are numbered 1..4 and sit at slots_[s-1]. A slot is replaced by a
// new object rather than cleared, so a thread that kept the old pointer can tell the slot changed.
struct FakeNetDevice::Registration {
  Holder holder = Holder::Free;
  std::string ip;
  uint16_t port = 0;
  std::mutex sendMutex;  // one sender at a time on the data connection
  std::shared_ptr<platform::TcpClient> data;  // set under mutex_ and sendMutex
  bool dataUp = false;  // under the device's mutex_
  // The connect-back is under way (under mutex_): the program may already
  // have accepted it and sent a command.
  bool connecting = false;
  bool loggedIn = false;  // under mutex_
  // Stream address of the slot's last CDC block, advanced by cdcBlockBytes.
  uint32_t address = 0;
  // Frame numbering starts at the slot number; the constructor, occupySlot and restartSlot set it
  // that way.
  EspFrameChain chain{1};
};

// --- Replies --------------------------------------------------------------------------

FakeNetDevice::Reply FakeNetDevice::text(const std::string& t, uint32_t delayMs) {
  Reply r;
  r.parts = {t + "\r\n"};
  r.delayMs = delayMs;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::raw(const std::string& bytes, uint32_t delayMs) {
  Reply r;
  r.parts = {bytes};
  r.delayMs = delayMs;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::split(const std::string& first, uint32_t gapMs, const std::string& second) {
  Reply r;
  r.parts = {first, second};
  r.gapMs = gapMs;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::noReply() {
  Reply r;
  r.action = Reply::Action::None;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::noReplyButActs() {
  Reply r = noReply();
  r.actsAnyway = true;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::close() {
  Reply r;
  r.action = Reply::Action::Close;
  return r;
}

FakeNetDevice::Reply FakeNetDevice::reset() {
  Reply r;
  r.action = Reply::Action::Reset;
  return r;
}

// --- Life -------------------------------------------------------------------------------

FakeNetDevice::FakeNetDevice(Options options)
    : options_(std::move(options)),
      model_({.kind = options_.kind == Kind::ESP ? FlashDeviceModel::Kind::Esp : FlashDeviceModel::Kind::ColdFire,
              .firmwareVersion = options_.firmwareVersion,
              .bootLoader = options_.bootLoader}) {
  // Store key 5 is the one the hard-feature read answers from (see actOnCmd).
  store_.setInt(5, options_.hardFeature);
  // Exactly four slots are built here, and every later access checks s against 1..4 before
  // indexing s-1.
  for (int i = 0; i < 4; ++i) {
    auto reg = std::make_shared<Registration>();
    reg->chain = EspFrameChain(i + 1);
    slots_.push_back(reg);
  }
}

FakeNetDevice::~FakeNetDevice() { stop(); }

void FakeNetDevice::setVersionReportFate(EspStore::Fate fate, uint32_t lateMs, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setVersionReportFate(fate, lateMs, skip);
}

void FakeNetDevice::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.clearFaults();
}

// A late answer goes when its time comes, in the commands' order: the
// device acted on none after it meanwhile, and now acts on those.
void FakeNetDevice::sendLateAnswers() {
  // Runs on lateSender_ until stop() sets stopping_. wait and wait_until can return on any notify,
  // so each pass re-reads lateDue() rather than assuming the answer is due.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const std::optional<EspStore::Clock::time_point> due = store_.lateDue();
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (EspStore::Clock::now() < *due) {
      changed_.wait_until(lock, *due);
      continue;
    }
    // mutex_ is released before cmdOrder_ is taken. handleCmd takes cmdOrder_ first and mutex_
    // inside it, so the reverse order here could deadlock the two threads.
    lock.unlock();
    {
      std::lock_guard<std::mutex> order(cmdOrder_);
      sendDueAnswer();
      actOnDeferred();
    }
    lock.lock();
  }
}

// Checks the due time again under mutex_, because another thread may have taken the held answer
// since the late sender looked.
void FakeNetDevice::sendDueAnswer() {
  int s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<EspStore::Clock::time_point> due = store_.lateDue();
    if (!due || EspStore::Clock::now() < *due) return;
    s = store_.heldSlot();
    // A held answer whose slot lies outside 1..4 is taken and dropped so that lateDue() stops
    // reporting it.
    if (s < 1 || s > 4) {
      store_.takeHeld();  // no user's: nowhere to go
      return;
    }
  }
  // Taken as it is placed: an answer whose data connection ended meanwhile
  // went with it (dropData) and never reaches the next one.
  sendPlaced(s, [&] {
    // This runs inside sendPlaced with mutex_ held. If the due answer is gone or belongs to
    // another slot, it returns an empty string and nothing is written.
    const std::optional<EspStore::Held> late = store_.takeDue(EspStore::Clock::now());
    return late && late->slot == s ? slots_[static_cast<size_t>(s - 1)]->chain.append(late->answer) : std::string();
  });
}

void FakeNetDevice::setStoreInt(uint8_t key, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setInt(key, value);
}

void FakeNetDevice::setStoreString(uint8_t key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setString(key, value);
}

uint32_t FakeNetDevice::storeInt(uint8_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.getInt(key);
}

std::string FakeNetDevice::storeString(uint8_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.getString(key);
}

// stopping_ is cleared first so that a restart after stop() lets the late sender and the waits run
// again.
bool FakeNetDevice::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  platform::TcpServer::Handlers h;
  // Every peer is accepted; the count is only for tests to read.
  h.acceptPeer = [this](const platform::SocketAddress&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++managementConnections_;
    return true;
  };
  h.onExecute = [this](const ConnectionPtr& c) { onExecute(c); };
  server_.setHandlers(h);
  // The thread exists only between start and stop. stop() joins it, which makes it non-joinable,
  // so a later start creates a new one.
  if (!lateSender_.joinable()) lateSender_ = std::thread([this] { sendLateAnswers(); });
  return server_.start(options_.port, options_.ip).ok();
}

// stopping_ and notify_all wake the late sender and any thread waiting in sendPlaced or
// connectBack before the server and data connections go down. join comes last so the thread can
// finish its current pass.
void FakeNetDevice::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  server_.stop();
  for (int s = 1; s <= 4; ++s) dropData(s, false);
  if (lateSender_.joinable()) lateSender_.join();
}

uint16_t FakeNetDevice::port() const { return server_.port(); }

void FakeNetDevice::script(RequestKind kind, Reply r) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[kind].push_back(std::move(r));
}

void FakeNetDevice::setConnectBack(bool on, uint32_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectBack_ = on;
  connectBackDelayMs_ = delayMs;
}

void FakeNetDevice::setToolsAnswer(const std::string& prefix, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  toolsAnswers_[prefix] = answer;
}

void FakeNetDevice::setBlockResetAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  blockResetAfter_ = bytes;
}

int FakeNetDevice::managementConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return managementConnections_;
}

std::vector<FakeNetDevice::Request> FakeNetDevice::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeNetDevice::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeNetDevice::waitForRequests(size_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // record() notifies changed_, so this returns as soon as n requests have arrived, or false once
  // timeoutMs passes.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

std::vector<std::string> FakeNetDevice::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

bool FakeNetDevice::toolsMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return toolsMode_;
}

void FakeNetDevice::record(const Request& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(req);
  changed_.notify_all();
}

void FakeNetDevice::violation(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(text);
  changed_.notify_all();
}

void FakeNetDevice::scriptCommand(const std::string& prefix, Reply r) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandScripts_.emplace_back(prefix, std::move(r));
}

void FakeNetDevice::setBlockIdleMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  blockIdleMs_ = ms;
}

// The first prefix added that matches wins, and it is used once. An empty prefix matches any
// command.
bool FakeNetDevice::takeCommandScript(const std::string& cmd, Reply& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = commandScripts_.begin(); it != commandScripts_.end(); ++it) {
    if (cmd.compare(0, it->first.size(), it->first) != 0) continue;
    r = it->second;
    commandScripts_.erase(it);
    return true;
  }
  return false;
}

// Replies of one kind are used in the order they were added. When none is left, r keeps the
// caller's default, which onExecute and handleBlock rely on.
bool FakeNetDevice::takeScript(RequestKind kind, Reply& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(kind);
  if (it == scripts_.end() || it->second.empty()) return false;
  r = it->second.front();
  it->second.pop_front();
  return true;
}

// --- Slots ------------------------------------------------------------------------------

void FakeNetDevice::occupySlot(int s, Holder holder, const std::string& ip, uint16_t port) {
  // Builds a new Registration rather than editing the old one, so a connectBack still in progress
  // for this slot sees the slot changed and gives up.
  if (s < 1 || s > 4) return;
  auto reg = std::make_shared<Registration>();
  reg->holder = holder;
  reg->ip = ip;
  reg->port = port;
  reg->chain = EspFrameChain(s);
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[static_cast<size_t>(s - 1)] = reg;
}

FakeNetDevice::Slot FakeNetDevice::slot(int s) const {
  Slot out;
  if (s < 1 || s > 4) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& reg = slots_[static_cast<size_t>(s - 1)];
  out.holder = reg->holder;
  out.ip = reg->ip;
  out.port = reg->port;
  // Connected only when dataUp is set, a client exists and that client still reports connected.
  out.dataConnected = reg->dataUp && reg->data && reg->data->connected();
  return out;
}

std::string FakeNetDevice::slotTable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slotTableLocked(false);
}

// Caller must hold mutex_. Each slot gives four bytes: the IP bytes for an Ip holder, otherwise
// zeros with the kind byte placed as below. For example, a Usb holder is 02 00 00 00 in ESP form
// and 00 00 00 02 otherwise, and a Free slot is all zeros.
std::string FakeNetDevice::slotTableLocked(bool espForm) const {
  std::string t;
  for (const auto& reg : slots_) {
    char kind = 0;
    switch (reg->holder) {
      case Holder::Free: break;
      case Holder::Usb: kind = 2; break;
      case Holder::Can: kind = 3; break;
      case Holder::Serial: kind = 4; break;
      case Holder::Ip: t += IPStrToBytes(reg->ip); continue;
    }
    // A ColdFire device puts the holder's kind in the last byte, an ESP
    // device in the first.
    std::string entry(4, '\0');
    entry[espForm ? 0 : 3] = kind;
    t += entry;
  }
  return t;
}

// Caller must hold mutex_. Returns the 1-based slot of the first Ip registration whose address and
// port both match, or -1.
int FakeNetDevice::findRegistration(const std::string& ip, uint16_t port) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    const auto& reg = slots_[i];
    if (reg->holder == Holder::Ip && reg->ip == ip && reg->port == port) return static_cast<int>(i + 1);
  }
  return -1;
}

// --- Data connection ----------------------------------------------------------------------

bool FakeNetDevice::dataConnected(int s) const { return s >= 1 && s <= 4 && slot(s).dataConnected; }

bool FakeNetDevice::waitDataConnected(int s, uint32_t timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 2 ms, and each poll takes mutex_ through slot().
  while (!dataConnected(s)) {
    if (std::chrono::steady_clock::now() > end) return false;
    sleepMs(2);
  }
  return true;
}

bool FakeNetDevice::sendOnData(int s, const std::string& bytes) {
  return sendPlaced(s, [&] { return bytes; });
}

// The bytes are placed in the stream (address, buffer pointer) and written in
// one order: requests are served on threads of their own, and a frame placed
// first but written second would reach the host out of its stream order, as
// no device sends. The send lock is taken while the place is still held.
bool FakeNetDevice::sendPlaced(int s, const std::function<std::string()>& place) {
  // Every write to a data connection goes through here. place() runs with mutex_ held, so it may
  // use slots_ and store_ but must not lock mutex_ itself.
  if (s < 1 || s > 4) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // First waits while holdFirstData keeps data back, unless the device is stopping.
  changed_.wait(lock, [&] { return !firstDataHeld_ || stopping_; });
  // A device sends on a connection it has made: an answer waits for a
  // connect-back the program has seen before the device took it as its own.
  changed_.wait_for(lock, std::chrono::milliseconds(kConnectBackMs + streamStartDelayMs_),
                    [&] { return !slots_[static_cast<size_t>(s - 1)]->connecting; });
  std::shared_ptr<Registration> reg = slots_[static_cast<size_t>(s - 1)];
  std::string bytes = place();
  // An empty placement counts as success and writes nothing.
  if (bytes.empty()) return true;
  // sendMutex is taken before mutex_ is released. A later placement therefore cannot write ahead
  // of this one, and dropData cannot disconnect during the write.
  std::unique_lock<std::mutex> send(reg->sendMutex);
  lock.unlock();
  // Fails when the slot has no data connection or the write fails.
  return reg->data && reg->data->write(bytes).ok();
}

bool FakeNetDevice::sendData(int s, const std::string& bytes) { return sendOnData(s, bytes); }

// Caller must hold mutex_.
std::string FakeNetDevice::cdcBlockBytes(int s, const std::string& payload, uint32_t flags) {
  Registration& reg = *slots_[static_cast<size_t>(s - 1)];
  uint32_t size = options_.cdcBufferSize;
  while (size < payload.size()) size <<= 1;
  // The buffer size doubles from cdcBufferSize until the payload fits. For example, a 256-byte
  // buffer and a 600-byte payload go 256 → 512 → 1024.
  CdcBlock b(size, payload);
  b.flags = flags;
  // The address advances by the payload length, masked with kCdcLowRangeMask. An empty payload,
  // such as the greeting, leaves it unchanged. Both pointers carry this new address.
  reg.address = (reg.address + static_cast<uint32_t>(payload.size())) & kCdcLowRangeMask;
  b.pointerB = CdcUserPointer(s, reg.address);
  b.pointerA = b.pointerB;
  // The reserved word stays 0: the device does not use it. Two notices in a
  // row are then the same bytes, as a device sends them.
  return b.bytes();
}

bool FakeNetDevice::sendReports(int s, const std::string& payload, uint32_t flags) {
  if (s < 1 || s > 4) return false;
  return sendPlaced(s, [&] { return cdcBlockBytes(s, payload, flags); });
}

// Builds the same bytes as sendReports but does not send them. It still advances the slot's
// address.
std::string FakeNetDevice::reportBlock(int s, const std::string& payload, uint32_t flags) {
  if (s < 1 || s > 4) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  return cdcBlockBytes(s, payload, flags);
}

bool FakeNetDevice::sendFrame(int s, EspFrame frame) {
  if (s < 1 || s > 4) return false;
  return sendPlaced(s, [&] { return slots_[static_cast<size_t>(s - 1)]->chain.append(std::move(frame)); });
}

bool FakeNetDevice::sendFrames(int s, const EspFrame& frame, int copies) {
  if (s < 1 || s > 4) return false;
  return sendPlaced(s, [&] {
    std::string bytes;
    // Each copy is appended separately, so each gets its own chain position. A copies value of
    // zero or less yields no bytes and no write.
    for (int n = copies; n > 0; --n) bytes += slots_[static_cast<size_t>(s - 1)]->chain.append(frame);
    return bytes;
  });
}

// Caller must hold mutex_. A ColdFire device with no version text gives an empty string, and
// connectBack and sendPlaced then send nothing.
std::string FakeNetDevice::versionBytes(int s) {
  if (options_.kind == Kind::ColdFire) {
    if (options_.version.empty()) return {};
    return cdcBlockBytes(s, LegacyFrames({options_.version}), 0);
  }
  return slots_[static_cast<size_t>(s - 1)]->chain.append(EspMessageFrame(0x7001, espVersionText()));
}

// The version text is built from firmwareVersion unless options_.version is set. For example, 1205
// becomes "ZEB2-12.05" and 215 becomes "ZEB2-2.15", with the minor part zero-padded to two digits.
std::string FakeNetDevice::espVersionText() const {
  if (!options_.version.empty()) return options_.version;
  const int fw = options_.firmwareVersion;
  const int minor = fw % 100;
  return "ZEB2 U / 00000000 1 / FW: ZEB2-" + std::to_string(fw / 100) + "." + (minor < 10 ? "0" : "") +
         std::to_string(minor) + " 230405 / HW: 230101.01 / IP: " + options_.ip;
}

// The slot becomes Free but keeps its address and frame chain, so the stream position carries on
// across sessions. restartSlot, by contrast, starts both again.
std::shared_ptr<FakeNetDevice::Registration> FakeNetDevice::freshRegistration(int s) const {
  const auto& old = slots_[static_cast<size_t>(s - 1)];
  auto fresh = std::make_shared<Registration>();
  fresh->address = old->address;
  fresh->chain = old->chain;
  return fresh;
}

std::string FakeNetDevice::greeting(int s) {
  if (options_.kind == Kind::ColdFire) return cdcBlockBytes(s, "", kCdcFlagDiscarded);
  return slots_[static_cast<size_t>(s - 1)]->chain.append(EspDiscardedFrame());
}

// Under mutex_, marks the data connection down and takes a reference to it. It then works on that
// captured client outside the lock.
void FakeNetDevice::dropData(int s, bool freeSlot) {
  if (s < 1 || s > 4) return;
  std::shared_ptr<Registration> reg;
  std::shared_ptr<platform::TcpClient> data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reg = slots_[static_cast<size_t>(s - 1)];
    reg->dataUp = false;
    data = reg->data;
    // An answer held until the next session goes with the connection it
    // was for, and so do the commands taken after it: a new connection
    // begins with the device's buffer discarded (its greeting says so).
    if (store_.heldForSession(s)) {
      store_.takeHeld();
      deferred_.clear();
    }
    if (freeSlot) slots_[static_cast<size_t>(s - 1)] = freshRegistration(s);
  }
  if (!data) return;
  // Abort comes before sendMutex is taken; otherwise a sender blocked in write would hold
  // sendMutex and this call would wait forever.
  data->abort();  // wakes a sender blocked on it
  std::lock_guard<std::mutex> send(reg->sendMutex);
  data->disconnect();
}

void FakeNetDevice::closeData(int s) { dropData(s, false); }

void FakeNetDevice::releaseSlot(int s) { dropData(s, true); }

// dropData(s, true) already installs a fresh registration. This one replaces it with a new one
// whose chain restarts at the slot number and whose address is 0.
void FakeNetDevice::restartSlot(int s) {
  dropData(s, true);
  if (s < 1 || s > 4) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto fresh = std::make_shared<Registration>();
  fresh->chain = EspFrameChain(s);
  slots_[static_cast<size_t>(s - 1)] = fresh;
}

void FakeNetDevice::setRestartHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  restartHook_ = std::move(hook);
}

int FakeNetDevice::restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

void FakeNetDevice::setAnswerDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerDelayMs_ = ms;
}

void FakeNetDevice::setGreeting(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  greeting_ = on;
}

void FakeNetDevice::holdFirstData(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstDataHeld_ = held;
  changed_.notify_all();
}

void FakeNetDevice::setStreamStartDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamStartDelayMs_ = ms;
}

// Runs on the request's own thread after the CONNECT reply went out. connecting is set under
// mutex_ so that sendPlaced holds answers for this slot until the connection is ready.
void FakeNetDevice::connectBack(int s) {
  std::shared_ptr<Registration> reg;
  uint32_t delay = 0, streamStart = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectBack_ || stopping_) return;
    delay = connectBackDelayMs_;
    streamStart = streamStartDelayMs_;
    reg = slots_[static_cast<size_t>(s - 1)];
    reg->connecting = true;
  }
  sleepMs(delay);
  auto client = std::make_shared<platform::TcpClient>();
  client->setSourceAddress(options_.ip);
  // Must be called with mutex_ held; both call sites hold it.
  const auto done = [&] {
    reg->connecting = false;
    changed_.notify_all();
  };
  // When the connect fails, the slot stays registered with no data connection, and the failure is
  // recorded as a violation.
  if (!client->connect(reg->ip, reg->port, kConnectBackMs).ok()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done();
    }
    violation("data connection to " + reg->ip + ":" + std::to_string(reg->port) + " failed");
    return;
  }
  sleepMs(streamStart);
  std::string hello;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !firstDataHeld_ || stopping_; });
  done();
  // If the slot was released or replaced during the connect, the new client is dropped without
  // sending anything.
  if (slots_[static_cast<size_t>(s - 1)] != reg) return;  // freed meanwhile
  if (greeting_) hello = greeting(s);
  if (options_.kind == Kind::ESP) hello += versionBytes(s);
  // The greeting goes out before anything placed after it (see sendPlaced).
  std::unique_lock<std::mutex> send(reg->sendMutex);
  reg->data = client;
  reg->dataUp = true;
  lock.unlock();
  if (!hello.empty()) client->write(hello);
}

// --- Requests ----------------------------------------------------------------------------

bool FakeNetDevice::sendReply(const ConnectionPtr& conn, const Reply& r) {
  // Only Send can return true. None, Close and Reset return false, so callers treat them as not
  // sent.
  switch (r.action) {
    case Reply::Action::None: return false;
    case Reply::Action::Close: conn->close(); return false;
    case Reply::Action::Reset: conn->reset(); return false;
    case Reply::Action::Send: break;
  }
  // beforeSend runs before the delay. gapMs applies only between parts, and any failed write stops
  // the reply.
  if (r.beforeSend) r.beforeSend();
  sleepMs(r.delayMs);
  for (size_t i = 0; i < r.parts.size(); ++i) {
    if (i > 0) sleepMs(r.gapMs);
    if (!conn->write(r.parts[i]).ok()) return false;
  }
  return true;
}

void FakeNetDevice::onExecute(const ConnectionPtr& conn) {
  std::string head;
  // A timeout here just returns without closing, so an idle connection is left as it is.
  platform::IoResult r = conn->readExactly(head, 3, kPollMs);
  if (r.status == platform::IoStatus::Timeout) return;
  if (!r.ok()) {
    conn->close();
    return;
  }
  Request req;
  req.bytes = head;
  auto readMore = [&](size_t n, uint32_t timeoutMs = kRestOfRequestMs) {
    std::string more;
    if (!conn->readExactly(more, n, timeoutMs).ok()) return false;
    req.bytes += more;
    return true;
  };

  // A set-port request is three bytes and its third byte is the value. The "PO" form defaults to
  // "ok" and the "P " form to no reply.
  if (head.compare(0, 2, "PO") == 0 || head.compare(0, 2, "P ") == 0) {
    req.kind = RequestKind::SetPort;
    req.setPortValue = static_cast<uint8_t>(head[2]);
    record(req);
    Reply reply = head[1] == 'O' ? text("ok") : noReply();
    takeScript(RequestKind::SetPort, reply);
    sendReply(conn, reply);
    return;
  }
  if (head == "CON" || head == "DIS" || head == "TRY") {
    // With the 3 head bytes, this makes 8 bytes: the 7-byte keyword and the user character.
    if (!readMore(5)) return violation("keyword request cut short: " + AnsiToHex(req.bytes));
    handleKeyword(conn, req);
    return;
  }
  if (head == "CMD") {
    // With the head, the CMD header is 17 bytes; the last of them is the command length.
    if (!readMore(14)) return violation("CMD request cut short: " + AnsiToHex(req.bytes));
    handleCmd(conn, req);
    return;
  }
  if (head == "BLK" || head == "BLO") {
    // With the head, the block header is 24 bytes, ending in the little-endian length and address.
    if (!readMore(21)) return violation("block request cut short: " + AnsiToHex(req.bytes));
    handleBlock(conn, req);
    return;
  }
  std::string rest;
  // Whatever more arrives within a short wait is added to the violation text, then the connection
  // is closed.
  conn->readAvailable(rest, 20);
  violation("unknown request: " + AnsiToHex(head + rest));
  conn->close();
}

void FakeNetDevice::handleKeyword(const ConnectionPtr& conn, Request& req) {
  const std::string keyword = req.bytes.substr(0, 7);
  if (keyword == "CONNECT")
    req.kind = RequestKind::Connect;
  else if (keyword == "DISCONN")
    req.kind = RequestKind::Disconnect;
  else if (keyword == "TRYBABY")
    req.kind = RequestKind::Try;
  else
    return violation("unknown keyword: " + AnsiToHex(req.bytes));
  req.userChar = req.bytes[7];
  // A bad user character is only recorded as a violation, and the request is still served.
  if (req.userChar != ' ' && (req.userChar < '0' || req.userChar > '3'))
    violation("bad user character: " + AnsiToHex(req.bytes));

  // The 17-byte form: field (7) + CR LF. The field may itself hold CR LF, so
  // the 10-byte form is recognised by nothing following its CR LF.
  std::string more;
  platform::IoResult r = conn->readExactly(more, 9, kRestOfRequestMs);
  if (r.ok()) {
    req.bytes += more;
    const std::string field = more.substr(0, 7);
    if (field[4] != ':' || more.compare(7, 2, "\r\n") != 0) violation("bad keyword request: " + AnsiToHex(req.bytes));
    req.serverIP = IPBytesToStr(field.substr(0, 4));
    // The port is big-endian; for example, bytes 1F 90 give 8080.
    req.serverPort = static_cast<uint16_t>(static_cast<uint8_t>(field[5]) << 8 | static_cast<uint8_t>(field[6]));
  } else if (r.status == platform::IoStatus::Timeout) {
    std::string crlf;
    // In the short form only CR LF may follow the 8 bytes, and it must arrive within 10 ms.
    if (!conn->readExactly(crlf, 2, 10).ok() || crlf != "\r\n") {
      violation("bad keyword request: " + AnsiToHex(req.bytes + crlf));
      record(req);
      return;
    }
    req.bytes += crlf;
  } else {
    violation("keyword request cut short: " + AnsiToHex(req.bytes));
    return;
  }
  record(req);

  Reply reply;
  const bool scripted = takeScript(req.kind, reply);
  int s = -1;
  std::string defaultReply = "ok\r\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A registration whose data connection the program closed loses dataUp here. With
    // releaseOnDataClose set, its slot is also freed before this request is judged.
    for (size_t i = 0; i < slots_.size(); ++i) {  // a data connection the program closed
      auto& reg = slots_[i];
      if (reg->holder == Holder::Ip && reg->dataUp && reg->data && !reg->data->connected()) {
        reg->dataUp = false;
        if (options_.releaseOnDataClose) reg = freshRegistration(static_cast<int>(i + 1));
      }
    }
    // The user character '0'..'3' selects slot 1..4; a space gives -1, meaning any slot.
    const int digit = req.userChar >= '0' && req.userChar <= '3' ? req.userChar - '0' + 1 : -1;
    switch (req.kind) {
      case RequestKind::Connect: {
        // A CONNECT from an address and port already registered is answered "sv".
        if (findRegistration(req.serverIP, req.serverPort) > 0) {
          defaultReply = "sv\r\n";
          break;
        }
        int want = digit;
        if (want < 0)
          for (int i = 1; i <= 4 && want < 0; ++i)
            if (slots_[static_cast<size_t>(i - 1)]->holder == Holder::Free) want = i;
        // A requested slot that is taken, or no free slot at all, leaves defaultReply empty, which
        // picks the "ab" reply.
        if (want < 0 || slots_[static_cast<size_t>(want - 1)]->holder != Holder::Free) {
          defaultReply.clear();  // "ab" + table, below
          break;
        }
        s = want;
        break;
      }
      case RequestKind::Disconnect:
        // When a digit is given, that slot counts only if an Ip user holds it. Otherwise the slot
        // is found by address. The default reply stays "ok" even when no slot is found.
        s = digit > 0 ? (slots_[static_cast<size_t>(digit - 1)]->holder == Holder::Ip ? digit : -1)
                      : findRegistration(req.serverIP, req.serverPort);
        break;
      default: {
        const int found = findRegistration(req.serverIP, req.serverPort);
        const bool up = found > 0 && slots_[static_cast<size_t>(found - 1)]->dataUp &&
                        slots_[static_cast<size_t>(found - 1)]->data->connected();
        // A TRYBABY gets "no" unless a registration matches and its data connection is up.
        if (!up) defaultReply = "no\r\n";
        break;
      }
    }
  }
  if (!scripted && !defaultReply.empty()) reply = raw(defaultReply);
  if (!scripted && defaultReply.empty()) reply = raw("ab\r\n" + (options_.abWithSlotTable ? slotTable() : ""));

  // A scripted "ok" with no slot chosen still registers in the first free slot. If none is free, s
  // stays -1 and no connect-back follows.
  if (req.kind == RequestKind::Connect && isOk(reply)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s < 0)
      for (int i = 1; i <= 4 && s < 0; ++i)
        if (slots_[static_cast<size_t>(i - 1)]->holder == Holder::Free) s = i;
    if (s > 0) {
      auto& reg = slots_[static_cast<size_t>(s - 1)];
      reg->holder = Holder::Ip;
      reg->ip = req.serverIP;
      reg->port = req.serverPort;
    }
  }
  // A registration ends before the reply: the program may CONNECT again as
  // soon as it has read "ok".
  if (req.kind == RequestKind::Disconnect && isOk(reply) && s > 0) dropData(s, true);
  const bool sent = sendReply(conn, reply);
  if (!sent || !isOk(reply) || s < 0) return;
  // The connect-back happens only after "ok" was written, so the program has read it before the
  // data connection arrives.
  if (req.kind == RequestKind::Connect) connectBack(s);
}

void FakeNetDevice::handleCmd(const ConnectionPtr& conn, Request& req) {
  req.kind = RequestKind::Cmd;
  // The header is "CMD.... ", then the IP in bytes 8..11, ':' at 12, the big-endian port in
  // 13..14, a space at 15 and the length at 16. A length of 0 gives an empty command with no
  // further read.
  if (req.bytes.compare(0, 8, "CMD.... ") != 0 || req.bytes[12] != ':' || req.bytes[15] != ' ')
    violation("bad CMD request: " + AnsiToHex(req.bytes));
  req.serverIP = IPBytesToStr(req.bytes.substr(8, 4));
  req.serverPort = static_cast<uint16_t>(static_cast<uint8_t>(req.bytes[13]) << 8 | static_cast<uint8_t>(req.bytes[14]));
  const size_t n = static_cast<uint8_t>(req.bytes[16]);
  std::string cmd;
  if (n > 0 && !conn->readExactly(cmd, n, kRestOfRequestMs).ok()) {
    violation("CMD shorter than its length byte: " + AnsiToHex(req.bytes));
    record(req);
    return;
  }
  req.bytes += cmd;
  req.command = cmd;
  record(req);

  Reply reply;
  // Prefix scripts come first, then scripts for the Cmd kind. Without either, the reply is "ok"
  // unless the login checks below fail.
  if (!takeCommandScript(cmd, reply) && !takeScript(RequestKind::Cmd, reply)) {
    bool loginOk = true;
    const bool login = cmd.size() >= 2 && cmd.compare(0, 2, "\x85\x12", 2) == 0;
    if (login && options_.loginPassword) {
      // As a device checks it: the scramble undone, the password compared.
      uint32_t password = 0, random = 0;
      // A login whose unscramble fails or whose password differs gets "no".
      loginOk = UnscrambleLogin(cmd.substr(2), password, random) && password == *options_.loginPassword;
    }
    bool allowed = true;
    if (options_.loginPassword) {
      std::lock_guard<std::mutex> lock(mutex_);
      const int s = findRegistration(req.serverIP, req.serverPort);
      if (login && loginOk && s > 0) slots_[static_cast<size_t>(s - 1)]->loggedIn = true;
      // Checks apply only when loginPassword is set. The last matching prefix decides, and it
      // allows the command only if the sender's slot has logged in.
      for (const auto& prefix : options_.loginNeededFor)
        if (cmd.compare(0, prefix.size(), prefix) == 0) allowed = s > 0 && slots_[static_cast<size_t>(s - 1)]->loggedIn;
    }
    reply = text(loginOk && allowed ? "ok" : "no");
  }
  // A device acts on its commands one after another: the program sends the
  // next command once it has read this "ok", on a connection (and here a
  // thread) of its own, and that command's answer must not be placed in the
  // stream before this one's.
  std::lock_guard<std::mutex> order(cmdOrder_);
  int s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = findRegistration(req.serverIP, req.serverPort);
  }
  if (options_.replyAfterActing && isOk(reply)) {
    // The answer is on the data connection before the reply goes; a restart
    // waits for the reply (a device that restarted sends nothing more).
    holdRestart_ = true;
    afterCmd(s, cmd);
    holdRestart_ = false;
    sendReply(conn, reply);
    if (std::exchange(restartDue_, false)) restartDevice();
    return;
  }
  const bool sent = sendReply(conn, reply);
  // actsAnyway makes the device act even when no reply was sent or the reply is not "ok".
  if (!reply.actsAnyway && (!sent || !isOk(reply))) return;
  afterCmd(s, cmd);
}

void FakeNetDevice::restartDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++restarts_;
  }
  // slot() takes mutex_ on each call, and restartSlot takes it again, so the loop holds no lock
  // between slots.
  for (int slot = 1; slot <= 4; ++slot)
    if (this->slot(slot).holder == Holder::Ip) restartSlot(slot);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hook is copied and run outside mutex_, so it may call back into the device.
    hook = restartHook_;
  }
  if (hook) hook();
}

void FakeNetDevice::restartAfterCmd() {
  if (holdRestart_)
    restartDue_ = true;
  else
    restartDevice();
}

void FakeNetDevice::afterCmd(int s, const std::string& cmd) {
  {
    // A device that answers in order acts on nothing after a request whose
    // answer it holds until released; it takes the commands all the same
    // (their replies went already) and acts on them once the answer went.
    std::lock_guard<std::mutex> lock(mutex_);
    // A command is also deferred while earlier ones wait, so a new command never overtakes the
    // queue.
    if (store_.stalls() || !deferred_.empty()) {
      deferred_.emplace_back(s, cmd);
      return;
    }
  }
  actAfterCmd(s, cmd);
}

void FakeNetDevice::actAfterCmd(int s, const std::string& cmd) {
  bool held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // releasesAfter is asked before acting, and the held answer goes only after this command's own
    // answer.
    held = store_.releasesAfter(cmd);
  }
  actOnCmd(s, cmd);
  // A held-back answer follows the answer to the command it waits for.
  if (held) releaseHeldAnswer();
}

void FakeNetDevice::setNextHardFeatureAnswer(EspStore::HardFeatureAnswer how, uint32_t lateMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setNextHardFeatureAnswer(how, lateMs);
}

void FakeNetDevice::setNextAnswerFate(char id, uint8_t key, EspStore::Fate fate, uint32_t lateMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setNextAnswerFate(id, key, fate, lateMs);
}

void FakeNetDevice::setStoreAnswerForms(EspStore::AnswerForms forms) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.setAnswerForms(forms);
}

void FakeNetDevice::releaseHardFeatureAnswer() {
  // In the commands' order: none is acted on meanwhile.
  std::lock_guard<std::mutex> order(cmdOrder_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When the store has nothing to let go, nothing is sent.
    if (!store_.letGo()) return;
  }
  releaseHeldAnswer();
}

void FakeNetDevice::setHoldReadySignal(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdReadySignal_ = on;
}

void FakeNetDevice::releaseReadySignal() {
  // In the commands' order: none is acted on meanwhile.
  std::lock_guard<std::mutex> order(cmdOrder_);
  std::optional<std::pair<int, EspFrame>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties heldReadySignal_, so a signal is released at most once.
    held.swap(heldReadySignal_);
  }
  if (held) sendFrame(held->first, held->second);
}

void FakeNetDevice::releaseHeldAnswer() {
  std::optional<EspStore::Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = store_.takeHeld();
  }
  if (!held) return;
  sendFrame(held->slot, held->answer);
  actOnDeferred();
}

// Stops as soon as the store stalls again, because a deferred command may itself hold a new
// answer. The rest stay queued in order.
void FakeNetDevice::actOnDeferred() {
  // The commands that came while an answer was held, in order.
  for (;;) {
    std::pair<int, std::string> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (deferred_.empty() || store_.stalls()) return;
      next = std::move(deferred_.front());
      deferred_.pop_front();
    }
    actAfterCmd(next.first, next.second);
  }
}

void FakeNetDevice::actOnCmd(int s, const std::string& cmd) {
  std::string answer;
  bool found = false;
  uint32_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer delay is taken and reset to 0, so it applies only to the next command acted on.
    delay = std::exchange(answerDelayMs_, 0u);
  }
  sleepMs(delay);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tools-mode switches react only to the exact two-byte commands.
    if (cmd.compare(0, 2, "\x85\x10", 2) == 0 && cmd.size() == 2) toolsMode_ = true;
    if (cmd.compare(0, 2, "\x85\x11", 2) == 0 && cmd.size() == 2) toolsMode_ = false;
    size_t best = 0;
    // The longest matching prefix wins. For example, with "A" and "AB" set, the command "ABC" gets
    // the answer for "AB".
    for (const auto& [prefix, a] : toolsAnswers_)
      if (cmd.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
        best = prefix.size();
        answer = a;
        found = true;
      }
  }
  // A scripted answer stands in for the device; otherwise the model acts.
  const FlashDeviceModel::Reaction reaction = found ? FlashDeviceModel::Reaction{} : model_.command(cmd);
  if (reaction.handled) {
    const bool cf = options_.kind == Kind::ColdFire;
    // The model's answer and signal go only to a registered slot (s > 0). A restart happens even
    // without one.
    if (s > 0 && reaction.answer) {
      if (cf)
        sendReports(s, *reaction.answer, kCdcFlagToolsData);
      else
        sendFrame(s, EspToolsRawFrame(*reaction.answer));
    }
    if (s > 0 && reaction.signal != FlashDeviceModel::Signal::None) {
      const EspFrame signal =
          reaction.signal == FlashDeviceModel::Signal::EspReady ? EspStatusFrame(253) : EspDiscardedFrame();
      bool hold;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hold = holdReadySignal_;
        // A held signal replaces any signal held before it; releaseReadySignal sends it later.
        if (hold) heldReadySignal_.emplace(s, signal);
      }
      if (!hold) sendFrame(s, signal);
    }
    if (reaction.restart) restartAfterCmd();
    return;
  }
  if (!found && (cmd == std::string("\x85\x50", 2) || cmd == std::string("\x85\x51", 2))) {
    restartAfterCmd();  // a reset
    return;
  }
  // Past this point every answer needs a registered slot.
  if (s < 0) return;
  const bool cf = options_.kind == Kind::ColdFire;
  if (!found && cmd == std::string("\x85\x42\x01", 3)) {
    std::string users;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The users table is built in ESP form for an ESP device.
      users = slotTableLocked(!cf);
    }
    if (cf)
      sendReports(s, users, kCdcFlagToolsData);
    else
      sendFrame(s, EspToolsRawFrame(users));
    return;
  }
  if (isStreamCommand(cmd)) {
    if (cf)
      sendReports(s, "", kCdcFlagDiscarded);
    else
      sendFrame(s, EspDiscardedFrame());
    // $81 also asks for the version, which follows the cleared buffer.
    if (cmd.size() != 1 || cmd[0] != '\x81' || (cf && options_.version.empty())) return;
  }
  if (cmd.size() == 1 && (cmd[0] == '\x01' || cmd[0] == '\x81') && (!cf || !options_.version.empty())) {
    if (cf) {
      // versionBytes needs mutex_, which sendPlaced holds while placing.
      sendPlaced(s, [&] { return versionBytes(s); });
      return;
    }
    const EspFrame report = EspMessageFrame(0x7001, espVersionText());
    int copies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The store decides how many copies go now. A zero count writes nothing, for example when
      // the report is withheld or sent late.
      copies = store_.versionReportCopies(report, s);
    }
    changed_.notify_all();  // a late one: its time is watched
    sendFrames(s, report, copies);
    return;
  }
  if (!cf && !found) {
    std::optional<EspFrame> stored;
    std::optional<EspStore::Held> late;
    bool withheld = false;
    int copies = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A command the store takes as a write gets no answer on the data connection.
      if (store_.write(cmd)) return;
      // A held answer that must come before this one is taken here and sent first, before this
      // command's answer.
      late = store_.takeHeldBefore(cmd);
      stored = store_.read(cmd, options_.firmwareVersion);
      // The hard-feature request is the read of key 5.
      if (stored) withheld = store_.withholds(cmd, *stored, s);
      if (stored && !withheld) copies = store_.copies(cmd);
    }
    if (withheld) changed_.notify_all();  // a late one: its time is watched
    if (late) sendFrame(late->slot, late->answer);
    if (stored) {
      sendFrames(s, *stored, copies);
      return;
    }
  }
  if (!found) return;
  if (cf)
    sendReports(s, answer, kCdcFlagToolsData);
  else
    sendFrame(s, EspToolsTextFrame(answer));
}

void FakeNetDevice::handleBlock(const ConnectionPtr& conn, Request& req) {
  req.kind = RequestKind::Block;
  // The third byte 'O' marks a crypted block, as opposed to "BLK".
  req.crypted = req.bytes[2] == 'O';
  if (req.bytes.compare(3, 5, ".... ") != 0 || req.bytes[12] != ':' || req.bytes[15] != ' ')
    violation("bad block request: " + AnsiToHex(req.bytes));
  req.serverIP = IPBytesToStr(req.bytes.substr(8, 4));
  req.serverPort = static_cast<uint16_t>(static_cast<uint8_t>(req.bytes[13]) << 8 | static_cast<uint8_t>(req.bytes[14]));
  // The length sits in bytes 16..19 and the address in 20..23, both little-endian.
  req.blockLength = le32(req.bytes, 16);
  req.blockAddress = le32(req.bytes, 20);
  Reply reply = text("ok");
  takeScript(RequestKind::Block, reply);
  // A scripted reply other than "ok" is sent and no block data is read.
  if (!isOk(reply)) {
    record(req);
    sendReply(conn, reply);
    return;
  }
  if (!sendReply(conn, reply)) {
    record(req);
    return;
  }
  size_t resetAfter;
  uint32_t idleMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idleMs = blockIdleMs_;
    resetAfter = blockResetAfter_;
    // The reset point is used once: it is cleared for the next block.
    blockResetAfter_ = 0;
  }
  // Reading stops at kMaxBlock even if the header asks for more.
  const uint32_t len = std::min(req.blockLength, kMaxBlock);
  while (req.blockData.size() < len) {
    std::string chunk;
    const size_t want = len - req.blockData.size();
    // Each read waits up to idleMs and never reads past the reset point. For example, with
    // resetAfter 1000 and a 4096-byte block, at most 1000 bytes are read before the reset.
    const platform::IoResult r =
        conn->readAvailable(chunk, idleMs, resetAfter ? std::min(want, resetAfter - req.blockData.size()) : want);
    if (!r.ok()) break;
    req.blockChunks.push_back(chunk.size());
    req.blockData += chunk;
    if (resetAfter && req.blockData.size() >= resetAfter) {
      conn->reset();
      record(req);
      return;
    }
  }
  record(req);
  if (req.blockData.size() < len) {
    conn->close();  // an incomplete block gets no verdict
    return;
  }
  // Only a complete block reaches the model. The stop reply defaults to "ok" and can be scripted
  // as BlockStop.
  model_.blockTransfer(req.blockAddress, req.blockData, req.crypted);
  Reply stop = text("ok");
  takeScript(RequestKind::BlockStop, stop);
  sendReply(conn, stop);
}

}  // namespace testsupport
