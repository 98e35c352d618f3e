// TQX_NetworkDevice: the data server's handlers around the stream decoder,
// and the device as the management client and the decoder see it.
#include <typeinfo>

#include "core/log/log.h"
#include "platform/clock.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_device.h"

namespace {

// Set by every handler: the connection threads of the data server run
// nothing else.
thread_local bool tServerThread = false;

// Unlike failureText, an error keeps its numeric code after the message.
std::string ioMessage(const platform::IoResult& r) {
  switch (r.status) {
    case platform::IoStatus::Error: return r.error.message + " (" + std::to_string(r.error.code) + ")";
    case platform::IoStatus::Closed: return "Connection Closed Gracefully.";
    case platform::IoStatus::Timeout: return "timed out";
    default: return "Connection closed here";
  }
}

}  // namespace

// True only on a thread that has run one of the three handlers; StopServer uses this so a handler
// does not wait for its own connection to end.
bool TQX_NetworkDevice::onServerThread() { return tServerThread; }

std::string TQX_NetworkDevice::GetSocketInfo(const platform::TcpConnection& socket) {
  return "Peer=" + socket.peer().text() + ", IP=" + socket.local().text();
}

// An FDeviceAddress of 0 refuses every peer, because the address must be non-zero before it is
// compared.
bool TQX_NetworkDevice::acceptPeer(const platform::SocketAddress& peer) {
  // Only the device this object connected to may deliver data: anything
  // else could inject reports or tools answers.
  if (FDeviceAddress != 0 && peer.ip == FDeviceAddress) return true;
  LogError(FLogId, FDbgTag + ".ServerConnect: refused peer " + peer.text() + ", device=" + FDeviceIP);
  return false;
}

// Makes the new connection the device's data connection. FFeedLock is taken before FConnLock, the
// same order as in ServerExecute, so no chunk of the old connection is fed after the decoder
// restarts. Waiters on FConnChanged, such as waitForDataConnection, are woken afterwards, and the
// replaced connection is closed outside both locks.
void TQX_NetworkDevice::ServerConnect(const platform::TcpServer::ConnectionPtr& AContext) {
  tServerThread = true;
  // FServerAlive is false once StopServer has finished, so a late connection is closed straight
  // away.
  if (!FServerAlive.load()) {
    LogError(FLogId, FDbgTag + ".ServerConnect: FServer schon freigegeben");
    AContext->close();
    return;
  }
  Log(FLogId, FDbgTag + ".ServerConnect: Contexts.Count=" + std::to_string(FServer.connectionCount()));
  Log(FLogId, FDbgTag + ".ServerConnect: Peer=" + AContext->peer().text() + ", Me=" + AContext->local().text());
  std::shared_ptr<platform::TcpConnection> previous;
  {
    // No chunk of the previous connection is decoded once this one is the
    // device's, and its tail is never joined to this stream.
    std::lock_guard<std::mutex> feed(FFeedLock);
    {
      std::lock_guard<std::mutex> lock(FConnLock);
      previous = FDeviceDataConnection;
      FDeviceDataConnection = AContext;
    }
    FDecoder.StartConnection();
  }
  FConnChanged.notify_all();
  if (previous && previous != AContext) {
    LogError(FLogId, FDbgTag + ".ServerConnect: another DeviceDataConnection");
    previous->close();
  }
  Log(FLogId, FDbgTag + ".ServerConnect: set ReadTimeout " + std::to_string(Timings().DataReadTimeoutMs) + "ms");
}

// Runs once per read on a connection: it reads what is available within DataReadTimeoutMs and
// feeds it to the decoder. Timeouts, aborts, a graceful close and a reset return quietly, leaving
// the disconnect to ServerDisconnect. Any other read error is logged, yet partial data that came
// with it is still fed.
void TQX_NetworkDevice::ServerExecute(const platform::TcpServer::ConnectionPtr& AContext) {
  tServerThread = true;
  if (!FServerAlive.load()) {
    LogError(FLogId, FDbgTag + ".ServerExecute: FServer schon freigegeben");
    AContext->close();
    return;
  }
  // The exchange lets only the first call after FFirstReceive is set record the ticks.
  if (FFirstReceive.exchange(false)) FFirstReceiveTicks = GetTicks();
  std::string chunk;
  const platform::IoResult r = AContext->readAvailable(chunk, Timings().DataReadTimeoutMs);
  switch (r.status) {
    case platform::IoStatus::Ok:
      break;
    case platform::IoStatus::Timeout:
    case platform::IoStatus::Aborted:
      return;
    case platform::IoStatus::Closed:
      Log(FLogId, FDbgTag + ".ServerExecute ignore Exception in ReadBytes: " + ioMessage(r));
      return;
    case platform::IoStatus::Error:
      if (r.error.code == platform::kSocketConnReset) {
        Log(FLogId, FDbgTag + ".ServerExecute ignore Exception in ReadBytes: " + ioMessage(r));
        return;
      }
      {
        const std::string text = FDbgTag + ".ServerExecute read failed: " + ioMessage(r);
        // Keeps the current error code and replaces only its message.
        SetError(ErrorCode(), text);
        LogException(FLogId, text, EQX_Exception(text));
      }
      if (chunk.empty()) return;
      break;
  }
  try {
    std::lock_guard<std::mutex> feed(FFeedLock);
    // Checked under FFeedLock, which ServerConnect holds while it swaps connections, so bytes from
    // a replaced connection are dropped rather than joined to the new stream.
    if (dataConnection() != AContext) {
      LogError(FLogId, FDbgTag + ".ServerExecute: not DeviceDataConnection -> " + std::to_string(chunk.size()) +
                           " bytes dropped");
      return;
    }
    FDecoder.Feed(chunk);
  } catch (const std::exception& e) {
    const std::string text =
        std::string("NetworkDevice.ServerExecute.Exception(") + typeid(e).name() + "): " + e.what();
    SetError(QX_Err_ReceiveServerFailed, text);
    LogException(FLogId, text + ", Socket=" + GetSocketInfo(*AContext), e);
  }
}

