/*
 * Sends the device management requests (CONNECT, DISCONN, TRYBABY, CMD, the hard-feature CMD and
 * set port) and turns each outcome into host error state, TRY fields or log lines. Every request
 * goes through exchange, which connects a fresh stack TcpClient to the device, calls the request's
 * builder once the connection is up, writes the bytes, reads a reply by the chosen ReplyMode and
 * always disconnects. The public methods then switch on the Exchange kind and hand a reply to the
 * matching Evaluate* function from network_wire. FStateLock guards strings and the TRY outcome,
 * atomics hold the flags, and FInFlightLock guards FAborted and the set of live clients, so
 * AbortRequests can reach an exchange running on another thread.
 */
#include "transports/network/network_protocol.h"

#include <chrono>

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/text_utils.h"
#include "transports/network/icmp_ping.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_wire.h"
#include "transports/network/socket_error_text.h"

namespace {

// Each log line begins with this tag, then "." and the method name.
const std::string kTag = NetworkManagementClient::kDbgTag;
// Used both when FAborted refuses a request before it connects and for any IoStatus the failure
// lambda does not name, such as an aborted read.
const char* const kAborted = "Request aborted";
// Longest CONNECT reply gathered: "ab" + CR LF + 16 slot bytes, with room.
constexpr size_t kMaxConnectReply = 256;

// A reply as a log text (device bytes are Latin-1).
std::string replyText(const std::string& reply) { return Latin1ToUtf8(reply); }

}  // namespace

// A management port of 0 means the default port, here and in SetDeviceManagementPort.
NetworkManagementClient::NetworkManagementClient(NetworkRequestHost& host, const std::string& deviceIP,
                                                 uint16_t managementPort, const TQX_NetworkTimings& timings)
    : FHost(host),
      FLogId(host.LogId()),
      FDeviceIP(deviceIP),
      FDeviceManagementPort(managementPort == 0 ? kDefaultManagementPort : managementPort),
      FTimings(timings) {}

// The destructor only aborts; it does not wait. Each aborted exchange removes its own client from
// FInFlight as it returns.
NetworkManagementClient::~NetworkManagementClient() { AbortRequests(); }

void NetworkManagementClient::SetDeviceManagementPort(uint16_t port) {
  FDeviceManagementPort = port == 0 ? kDefaultManagementPort : port;
}

// FDeviceIP is const and the port is atomic, so no lock is taken.
std::string NetworkManagementClient::DeviceIPAndPort() const {
  return FDeviceIP + ":" + std::to_string(DeviceManagementPort());
}

TQX_NetworkTimings NetworkManagementClient::Timings() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTimings;
}

void NetworkManagementClient::SetTimings(const TQX_NetworkTimings& t) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FTimings = t;
}

// If the text cannot be converted, the 4-byte form is left empty while the text is still stored.
// Both are assigned under one lock, so neither getter sees one call's text alongside another
// call's bytes.
void NetworkManagementClient::SetServerIP(const std::string& ip) {
  std::string bytes;
  try {
    bytes = IPStrToBytes(ip);
  } catch (const std::exception&) {
    bytes.clear();
  }
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FServerIP = ip;
    FServerIP_CFformat = bytes;
  }
  // The log is written outside the lock. After a failed conversion the hex part is empty, giving
  // "... = 0x".
  Log(FLogId, kTag + ".ServerIP: " + ip + " = 0x" + StringToHex(bytes));
}

std::string NetworkManagementClient::ServerIP() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FServerIP;
}

std::string NetworkManagementClient::ServerIP_CFformat() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FServerIP_CFformat;
}

std::string NetworkManagementClient::ServerIPAndPort() const {
  const std::string ip = ServerIP();
  return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(ServerPort());
}

std::string NetworkManagementClient::DeviceDisconnectString() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FDeviceDisconnectString;
}

void NetworkManagementClient::SetDeviceDisconnectString(const std::string& v) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FDeviceDisconnectString = v;
}

std::string NetworkManagementClient::PingError() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FPingError;
}

bool NetworkManagementClient::TryResult() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTryResult;
}

