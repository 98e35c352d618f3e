/*
 * Runs the data server's side of the TCP service: a listener whose connection threads read
 * management request lines, parse them in DoRequest and start, test, feed or stop TTcpDataClient
 * senders, or answer archive and application-data requests from the store. Incoming report and log
 * lines are not routed on the caller's thread: TakeDllData, TakeLogData, SaveLogData and
 * ClearLogData queue numbered TFeedOp records under FFeedLock, and the single feed thread started
 * by the constructor applies them to the client list under FMutex, then lets idle senders write
 * outside that lock. The client list is guarded by FMutex, the store and its paths by FStoreMutex,
 * the application-data list and handler by FLockObj, and the last error by FErrorMutex. StopServer
 * sets FStopping before it stops the clients, the listener and the store, so a client started
 * meanwhile is not listed.
 */
#include "library/tcpserver/qx_tcp_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <typeinfo>

#include "core/archive_time.h"
#include "core/date_time_format.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/program_paths.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "platform/clock.h"
#include "platform/tcp_address.h"
#include "platform/thread.h"

namespace {

// Maps the exact text after a CONNECT's address to a data mode; the modes are consecutive, and
// each indexes one bit of FReceivedLogs relative to kTcpModeFirstLog.
struct TModeName {
  const char* text;
  uint8_t mode;
};
// DoConnect compares the whole data text with each entry, so a match must be exact in case and
// spelling, with nothing trailing.
constexpr TModeName kModeNames[] = {
    {"MODE=PHASELOG", 16}, {"MODE=FREQLOG", 17},   {"MODE=PHASEDIFFLOG", 18},        {"MODE=ULMLOG", 19},
    {"MODE=ULMDIFFLOG", 20}, {"MODE=PHASEPREDECESSORLOG", 21}, {"MODE=USERLOG1", 22}, {"MODE=USERLOG2", 23},
};

// The kind of measurement of a report line, from its first character.
uint8_t MeasurementKind(char c) {
  // Returns 1, 2 or 4 for the known first characters and 7 for any other. TakeDllData ignores kind
  // 7; any other kind that differs from the stored one clears bits 0 to 2 of FReceivedLogs. For
  // example, with kind 1 stored, a line starting with '3' gives kind 2, and those three log modes
  // are refused by CONNECT until their log lines arrive again.
  switch (c) {
    case '0': case '1': case '8': case '9': return 1;
    case '2': case '3': case 'A': case 'B': return 2;
    case '4': case '5': case 'C': case 'D': return 4;
    default: return 7;
  }
}

// Keeps exception and socket texts on a single line, both in the log and in answers sent to peers.
std::string oneLine(const std::string& s) { return ReplaceLineBreaks(s, ' '); }

// A refusal is a short line on a fresh connection: it fits the empty send
// buffer, and the listener never waits long on it.
constexpr uint32_t kRefusalWriteTimeoutMs = 100;

// The six commands DoRequest dispatches. The check comes after the address has been parsed, so an
// unknown command with a bad address is answered with the format error.
bool isKnownCommand(const std::string& cmd) {
  return cmd == "CONNECT" || cmd == "DISCONN" || cmd == "TRYBABY" || cmd == "ARCHIVE" || cmd == "GETDATA" ||
         cmd == "APPDATA";
}

}  // namespace

// The feed thread starts here, not in StartServer, so feed calls queue and are routed even while
// no listener runs; it lives until endFeedThread.
TQX_TcpServer::TQX_TcpServer(int logID) : FLogId(logID) {
  Log(FLogId, "TQX_TcpServer.Create");
  FOnAppData = [this](const std::string& command, std::string& response) { return DefaultAppData(command, response); };
  FFeedThread = std::thread([this] { FeedExecute(); });
}

// Clients and the listener are stopped before the feed thread ends. The last reset, taken under
// FStoreMutex, covers a store that StopServer left because the listener was not active.
TQX_TcpServer::~TQX_TcpServer() {
  Log(FLogId, "TQX_TcpServer.Destroy");
  StopServer();
  endFeedThread();
  std::lock_guard<std::mutex> lk(FStoreMutex);
  FStore.reset();
}

// Code and message are replaced together under FErrorMutex, so a reader never sees a code paired
// with another error's text; the last error wins.
void TQX_TcpServer::setError(TQX_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lk(FErrorMutex);
  FErrorCode = code;
  FErrorMessage = message;
}

std::string TQX_TcpServer::ErrorMessage() const {
  std::lock_guard<std::mutex> lk(FErrorMutex);
  return FErrorMessage;
}

TQX_Result TQX_TcpServer::ErrorCode() const {
  std::lock_guard<std::mutex> lk(FErrorMutex);
  return FErrorCode;
}

// Not locked. It is read only by the next start of the listener.
void TQX_TcpServer::SetBindAddress(const std::string& ip) { FBindAddress = ip; }

// An empty handler restores the default. DoAppData copies the handler under FLockObj and calls it
// after releasing the lock; DefaultAppData takes FLockObj itself, so calling it while the lock is
// held would deadlock on the non-recursive mutex.
void TQX_TcpServer::SetOnAppData(TQX_OnAppData handler) {
  std::lock_guard<std::mutex> lk(FLockObj);
  if (handler) {
    FOnAppData = std::move(handler);
    Log(FLogId, "TQX_TcpServer.SetOnAppData user defined handling");
  } else {
    FOnAppData = [this](const std::string& command, std::string& response) {
      return DefaultAppData(command, response);
    };
    Log(FLogId, "TQX_TcpServer.SetOnAppData default handling");
  }
}

// ---------------------------------------------------------------------------
// Start and stop