// Clears the data connection when it ends. A close that ClosePort, ForceClose or
// CloseDataConnection did not request is treated as lost: the registration is ended if needed, the
// server stopped, the port marked closed, and an owed DISCONN is recorded for this device, user ID
// and server port.
void TQX_NetworkDevice::ServerDisconnect(const platform::TcpServer::ConnectionPtr& AContext) {
  tServerThread = true;
  if (!FServerAlive.load()) {
    LogError(FLogId, FDbgTag + ".ServerDisconnect: FServer schon freigegeben");
    return;
  }
  const size_t count = FServer.connectionCount();
  if (count > 1) LogError(FLogId, FDbgTag + ".ServerDisconnect: FServer.Contexts.Count=" + std::to_string(count));
  Log(FLogId, FDbgTag + ".ServerDisconnect: Peer=" + AContext->peer().text() + ", Me=" + AContext->local().text());
  // The end of a connection that ServerConnect already replaced changes nothing.
  if (dataConnection() != AContext) {
    LogError(FLogId, FDbgTag + ".ServerDisconnect: not DeviceDataConnection!");
    return;
  }
  Log(FLogId, FDbgTag + ".ServerDisconnect: DeviceDataConnection");
  if (!FClient.DeviceDisconnectRequested()) {
    LogError(FLogId, FDbgTag + ".ServerDisconnect: unexpected -> StopData");
    if (FClient.DeviceDisconnectNeccessary()) {
      FClient.StopData();
      FClient.SetDeviceDisconnectNeccessary(false);
    }
    LogError(FLogId, FDbgTag + ".ServerDisconnect: unexpected -> StopServer");
    StopServer();  // safe here: the server does not wait for this handler
    markClosed();
    const std::string entry = MissingDisconnects().Add(FDeviceIP, UserID(), ServerPort());
    LogError(FLogId, "TQX_NetworkDevice.ServerDisconnect added missing disconnect " + entry);
    // Last: whoever sees the code finds the port closed and the debt noted.
    SetError(QX_Err_Disconnected, "Network device " + FDeviceIP + ": data connection closed");
    LogError(FLogId, FDbgTag + ".ServerDisconnect -> QX_Err_Disconnected");
  }
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    // Reset only if it is still this connection, since a newer ServerConnect may have taken its
    // place meanwhile.
    if (FDeviceDataConnection == AContext) FDeviceDataConnection.reset();
  }
  FConnChanged.notify_all();
  // Cleared so that the next close the device causes is reported as unexpected.
  FClient.SetDeviceDisconnectRequested(false);
}

// These three forward to the decoder unchanged.
bool TQX_NetworkDevice::CheckPeer(const std::string& data) { return FDecoder.CheckPeer(data); }

void TQX_NetworkDevice::ProcessCDCData(const std::string& data) { FDecoder.ProcessCDCData(data); }

void TQX_NetworkDevice::ProcessTransmitReports(const std::string& data) { FDecoder.ProcessTransmitReports(data); }

// --- The device as its client and its decoder see it -------------------------------------------