TQX_Result NetworkManagementClient::TryErrorCode() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTryErrorCode;
}

std::string NetworkManagementClient::TryErrorMessage() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTryErrorMessage;
}

void NetworkManagementClient::SetBlockTransferClient(std::shared_ptr<platform::TcpClient> client) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FDeviceManagementClient = std::move(client);
}

std::shared_ptr<platform::TcpClient> NetworkManagementClient::BlockTransferClient() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FDeviceManagementClient;
}

// The shared_ptr is copied under the lock and queried outside it, so the client stays alive even
// if SetBlockTransferClient replaces it meanwhile.
bool NetworkManagementClient::BlockTransferRunning() const {
  const auto client = BlockTransferClient();
  return client && client->connected();
}

// FInFlightLock is held while each client is aborted, so no exchange can unregister its client,
// and let it be destroyed, during the loop.
void NetworkManagementClient::AbortRequests() {
  std::lock_guard<std::mutex> lock(FInFlightLock);
  FAborted = true;
  for (platform::TcpClient* c : FInFlight) c->abort();
}

// Clients that were already aborted stay aborted; only exchanges that start later can connect
// again.
void NetworkManagementClient::ResumeRequests() {
  std::lock_guard<std::mutex> lock(FInFlightLock);
  FAborted = false;
}

// The server address field each request carries: the stored 4-byte server IP with the given port.
std::string NetworkManagementClient::field(uint16_t port) const {
  return ServerAddressField(ServerIP_CFformat(), port);
}

void NetworkManagementClient::logException(const std::string& text) {
  LogException(FLogId, text, EQX_Exception(text));
}

// Overwrites text with the user text for this socket error number.
void NetworkManagementClient::SocketError(int number, const std::string& message, std::string& text) {
  text = SocketErrorText(TSocketErrorContext::NetworkDevice, number, message);
  LogError(FLogId, "NetworkDevice.SocketError=" + std::to_string(number) + " -> " + text);
}

// Touches no shared field except Timings, which is read under its lock, so background threads can
// call it. An exception from the ping becomes false, with its what() as pingError.
bool NetworkManagementClient::CheckIP(const std::string& ip, std::string& pingError) {
  const uint32_t start = GetTicks();
  try {
    int status = kPingStatusNotSent;
    const bool ok = PingIP(ip, Timings().PingTimeoutMs, pingError, &status);
    if (!ok) {
      LogError(FLogId, kTag + ".CheckIP(" + ip + "): Ping failed (" + pingError +
                           ") after ticks=" + std::to_string(TicksSince(start)));
      LogError(FLogId, kTag + ".CheckIP PingErrorNumber=" + std::to_string(status));
    }
    return ok;
  } catch (const std::exception& e) {
    pingError = e.what();
    LogException(FLogId, kTag + ".CheckIP failed", e);
    return false;
  }
}

// Stores the text on success as well, so each call replaces the previous PingError.
bool NetworkManagementClient::CheckIP(const std::string& ip) {
  std::string pingError;
  const bool ok = CheckIP(ip, pingError);
  std::lock_guard<std::mutex> lock(FStateLock);
  FPingError = pingError;
  return ok;
}

// --- One request on a connection of its own -----------------------------------------