bool TQX_TcpServer::CreateServer() {
  // The limits and their refusal texts are taken from FMaxConnections and FMaxPerPeer at creation,
  // so later changes apply only after the next CreateServer. With a per-peer limit of 4, a refused
  // peer reads "ERR too many connections (at most 4 from one address)".
  Log(FLogId, "TQX_TcpServer.CreateServer");
  // Any std::exception while building leaves FServer empty, so StartServer returns false and its
  // next call tries to create the server again.
  try {
    platform::TcpServer::Handlers h;
    h.onConnect = [this](const platform::TcpServer::ConnectionPtr& c) { ServerConnect(c); };
    h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) { ServerExecute(c); };
    h.onDisconnect = [this](const platform::TcpServer::ConnectionPtr& c) { ServerDisconnect(c); };
    FServer = std::make_unique<platform::TcpServer>(std::move(h));
    const std::string total = std::to_string(FMaxConnections.load());
    FServer->setConnectionLimit(FMaxConnections.load(),
                                [this, total](const platform::TcpServer::ConnectionPtr& c) { ServerRefuse(c, total); });
    const std::string perPeer = std::to_string(FMaxPerPeer.load()) + " from one address";
    FServer->setPeerConnectionLimit(
        FMaxPerPeer.load(), [this, perPeer](const platform::TcpServer::ConnectionPtr& c) { ServerRefuse(c, perPeer); });
    return true;
  } catch (const std::exception& e) {
    setError(QX_Err_CreateServerFailed, oneLine(e.what()));
    LogError(FLogId, std::string("TQX_TcpServer.CreateServer failed (") + typeid(e).name() + "): " + e.what());
    FServer.reset();
    return false;
  }
}

bool TQX_TcpServer::Active() const { return FServer && FServer->active(); }

// A server already created and started on another nonzero port is stopped and rebuilt; aPort 0
// keeps the existing server and its port. FPort is read back from the server after the start, and
// the store path is built from it.
bool TQX_TcpServer::StartServer(uint16_t aPort) {
  if (!FServer) {
    if (!CreateServer()) return false;
  } else if (aPort != 0 && aPort != FServer->port()) {
    StopServer();
    if (!CreateServer()) return false;
  }
  if (!FServer->active()) {
    {
      std::lock_guard<std::mutex> lk(FMutex);
      // Cleared before the start, so StartData from the new connections lists its clients again
      // after an earlier StopServer.
      FStopping = false;
    }
    Log(FLogId, "TQX_TcpServer.StartServer aPort=" + std::to_string(aPort));
    const platform::IoResult r = FServer->start(aPort, FBindAddress);
    if (!r.ok()) {
      const std::string message = oneLine(r.error.message);
      setError(QX_Err_StartServerFailed, message);
      LogError(FLogId, "TQX_TcpServer.StartServer failed (ESocketError): " + message);
      return false;
    }
    FPort.store(FServer->port());
    Log(FLogId, "TCP-Server started on port: " + std::to_string(FPort.load()));
  }
  // Returns true even when the store cannot be made: the server then runs without archive, and
  // archive requests are answered "ERR no archive".
  std::lock_guard<std::mutex> lk(FStoreMutex);
  if (FStorageRoot.empty()) FStorageRoot = GetCommonDocumentsFolder() + "Q+X";
  if (FStorageRoot.back() != '/' && FStorageRoot.back() != '\\') FStorageRoot += '/';
  // Each port gets its own folder: root "D:/arch" and port 5000 give "D:/arch/5000/".
  FStoragePath = FStorageRoot + std::to_string(FPort.load()) + "/";
  // A second start on a running server keeps its store: a new one would
  // take the old one's lock and files from under it.
  if (!FStore) {
    try {
      FStore = std::make_unique<TStoreDataClass>(FLogId, FStoragePath);
      applyStorageEnabled();
    } catch (const std::exception& e) {
      LogException(FLogId, "TCP-Server-Archiv failed on path " + FStoragePath, e);
      FStore.reset();
    }
  }
  return true;
}

// Called with FStoreMutex held. Only enabling takes the folder's exclusive lock; a non-empty text
// from LockExclusive is the reason for the refusal. Disabling just passes the flag on.
void TQX_TcpServer::applyStorageEnabled() {
  if (!FStore) return;
  if (FStorageEnabled) {
    // A store that cannot hold its folder is dropped before it touches any
    // file there: the server runs without archive.
    const std::string refused = FStore->LockExclusive();
    if (!refused.empty()) {
      LogException(FLogId, "TCP-Server-Archiv failed on path " + FStoragePath, EStoreDataError(refused));
      FStore.reset();
      return;
    }
  }
  FStore->SetStorageEnabled(FStorageEnabled);
}

