// TQX_NetworkDevice: creation, the data server, open, close, commands.
#include "transports/network/network_device.h"

#include <chrono>
#include <thread>

#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "platform/socket_error.h"
#include "transports/network/icmp_ping.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_wire.h"

namespace {

// A pause between two polls of a socket's state: real time, whatever clock
// the process uses (the socket does not follow a test's clock).
void realSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// --- Creation -----------------------------------------------------------------------------

TQX_NetworkDevice::TQX_NetworkDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                                     const std::string& deviceIP, const std::string& host, uint16_t managementPort,
                                     const TQX_NetworkTimings& timings)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent),
      FDeviceHost(host),
      FDeviceIP(deviceIP),
      FDeviceAddress(IPStrToAddr(deviceIP)),
      FHooks(*this),
      FClient(FHooks, deviceIP, managementPort, timings),
      FDecoder(FHooks) {
  FDecoder.StoreAnswers().SetAnswerBoundMs(timings.AnswerBoundMs);
  MissingDisconnects();  // the process's list exists from the first device on
  FDevType = QX_Remote;
  FHasCommandList = true;
  platform::TcpServer::Handlers h;
  h.acceptPeer = [this](const platform::SocketAddress& peer) { return acceptPeer(peer); };
  h.onConnect = [this](const platform::TcpServer::ConnectionPtr& c) { ServerConnect(c); };
  h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) { ServerExecute(c); };
  h.onDisconnect = [this](const platform::TcpServer::ConnectionPtr& c) { ServerDisconnect(c); };
  FServer.setHandlers(h);
  Log(FLogId, FDbgTag + ".Created: " + ToString() + ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)));
}

TQX_NetworkDevice::~TQX_NetworkDevice() {
  Log(FLogId, FDbgTag + ".Destroy: " + ToString());
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".Destroy: ClosePort failed", e);
  }
  // Requests still in flight (TRY, hard feature) return at once; then no
  // thread is left that could touch the device or its rings.
  FClient.AbortRequests();
  FServer.stop();
  FTryThread.reset();
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    FExtraRequestThread.reset();
  }
  dropBlockTransferClient();
  Log(FLogId, FDbgTag + " Destroyed");
}

// --- Properties ----------------------------------------------------------------------------

uint16_t TQX_NetworkDevice::DeviceManagementPort() const { return FClient.DeviceManagementPort(); }

void TQX_NetworkDevice::SetDeviceManagementPort(uint16_t port) { FClient.SetDeviceManagementPort(port); }

std::string TQX_NetworkDevice::DeviceIPAndPort() const { return FClient.DeviceIPAndPort(); }

bool TQX_NetworkDevice::ServerIsRunning() const { return FServerAlive.load() && FServer.active(); }

std::string TQX_NetworkDevice::ServerIPAndPort() const { return FClient.ServerIPAndPort(); }

std::string TQX_NetworkDevice::PingError() const { return FClient.PingError(); }

TQX_NetworkTimings TQX_NetworkDevice::Timings() const { return FClient.Timings(); }

void TQX_NetworkDevice::SetTimings(const TQX_NetworkTimings& t) {
  FClient.SetTimings(t);
  FDecoder.StoreAnswers().SetAnswerBoundMs(t.AnswerBoundMs);
}

std::shared_ptr<platform::TcpConnection> TQX_NetworkDevice::dataConnection() const {
  std::lock_guard<std::mutex> lock(FConnLock);
  return FDeviceDataConnection;
}

bool TQX_NetworkDevice::DataConnected() const {
  const auto conn = dataConnection();
  return conn && conn->connected();
}

void TQX_NetworkDevice::SetCryptPassword(const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    FCryptPassword = value;
  }
  Log(FLogId, FDbgTag + (value.empty() ? ".SetCryptPassword: no login" : ".SetCryptPassword: login set"));
}

void TQX_NetworkDevice::SetServerPort(uint16_t value) {
  uint16_t old = FServerPort.load();
  Log(FLogId, FDbgTag + ".SetServerPort: old=" + std::to_string(old) + ", new=" + std::to_string(value));
  if (old == 0) {
    if (FServerPort.compare_exchange_strong(old, value)) {
      FClient.UseServerPort(value);
      return;
    }
  }
  if (old != value) LogError(FLogId, FDbgTag + ".SetServerPort failed, already running");
}

bool TQX_NetworkDevice::CheckIP(const std::string& ip) { return FClient.CheckIP(ip); }