NetworkManagementClient::Exchange NetworkManagementClient::exchange(const std::string& name, const Builder& build,
                                                                   ReplyMode mode, std::string* logText) {
  // kind starts as Failed. Every path below sets it explicitly before returning.
  Exchange ex;
  // Timings and port are read once, so a concurrent SetTimings cannot change one exchange partway
  // through.
  const TQX_NetworkTimings t = Timings();
  const uint16_t port = DeviceManagementPort();
  // The client lives on this stack frame, and its address is the key in FInFlight.
  platform::TcpClient client;
  {
    std::lock_guard<std::mutex> lock(FInFlightLock);
    // The flag check and the insert happen under the lock AbortRequests takes. Either the abort
    // sees this client, or this exchange sees the flag; nothing falls between them.
    if (FAborted) {
      ex.kind = Exchange::ConnectFailed;
      ex.message = kAborted;
      return ex;
    }
    FInFlight.insert(&client);
  }
  // Leaves the in-flight set before the client goes (declared after it).
  struct Unregister {
    NetworkManagementClient* self;
    platform::TcpClient* c;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(self->FInFlightLock);
      self->FInFlight.erase(c);
    }
  } unregister{this, &client};

  // Maps a failed IoResult onto ex. The connect path afterwards overrides kind with ConnectFailed.
  auto failure = [&ex](const platform::IoResult& r) {
    switch (r.status) {
      case platform::IoStatus::Closed: ex.kind = Exchange::Closed; break;
      case platform::IoStatus::Error:
        ex.kind = Exchange::Failed;
        ex.socketError = r.error.code;
        ex.message = ReplaceLineBreaks(r.error.message, ' ');
        break;
      // A time-out gets a socket number, so SocketError can give it the same user text as a
      // timed-out socket.
      case platform::IoStatus::Timeout:
        ex.kind = Exchange::Failed;
        ex.socketError = platform::kSocketTimedOut;
        ex.message = "timed out";
        break;
      default:
        ex.kind = Exchange::Failed;
        ex.message = kAborted;
        break;
    }
  };

  Log(FLogId, kTag + "." + name + ": Peer=" + FDeviceIP + ":" + std::to_string(port));
  // Any connect failure becomes ConnectFailed, including Closed. That case leaves socketError at 0
  // and message empty.
  platform::IoResult r = client.connect(FDeviceIP, port, t.ConnectTimeoutMs);
  if (!r.ok()) {
    failure(r);
    ex.kind = Exchange::ConnectFailed;
    return ex;
  }
  // The local port is kept only for the TRY log line in finishTry.
  ex.localPort = client.localAddress().port;
  // The request is built only after connecting, so builders can read the local address. StartData
  // takes the server IP from it.
  const TNetworkRequest request = build(client);
  if (logText) *logText = request.LogText;
  r = client.write(request.Bytes);
  // With ReplyMode::None a successful write counts as a Reply with an empty reply text.
  if (r.ok() && mode != ReplyMode::None) {
    Log(FLogId, kTag + "." + name + " " + request.LogText + " -> Warte auf Antwort");
    if (mode == ReplyMode::ConnectReply) {
      // One deadline for the whole reply; TCP may split it into segments.
      std::string received;
      bool peerClosed = false;
      // Example: with ConnectReplyMs 1000 and a first chunk after 300 ms, the next read waits at
      // most about 700 ms. Each read also asks only for the space left under kMaxConnectReply.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.ConnectReplyMs);
      while (received.size() < kMaxConnectReply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // If time runs out, r still holds the last successful read, so whatever was gathered
        // counts as the reply.
        if (left.count() <= 0) break;
        std::string chunk;
        r = client.readAvailable(chunk, static_cast<uint32_t>(left.count()), kMaxConnectReply - received.size());
        if (r.ok()) {
          received += chunk;
          // Stops as soon as the parser sees a complete reply. Otherwise it waits for more
          // segments.
          if (ParseConnectReply(received).Complete) break;
          continue;
        }
        if (r.status == platform::IoStatus::Closed) peerClosed = true;
        break;
      }
      const TConnectReply parsed = ParseConnectReply(received);
      const bool lineSeen = received.find("\r\n") != std::string::npos;
      // Counts as a reply after a successful last read, after a time-out (partial or empty data),
      // or when the peer closed after a CR LF arrived. A close before any line break yields
      // Closed, and an error yields Failed.
      if (r.ok() || r.status == platform::IoStatus::Timeout || (peerClosed && lineSeen)) {
        ex.kind = Exchange::Reply;
        ex.reply = parsed.Text;
        ex.slotTable = parsed.SlotTable;
        // Reset so the failure check below does not fire on a timed-out or closed read that was
        // accepted.
        r = platform::IoResult::success();
      }
    } else {
      std::string line;
      // One line, at most kMaxReplyLine bytes, within ReplyTimeoutMs.
      r = client.readLine(line, t.ReplyTimeoutMs, kMaxReplyLine);
      if (r.ok() || r.status == platform::IoStatus::Timeout ||
          (r.status == platform::IoStatus::Closed && !line.empty())) {
        // A reply the device ends by closing instead of a line break still counts.
        ex.kind = Exchange::Reply;
        // After a time-out the reply is empty. The evaluators, and ReadHardFeature, read an empty
        // reply as the request having timed out.
        ex.reply = r.ok() || r.status == platform::IoStatus::Closed ? line : std::string();
        if (r.status == platform::IoStatus::Closed) Log(FLogId, kTag + "." + name + " DisconnectSocket");
        r = platform::IoResult::success();
      }
    }
    if (ex.kind == Exchange::Reply) Log(FLogId, kTag + "." + name + " Antwort=" + replyText(ex.reply));
  } else if (r.ok()) {
    ex.kind = Exchange::Reply;
  }
  // Reached for a failed write, or for a failed read that was not accepted above.
  if (!r.ok()) {
    failure(r);
    if (ex.kind == Exchange::Closed) Log(FLogId, kTag + "." + name + " DisconnectSocket");
  }
  // The client is disconnected on every path after a successful connect, failures included.
  client.disconnect();
  if (client.connected()) LogError(FLogId, kTag + "." + name + " NOT disconnected -> free client");
  return ex;
}