// FStopping is set first, under FMutex, so a StartData racing with the stop stops its own client
// instead of adding it to the list that StopAllData has just emptied. FServer is reset even when
// it was not active, so the next StartServer creates a new one.
bool TQX_TcpServer::StopServer() {
  if (!FServer) return true;
  if (FServer->active()) {
    Log(FLogId, "TQX_TcpServer.StopServer");
    {
      std::lock_guard<std::mutex> lk(FMutex);
      FStopping = true;
    }
    StopAllData();
    FServer->stop();
    Log(FLogId, "TQX_TcpServer.StopServer: Server stopped on port: " + std::to_string(FPort.load()));
    std::lock_guard<std::mutex> lk(FStoreMutex);
    FStore.reset();
  }
  FServer.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Storage

std::string TQX_TcpServer::SetStorageRoot(const std::string& Value) {
  // Refused while a store exists; an empty result means the root was accepted. It takes effect at
  // the next StartServer that creates a store.
  std::lock_guard<std::mutex> lk(FStoreMutex);
  if (FStore) {
    const std::string r = "Can't change archiv path. Archiv path in use: " + FStorageRoot;
    LogError(FLogId, r);
    return r;
  }
  FStorageRoot = Value;
  return std::string();
}

std::string TQX_TcpServer::StorageRootPath() const {
  std::lock_guard<std::mutex> lk(FStoreMutex);
  return FStorageRoot;
}

bool TQX_TcpServer::HasStore() const {
  std::lock_guard<std::mutex> lk(FStoreMutex);
  return FStore != nullptr;
}

// Logs only on a change but applies every time, so enabling again while a store exists retries the
// exclusive lock.
void TQX_TcpServer::SetStorageEnabled(bool Value) {
  std::lock_guard<std::mutex> lk(FStoreMutex);
  if (Value != FStorageEnabled) Log(FLogId, std::string("TQX_TcpServer.SetStorageEnabled ") + (Value ? "True" : "False"));
  FStorageEnabled = Value;
  applyStorageEnabled();
}

// Data is dropped while there is no store. Exceptions from the store are logged and not passed on
// to the caller's thread.
void TQX_TcpServer::ArchiveData(const std::string& Data) {
  std::lock_guard<std::mutex> lk(FStoreMutex);
  if (!FStore) return;
  try {
    FStore->TakeData(Data);
  } catch (const std::exception& e) {
    LogException(FLogId, "TQX_TcpServer.ArchiveData", e);
  }
}

// ---------------------------------------------------------------------------
// Management connections

void TQX_TcpServer::ServerConnect(const platform::TcpServer::ConnectionPtr& c) {
  // Only logs; the request is read by ServerExecute.
  Log(FLogId, "TCP-Server.ServerConnect: " + c->endpointsText());
}

void TQX_TcpServer::ServerDisconnect(const platform::TcpServer::ConnectionPtr& c) {
  Log(FLogId, "TCP-Server.ServerDisconnect: " + c->endpointsText());
  Log(FLogId, "TCP-Server.ServerDisconnect: Disconnect Client-Connection");
  c->close();
  Log(FLogId, "TCP-Server.ServerDisconnect: Disconnect Client-Connection ok");
}

// DoRequest runs on this connection's thread, so a slow CONNECT or GETDATA delays only this peer.
// The idle time restarts once the answer is computed, before the write, so time spent inside
// DoRequest never counts as idle. An Aborted write is neither logged nor closed here.
void TQX_TcpServer::answerRequest(const platform::TcpServer::ConnectionPtr& c, const std::string& line,
                                  SteadyTime& idleSince) {
  Log(FLogId, "TCP-Server.ServerExecute: request=" + Latin1ToUtf8(line));
  const std::string answer = DoRequest(line, c->peer());
  Log(FLogId, "TCP-Server.ServerExecute: response=" + Latin1ToUtf8(answer));
  // Idle from here: the peer has had all it asked for once the answer is out.
  idleSince = platform::clock().steadyNow();
  const platform::IoResult w = c->write(answer + "\r\n");
  if (!w.ok() && w.status != platform::IoStatus::Aborted) {
    LogError(FLogId, "TCP-Server.ServerExecute: answer not sent: " + DataServerSocketText(FLogId, w));
    // What is left of the answer must not run into the next one.
    c->close();
  }
}

// Called by the connection limits. The write's result is ignored, and the short timeout keeps the
// listener from waiting on a peer that reads nothing.
void TQX_TcpServer::ServerRefuse(const platform::TcpServer::ConnectionPtr& c, const std::string& bound) {
  const std::string answer = "ERR too many connections (at most " + bound + ")";
  LogError(FLogId, "TCP-Server.ServerConnect: " + answer + ", " + c->endpointsText());
  c->setWriteTimeoutMs(kRefusalWriteTimeoutMs);
  c->write(answer + "\r\n");
}

void TQX_TcpServer::ServerExecute(const platform::TcpServer::ConnectionPtr& c) {
  // One call serves the connection until it ends, so that the first request
  // line (timed from the opening) is told from later ones (timed from their
  // first byte, after at most the idle time).
  // A peer that does not take its answers is as idle as one that says nothing.
  c->setWriteTimeoutMs(FIdleTimeoutMs.load());
  // Any exception ends the connection with the error recorded, instead of leaving it open and
  // unread.
  try {
    SteadyTime idleSince = platform::clock().steadyNow();
    for (bool first = true; serveRequest(c, first, idleSince); first = false) {
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("TCP-Server.ServerExecute.Exception(") + typeid(e).name() +
                                "): " + oneLine(e.what()) + ", Socket=" + c->endpointsText();
    setError(QX_Err_ReceiveServerFailed, message);
    LogError(FLogId, message);
    c->close();
  }
}

// With kWaitForever there is no idle bound. Otherwise the socket is waited on in slices of at most
// FIdleCheckMs, and the idle time is recomputed from the clock after each slice. For example, with
// idle 30000 ms, slices of 1000 ms and 29500 ms already idle, the wait is min(500, 1000) = 500 ms.
// Input, close or error end the wait at once.
platform::IoResult TQX_TcpServer::waitForRequest(const platform::TcpServer::ConnectionPtr& c, SteadyTime idleSince) {
  const uint32_t idleMs = FIdleTimeoutMs.load();
  if (idleMs == platform::kWaitForever) return c->waitForInput(platform::kWaitForever);
  // The idle time is read off the process clock between waits on the socket.
  for (;;) {
    if (FIdleCheckHook) FIdleCheckHook();
    const int64_t idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().steadyNow() - idleSince).count();
    if (idle >= idleMs) return platform::IoResult::of(platform::IoStatus::Timeout);
    const platform::IoResult r = c->waitForInput(static_cast<uint32_t>(std::min<int64_t>(idleMs - idle, FIdleCheckMs)));
    if (r.status != platform::IoStatus::Timeout) return r;
  }
}

// Returns true while the connection should be served further. The first line is read without a
// prior wait, so FRequestTimeoutMs bounds it from the opening; later lines first wait up to the
// idle time for input and then must be complete within FRequestTimeoutMs.
bool TQX_TcpServer::serveRequest(const platform::TcpServer::ConnectionPtr& c, bool first, SteadyTime& idleSince) {
  const uint32_t timeoutMs = FRequestTimeoutMs.load();
  std::string line;
  platform::IoResult r = first ? platform::IoResult::success() : waitForRequest(c, idleSince);
  if (r.status == platform::IoStatus::Timeout) {
    Log(FLogId, "TCP-Server.ServerExecute: no request for " + std::to_string(FIdleTimeoutMs.load()) +
                    " ms, close connection " + c->endpointsText());
    c->close();
    return false;
  }
  if (r.ok()) r = c->readLine(line, timeoutMs, kTcpRequestMaxLineLength);
  switch (r.status) {
    case platform::IoStatus::Ok:
      // An empty line gets no answer, but it counts as activity and restarts the idle time.
      if (line.empty()) {
        LogError(FLogId, "TCP-Server.ServerExecute: empty request, Timeout=False");
        idleSince = platform::clock().steadyNow();
      } else {
        answerRequest(c, line, idleSince);
      }
      return true;
    case platform::IoStatus::Timeout:
      // Tells a peer that sent nothing from one that stopped in the middle of a line; both are
      // closed.
      if (c->pendingInput() == 0)
        LogError(FLogId, "TCP-Server.ServerExecute: empty request, Timeout=True");
      else
        LogError(FLogId, "TCP-Server.ServerExecute: request line unfinished after " + std::to_string(timeoutMs) +
                             " ms, " + c->endpointsText());
      LogError(FLogId, "TCP-Server.ServerExecute: close connection");
      c->close();
      Log(FLogId, "TCP-Server.ServerExecute: close connection ok");
      return false;
    // A request line the peer ended by closing is still answered before the close.
    case platform::IoStatus::Closed:
      // A last request the peer ended by closing still gets its answer.
      if (!line.empty()) answerRequest(c, line, idleSince);
      Log(FLogId, "TCP-Server.ServerExecute ignore Exception Connection Closed Gracefully.");
      c->close();
      return false;
    // Returns without closing the connection or logging.
    case platform::IoStatus::Aborted:
      return false;
    case platform::IoStatus::Error:
      break;
  }
  // readLine reports a line over kTcpRequestMaxLineLength as EMSGSIZE; this closes the connection
  // without recording an error.
  if (r.error.code == EMSGSIZE) {
    LogError(FLogId, "TCP-Server.ServerExecute: request longer than " + std::to_string(kTcpRequestMaxLineLength) +
                         " bytes, close connection " + c->endpointsText());
    c->close();
    return false;
  }
  const std::string message = "TCP-Server.ServerExecute.SocketException: " + DataServerSocketText(FLogId, r);
  setError(QX_Err_ReceiveServerFailed, message);
  LogError(FLogId, message);
  // A failed read does not heal: end the connection instead of spinning on it.
  c->close();
  return false;
}

// ---------------------------------------------------------------------------
// Requests

std::string TQX_TcpServer::DoRequest(const std::string& line, const platform::SocketAddress& peer) {
  std::string answer = "ERR unknown request: " + line;
  if (line.find(' ') != kTcpRequestCommandLength) return answer;
  const std::string cmd = line.substr(0, kTcpRequestCommandLength);
  std::string rest = line.substr(kTcpRequestCommandLength + 1);
  Log(FLogId, "TCP-Server.DoRequest: req=" + Latin1ToUtf8(cmd));
  answer = "ERR bad format (IP:Port): " + rest;
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || colon < 7) return answer;
  const std::string ip = rest.substr(0, colon);
  rest = rest.substr(colon + 1);
  Log(FLogId, "TCP-Server.DoRequest: ip=" + Latin1ToUtf8(ip));
  if (!IsValidIPAddress(ip)) return answer;
  std::string portText = rest, data;
  const size_t blank = rest.find(' ');
  // A blank right after the colon leaves the whole rest, blank included, as the port text.
  if (blank != std::string::npos && blank >= 1) {
    portText = rest.substr(0, blank);
    data = rest.substr(blank + 1);
  }
  Log(FLogId, "TCP-Server.DoRequest: port=" + Latin1ToUtf8(portText));
  if (!IsWordValue(portText)) return answer;
  Log(FLogId, "TCP-Server.DoRequest: data=" + Latin1ToUtf8(data));
  const uint16_t port = static_cast<uint16_t>(StrToInt(portText));
  // Checked before the address rule, so an unsupported command gets the same answer from any peer.
  if (!isKnownCommand(cmd)) return "ERR request not supported: " + cmd;
  uint32_t requested = 0;
  // With the check on, the requested IPv4 address must equal the peer's own, so a peer can have
  // data sent only to itself.
  if (FCheckRequestAddress.load() && (!platform::ParseIPv4(ip, requested) || requested != peer.ip)) {
    answer = "ERR address not allowed: " + ip + ":" + portText;
    LogError(FLogId, "TCP-Server.DoRequest: " + answer + ", Peer=" + peer.text());
    return answer;
  }
  if (cmd == "CONNECT") return DoConnect(ip, port, data);
  if (cmd == "DISCONN") return DoDisconnect(ip, port);
  if (cmd == "TRYBABY") return DoTry(ip, port);
  if (cmd == "ARCHIVE") return DoArchive(ip, port, data);
  if (cmd == "GETDATA") return DoGet(ip, port, data);
  // Only APPDATA is left here, since isKnownCommand passed and the other five returned above.
  return DoAppData(ip, port, data);
}