bool TQX_NetworkDevice::CheckDeviceClosed() { return false; }

std::string TQX_NetworkDevice::ToString() const {
  std::string s = "QX_Network: Device=" + DeviceIPAndPort();
  if (FServerAlive.load()) s += ", Server=" + ServerIPAndPort() + ", active=" + BoolText(FServer.active());
  const TQX_PeerType peer = PeerType();
  s += std::string(", PeerType=") + (peer == ptColdfire ? "Coldfire" : peer == ptESP ? "ESP" : "unknown");
  if (peer == ptESP && !FDeviceHost.empty()) s += ", Host=" + FDeviceHost;
  return s;
}

// --- Data server ------------------------------------------------------------------------------

bool TQX_NetworkDevice::StartServer() {
  // A server that a forced close deactivated listens again on its port.
  if (FServer.active()) return true;
  Log(FLogId, FDbgTag + ".StartServer");
  FServerAlive = true;
  Log(FLogId, FDbgTag + ".StartServer.activate");
  const uint16_t kept = FServerPort.load();
  platform::IoResult r = FServer.start(kept);
  // Another process may hold the kept port by now (an outgoing connection's
  // ephemeral port, on a busy host): every open would fail until a restart.
  // The system picks a port, as at the first start, and the object keeps it.
  if (kept != 0 && r.status == platform::IoStatus::Error && platform::IsAddressInUse(r.error)) {
    LogWarning(FLogId, FDbgTag + ".StartServer: port " + std::to_string(kept) + " in use -> port chosen by the system");
    r = FServer.start(0);
  }
  if (!r.ok()) {
    const std::string message = r.status == platform::IoStatus::Error
                                    ? ReplaceLineBreaks(r.error.message, ' ') + " (" + std::to_string(r.error.code) + ")"
                                    : std::string("server not started");
    SetError(QX_Err_StartServerFailed, message);
    LogException(FLogId, FDbgTag + ".StartServer.activate failed: " + message, EQX_Exception(message));
    FServerAlive = false;
    return false;
  }
  const uint16_t port = FServer.port();
  uint16_t expected = kept;
  FServerPort.compare_exchange_strong(expected, port);
  FClient.UseServerPort(FServerPort.load());
  Log(FLogId, FDbgTag + " Server started on port: " + std::to_string(port) + " = 0x" + Hex4(port));
  return true;
}

bool TQX_NetworkDevice::StopServer() {
  if (!FServer.active()) return true;
  try {
    Log(FLogId, FDbgTag + ".StopServer");
    const bool owed = FClient.DeviceDisconnectNeccessary() || DataConnected();
    FClient.StopData();
    // A handler that stops the server would only wait for its own connection.
    const bool handler = onServerThread();
    if (owed && !handler) {
      const TQX_NetworkTimings t = Timings();
      for (uint32_t n = 1; n <= t.CloseWaitPolls && FServer.connectionCount() > 0; ++n) {
        Log(FLogId, FDbgTag + ".StopServer: " + std::to_string(n) + ". Sleep " + std::to_string(t.CloseWaitPollMs) +
                        " ms");
        realSleepMs(t.CloseWaitPollMs);
      }
    }
    const size_t left = FServer.connectionCount();
    if (left > (handler ? 1u : 0u))
      LogError(FLogId, FDbgTag + ".StopServer: Server has still connections(" + std::to_string(left) + ") -> clear it");
    FServer.stop();  // closes what is left; from a handler it does not wait for that handler
    {
      std::lock_guard<std::mutex> lock(FConnLock);
      FDeviceDataConnection.reset();
    }
    FConnChanged.notify_all();
    Log(FLogId, FDbgTag + ".StopServer: Server stopped: " + ServerIPAndPort());
    FServerAlive = false;
    return true;
  } catch (const std::exception& e) {
    SetError(QX_Err_StopServerFailed, e.what());
    LogException(FLogId, FDbgTag + ".StopServer failed:", e);
    return false;
  }
}

// --- Open -------------------------------------------------------------------------------------

void TQX_NetworkDevice::SetOpenEndHook(std::function<void()> hook) { FOpenEndHook = std::move(hook); }