// --- CONNECT ----------------------------------------------------------------------

bool NetworkManagementClient::StartData() {
  const uint8_t oldId = OldUserId();
  // A remembered slot below 255 takes priority. Otherwise the slot asked for at open is used,
  // which may be 255 for any slot.
  const uint8_t slot = oldId < 255 ? oldId : FHost.RegisterID();
  const char userChar = UserCharOfSlot(slot);
  std::string logText;
  const Exchange ex = exchange(
      "StartData",
      [&](platform::TcpClient& c) {
        // The local address of this very connection is the address the device reached, so it
        // becomes the server IP the request announces.
        SetServerIP(c.localAddress().ipText());
        return BuildRequest(kRequestConnect, userChar, field(ServerPort()));
      },
      ReplyMode::ConnectReply, &logText);

  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      std::string text = ex.message;
      // A socket number is turned into user text through SocketError. Without one, for example
      // after an abort, the message is used as it is.
      if (ex.socketError != 0) SocketError(ex.socketError, ex.message, text);
      FHost.SetError(QX_Err_ConnectFailed, text);
      logException(kTag + ".StartData.Connect failed: " + text);
      return false;
    }
    case Exchange::Closed:
      FHost.SetError(QX_Err_RequestFailed, "CONNECT-Request failed: TCP-connection closed");
      logException(kTag + ".StartData CONNECT-Request failed: TCP-connection closed");
      return false;
    case Exchange::Failed:
      FHost.SetError(QX_Err_RequestFailed, ex.message);
      logException(kTag + ".CONNECT-Request failed: " + ex.message);
      return false;
    case Exchange::Reply:
      break;
  }

  // The verdict is judged against RegisterID, even when OldUserId supplied the slot that was
  // requested.
  TReplyVerdict v = EvaluateConnectReply(ex.reply, DeviceIPAndPort(), FHost.RegisterID());
  if (v.Result) {
    FHost.ConnectAnswered();
    Log(FLogId, kTag + ".StartData successful");
    return true;
  }
  // "sv" means the device still holds a registration, so a DISCONN is marked owed even though no
  // data connection exists.
  if (ex.reply == "sv") {
    LogError(FLogId, kTag + ".StartData failed: already connected");
    SetDeviceDisconnectNeccessary(true);
    FHost.SetError(v.Code, v.Message);
    return false;
  }
  // Only an "ab" with a full 16-byte table updates the host's connected-user table and appends its
  // text to the message.
  if (ex.reply == "ab" && ex.slotTable.size() == 16) {
    FHost.SetUserConnected(ex.slotTable);
    v.Message += ". " + FHost.UserConnected();
  }
  FHost.SetError(v.Code, v.Message);
  LogError(FLogId, kTag + ".StartData " + v.Message);
  // Runs after SetError, so any owed disconnect it arranges leaves the reported CONNECT error in
  // place.
  if (ex.reply == "ab") settleMissingDisconnects(SlotIndexOfUserChar(userChar), ex.slotTable);
  return false;
}