// Each client gets the current sender settings; the write hook is read under FFeedLock, the lock
// that guards it.
TQX_TcpServer::ClientPtr TQX_TcpServer::newClient(const std::string& ip, uint16_t port, uint8_t mode, bool withStamp,
                                                  const std::string& format) {
  TClientThreadOptions sender;
  sender.wakeMs = FSenderWakeMs.load();
  sender.maxQueueBytes = FMaxClientQueueBytes.load();
  {
    std::lock_guard<std::mutex> lk(FFeedLock);
    sender.beforeWrite = FSenderWriteHook;
  }
  return std::make_shared<TTcpDataClient>(FLogId, ip, port, mode, withStamp, format, FConnectTimeoutMs.load(),
                                          kTcpDataSendTimeoutMs, std::move(sender));
}

// Caller holds FMutex. Returns the first client with this host and port.
TQX_TcpServer::ClientPtr TQX_TcpServer::findClient(const std::string& ip, uint16_t port) {
  for (const auto& c : FClientList)
    if (c->Host() == ip && c->Port() == port) return c;
  return nullptr;
}

// Ten is the length of " UTC-Time=", so "MODE=FREQLOG UTC-Time=X" gives a stamped client with
// format "X" and mode text "MODE=FREQLOG". Empty mode text asks for all reports.
std::string TQX_TcpServer::DoConnect(const std::string& ip, uint16_t port, std::string data) {
  bool withStamp = false;
  std::string format;
  const size_t k = data.find(" UTC-Time=");
  if (k != std::string::npos) {
    withStamp = true;
    format = data.substr(k + 10);
    data = data.substr(0, k);
  }
  std::string answer = "ERR bad format (MODE=): " + data;
  uint8_t mode = 0;
  if (data.empty()) {
    mode = kTcpModeAllReports;
  } else {
    for (const auto& m : kModeNames)
      if (data == m.text) mode = m.mode;
    if (mode == 0) return answer;
  }
  // The format reaches only our own formatter; a malformed one is refused.
  if (withStamp && !ValidateDateTimeFormat(format)) return "ERR bad format (UTC-Time=): " + format;
  answer = "ERR mode not available: " + data;
  // A log mode is served only after a line of its log type has set its bit in FReceivedLogs; the
  // all-reports mode is always available.
  if (mode != kTcpModeAllReports && (FReceivedLogs.load() & (1u << (mode - kTcpModeFirstLog))) == 0) return answer;
  auto client = newClient(ip, port, mode, withStamp, format);
  // StartData writes the answer and lists the client only when it has connected.
  StartData(client, answer);
  return answer;
}