bool TQX_NetworkDevice::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  if (FPortIsOpened.load()) return true;
  FOpenTicks = 0;
  // A new session: no answer of the last one is owed or wanted, and a
  // device that did not tell its word is asked again.
  FDecoder.NewSession(HardFeature32() == 0);
  Log(FLogId, FDbgTag + ".OpenPort " + DeviceIPAndPort() + (BlockingIO() ? " (BlockingIO)" : ""));
  if (!CheckIP(FDeviceIP)) {
    const std::string pingError = PingError();
    const std::string message =
        "No connection to network device " + FDeviceIP + (pingError.empty() ? std::string() : ": " + pingError);
    SetError(QX_Err_ConnectFailed, message);
    LogError(FLogId, FDbgTag + ".OpenPort failed " + DeviceIPAndPort());
    ErrorMsg = message;
    return false;
  }
  FCFuserID = 255;
  FCFBufferAmount = 0;
  FLastReceivedTime = kNoTime;
  if (!FReopenInPlace.load()) clearLastSession();

  bool ok = StartServer() && openAttempts();
  if (ok && ContextTool()) ok = toolsModeStart();
  if (!ok) {
    // Stopping the server may send a DISCONN: its outcome must not hide why
    // the open failed.
    const TQX_DeviceError why = GetError();
    StopServer();
    SetError(why.Code, why.Message);
    LogError(FLogId, FDbgTag + ".OpenPort failed " + DeviceIPAndPort());
    if (why.Code == QX_Err_RepeatRequest)
      SetError(QX_Err_RepeatRequest, "Connect to " + DeviceIPAndPort() + " failed - command execution denied");
    ErrorMsg = ErrorMessage();
    return false;
  }
  if (FOpenEndHook) FOpenEndHook();
  FPortIsOpened = true;
  QuitError();
  Log(FLogId, FDbgTag + ".OpenPort ok " + DeviceIPAndPort());
  const uint32_t now = GetTicks();
  FOpenTicks = now != 0 ? now : 1;  // 0 means "not open"
  return true;
}

// A new session reads nothing of the last one: neither frames left in the
// receive ring (one read in part leaves a reader out of step) nor the rest of
// a frame the close cut. A reopen in place goes on with its stream instead.
void TQX_NetworkDevice::clearLastSession() {
  std::lock_guard<std::mutex> feed(FFeedLock);
  FDecoder.StartConnection();
  TCircularBuffer& ring = ReceiveBuffer();
  const uint32_t left = ring.Amount();
  if (left > 0) {
    Log(FLogId, FDbgTag + ".OpenPort: " + std::to_string(left) + " bytes of the last session dropped");
    ring.Clear();
  }
  ring.BufferCleared();  // what the last session lost is no news to this one
}

bool TQX_NetworkDevice::openAttempts() {
  const TQX_NetworkTimings t = Timings();
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) WaitSleep(static_cast<int>(t.ConnectRetryPauseMs));
    bool ok = FClient.StartData();
    if (ok) {
      FDecoder.SetFirstCommand(PeerType() != ptColdfire);
      if (waitForDataConnection()) {
        Log(FLogId, FDbgTag + ".OpenPort DataConnection connected");
      } else {
        const std::string message = "No Data connection to " + FDeviceIP + ". Please check firewall settings";
        SetError(QX_Err_RequestFailed, message);
        LogError(FLogId, FDbgTag + ".OpenPort: " + message);
        // The device registered this program: end that registration, but
        // report why the open failed.
        FClient.SetDeviceDisconnectNeccessary(true);
        FClient.StopData();
        SetError(QX_Err_RequestFailed, message);
        ok = false;
      }
    }
    if (!ok && FClient.DeviceDisconnectNeccessary()) {
      if (ErrorCode() == QX_TooManyUser) Log(FLogId, FDbgTag + ".OpenPort fehlende Abmeldung wiederholen");
      FClient.StopData();
      if (ErrorCode() == QX_TooManyUser) {
        Log(FLogId, FDbgTag + ".OpenPort Too many user -> retry");
        SetError(QX_Err_RepeatRequest, ErrorMessage());
      }
      if (ContextTool()) return false;
    }
    if (ok) return true;
    if (ErrorCode() != QX_Err_RepeatRequest || attempt + 1 >= 4) return false;
  }
}

bool TQX_NetworkDevice::waitForDataConnection() {
  const TQX_NetworkTimings t = Timings();
  std::unique_lock<std::mutex> lock(FConnLock);
  for (uint32_t n = 0;; ++n) {
    if (FDeviceDataConnection && FDeviceDataConnection->connected()) return true;
    if (n >= t.DataConnectPolls) return false;
    FConnChanged.wait_for(lock, std::chrono::milliseconds(t.DataConnectPollMs));
  }
}