void NetworkManagementClient::settleMissingDisconnects(int slotIndex, const std::string& slotTable) {
  // A negative index means the user character maps to no slot, so no entry can match.
  if (slotIndex < 0 || MissingDisconnects().Empty()) return;
  // Entries are matched by device IP and 1-based slot number; for example, index 2 matches slot 3.
  // The callback logs each entry it inspects.
  const auto taken = MissingDisconnects().TakeMatching(
      FDeviceIP, static_cast<uint8_t>(slotIndex + 1), [this](size_t index, const TMissingDisconnect& item, bool match) {
        if (match)
          Log(FLogId, kTag + ".StartData found misssing disconnect " + item.Entry);
        else
          Log(FLogId, kTag + ".StartData missing " + std::to_string(index) + " passt nicht: " + item.Entry);
      });
  if (taken.empty() || slotTable.size() != 16) return;
  // Only when the device still shows this program in that slot is the
  // registration ours to end.
  const std::string holder = IPBytesToStr(slotTable.substr(static_cast<size_t>(slotIndex) * 4, 4));
  if (holder != ServerIP()) return;
  // When several entries match, the last one taken supplies the DISCONN entry.
  const std::string entry = taken.back().Entry;
  SetDeviceDisconnectNeccessary(true);
  SetDeviceDisconnectString(entry);
  Log(FLogId, kTag + ".StartData Abmeldung zu missingDisconnect=" + entry + " wiederholen");
}

// --- DISCONN ----------------------------------------------------------------------

bool NetworkManagementClient::StopData() {
  // With nothing owed and no data connection, no request is sent and the call succeeds.
  if (!DeviceDisconnectNeccessary() && !FHost.DataConnectionConnected()) return true;

  uint16_t port = ServerPort();
  const std::string owed = DeviceDisconnectString();
  // An owed entry's port replaces the server port for this DISCONN only. The entry is cleared
  // whether it parsed or not, so a bad entry is not retried.
  if (!owed.empty()) {
    uint8_t owedSlot = 255;
    uint16_t owedPort = 0;
    if (ParseMissingDisconnectEntry(owed, owedSlot, owedPort))
      port = owedPort;
    else
      LogError(FLogId, kTag + ".StopData bad missing disconnect: " + owed);
    SetDeviceDisconnectString({});
  }
  // The slot the device reported, not the one asked for at CONNECT.
  const char userChar = UserCharOfSlot(FHost.UserID());
  // Without a data connection no loss follows this DISCONN; the flag must not
  // outlive it, or the next data connection's loss would pass as expected.
  const bool dataConnectionUp = FHost.DataConnectionConnected();
  std::string logText;
  const Exchange ex = exchange(
      "StopData",
      [&](platform::TcpClient&) {
        // Set before the device can see the request: the data server must
        // take the closing of the data connection as expected.
        SetDeviceDisconnectRequested(true);
        return BuildRequest(kRequestDisconnect, userChar, field(port));
      },
      ReplyMode::Line, &logText);

  bool result = false;
  std::string failText;
  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      std::string text = ex.message;
      if (ex.socketError != 0) SocketError(ex.socketError, ex.message, text);
      FHost.SetError(QX_Err_ConnectFailed, text);
      logException(kTag + ".StopData.Connect failed: " + text);
      break;
    }
    case Exchange::Closed:
      // The device may not have acted on the request, so the loss of the data connection must no
      // longer pass as expected.
      SetDeviceDisconnectRequested(false);
      failText = "DISCONN-Request failed: TCP connection closed";
      FHost.SetError(QX_Err_RequestFailed, failText);
      logException(kTag + ".StopData " + failText);
      break;
    case Exchange::Failed:
      SetDeviceDisconnectRequested(false);
      FHost.SetError(QX_Err_RequestFailed, ex.message);
      logException(kTag + ".StopData " + ex.message);
      break;
    case Exchange::Reply: {
      const TReplyVerdict v = EvaluateDisconnReply(ex.reply, logText);
      result = v.Result;
      if (v.Result) {
        Log(FLogId, kTag + ".StopData successful");
      } else {
        // A repeat verdict keeps the flag, since the same DISCONN is going to be sent again.
        if (v.Code != QX_Err_RepeatRequest) SetDeviceDisconnectRequested(false);
        FHost.SetError(v.Code, v.Message);
        LogError(FLogId, kTag + ".StopData " + v.Message);
      }
      break;
    }
  }
  // Nothing was sent, or no data connection existed to be lost; either way the flag would
  // otherwise outlive this request.
  if (ex.kind == Exchange::ConnectFailed || !dataConnectionUp) SetDeviceDisconnectRequested(false);
  // The owed flag survives only when the host's error code is QX_Err_RepeatRequest, so a DISCONN
  // the device asks to repeat stays owed.
  if (FHost.ErrorCode() != QX_Err_RepeatRequest) SetDeviceDisconnectNeccessary(false);
  return result;
}