// Removed under FMutex and stopped outside it. An unknown client leaves the answer empty, so the
// peer gets a bare line break.
std::string TQX_TcpServer::DoDisconnect(const std::string& ip, uint16_t port) {
  std::string answer;
  ClientPtr client;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    client = findClient(ip, port);
    if (client) std::erase(FClientList, client);
  }
  if (client) StopData(client, answer);
  return answer;
}

// A client absent from the list gets a text without the "ERR" prefix.
std::string TQX_TcpServer::DoTry(const std::string& ip, uint16_t port) {
  std::lock_guard<std::mutex> lk(FMutex);
  return findClient(ip, port) ? "OK" : "Unknown client: " + ip + ":" + std::to_string(port);
}

// Returns an empty text when the request may go on, with t set to the parsed start. The store is
// checked again after parsing because FStoreMutex was released in between and StopServer may have
// dropped it. Only EConvertError from parsing is caught.
std::string TQX_TcpServer::checkArchiveRequest(const char* method, const std::string& data, TDateTime& t) {
  std::string answer;
  {
    std::lock_guard<std::mutex> lk(FStoreMutex);
    if (!FStore) {
      answer = "ERR no archive";
      LogError(FLogId, std::string("TQX_TcpServer.") + method + ": " + answer);
      return answer;
    }
  }
  try {
    t = ArchiveStrToDateTime(data);
  } catch (const EConvertError& e) {
    answer = "ERR bad format (StartTime): " + data;
    LogException(FLogId, std::string("TQX_TcpServer.") + method + ": " + answer, e);
    return answer;
  }
  std::lock_guard<std::mutex> lk(FStoreMutex);
  if (!FStore || !FStore->IsArchiveData(t)) {
    answer = FStore ? "ERR no archive data" : "ERR no archive";
    LogError(FLogId, std::string("TQX_TcpServer.") + method + ": " + answer + ", UTC=" + DateTimeToArchiveStr(t));
  }
  return answer;
}

// Validates the start hour and connects an archive-mode client; no archive data is sent here,
// since each hour is asked for by a GETDATA naming the same address.
std::string TQX_TcpServer::DoArchive(const std::string& ip, uint16_t port, const std::string& data) {
  TDateTime t;
  std::string answer = checkArchiveRequest("DoArchive", data, t);
  if (!answer.empty()) return answer;
  Log(FLogId, "TQX_TcpServer.DoArchive: start=" + DateTimeToArchiveStr(t));
  auto client = newClient(ip, port, kTcpModeArchive, false, std::string());
  StartData(client, answer);
  return answer;
}

// The client must already be listed under this address. A file fault is reported by its text; a
// sending fault by the client's message.
std::string TQX_TcpServer::DoGet(const std::string& ip, uint16_t port, const std::string& data) {
  TDateTime t;
  std::string answer = checkArchiveRequest("DoGet", data, t);
  if (!answer.empty()) return answer;
  ClientPtr client;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    client = findClient(ip, port);
  }
  if (!client) {
    answer = "ERR unknown client: " + ip + ":" + std::to_string(port);
    LogError(FLogId, "TQX_TcpServer.DoGet: " + answer);
    return answer;
  }
  answer = "OK";
  std::string fault;
  const TQX_Result sent = SendArchive(client, t, fault);
  if (sent != QX_No_Err) {
    // A file that cannot be read whole sends nothing: say what is wrong where.
    const std::string reason = sent == QX_DLL_internalError ? oneLine(fault) : client->ErrorMessage();
    answer = "ERR sending archive data failed: " + reason;
    LogError(FLogId, "TQX_TcpServer.DoGet: " + answer);
  }
  return answer;
}

// The handler runs outside FLockObj. When it returns false, the default handler also runs and
// writes its own answer. An empty answer at the end is reported as an unknown client.
std::string TQX_TcpServer::DoAppData(const std::string& ip, uint16_t port, const std::string& data) {
  std::string answer;
  bool known;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    known = findClient(ip, port) != nullptr;
  }
  if (known) {
    TQX_OnAppData handler;
    {
      std::lock_guard<std::mutex> lk(FLockObj);
      handler = FOnAppData;
    }
    if (!handler(data, answer)) DefaultAppData(data, answer);
  }
  if (answer.empty()) {
    answer = "ERR: Unknown client: " + ip + ":" + std::to_string(port);
    LogError(FLogId, "TQX_TcpServer.DoAppData: " + answer);
  }
  return answer;
}