bool TQX_NetworkDevice::toolsModeStart() {
  // The peer type is learnt from the data connection and kept across opens:
  // the first tools open of a fresh object does not know it yet.
  if (PeerType() == ptColdfire) {
    Log(FLogId, FDbgTag + ".OpenPort ToolsMode -> send ClearBuffer cmd");
    if (!DeviceWrite(std::string("\x80", 1))) return false;
  }
  std::string login;
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    login = FCryptPassword;
  }
  if (!login.empty()) {
    Log(FLogId, FDbgTag + ".OpenPort DoLogin");
    if (!DeviceWrite(std::string("\x85\x12", 2) + login)) {
      LogError(FLogId, FDbgTag + ".OpenPort Login falied");
      return false;
    }
    Log(FLogId, FDbgTag + ".OpenPort Login successful");
  }
  return DeviceWrite(std::string("\x85\x10", 2));
}

// --- Close ------------------------------------------------------------------------------------

void TQX_NetworkDevice::markClosed() {
  FPortIsOpened = false;
  FOpenTicks = 0;
}

bool TQX_NetworkDevice::ClosePort() { return closePort(true); }

bool TQX_NetworkDevice::closePort(bool byCaller) {
  if (!FPortIsOpened.load()) return true;
  Log(FLogId, "### Close NetworkDevice " + DeviceIPAndPort() + " ###");
  FOpenTicks = 0;
  // A TRY still running asks about the connection that ends here: what it
  // learns must not decide about the next one.
  clearTry();
  // A port the caller closed is not opened again by a later read's watch.
  if (byCaller) {
    FLastReceivedTime = kNoTime;
    // The caller ends this stream: a verdict on it no longer concerns anyone.
    std::lock_guard<std::mutex> lock(FVerdictLock);
    FHasReconnectVerdict = false;
  }
  if (CheckIP(FDeviceIP)) {
    if (ContextTool()) DeviceWrite(std::string("\x85\x11", 2));
    if (ForcedClose()) {
      LogError(FLogId, "TQX_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
      FClient.SetDeviceDisconnectNeccessary(true);
      SetForcedClose(false);
    }
    bool ok = FClient.StopData();
    for (int repeat = 0; !ok && repeat < 4 && ErrorCode() == QX_Err_RepeatRequest; ++repeat) ok = FClient.StopData();
    if (ok) waitForDataConnectionGone();
    const bool result = StopServer();
    markClosed();
    return result;
  }
  LogError(FLogId, "TQX_NetworkDevice.ClosePort " + DeviceIPAndPort() + ": no connection -> do not send DISCONNECT");
  const std::string entry = MissingDisconnects().Add(FDeviceIP, UserID(), ServerPort());
  LogError(FLogId, "TQX_NetworkDevice.ClosePort added missing disconnect " + entry);
  markClosed();
  if (const auto conn = dataConnection()) {
    FClient.SetDeviceDisconnectRequested(true);
    LogError(FLogId, "TQX_NetworkDevice.ClosePort disconnect DeviceDataConnection");
    conn->close();
  }
  return false;
}

void TQX_NetworkDevice::waitForDataConnectionGone() {
  const TQX_NetworkTimings t = Timings();
  std::shared_ptr<platform::TcpConnection> conn;
  for (uint32_t n = 1;; ++n) {
    std::unique_lock<std::mutex> lock(FConnLock);
    conn = FDeviceDataConnection;
    if (!conn || n > t.CloseWaitPolls) break;
    lock.unlock();
    Log(FLogId, "### NetworkDevice.ClosePort: " + std::to_string(n) + ". Sleep " + std::to_string(t.CloseWaitPollMs) +
                    " ms");
    lock.lock();
    FConnChanged.wait_for(lock, std::chrono::milliseconds(t.CloseWaitPollMs), [&] { return !FDeviceDataConnection; });
  }
  if (!conn) {
    Log(FLogId, FDbgTag + ".ClosePort: DeviceDataConnection closed");
  } else if (conn->connected()) {
    LogError(FLogId, "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
    conn->close();
  } else {
    LogError(FLogId, "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
  }
}

void TQX_NetworkDevice::ForceClose() {
  if (!FPortIsOpened.load()) return;
  Log(FLogId, "### ForceClose NetworkDevice " + DeviceIPAndPort() + " ###");
  if (FServer.active()) {
    Log(FLogId, "### NetworkDevice.ForceClose: Deaktiviere Server ###");
    FClient.SetDeviceDisconnectRequested(true);
    FServer.stop();
    FClient.SetDeviceDisconnectRequested(false);
    {
      std::lock_guard<std::mutex> lock(FConnLock);
      FDeviceDataConnection.reset();
    }
    FConnChanged.notify_all();
  } else if (const auto conn = dataConnection(); conn && conn->connected()) {
    Log(FLogId, "### NetworkDevice.ForceClose: Close DeviceDataConnection ###");
    FClient.SetDeviceDisconnectRequested(true);
    conn->close();
  }
  dropBlockTransferClient();
  FClient.SetDeviceDisconnectNeccessary(false);
  markClosed();
  FLastReceivedTime = kNoTime;
}

bool TQX_NetworkDevice::CloseDataConnection() {
  const auto conn = dataConnection();
  if (conn && conn->connected()) {
    Log(FLogId, FDbgTag + ".CloseDataConnection: disconnect data connection");
    FClient.SetDeviceDisconnectRequested(true);
    conn->close();
  } else {
    Log(FLogId, FDbgTag + ".CloseDataConnection: no data connection");
  }
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    FDeviceDataConnection.reset();
  }
  FConnChanged.notify_all();
  Log(FLogId, FDbgTag + ".CloseDataConnection: stop server");
  const bool result = StopServer();
  markClosed();
  FLastReceivedTime = kNoTime;
  return result;
}

void TQX_NetworkDevice::dropBlockTransferClient() {
  const auto client = FClient.BlockTransferClient();
  if (!client) return;
  client->disconnect();
  FClient.SetBlockTransferClient(nullptr);
}

// --- Commands -----------------------------------------------------------------------------------

bool TQX_NetworkDevice::DeviceWrite(const std::string& Data) {
  const std::string hex = CommandHexForLog(Data);
  if (FDecoder.FirstCommand() && PeerType() == ptESP && IsFirstVersionCommand(Data)) {
    Log(FLogId, FDbgTag + ".DeviceWrite(" + hex + "): ignore first version command");
    FDecoder.SetFirstCommand(false);
    return true;
  }
  // An ESP peer's commands go by the rule that places the answers naming no
  // key (core/store_answers.h); such a command waits for the peer's kind.
  if (PeerType() == ptUnknown && TStoreAnswers::MayAnswerWithoutKey(Data)) waitForPeerType();
  TStoreAnswers::Gate gate = TStoreAnswers::Gate::Send;
  bool counted = false;  // told to the store answers as sent
  if (PeerType() == ptESP) {
    if (!claimToSend(Data, TStoreAnswers::Sender::Caller, gate)) {
      SetError(QX_CmdIgnored, kCommandHeldText);
      LogError(FLogId, FDbgTag + ".DeviceWrite(" + hex + "): " + kCommandHeldText);
      return false;
    }
    counted = true;
  } else if (PeerType() == ptUnknown && TStoreAnswers::MakesVersionReport(Data)) {
    // The device's first data, which tells its kind, may still be on its way
    // (a loaded machine): an ESP device answers this command with a version
    // report all the same, and one not counted would close a later read's
    // window before the read's answer.
    FDecoder.StoreAnswers().Claim(Data, TStoreAnswers::Sender::Caller, false, false);
    counted = true;
  }
  const bool stream = IsStreamCommand(Data);
  bool wasIgnoring = false;
  if (stream) {
    wasIgnoring = FDecoder.SetIgnoreDataUntilStreamInterrupted(true);
    Log(FLogId, FDbgTag + ".DeviceWrite(" + hex + "): IgnoreDataUntilStreamInterrupted ###");
  }
  // Armed before the request: the answer can come before its reply.
  if (ToolsAnswerSecret(Data)) FDecoder.ExpectSecretToolsAnswer();
  bool ok = sendCmd(Data);
  if (!ok && counted && !CmdMayHaveReachedDevice())
    FDecoder.StoreAnswers().NotSent(Data, TStoreAnswers::Sender::Caller);
  else if (gate == TStoreAnswers::Gate::SendThenMarker)
    sendMarker(ok);
  if (ok) {
    Log(FLogId, "{" + hex + "}");
    Log(FLogId + 1, "{" + hex + "}");
  }
  const bool login = Data.size() >= 2 && Data[0] == '\x85' && Data[1] == '\x12';
  if (!ok && login && ErrorCode() == QX_Err_RequestDenied) {
    // Only a refusal means a wrong password; other failures keep their reason.
    SetError(QX_Err_RequestDenied, kLoginFailedText);
    Log(FLogId, FDbgTag + ".DeviceWrite(" + hex + "): change error message ###");
  }
  if (stream) {
    if (!ok) {
      FDecoder.SetIgnoreDataUntilStreamInterrupted(wasIgnoring);
      LogError(FLogId, FDbgTag + ".DeviceWrite(" + hex + ") failed -> restore IgnoreDataUntilStreamInterrupted " +
                           BoolText(wasIgnoring));
    } else {
      // Only while the device's notice has not come yet: data after it stays.
      FDecoder.ClearReceiveRingAfterStreamCommand();
    }
  }
  return ok;
}

bool TQX_NetworkDevice::sendCmd(const std::string& Data) {
  bool ok = FClient.SendServerCmd(Data);
  for (int repeat = 0; !ok && repeat < 4 && ErrorCode() == QX_Err_RepeatRequest; ++repeat) {
    Log(FLogId, FDbgTag + ".DeviceWrite: Repeat");
    ok = FClient.SendServerCmd(Data);
  }
  return ok;
}

bool TQX_NetworkDevice::CmdMayHaveReachedDevice() const {
  // A request that got no reply, or lost its connection midway, may have
  // reached the device; one refused or never sent did not.
  const TQX_Result code = ErrorCode();
  return code == QX_Err_RequestTimeout || code == QX_Err_RequestFailed;
}

void TQX_NetworkDevice::waitForPeerType() {
  const uint32_t start = GetTicks();
  while (PeerType() == ptUnknown && DataConnected() && TicksSince(start) < kPeerTypeWaitMs)
    FDecoder.StoreAnswers().WaitForChange(10);
}

bool TQX_NetworkDevice::claimToSend(const std::string& command, TStoreAnswers::Sender sender,
                                    TStoreAnswers::Gate& gate) {
  TStoreAnswers& answers = FDecoder.StoreAnswers();
  const uint32_t start = GetTicks();
  // Bounded in real time too: a clock that stands still (a test's) must not
  // hold the caller for good.
  for (int waits = 0; waits < kGateWaitMs / 10; ++waits) {
    gate = answers.Claim(command, sender, FirmwareVersionNumber() < 109, ReadHardFeatureRequested());
    if (gate == TStoreAnswers::Gate::MarkerFirst) {
      if (!sendMarker(true)) answers.WaitForChange(50);
      continue;
    }
    if (gate != TStoreAnswers::Gate::Hold) return true;
    // Without its data connection nothing the device answers comes.
    if (TicksSince(start) >= kGateWaitMs || !DataConnected()) break;
    answers.WaitForChange(50);
  }
  return false;
}

bool TQX_NetworkDevice::sendMarker(bool keepError) {
  TStoreAnswers& answers = FDecoder.StoreAnswers();
  const TQX_Result code = ErrorCode();
  answers.Claim(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker, false, false);
  Log(FLogId, FDbgTag + ".DeviceWrite: version command to mark the answers' order");
  const bool ok = sendCmd(TStoreAnswers::kMarker);
  if (!ok) {
    // Not owed when it never reached the device; one without its reply is
    // owed until the report's time-out.
    if (!CmdMayHaveReachedDevice()) answers.NotSent(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker);
    LogError(FLogId, FDbgTag + ".DeviceWrite: version command failed: " + ErrorMessage());
    // The command it follows keeps its own outcome.
    if (keepError && code == QX_No_Err) QuitError();
  }
  return ok;
}

uint32_t TQX_NetworkDevice::GetSerialNumberValue() {
  if (FSerialNumberValue.load() == 0xFFFFFFFFu && !SerialNumberRead()) {
    // One step per call: the caller asks again, and a silent device must not
    // hold its thread here.
    if (PeerType() == ptColdfire) {
      Log(FLogId, "NetworkDevice.GetSerialNumberValue -> ReadFlash");
      ReadFlash();
    } else if (PeerType() == ptESP) {
      Log(FLogId, "NetworkDevice.GetSerialNumberValue: ESP -> serial number from the version report");
    }
  }
  return TQX_BaseDevice::GetSerialNumberValue();
}

std::string TQX_NetworkDevice::ToolsRead(uint8_t len) {
  const int status = StatusReadFlash();
  if (status == 1 || status == 2) {
    Log(FLogId, "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  return TQX_BaseDevice::ToolsRead(len);
}