// --- TRYBABY ----------------------------------------------------------------------

void NetworkManagementClient::finishTry(bool result, TQX_Result code, const std::string& message,
                                        uint16_t localPort) {
  {
    // The fields are written before FTryState, so a poller that sees tryFinished reads this run's
    // outcome.
    std::lock_guard<std::mutex> lock(FStateLock);
    FTryResult = result;
    FTryErrorCode = code;
    FTryErrorMessage = message;
  }
  if (localPort != 0)
    Log(FLogId, kTag + ".TestDataConnected disconnect, local port=" + std::to_string(localPort));
  FTryState = tryFinished;
}

bool NetworkManagementClient::TestDataConnected() {
  // Set first, so a poller sees the request as running during the ping and the exchange.
  FTryState = tryRunning;
  std::string pingError;  // not stored: this runs beside the caller's thread
  // A failed ping ends the try without any connection attempt and with local port 0.
  if (!CheckIP(FDeviceIP, pingError)) {
    LogError(FLogId, kTag + ".TestDataConnected ping " + DeviceIPAndPort() + " failed -> do not send request");
    finishTry(false, QX_Err_PingFailed, "No connection to " + DeviceIPAndPort(), 0);
    return false;
  }
  const char userChar = UserCharOfSlot(FHost.UserID());
  std::string logText;
  const Exchange ex = exchange(
      "TestDataConnected",
      [&](platform::TcpClient& c) {
        // Unlike StartData, a server IP that is already known is kept.
        if (ServerIP().empty()) SetServerIP(c.localAddress().ipText());
        return BuildRequest(kRequestTry, userChar, field(ServerPort()));
      },
      ReplyMode::Line, &logText);

  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      std::string text = ex.message;
      if (ex.socketError != 0) SocketError(ex.socketError, ex.message, text);
      logException(kTag + ".TestDataConnected.Connect failed: " + text);
      finishTry(false, QX_Err_ConnectFailed, text, 0);
      return false;
    }
    case Exchange::Closed: {
      const std::string text = "Test Data Connected failed: TCP connection closed";
      logException(kTag + ".TestDataConnected " + text);
      finishTry(false, QX_Err_RequestFailed, text, ex.localPort);
      return false;
    }
    case Exchange::Failed:
      logException(kTag + ".TestDataConnected " + ex.message);
      finishTry(false, QX_Err_RequestFailed, ex.message, ex.localPort);
      return false;
    case Exchange::Reply:
      break;
  }
  const TReplyVerdict v = EvaluateTryReply(ex.reply, logText);
  if (v.Result) {
    Log(FLogId, kTag + ".TestDataConnected successful");
  } else {
    LogError(FLogId, kTag + ".TestDataConnected " + v.Message);
    // A denied try means the device holds no registration to end, so the owed DISCONN is dropped.
    if (v.Code == QX_Err_RequestDenied) SetDeviceDisconnectNeccessary(false);
  }
  finishTry(v.Result, v.Code, v.Message, ex.localPort);
  return v.Result;
}