// Stores at most kTcpAppDataMaxStrings commands, first in first out, for GetAppData. It returns
// true in both cases, so DoAppData takes its answer as final.
bool TQX_TcpServer::DefaultAppData(const std::string& command, std::string& response) {
  Log(FLogId, "TQX_TcpServer.DefaultAppData " + Latin1ToUtf8(command));
  {
    std::lock_guard<std::mutex> lk(FLockObj);
    if (FAppDataList.size() < kTcpAppDataMaxStrings) {
      FAppDataList.push_back(command);
      Log(FLogId, "TQX_TcpServer.AddAppData " + Latin1ToUtf8(command));
      response = "OK";
    } else {
      response = "ERR: Too many strings";
    }
  }
  LogError(FLogId, "TQX_TcpServer.DefaultAppData: " + response);
  return true;
}

// Takes the oldest stored command; an empty string means none is waiting.
std::string TQX_TcpServer::GetAppData() {
  std::string s;
  {
    std::lock_guard<std::mutex> lk(FLockObj);
    if (FAppDataList.empty()) return s;
    s = std::move(FAppDataList.front());
    FAppDataList.pop_front();
  }
  Log(FLogId, "TQX_TcpServer.GetAppData " + Latin1ToUtf8(s));
  return s;
}

// ---------------------------------------------------------------------------
// Data clients

TQX_Result TQX_TcpServer::StartData(const ClientPtr& client, std::string& response) {
  Log(FLogId, "TCP-Server.StartData: Client created" + client->ToString());
  TQX_Result r = client->StartData(response);
  if (r == QX_No_Err) {
    if (FDataClientStartedHook) FDataClientStartedHook();
    std::unique_lock<std::mutex> lk(FMutex);
    if (!FStopping) {
      client->SetFirstFeed(FFeedSeq.load());
      FClientList.push_back(client);
      setError(r, ErrorMessage());
      return r;
    }
    lk.unlock();
    // The server is stopping: this client must not outlive it.
    std::string ignored;
    client->StopData(ignored);
    response = "ERR Connect to data server failed: server stopped";
    r = QX_Err_ConnectFailed;
  }
  setError(r, client->ErrorMessage());
  return r;
}

TQX_Result TQX_TcpServer::StopData(const ClientPtr& client, std::string& response) {
  Log(FLogId, "TCP-Server.StopData: " + client->ToString());
  return client->StopData(response);
}

// The list is swapped out under FMutex, so the feed thread routes nothing more to these clients
// while they stop, in reverse order of joining. Returns true only when every StopData answered
// "OK".
bool TQX_TcpServer::StopAllData() {
  std::vector<ClientPtr> clients;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    clients.swap(FClientList);
  }
  bool allOk = true;
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    std::string response;
    StopData(*it, response);
    allOk = allOk && response == "OK";
  }
  return allOk;
}

// Runs on the feed thread with FMutex held. A sender to be woken is put in FWakeList, which
// FeedExecute empties and writes after releasing the lock.
TQX_Result TQX_TcpServer::SendData(const ClientPtr& client, const TFedLine& line) {
  // The sender writes this send's log line when it writes the line.
  const TQX_Result r = client->SendData(line, &FWakeList);
  if (r != QX_No_Err) {
    const std::string message = client->ErrorMessage();
    setError(r, message);
    LogError(FLogId, "TcpServer.SendData meldet " + message);
  }
  return r;
}