int TQX_NetworkDevice::Hooks::LogId() const { return FDev.FLogId; }
// Hooks gives FClient and FDecoder their view of the device: each member forwards to FDev, or
// writes one of its fields directly.
TQX_Result TQX_NetworkDevice::Hooks::ErrorCode() const { return FDev.ErrorCode(); }
void TQX_NetworkDevice::Hooks::SetError(TQX_Result code, const std::string& msg) { FDev.SetError(code, msg); }
// Stored under FVerdictLock; a closePort called by the caller clears it again.
void TQX_NetworkDevice::Hooks::SetReconnectVerdict(TQX_Result code, const std::string& msg) {
  std::lock_guard<std::mutex> lock(FDev.FVerdictLock);
  FDev.FReconnectVerdict = {code, msg};
  FDev.FHasReconnectVerdict = true;
}
uint8_t TQX_NetworkDevice::Hooks::RegisterID() const { return FDev.RegisterID(); }
uint8_t TQX_NetworkDevice::Hooks::UserID() const { return FDev.UserID(); }
TQX_PeerType TQX_NetworkDevice::Hooks::PeerType() const { return FDev.PeerType(); }
uint32_t TQX_NetworkDevice::Hooks::GetDelayNextCmdMs() { return FDev.GetDelayNextCmdMs(); }
void TQX_NetworkDevice::Hooks::SetDelayNextCmdMs(uint32_t ms) { FDev.SetDelayNextCmdMs(ms); }
void TQX_NetworkDevice::Hooks::WaitSleep(int ms) { FDev.WaitSleep(ms); }
void TQX_NetworkDevice::Hooks::SetUserConnected(const std::string& ansi) { FDev.SetUserConnected(ansi); }
std::string TQX_NetworkDevice::Hooks::UserConnected() const { return FDev.UserConnected(); }
// A CONNECT answer and delivered data both set the last-received time to now.
void TQX_NetworkDevice::Hooks::ConnectAnswered() { FDev.setLastReceivedNow(); }
bool TQX_NetworkDevice::Hooks::DataConnectionConnected() const { return FDev.DataConnected(); }
TCircularBuffer& TQX_NetworkDevice::Hooks::ReceiveBuffer() { return FDev.ReceiveBuffer(); }
TCircularBuffer& TQX_NetworkDevice::Hooks::ToolsBuffer() { return FDev.ToolsBuffer(); }
void TQX_NetworkDevice::Hooks::SetPeerType(TQX_PeerType p) { FDev.FPeerType = p; }
void TQX_NetworkDevice::Hooks::SetCFUserID(uint8_t slot) { FDev.SetCFUserID(slot); }
void TQX_NetworkDevice::Hooks::SetCFBufferAmount(uint32_t amount) { FDev.FCFBufferAmount = amount; }
uint32_t TQX_NetworkDevice::Hooks::PeerRepeatAddr() const { return FDev.PeerRepeatAddr(); }
void TQX_NetworkDevice::Hooks::SetPeerRepeatAddr(uint32_t addr) { FDev.FPeerRepeatAddr = addr; }
void TQX_NetworkDevice::Hooks::SetHardFeature32(uint32_t value) { FDev.SetHardFeature32(value); }
int TQX_NetworkDevice::Hooks::FirmwareVersionNumber() const { return FDev.FirmwareVersionNumber(); }
void TQX_NetworkDevice::Hooks::SetFirmwareVersionNumber(int value) { FDev.SetFirmwareVersionNumber(value); }
bool TQX_NetworkDevice::Hooks::Opt7019() const { return FDev.Opt7019(); }
TQX_DeviceStartState TQX_NetworkDevice::Hooks::DeviceStartState() const { return FDev.DeviceStartState(); }
bool TQX_NetworkDevice::Hooks::LowLevelLog() const { return FDev.LowLevelLog(); }
void TQX_NetworkDevice::Hooks::CheckTimeStampBytes(const std::string& ansi) { FDev.CheckTimeStampBytes(ansi); }
void TQX_NetworkDevice::Hooks::SaveBinaryData(const std::string& data) { FDev.SaveBinaryData(data); }
void TQX_NetworkDevice::Hooks::DataDelivered() { FDev.setLastReceivedNow(); }

// Starts the hard-feature request on a thread of its own, under FThreadLock, and refuses a second
// one while the first is still running. The thread claims its turn in the store answers; when
// held, the decoder is told the request was dropped.
void TQX_NetworkDevice::Hooks::RequestHardFeature() {
  std::lock_guard<std::mutex> lock(FDev.FThreadLock);
  if (FDev.FExtraRequestThread && !FDev.FExtraRequestThread->Finished()) {
    LogError(FDev.FLogId, FDev.FDbgTag + ".ReadHardFeature still running -> no second request");
    return;
  }
  // The finished thread is released before its successor is created.
  FDev.FExtraRequestThread.reset();
  TQX_NetworkDevice* dev = &FDev;
  FDev.FExtraRequestThread = std::make_unique<TTCPThread>(
      FDev.FLogId,
      [dev] {
        // Below firmware 109 its answer looks like any store answer: it goes
        // by the rule that places those (core/store_answers.h).
        TStoreAnswers::Gate gate = TStoreAnswers::Gate::Send;
        // claimToSend fills in gate, which decides below whether a marker follows.
        if (!dev->claimToSend(kReadHardFeatureCmd, TStoreAnswers::Sender::HardFeatureRequest, gate)) {
          LogError(dev->FLogId, dev->FDbgTag + ".ReadHardFeature not sent: " + kCommandHeldText);
          dev->FDecoder.HardFeatureRequestDropped();
          return false;
        }
        const bool ok = dev->FClient.ReadHardFeature();
        // Also a request that got no reply may have reached the device: its
        // time-out runs from here, as for one that did.
        dev->FDecoder.HardFeatureRequestSent();
        // keepError false: a failed marker's error is not cleared here.
        if (gate == TStoreAnswers::Gate::SendThenMarker) dev->sendMarker(false);
        return ok;
      },
      "(ReadHardFeature)");
}

// Read from the current timings on every call, so SetTimings also applies to a later hard-feature
// request.
uint32_t TQX_NetworkDevice::Hooks::HardFeatureTimeoutMs() const { return FDev.Timings().HardFeatureAnswerMs; }