// --- CMD --------------------------------------------------------------------------

bool NetworkManagementClient::SendServerCmd(const std::string& cmd) {
  // Overlong commands are refused before any ping or connection.
  if (cmd.size() > kMaxCommandLength) {
    const std::string text = "CMD too long (" + std::to_string(cmd.size()) + ")";
    FHost.SetError(QX_Err_BadFormat, text);
    LogError(FLogId, kTag + ".SendServerCmd " + text);
    return false;
  }
  // A ping is needed only after a connect failure or a request time-out on an earlier CMD. Passing
  // it, or not needing it, clears the flag.
  if (PingNeeded()) {
    if (!CheckIP(FDeviceIP)) {
      const std::string pingError = PingError();
      FHost.SetError(QX_Err_ConnectFailed,
                     "No connection to network device " + FDeviceIP + (pingError.empty() ? "" : ": " + pingError));
      return false;
    }
  }
  SetPingNeeded(false);

  const uint32_t d = FHost.GetDelayNextCmdMs();
  if (d > 0) {
    // For an ESP peer, a pending delay of exactly 1 ms is cleared rather than waited. Any other
    // pending delay is slept here.
    if (FHost.PeerType() == ptESP && d == 1) {
      FHost.SetDelayNextCmdMs(0);
    } else {
      Log(FLogId, kTag + ".SendServerCommand: delay cmd [ms] " + std::to_string(d));
      FHost.WaitSleep(static_cast<int>(d));
    }
  }

  // A block transfer holds its own connection: a CMD now would only disturb
  // it, so it is refused without any connection attempt.
  if (BlockTransferRunning()) {
    FHost.SetError(QX_Err_RepeatRequest, "Previous Request is running");
    LogError(FLogId, kTag + ".SendServerCmd Previous Request is running");
    return false;
  }

  std::string logText;
  const Exchange ex = exchange(
      "SendServerCmd",
      [&](platform::TcpClient&) {
        TNetworkRequest request;
        BuildCmdRequest(cmd, field(ServerPort()), request);
        return request;
      },
      ReplyMode::Line, &logText);

  // The short form is used in connect-failure texts and the CommandHexForLog form in the others;
  // both are redacted.
  const std::string hexShort = CommandHexShort(cmd);
  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      std::string text = ex.message;
      if (ex.socketError != 0) SocketError(ex.socketError, ex.message, text);
      FHost.SetError(QX_Err_ConnectFailed, "Command (" + hexShort + ") failed: " + text);
      // A connect failure makes the next CMD ping the device first.
      SetPingNeeded(true);
      logException(kTag + ".SendServerCmd.Connect (" + hexShort + ") failed: " + text);
      return false;
    }
    case Exchange::Closed: {
      const std::string text = "Command (" + CommandHexForLog(cmd) + ") failed: TCP connection closed";
      FHost.SetError(QX_Err_RequestFailed, text);
      logException(kTag + ".SendServerCmd " + text);
      return false;
    }
    case Exchange::Failed: {
      const std::string text = "Command (" + CommandHexForLog(cmd) + ") failed: " + ex.message;
      FHost.SetError(QX_Err_RequestFailed, text);
      logException(kTag + ".SendServerCmd " + text);
      return false;
    }
    case Exchange::Reply:
      break;
  }
  const TReplyVerdict v = EvaluateCmdReply(ex.reply, CutLogText(logText, kCmdLogQuoteLength));
  // SetError is called on success too, so the host's error state always holds this CMD's verdict.
  FHost.SetError(v.Code, v.Message);
  if (!v.Result) {
    // Only a request time-out schedules a ping before the next CMD.
    if (v.Code == QX_Err_RequestTimeout) SetPingNeeded(true);
    LogError(FLogId, kTag + ".SendServerCmd " + v.Message);
    return false;
  }
  Log(FLogId, kTag + ".SendServerCmd successful");
  // A window of 20 is logged as FRAM access and any other nonzero window as NVS access. Either way
  // the next CMD waits for it.
  const uint32_t window = CommandDelayWindowMs(cmd);
  if (window > 0) {
    FHost.SetDelayNextCmdMs(window);
    Log(FLogId, kTag + (window == 20 ? ".SendServerCmd: FRAM access -> delay next command"
                                     : ".SendServerCmd: NVS access -> delay next command"));
  }
  return true;
}