// Caller holds FMutex. Walks backwards so an erase does not skip the next client. The clients are
// only collected here; stopRemoved stops them after FMutex is released.
void TQX_TcpServer::takeNotConnected(const std::string& logText, std::vector<ClientPtr>& removed) {
  for (size_t i = FClientList.size(); i-- > 0;) {
    if (!FClientList[i]->notConnected()) continue;
    LogError(FLogId, logText + FClientList[i]->ToString());
    removed.push_back(FClientList[i]);
    FClientList.erase(FClientList.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TQX_TcpServer::stopRemoved(std::vector<ClientPtr>& removed) {
  for (auto& c : removed) {
    std::string ignored;
    c->StopData(ignored);
  }
  removed.clear();
}

// ---------------------------------------------------------------------------
// Feeding

void TQX_TcpServer::queueFeed(TFeedOp op, const std::function<void()>& noteAtOnce) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(FFeedLock);
    if (noteAtOnce) noteAtOnce();
    op.seq = FFeedSeq.load();
    FFeedSeq.store(op.seq + 1);
    wake = FFeedIdle && FFeedOps.empty();
    FFeedOps.push_back(std::move(op));
  }
  if (wake) FFeedEvent.notify_one();
}

// An empty line counts as kind 7 and changes no mode state, but it is still queued so saved log
// lines are checked.
void TQX_TcpServer::TakeDllData(const std::string& data) {
  // What a CONNECT asks is known at once, not when the line is routed.
  const uint8_t kind = data.empty() ? 7 : MeasurementKind(data[0]);
  queueFeed(TFeedOp{TFeedOp::ReportLine, MakeFedLine(data)}, [&] {
    if (kind == 7) return;
    if (kind != FReceivedModeZEB.load()) FReceivedLogs.fetch_and(static_cast<uint8_t>(~0x07u));
    FReceivedModeZEB.store(kind);
  });
}

// A line with an invalid type is logged and queued as an empty line, so CheckSavedData still runs;
// the shift only happens for a valid type.
void TQX_TcpServer::TakeLogData(const std::string& data, int logType) {
  const bool valid = logType >= 0 && logType < kTcpLogTypeCount;
  if (!data.empty() && !valid)
    LogError(FLogId, "TQX_TcpServer.TakeLogData logType(" + std::to_string(logType) + ") abgewiesen");
  if (!data.empty() && valid && FLowLevelLog.load())
    Log(FLogId, "TQX_TcpServer.TakeLogData(" + std::to_string(logType) + "): " + Latin1ToUtf8(data));
  // Without a line (none, or of no type) the kept lines are still looked at.
  const bool line = !data.empty() && valid;
  queueFeed(TFeedOp{TFeedOp::LogLine, MakeFedLine(line ? data : std::string()), logType}, [&] {
    if (line) FReceivedLogs.fetch_or(static_cast<uint8_t>(1u << logType));
  });
}

// Rejected before queueing, so saveLog only ever sees types within kTcpLogTypeCount.
void TQX_TcpServer::SaveLogData(const std::string& data, int logType, int code, int subCode) {
  if (logType < 0 || logType >= kTcpLogTypeCount) {
    LogError(FLogId, "TQX_TcpServer.SaveLogData logType(" + std::to_string(logType) + ") abgewiesen");
    return;
  }
  if (FLowLevelLog.load())
    Log(FLogId, "TQX_TcpServer.SaveLogData(" + std::to_string(logType) + "): " + Latin1ToUtf8(data) +
                    ", code=" + std::to_string(code) + "=$" + IntToHex(static_cast<uint32_t>(code), 4) +
                    ", subCode=" + std::to_string(subCode));
  queueFeed(TFeedOp{TFeedOp::SaveLog, MakeFedLine(data), logType, code, subCode});
}

// Not range-checked; an out-of-range type simply matches no saved item in clearLog.
void TQX_TcpServer::ClearLogData(int logType, int code, int subCode) {
  queueFeed(TFeedOp{TFeedOp::ClearLog, {}, logType, code, subCode});
}

// FFeedIdle is true only while waiting, which queueFeed uses to decide whether to notify. The hook
// is copied under FFeedLock and called outside it. Each op's exception is logged on its own, so
// one failure does not drop the ops after it.
void TQX_TcpServer::FeedExecute() {
  platform::SetCurrentThreadName("TcpServerFeed");
  std::vector<TFeedOp> ops;
  std::vector<ClientPtr> removed;
  for (;;) {
    std::function<void()> hook;
    {
      std::unique_lock<std::mutex> lk(FFeedLock);
      FFeedIdle = true;
      FFeedEvent.wait(lk, [this] { return FFeedTerminated || !FFeedOps.empty(); });
      FFeedIdle = false;
      if (FFeedTerminated) return;
      ops.swap(FFeedOps);
      hook = FFeedHook;
    }
    if (hook) hook();
    // Everything queued meanwhile is routed in one go; then, outside the
    // server's lock, each idle sender's lines are written from here as far
    // as its connection takes them at once (waking a thread per line and
    // client would cost more than the writes), the rest by the sender.
    std::vector<TClientThreadPtr> wake;
    {
      std::lock_guard<std::mutex> lk(FMutex);
      for (const TFeedOp& op : ops) {
        try {
          applyFeed(op, removed);
        } catch (const std::exception& e) {
          LogException(FLogId, "TQX_TcpServer.FeedExecute", e);
        }
      }
      wake.swap(FWakeList);
    }
    ops.clear();
    for (const auto& t : wake) t->WriteNow();
    stopRemoved(removed);
  }
}

// Ops still queued when the flag is seen are not applied.
void TQX_TcpServer::endFeedThread() {
  {
    std::lock_guard<std::mutex> lk(FFeedLock);
    FFeedTerminated = true;
  }
  FFeedEvent.notify_one();
  if (FFeedThread.joinable()) FFeedThread.join();
}

void TQX_TcpServer::applyFeed(const TFeedOp& op, std::vector<ClientPtr>& removed) {
  switch (op.kind) {
    case TFeedOp::ReportLine:
      feedReportLine(op, removed);
      return;
    case TFeedOp::LogLine:
      feedLogLine(op, removed);
      return;
    case TFeedOp::SaveLog:
      saveLog(op);
      return;
    case TFeedOp::ClearLog:
      clearLog(op);
      return;
  }
}

// Sends each saved line of a client's log mode that it lacks, using the current op's stamp. A line
// is marked as had only after a successful send, so a failed one is tried again on the next op.
void TQX_TcpServer::CheckSavedData(const TFeedOp& op) {
  if (FSavedLogs.empty()) return;
  for (const auto& client : FClientList) {
    if (!takesPart(client, op)) continue;
    for (const auto& item : FSavedLogs) {
      if (client->Mode() != item->logType || client->HasSavedLog(item.get())) continue;
      Log(FLogId, "TcpServer.CheckSavedData: send to client " + client->ToString() + ", data=" + Latin1ToUtf8(item->data));
      if (SendData(client, TFedLine{std::make_shared<const std::string>(item->data), op.line.stamp}) == QX_No_Err)
        client->AddSavedLog(item.get());
    }
  }
}

// Sends a kept 7901 or 7902 report line with the current op's stamp; true on success.
bool TQX_TcpServer::sendKeptLine(const ClientPtr& client, const std::string& kept, const char* code, TDateTime stamp) {
  if (LogWillWrite(FLogId))
    Log(FLogId, std::string("TcpServer.TakeDllData: send ") + code + " to client " + client->ToString());
  return SendData(client, TFedLine{std::make_shared<const std::string>(kept), stamp}) == QX_No_Err;
}

// Keeps the latest 7901 and 7902 report lines. Each all-reports client that has not yet had them
// gets them before the current line, unless the current line is that report. For example, a client
// that joined after both were kept and now receives a line "1234..." gets the 7901 line, the 7902
// line and then "1234...". After a failed send, only clients that report notConnected are removed.
void TQX_TcpServer::feedReportLine(const TFeedOp& op, std::vector<ClientPtr>& removed) {
  CheckSavedData(op);
  const std::string& data = *op.line.text;
  if (data.empty()) return;
  if (data.starts_with("7901")) {
    F7901 = data;
    Log(FLogId, "TcpServer.TakeDllData: bewahre 7901-Report " + Latin1ToUtf8(data));
  } else if (data.starts_with("7902")) {
    F7902 = data;
    Log(FLogId, "TcpServer.TakeDllData: bewahre 7902-Report " + Latin1ToUtf8(data));
  }
  // Compared after the update above, so a fresh 7901 line equals F7901 and is not sent twice to
  // the same client.
  const bool is7901 = data == F7901, is7902 = data == F7902;
  bool failed = false;
  for (const auto& client : FClientList) {
    if (client->Mode() != kTcpModeAllReports || !takesPart(client, op)) continue;
    if (!client->Is7901Send() && !F7901.empty() && !is7901) {
      if (sendKeptLine(client, F7901, "7901", op.line.stamp))
        client->Set7901Send(true);
      else
        failed = true;
    }
    if (!client->Is7902Send() && !F7902.empty() && !is7902) {
      if (sendKeptLine(client, F7902, "7902", op.line.stamp))
        client->Set7902Send(true);
      else
        failed = true;
    }
    if (SendData(client, op.line) == QX_No_Err) {
      if (is7901)
        client->Set7901Send(true);
      else if (is7902)
        client->Set7902Send(true);
    } else {
      failed = true;
    }
  }
  if (failed) takeNotConnected("TcpServer.TakeDllData: lösche Client ", removed);
}

// Log lines go only to clients whose mode equals logType + kTcpModeFirstLog.
void TQX_TcpServer::feedLogLine(const TFeedOp& op, std::vector<ClientPtr>& removed) {
  CheckSavedData(op);
  if (op.line.text->empty()) return;
  bool failed = false;
  for (const auto& client : FClientList)
    if (client->Mode() == op.logType + kTcpModeFirstLog && takesPart(client, op) &&
        SendData(client, op.line) != QX_No_Err)
      failed = true;
  if (failed) takeNotConnected("TQX_TcpServer.TakeLogData: lösche Client ", removed);
}

// Items are keyed by mode, code and subCode; a new text replaces the old one in place. Clients
// already listed are only marked as having the item; they are not sent it, so CheckSavedData
// delivers it only to clients without the mark.
void TQX_TcpServer::saveLog(const TFeedOp& op) {
  const int mode = op.logType + kTcpModeFirstLog;
  TSaveLogItem* item = nullptr;
  for (const auto& it : FSavedLogs)
    if (it->logType == mode && it->code == op.code && it->subCode == op.subCode) item = it.get();
  if (item) {
    item->data = *op.line.text;
  } else {
    FSavedLogs.push_back(std::make_unique<TSaveLogItem>(mode, op.code, op.subCode, *op.line.text));
    item = FSavedLogs.back().get();
  }
  for (const auto& client : FClientList)
    if (client->Mode() == mode && takesPart(client, op) && !client->HasSavedLog(item)) client->AddSavedLog(item);
}

// Clients hold the item's address, so their marks are cleared before the item is freed. Only the
// first matching item is removed.
void TQX_TcpServer::clearLog(const TFeedOp& op) {
  const int mode = op.logType + kTcpModeFirstLog;
  for (auto it = FSavedLogs.begin(); it != FSavedLogs.end(); ++it) {
    if ((*it)->logType != mode || (*it)->code != op.code || (*it)->subCode != op.subCode) continue;
    for (const auto& client : FClientList)
      if (client->Mode() == mode) client->ClearSavedLog(it->get());
    FSavedLogs.erase(it);
    return;
  }
}

// The file name is taken under FStoreMutex, and the file is opened and checked outside it. A
// missing store or an unreadable file gives QX_DLL_internalError with the reason in fault; an
// empty hour succeeds without sending anything.
TQX_Result TQX_TcpServer::SendArchive(const ClientPtr& client, TDateTime t, std::string& fault) {
  std::string fileName;
  {
    std::lock_guard<std::mutex> lk(FStoreMutex);
    if (!FStore) return QX_DLL_internalError;
    fileName = FStore->GetArchiveFilename(t);
  }
  // The whole file is checked before anything is sent; then it goes out a
  // piece at a time as the receiver takes it, so a request holds one piece,
  // not the hour.
  auto hour = TArchiveHourFile::Open(fileName, t, fault, [this](TDateTime start, TDateTime end) {
    Log(FLogId, "TQX_TcpServer.SendArchive ignore record " + DateTimeToArchiveStr(start) + "-" +
                    DateTimeToArchiveStr(end));
  });
  if (!hour) {
    LogError(FLogId, "TQX_TcpServer.SendArchive: " + fileName + ": " + fault);
    // The peer learns the hour file's name, not the server's folders.
    fault = std::filesystem::path(fileName).filename().string() + ": " + fault;
    return QX_DLL_internalError;
  }
  if (FArchiveLoadedHook) FArchiveLoadedHook();
  if (hour->Size() == 0) return QX_No_Err;
  const TQX_Result result = client->SendArchiv(std::shared_ptr<TArchiveHourFile>(std::move(hour)));
  if (result != QX_No_Err) LogError(FLogId, "TQX_TcpServer.SendArchive break after error");
  return result;
}

// ---------------------------------------------------------------------------
// Statistics

int TQX_TcpServer::GetClientCount() {
  std::lock_guard<std::mutex> lk(FMutex);
  return static_cast<int>(FClientList.size());
}

// Builds "index: count " for each client, for example "0: 12 1: 0 ", with a trailing blank.
std::string TQX_TcpServer::GetClientsRemainingDataCount() {
  std::lock_guard<std::mutex> lk(FMutex);
  std::string s;
  for (size_t i = 0; i < FClientList.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClientList[i]->GetRemainingDataCount()) + " ";
  return s;
}

std::string TQX_TcpServer::GetClientsSendCount() {
  std::lock_guard<std::mutex> lk(FMutex);
  std::string s;
  for (size_t i = 0; i < FClientList.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClientList[i]->SendCount()) + " ";
  return s;
}

std::string TQX_TcpServer::GetClientString() {
  std::lock_guard<std::mutex> lk(FMutex);
  std::string s;
  for (size_t i = 0; i < FClientList.size(); ++i) s += std::to_string(i) + ": " + FClientList[i]->ToString() + " ";
  return s;
}

std::string TQX_TcpServer::GetClientsTimeString() {
  std::lock_guard<std::mutex> lk(FMutex);
  std::string s;
  for (size_t i = 0; i < FClientList.size(); ++i)
    s += std::to_string(i) + ": per string=" + FormatSizeNumber(FClientList[i]->TimeMikro()) + " ";
  return s;
}