// --- Hard feature ------------------------------------------------------------------

bool NetworkManagementClient::ReadHardFeature() {
  std::string logText;
  const Exchange ex = exchange(
      "ReadHardFeature",
      [&](platform::TcpClient&) {
        TNetworkRequest request;
        BuildCmdRequest(kReadHardFeatureCmd, field(ServerPort()), request);
        return request;
      },
      ReplyMode::Line, &logText);
  // Failures here only log. Neither the host's error state nor the ping flag is touched.
  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      // Unlike the other requests, this builds the socket text directly, so no SocketError line is
      // logged.
      const std::string text =
          ex.socketError != 0 ? SocketErrorText(TSocketErrorContext::NetworkDevice, ex.socketError, ex.message)
                              : ex.message;
      logException(kTag + ".ReadHardFeature.Connect failed: " + text);
      return false;
    }
    case Exchange::Closed:
      logException(kTag + ".ReadHardFeature Connected failed: TCP connection closed");
      return false;
    case Exchange::Failed:
      logException(kTag + ".ReadHardFeature " + ex.message);
      return false;
    case Exchange::Reply:
      break;
  }
  const std::string quote = CutLogText(logText, kCmdLogQuoteLength);
  // Only an exact "ok" succeeds.
  if (ex.reply == "ok") {
    Log(FLogId, kTag + ".ReadHardFeature successful");
    return true;
  }
  // An empty reply comes from a time-out. "bu", or any reply starting with "fe", is logged as
  // worth repeating, and everything else as a failure.
  if (ex.reply.empty())
    LogError(FLogId, kTag + ".ReadHardFeature Request " + quote + " timed out");
  else if (ex.reply == "bu" || ex.reply.rfind("fe", 0) == 0)
    LogError(FLogId, kTag + ".ReadHardFeature repeat CMD-Request(" + replyText(ex.reply) + ")");
  else
    LogError(FLogId, kTag + ".ReadHardFeature Request " + quote + " failed: " + replyText(ex.reply));
  return false;
}

// --- Set port ------------------------------------------------------------------------

bool NetworkManagementClient::SendServerCmdSetPort(uint8_t aByte, bool responseNeeded) {
  // The byte is logged in hex, for example 0x05 for a value of 5.
  Log(FLogId, "Set Port, value=" + StringToHex(std::string(1, static_cast<char>(aByte))));
  std::string logText;
  const Exchange ex = exchange(
      "SendServerCmdSetPort", [&](platform::TcpClient&) { return BuildSetPortRequest(aByte, responseNeeded); },
      responseNeeded ? ReplyMode::Line : ReplyMode::None, &logText);
  switch (ex.kind) {
    case Exchange::ConnectFailed: {
      std::string text = ex.message;
      if (ex.socketError != 0) SocketError(ex.socketError, ex.message, text);
      FHost.SetError(QX_Err_ConnectFailed, text);
      logException(kTag + ".SendServerCmdSetPort.Connect failed: " + text);
      return false;
    }
    case Exchange::Closed:
      FHost.SetError(QX_Err_RequestFailed, "Send Command SetPort failed: TCP connection closed");
      logException(kTag + ".SendServerCmdSetPort Send Command SetPort failed: TCP connection closed");
      return false;
    case Exchange::Failed:
      FHost.SetError(QX_Err_RequestFailed, ex.message);
      logException(kTag + ".SendServerCmdSetPort " + ex.message);
      return false;
    case Exchange::Reply:
      break;
  }
  // With no response requested, a successful write alone means success.
  if (!responseNeeded) return true;
  const TReplyVerdict v = EvaluateSetPortReply(ex.reply, logText);
  if (!v.Result) {
    FHost.SetError(v.Code, v.Message);
    LogError(FLogId, kTag + ".SendServerCmdSetPort " + v.Message);
  }
  return v.Result;
}
