/*
 * Receives a server's log over two kinds of TCP connection. The management side opens a short
 * connection for each request (CONNECT, ARCHIVE, GETDATA, DISCONN, TRYBABY, APPDATA), sends one
 * line and reads one answer line. The data side is a local listener that the server connects back
 * to; after an authentication line from the expected peer, its text lines, or in archive mode its
 * binary records, go to the owner's callbacks. The owner polls CheckDataTransferInterrupted, which
 * hands on queued archive chunks, asks for the next archive hour, recognises the archive's end,
 * and after a receive timeout probes with TRYBABY on a thread and reopens when the server no
 * longer knows this receiver. State shared with the listener's threads is kept under FMutex.
 * FDeliverMutex keeps archive chunks in order, and FClientsMutex guards the set of open management
 * clients so that they can be aborted.
 */
#include "library/tcpreceiver/tcp_receiver.h"

#include <cstring>
#include <typeinfo>

#include "core/archive_time.h"
#include "core/base_device.h"
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "library/archive/store_data_record.h"
#include "library/decoding/source_decoder.h"
#include "platform/clock.h"
#include "platform/tcp_address.h"
#include "transports/network/socket_error_text.h"
#include "transports/network/tcp_thread.h"

namespace {

// 3,600,000 ms: added to a stamp whose minute has been set to 0, it gives the next hour that
// GETDATA asks for.
constexpr int64_t kOneHourMs = 3600 * 1000;

}  // namespace

// Only stores the peer and the callback and logs them; no socket is opened until OpenPort or
// OpenArchive.
TQX_TcpReceiver::TQX_TcpReceiver(int aLogId, const std::string& aIP, uint16_t aPort,
                                 TQX_TcpReceivedObject receiverCallback)
    : FLogId(aLogId), FHost(aIP), FPort(aPort), FOnReceivedObject(std::move(receiverCallback)) {
  Log(FLogId, "TcpReceiver.CreateManagementClient, Peer=" + FHost + ":" + std::to_string(FPort));
  Log(FLogId, "Created TcpReceiver: " + ToString());
}

// When both callbacks are set, deliver calls this plain callback before the object callback.
TQX_TcpReceiver::TQX_TcpReceiver(int aLogId, const std::string& aIP, uint16_t aPort, TQX_TcpReceived receiverCallback)
    : TQX_TcpReceiver(aLogId, aIP, aPort, TQX_TcpReceivedObject()) {
  FOnReceived = receiverCallback;
}

// Running requests are aborted and their threads released before the data server stops, so neither
// a management request nor a listener handler outlives the members it uses.
TQX_TcpReceiver::~TQX_TcpReceiver() {
  joinRequests(true);
  if (FDataServer) FDataServer->stop();
  FDataServer.reset();
}

// Code and text are written together under FMutex; the other places that set them directly also
// hold FMutex.
void TQX_TcpReceiver::setError(TQX_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lk(FMutex);
  FErrorCode = code;
  FErrorMessage = message;
}

TQX_Result TQX_TcpReceiver::ErrorCode() {
  std::lock_guard<std::mutex> lk(FMutex);
  return FErrorCode;
}

std::string TQX_TcpReceiver::ErrorMessage() {
  std::lock_guard<std::mutex> lk(FMutex);
  return FErrorMessage;
}

void TQX_TcpReceiver::QuitError() { setError(QX_No_Err, std::string()); }

// The listener and the address sent in every request use this port, so it is fixed while open; a
// value of 0 lets StartServer take whatever port the system gives and store that instead.
void TQX_TcpReceiver::SetDataPort(uint16_t Value) {
  if (FPortIsOpened.load()) {
    LogError(FLogId, "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden");
    return;
  }
  Log(FLogId, "TcpReceiver.SetDataPort: old=" + std::to_string(FDataPort.load()) + ", new=" + std::to_string(Value));
  FDataPort.store(Value);
}

std::string TQX_TcpReceiver::DataServerIPAndPort() {
  std::lock_guard<std::mutex> lk(FMutex);
  return (FDataServerIP.empty() ? std::string("0.0.0.0") : FDataServerIP) + ":" + std::to_string(FDataPort.load());
}

// DataServerIPAndPort takes FMutex itself, so it is called before lk is taken; std::mutex cannot
// be locked twice by one thread.
std::string TQX_TcpReceiver::ToString() {
  std::string s = "QX_TcpReceiver: Peer=" + FHost + ":" + std::to_string(FPort);
  if (FDataServer)
    s += ", DataServer=" + DataServerIPAndPort() + ", active=" + (FDataServer->active() ? "True" : "False");
  std::lock_guard<std::mutex> lk(FMutex);
  if (FIsArchive) s += ", ARCHIVE " + FStampString;
  return s;
}

// An empty string passed on here is the signal that an error has been recorded and can be read
// through ErrorCode.
void TQX_TcpReceiver::deliver(const std::string& data) {
  if (FOnReceived) FOnReceived(data);
  if (FOnReceivedObject) FOnReceivedObject(data);
}

// ---------------------------------------------------------------------------
// Management requests

TQX_TcpReceiver::TAnswer TQX_TcpReceiver::request(const TMakeRequest& makeText, uint32_t timeoutMs,
                                                  const std::string& op, const std::string& timedOut,
                                                  const std::string& closedText, bool emptyLineAnswers) {
  // Each call uses a fresh connection. The answer's Code is set only on failure: an answer of
  // exactly OK, or an empty line when emptyLineAnswers is set, comes back with Code untouched.
  TAnswer a;
  platform::TcpClient client;
  {
    std::lock_guard<std::mutex> lk(FClientsMutex);
    // If joinRequests is aborting at this moment, the new client starts aborted, so it cannot
    // block a join that has already walked the set.
    if (FAbortRequests) client.abort();
    FActiveClients.insert(&client);
  }
  // Removes the client from FActiveClients on every return path, so joinRequests never aborts a
  // client that has left scope.
  struct Unregister {
    TQX_TcpReceiver* self;
    platform::TcpClient* c;
    ~Unregister() {
      std::lock_guard<std::mutex> lk(self->FClientsMutex);
      self->FActiveClients.erase(c);
    }
  } unregister{this, &client};

  const platform::IoResult rc = client.connect(FHost, FPort);
  if (!rc.ok()) {
    a.Code = QX_Err_ConnectFailed;
    if (rc.status == platform::IoStatus::Error) {
      a.Message = SocketErrorText(TSocketErrorContext::Receiver, rc.error.code, rc.error.message);
      LogError(FLogId, "TcpReceiver.SocketError=" + std::to_string(rc.error.code) + " -> " + a.Message);
    } else {
      a.Message = "Connection aborted.";
    }
    LogError(FLogId, op + ".Connect failed: " + a.Message);
    return a;
  }
  // The local end of the management connection, as seen by the server, is handed to makeText so
  // the request can name the data address.
  a.LocalIP = client.localAddress().ipText();
  const std::string text = makeText(a.LocalIP);
  const platform::IoResult w = client.write(text + "\n");
  Log(FLogId, op + " " + Latin1ToUtf8(text) + "  -> Warte auf Antwort");
  // If the write failed, r keeps the write's failure and the read is skipped, so the
  // classification below reports the write.
  platform::IoResult r = w;
  if (w.ok()) r = client.readLine(a.Answer, timeoutMs);
  Log(FLogId, op + " Antwort=" + Latin1ToUtf8(a.Answer));
  client.disconnect();
  // An answer the server ended by closing still counts as its answer.
  const bool answered = !a.Answer.empty() && (r.ok() || r.status == platform::IoStatus::Closed);
  if (answered && a.Answer == "OK") return a;
  if (emptyLineAnswers && r.ok() && a.Answer.empty()) {
    a.EmptyLine = true;
    return a;
  }
  // Example: an answer of "ERR busy" gives RequestDenied with the answer in the text; an empty
  // line read without emptyLineAnswers falls to the second branch and counts as a timeout.
  if (answered) {
    a.Code = QX_Err_RequestDenied;
    a.Message = "Request " + text + " failed: " + a.Answer;
  } else if (r.ok() || r.status == platform::IoStatus::Timeout) {
    a.Code = QX_Err_RequestTimeout;
    a.Message = timedOut.empty() ? "Request " + text + " timed out" : timedOut;
  } else if (r.status == platform::IoStatus::Closed) {
    a.Code = QX_Err_RequestFailed;
    a.Message = closedText;
  } else if (r.status == platform::IoStatus::Aborted) {
    a.Code = QX_Err_RequestFailed;
    a.Message = "Connection aborted.";
  } else {
    a.Code = QX_Err_RequestFailed;
    a.Message = SocketErrorText(TSocketErrorContext::Receiver, r.error.code, r.error.message);
  }
  LogError(FLogId, op + " " + Latin1ToUtf8(a.Message));
  return a;
}

bool TQX_TcpReceiver::StartData() {
  bool archive;
  {
    // A new session: what went wrong before is over, and whatever befalls
    // its data connection from here on stays told, also when it comes
    // before the server's answer.
    std::lock_guard<std::mutex> lk(FMutex);
    FAuthentificationNeeded = true;
    FAwaitedDataConnection.reset();
    FDataConnectionLost = false;
    FErrorCode = QX_No_Err;
    FErrorMessage.clear();
    archive = FIsArchive;
  }
  // The data address is the local end of the management connection: the
  // address by which the server reaches this host.
  const TAnswer r = request(
      [this, archive](const std::string& localIp) {
        std::lock_guard<std::mutex> lk(FMutex);
        FDataServerIP = localIp;
        Log(FLogId, "TcpReceiver.StartData: LocalIP=" + localIp);
        const std::string a = FDataServerIP + ":" + std::to_string(FDataPort.load());
        // The ARCHIVE request carries the stamp of the first hour; CONNECT adds the report mode
        // only when one is set, and the time format only together with a mode.
        if (archive) return "ARCHIVE " + a + " " + FStampString;
        std::string text = "CONNECT " + a;
        if (!FReportMode.empty()) {
          text += " " + FReportMode;
          if (FwithTimeStamp) text += " UTC-Time=" + FFormatStr;
        }
        return text;
      },
      FTimeouts.ConnectMs, "TcpReceiver.StartData", archive ? "ARCHIVE-Request timed out" : "CONNECT-Request timed out",
      "Start Data failed: TCP-Server closed connection");
  // The error stored here is what open's caller and the polling owner read.
  if (r.Code != QX_No_Err) {
    setError(r.Code, r.Message);
    return false;
  }
  Log(FLogId, "TcpReceiver.StartData successful");
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // If ServerDisconnect marked the data connection lost while the request was running,
    // FConnected stays false, so the OK does not hide the close.
    if (!FDataConnectionLost) FConnected.store(true);
  }
  // The receive-timeout clock starts at the OK, so silence is measured from the start of the
  // session.
  markReceived();
  return true;
}

TQX_TcpReceiver::TMakeRequest TQX_TcpReceiver::fixedRequest(const std::string& command, const std::string& data) {
  return [this, command, data](const std::string& localIp) {
    std::lock_guard<std::mutex> lk(FMutex);
    if (FDataServerIP.empty()) FDataServerIP = localIp;
    return command + " " + FDataServerIP + ":" + std::to_string(FDataPort.load()) + (data.empty() ? "" : " " + data);
  };
}

bool TQX_TcpReceiver::StopData() {
  // The server answers DISCONN with an empty line when it has no client of
  // this address: then it has no data connection to close either.
  const TAnswer r = request(fixedRequest("DISCONN", ""), FTimeouts.OtherMs, "TcpReceiver.StopData", "",
                            "Stop Data failed: TCP-Server closed connection", true);
  if (r.Code != QX_No_Err) {
    setError(r.Code, r.Message);
    return false;
  }
  // The server has no such client: no error is set, but the false result tells ClosePort not to
  // wait for a data close.
  if (r.EmptyLine) {
    Log(FLogId, "TcpReceiver.StopData: TCP-Server has no such client");
    return false;
  }
  return true;
}

// Runs on FGetReqThread; CheckDataTransferInterrupted reads FGetResults to see whether it is still
// running and how it ended.
bool TQX_TcpReceiver::GetArchiveData() {
  std::string stamp;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FGetResults.State = reqRunning;
    stamp = FStampString;
  }
  Log(FLogId, "TcpReceiver.GetArchiveData: Peer=" + FHost + ":" + std::to_string(FPort));
  const TAnswer r = request(fixedRequest("GETDATA", stamp), FTimeouts.GetDataMs,
                            "TcpReceiver.GetArchiveData", "GET-Request timed out",
                            "GetArchiveData failed: TCP-Server closed connection");
  // The lock is held to the end, so the result, the error and the next hour appear to the polling
  // thread in one step.
  std::lock_guard<std::mutex> lk(FMutex);
  FGetResults.ErrorCode = r.Code;
  FGetResults.ErrorMessage = r.Message;
  FGetResults.Result = r.Code == QX_No_Err;
  FGetResults.State = reqFinished;
  if (r.Code != QX_No_Err) return false;
  Log(FLogId, "TcpReceiver.GetArchiveData successful");
  // Without the data connection the hour cannot come: its close stays the
  // error, and no further hour is asked for.
  if (!FConnected.load()) return true;
  // The server sends the hour before it answers: the end may have been
  // told meanwhile, and stays.
  if (FErrorCode != QX_Err_EndOfFile || FArchiveStart.Ms != 0) {
    // Example: the data thread saw a record past the end, set FArchiveStart to zero and reported
    // EndOfFile; the condition is false, and that end is kept.
    FErrorCode = QX_No_Err;
    FErrorMessage.clear();
  }
  FGetChainDone = true;
  // The next hour follows from the hour asked for, never from the start
  // mark: the data thread may already have seen the end and cleared it.
  if (FArchiveEnd.Ms > 0 && FArchiveStart.Ms != 0) {
    TDateTime next;
    try {
      // The stamp's time with its minute set to 0, plus one hour: a stamp of 10:00 yields 11:00.
      next = TDateTime{SetTimeMinute(ArchiveStrToDateTime(stamp), 0).Ms + kOneHourMs};
    } catch (const EConvertError&) {
      // A stamp that does not convert ends the chain: no next hour is asked for and FGetChainDone
      // stays true.
      return true;
    }
    FArchiveStart = next;
    // With the end at 12:00 and a stamp of 11:00, next is 12:00 and not earlier than the end, so
    // the chain is done after this hour.
    if (next < FArchiveEnd) {
      FStampString = DateTimeToArchiveStr(next);
      Log(FLogId, "TcpReceiver.GetArchiveData next time stamp=" + FStampString);
      // The request is not sent from here; the next call to CheckDataTransferInterrupted starts it
      // once this thread has finished.
      FGetRequestNeeded = true;
      FGetChainDone = false;
    }
  }
  return true;
}

// Runs on FTryReqThread; RecoverFromTCPError reads the result from FTryResults once its State is
// reqFinished.
bool TQX_TcpReceiver::TestDataConnected() {
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FTryResults.State = reqRunning;
  }
  Log(FLogId, "TcpReceiver.TestDataConnected: Peer=" + FHost + ":" + std::to_string(FPort));
  const TAnswer r = request(fixedRequest("TRYBABY", ""), FTimeouts.OtherMs, "TcpReceiver.TestDataConnected", "",
                            "Test Data Connected failed: TCP-Server closed connection");
  if (r.Code == QX_No_Err) Log(FLogId, "TcpReceiver.TestDataConnected successful");
  Log(FLogId, "TcpReceiver.TestDataConnected Disconnected");
  std::lock_guard<std::mutex> lk(FMutex);
  FTryResults.ErrorCode = r.Code;
  FTryResults.ErrorMessage = r.Message;
  FTryResults.Result = r.Code == QX_No_Err;
  FTryResults.State = reqFinished;
  return FTryResults.Result;
}

// On success, and also on a denial, TcpData is replaced by the server's answer line and QX_No_Err
// is returned; otherwise it holds the error text and the code is returned.
TQX_Result TQX_TcpReceiver::SendAppData(std::string& TcpData) {
  Log(FLogId, "TcpReceiver.SendAppData: Peer=" + FHost + ":" + std::to_string(FPort));
  const TAnswer r = request(fixedRequest("APPDATA", TcpData), FTimeouts.OtherMs, "TcpReceiver.SendAppData", "APPDATA-Request timed out",
                            "SendAppData failed: TCP-Server closed connection");
  // Any answer of the server counts, an error text of its own as well.
  if (r.Code == QX_No_Err || r.Code == QX_Err_RequestDenied) {
    TcpData = r.Answer;
    Log(FLogId, "TcpReceiver.SendAppData successful, TcpData=: " + Latin1ToUtf8(r.Answer));
    return QX_No_Err;
  }
  TcpData = r.Message;
  return r.Code;
}

// Aborting the open clients makes their blocked connect or read return, so the request threads can
// end. FAbortRequests stays set while the thread pointers are released, so a request that starts
// meanwhile is aborted at once; afterwards the flag is cleared and later requests run normally.
void TQX_TcpReceiver::joinRequests(bool abort) {
  if (abort) {
    std::lock_guard<std::mutex> lk(FClientsMutex);
    FAbortRequests = true;
    for (auto* c : FActiveClients) c->abort();
  }
  FTryReqThread.reset();
  FGetReqThread.reset();
  std::lock_guard<std::mutex> lk(FClientsMutex);
  FAbortRequests = false;
}

// ---------------------------------------------------------------------------
// Open and close

bool TQX_TcpReceiver::StartServer() {
  // A listener on some other port than a configured nonzero port is dropped and built again; with
  // FDataPort 0, whatever port is running is kept.
  if (FDataServer && FDataPort.load() != 0 && FDataServer->port() != FDataPort.load() && FDataServer->active()) {
    FDataServer->stop();
    FDataServer.reset();
  }
  if (!FDataServer) {
    // The handlers capture this and run on the listener's threads, which is why everything they
    // share with the other methods goes through FMutex.
    platform::TcpServer::Handlers h;
    h.onConnect = [this](const ConnPtr& c) { ServerConnect(c); };
    h.onExecute = [this](const ConnPtr& c) { ServerExecute(c); };
    h.onDisconnect = [this](const ConnPtr& c) { ServerDisconnect(c); };
    FDataServer = std::make_unique<platform::TcpServer>(std::move(h));
  }
  // Already listening: the port and the handlers stay as they are.
  if (FDataServer->active()) return true;
  Log(FLogId, "TcpReceiver.StartServer");
  const platform::IoResult r = FDataServer->start(FDataPort.load());
  if (!r.ok()) {
    const std::string m = "TcpReceiver.StartServer failed (ESocketError): " + r.error.message;
    setError(QX_Err_StartServerFailed, m);
    LogError(FLogId, m);
    return false;
  }
  // Stores the port actually bound, so a configured 0 turns into the system's choice, and requests
  // from here on name that one.
  FDataPort.store(FDataServer->port());
  Log(FLogId, "TcpReceiver.Server started on port: " + std::to_string(FDataPort.load()) + " = 0x" +
                  IntToHex(FDataPort.load(), 4));
  return true;
}

bool TQX_TcpReceiver::StopServer() {
  if (!FDataServer) return true;
  Log(FLogId, "TcpReceiver.StopServer");
  FDataServer->stop();
  Log(FLogId, "TcpReceiver.StopServer: Server stopped: " + DataServerIPAndPort());
  return true;
}

bool TQX_TcpReceiver::open(bool archive) {
  (void)archive;
  Log(FLogId, "### Open TcpReceiver " + ToString() + " ###");
  // Zero turns the receive-timeout check off until StartData sets a new mark.
  FLastReceivedTime.store(0);
  // StartData runs only if the listener started; either failure leaves its error set for the
  // caller.
  bool ok = StartServer() && StartData();
  if (!ok) {
    // The data connection this ends is no loss of the server's: the
    // failure of the open stays the error.
    FClosePortRequested.store(true);
    StopServer();
    FClosePortRequested.store(false);
  }
  // OpenPort and OpenArchive return early while this is true, and SetDataPort refuses to change
  // the port.
  FPortIsOpened.store(ok);
  // Success leaves the error StartData cleared, unless the data connection
  // failed or closed meanwhile: that stays told.
  if (ok) {
    Log(FLogId, "### Opened TcpReceiver " + ToString() + " ###");
  } else {
    LogError(FLogId, "### Failed Open TcpReceiver " + ToString() + " ###");
  }
  return ok;
}

// A call while the port is open returns true and keeps the mode and format of the running session.
bool TQX_TcpReceiver::OpenPort(const std::string& aReportMode, bool withTimeStamp, const std::string& FormatStr) {
  if (FPortIsOpened.load()) return true;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FReportMode = aReportMode;
    FwithTimeStamp = withTimeStamp;
    FFormatStr = FormatStr;
    FIsArchive = false;
  }
  return open(false);
}

// The queue, the GETDATA results and the chain flag are reset, so nothing from an earlier replay
// carries over; owner is used for the free-space checks.
bool TQX_TcpReceiver::OpenArchive(TDateTime startTime, TDateTime endTime, TQX_BaseDevice* owner) {
  if (FPortIsOpened.load()) return true;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FOwner = owner;
    FIsArchive = true;
    FArchiveStart = startTime;
    FArchiveEnd = endTime;
    FStampString = DateTimeToArchiveStr(startTime);
    FGetChainDone = false;
    FGetResults = TRequestResults{};
    FArchiveQueue.clear();
    FArchiveQueued = 0;
  }
  return open(true);
}

bool TQX_TcpReceiver::ClosePort() {
  if (!FPortIsOpened.load()) return true;
  Log(FLogId, "### Close TcpReceiver " + ToString() + " ###");
  FClosePortRequested.store(true);
  // Running requests are aborted first; the flag is cleared again before returning, so StopData's
  // own request runs normally.
  joinRequests(true);
  // Only when connected and the server accepted DISCONN: it waits up to 20 × 10 ms = 200 ms for
  // the server to close the data connection, which ServerDisconnect marks by clearing
  // FDataConnection.
  if (FConnected.load() && StopData()) {
    for (int i = 1; i <= 20; ++i) {
      {
        std::lock_guard<std::mutex> lk(FMutex);
        if (!FDataConnection) {
          Log(FLogId, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
          break;
        }
      }
      Log(FLogId, "### TcpReceiver.ClosePort: " + std::to_string(i) + ". Sleep 10 ms");
      platform::clock().sleepMs(10);
    }
  }
  // FClosePortRequested stays set through StopServer, so the disconnects the close causes are not
  // reported as the server going down.
  FConnected.store(false);
  const bool r = StopServer();
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // Forgotten only after the listener has stopped, so no handler can bring them back.
    FDataConnection.reset();
    FAwaitedDataConnection.reset();
  }
  FPortIsOpened.store(false);
  FClosePortRequested.store(false);
  return r;
}

// ---------------------------------------------------------------------------
// The owner's check and the watchdog

void TQX_TcpReceiver::markReceived() { FLastReceivedTime.store(kReceivedMark | GetTicks()); }

// Zero means no mark has been set since the last open, and then no timeout is reported; otherwise
// the low 32 bits are compared with the current ticks.
bool TQX_TcpReceiver::IsReceiveTimeExceeded() {
  const uint64_t last = FLastReceivedTime.load();
  if (last == 0 || TicksSince(static_cast<uint32_t>(last)) <= kReceiveTimeoutMs) return false;
  Log(FLogId, "### TcpReceiver: ReceiveTimeExceeded ###");
  return true;
}

// The owner's poll; true means that the transfer has ended or failed and the error state says
// which, false means that it goes on or is still being checked. Queued chunks move first, then a
// pending GETDATA starts, then the end checks run, and the receive timeout is looked at last.
bool TQX_TcpReceiver::CheckDataTransferInterrupted() {
  Log(FLogId, "TQX_TcpReceiver.CheckDataTransferInterrupted");
  drainArchiveQueue();
  bool startGet = false;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // Nothing is asked for on a data connection that is gone.
    if (FGetRequestNeeded && FConnected.load() && (!FGetReqThread || FGetReqThread->Finished())) {
      FGetRequestNeeded = false;
      FGetChainDone = false;
      startGet = true;
    }
  }
  if (startGet) {
    // The finished previous thread is released before a new one takes its place.
    FGetReqThread.reset();
    FGetReqThread = std::make_unique<TTCPThread>(FLogId, [this] { return GetArchiveData(); }, "GETDATA");
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // ServerExecuteArchive zeroes FArchiveStart when a record lies past the end time; with the
    // queue empty, everything before it has reached the owner.
    if (FIsArchive && FArchiveStart.Ms == 0 && FArchiveQueue.empty()) {
      Log(FLogId, "TcpReceiver all archive data received");
      FErrorMessage = "End of archive data";
      FErrorCode = QX_Err_EndOfFile;
      return true;
    }
  }
  if (!IsReceiveTimeExceeded()) return false;
  // The data connection is gone and silent: no probe is started, and the error ServerDisconnect
  // set stays.
  if (!FConnected.load()) return true;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // A GETDATA the server did not serve ends the archive read in its
    // failure. What came before it may still have been on its way when the
    // answer came: the failure is told once the data connection is quiet.
    if (FIsArchive && FGetResults.State == reqFinished && !FGetResults.Result && FArchiveQueue.empty()) {
      FErrorCode = FGetResults.ErrorCode;
      FErrorMessage = FGetResults.ErrorMessage;
      LogError(FLogId, "TcpReceiver archive data incomplete: (" + ResultToString(FErrorCode) + ") " +
                           Latin1ToUtf8(FErrorMessage));
      return true;
    }
    // With an end time the chain of hours is over once the last GETDATA
    // was served and asked for nothing further: the server queues a whole
    // hour before it answers, so silence after that means everything has
    // arrived.
    if (FIsArchive && FArchiveEnd.Ms > 0 && FGetChainDone && !FGetRequestNeeded && FArchiveQueue.empty() &&
        (!FGetReqThread || FGetReqThread->Finished())) {
      FArchiveStart = TDateTime{};
      Log(FLogId, "TcpReceiver all archive data received");
      FErrorMessage = "End of archive data";
      FErrorCode = QX_Err_EndOfFile;
      return true;
    }
  }
  return !RecoverFromTCPError();
}

// A three-state cycle over FTryResults: cleared starts a TRYBABY probe, running waits, finished
// clears the state and acts on the result. Returning false makes CheckDataTransferInterrupted
// report an interruption.
bool TQX_TcpReceiver::RecoverFromTCPError() {
  Log(FLogId, "##### RecoverFromTCPError #####");
  TRequestResults tr;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    tr = FTryResults;
  }
  // First timeout since the last probe: the "interrupted" text is set only while no failure has
  // been counted yet.
  if (tr.State == reqCleared) {
    {
      std::lock_guard<std::mutex> lk(FMutex);
      if (FNoAnswerCounter == 0) {
        FErrorCode = QX_Err_DataTransferInterrupted;
        FErrorMessage = "TcpReceiver data transfer interrupted. Please wait...";
        Log(FLogId, "### TCP-Server antwortet nicht -> 1. TRY-Request ausführen");
      }
      FTryResults.State = reqRunning;
    }
    FTryReqThread.reset();
    FTryReqThread = std::make_unique<TTCPThread>(FLogId, [this] { return TestDataConnected(); }, "TRYBABY");
    // Restarting the timeout clock makes the next evaluation wait a whole timeout, which gives the
    // probe time to finish.
    markReceived();
    return true;
  }
  if (tr.State == reqRunning) {
    markReceived();
    Log(FLogId, "##### RecoverFromTCPError END, TryIsRunning #####");
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FTryResults.State = reqCleared;
  }
  // The server still knows this receiver: the count of failed probes and the error are cleared.
  if (tr.Result) {
    {
      std::lock_guard<std::mutex> lk(FMutex);
      FNoAnswerCounter = 0;
    }
    markReceived();
    QuitError();
    Log(FLogId, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    return true;
  }
  // The server could not be reached or did not answer. If data is still missing, the failure is
  // counted: counts 1 to 3 say "Please wait...", and from 4 on the text asks to check device and
  // network.
  if (tr.ErrorCode == QX_Err_ConnectFailed || tr.ErrorCode == QX_Err_RequestTimeout ||
      tr.ErrorCode == QX_Err_RequestFailed) {
    // If data has arrived since the probe began, the connection is taken as recovered even though
    // the probe failed.
    if (IsReceiveTimeExceeded()) {
      std::lock_guard<std::mutex> lk(FMutex);
      FErrorCode = tr.ErrorCode;
      ++FNoAnswerCounter;
      FErrorMessage = "TcpReceiver data transfer interrupted (" + std::to_string(FNoAnswerCounter) + "). " +
                      (FNoAnswerCounter < 4 ? "Please wait..." : "Please check device and network.");
      Log(FLogId, "### TCP-Server antwortet nicht (" + std::to_string(FNoAnswerCounter) + ") -> weiter warten ###");
      LogError(FLogId, "(" + ResultToString(FErrorCode) + ") " + FErrorMessage);
      return false;
    }
    {
      std::lock_guard<std::mutex> lk(FMutex);
      FNoAnswerCounter = 0;
    }
    QuitError();
    Log(FLogId, "##### RecoverFromTCPError END, Messdaten empfangen #####");
    return true;
  }
  // The server answered but no longer knows this receiver.
  FConnected.store(false);
  // The data connection is taken out under the lock, so when ServerDisconnect sees it close it no
  // longer matches FDataConnection and does not report the server as down.
  ConnPtr data;
  bool archive;
  std::string mode, format;
  bool stamp;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    // The reset leaves the member empty whatever state the move left it in.
    data = std::move(FDataConnection);
    FDataConnection.reset();
    archive = FIsArchive;
    mode = FReportMode;
    stamp = FwithTimeStamp;
    format = FFormatStr;
  }
  if (data && data->connected()) {
    Log(FLogId, "#### RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    data->close();
  }
  if (archive) {
    // Reopening would ask for live data on a connection read as archive
    // records: the archive replay ends here.
    setError(tr.ErrorCode, "TCP-Server lost, connection closed!");
    LogError(FLogId, "(" + ResultToString(tr.ErrorCode) + ") TCP-Server lost, connection closed!");
    return false;
  }
  Log(FLogId, "### Close Device ");
  // In live mode the whole session is closed and opened again with the mode and format saved
  // above.
  ClosePort();
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FNoAnswerCounter = 0;
  }
  // On failure the code is the one open left, and only the text is replaced.
  const bool ok = OpenPort(mode, stamp, format);
  if (ok) {
    Log(FLogId, "##### RecoverFromTCPError: reopened  #####################");
    Log(FLogId, "### Open Device ");
    QuitError();
  } else {
    std::lock_guard<std::mutex> lk(FMutex);
    FErrorMessage = "TCP-Server lost, connection closed!";
  }
  LogError(FLogId, "(" + ResultToString(ErrorCode()) + ") " + ErrorMessage());
  return ok;
}

// ---------------------------------------------------------------------------
// The data port

void TQX_TcpReceiver::ServerConnect(const ConnPtr& c) {
  // The server's connect back is the data connection from its first
  // moment: a close before its identification line is the data connection
  // failing, not a stranger leaving.
  if (IsServerPeer(c)) {
    // Only while a session waits for authentication is a connection from the server's address
    // taken as the awaited data connection.
    std::lock_guard<std::mutex> lk(FMutex);
    if (FAuthentificationNeeded) FAwaitedDataConnection = c;
  }
  Log(FLogId, "TcpReceiver.ServerConnect: " + c->endpointsText());
}

// c counts as the data connection if it was the authenticated one, or the awaited one while
// authentication was still pending; any other close is only logged.
void TQX_TcpReceiver::ServerDisconnect(const ConnPtr& c) {
  Log(FLogId, "TcpReceiver.ServerDisconnect: " + c->endpointsText());
  bool wasData = false;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    if (FDataConnection == c) {
      FDataConnection.reset();
      wasData = true;
    } else if (FAwaitedDataConnection == c) {
      wasData = FAuthentificationNeeded;
    }
    if (FAwaitedDataConnection == c) FAwaitedDataConnection.reset();
  }
  if (!wasData) {
    Log(FLogId, "TcpReceiver.ServerDisconnect: NOT DataConnection");
    return;
  }
  // The connection may still be open on this side when the close began at the other end.
  if (c->connected()) {
    Log(FLogId, "TcpReceiver.ServerDisconnect: Disconnect DataConnection");
    c->close();
    Log(FLogId, "TcpReceiver.ServerDisconnect: DataConnection.Disconnect ok");
  }
  {
    // One step with the state the open's end reads: a close that comes
    // before the server's "OK" is not undone by it.
    std::lock_guard<std::mutex> lk(FMutex);
    FConnected.store(false);
    // A close that ClosePort or a failed open asked for is no loss; FConnected is cleared in
    // either case.
    if (FClosePortRequested.load()) return;
    FDataConnectionLost = true;
    // A failure that ended the connection from this side has told the
    // owner already and names the cause better.
    if (FErrorCode == QX_Err_ReceiveServerFailed) return;
    FErrorCode = QX_Err_ServerDown;
    FErrorMessage = "TCP-Server has closed";
  }
  LogError(FLogId, "TcpReceiver.ServerDisconnect TCP-Server has closed");
  // Tells the owner through the empty-line signal that an error is waiting.
  deliver(std::string());
}

// True when the peer's IP equals FHost read as an IPv4 address, or when both ends are loopback; if
// FHost is not in dotted form, only the loopback case can match.
bool TQX_TcpReceiver::IsServerPeer(const ConnPtr& c) const {
  uint32_t host = 0;
  const uint32_t loopback = 0x0100007Fu;  // 127.0.0.1, first octet lowest
  return (platform::ParseIPv4(FHost, host) && host == c->peer().ip) ||
         (c->peer().ip == loopback && c->local().ip == loopback);
}

bool TQX_TcpReceiver::CheckPeer(const ConnPtr& c) {
  if (IsServerPeer(c)) return true;
  LogError(FLogId, "TcpReceiver.CheckPeer FALSE, socket=Peer=" + c->peer().text() + ", IP=" + c->local().text() +
                       ", TCP-Server-IP=" + FHost);
  return false;
}

// Binary archive framing is used only after authentication, in archive mode and on the data
// connection itself; every other connection, including the one still authenticating, is read as
// lines.
void TQX_TcpReceiver::ServerExecute(const ConnPtr& c) {
  bool archive;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    archive = !FAuthentificationNeeded && FIsArchive && FDataConnection == c;
  }
  try {
    if (archive)
      ServerExecuteArchive(c);
    else
      ServerExecuteLine(c);
  } catch (const std::exception& e) {
    // An exception from either reader ends the connection with ReceiveServerFailed;
    // ServerDisconnect then keeps this code rather than ServerDown.
    const std::string m = std::string("TcpReceiver.ServerExecute") + (archive ? "Archive" : "Line") + ".Exception(" +
                          typeid(e).name() + "): " + e.what() + ", Socket=" + c->endpointsText();
    setError(QX_Err_ReceiveServerFailed, m);
    LogError(FLogId, m);
    c->close();
    deliver(std::string());
  }
}

void TQX_TcpReceiver::ServerExecuteLine(const ConnPtr& c) {
  std::string line;
  // The 100 ms limit makes each call return soon, so the listener can call again or stop.
  const platform::IoResult r = c->readLine(line, 100);
  // Nothing has arrived, or the read was aborted: the next call tries again.
  if (r.status == platform::IoStatus::Timeout || r.status == platform::IoStatus::Aborted) return;
  if (r.status == platform::IoStatus::Closed) {
    Log(FLogId, "TcpReceiver.ServerExecuteLine ignore Exception Connection Closed Gracefully.");
    c->close();
    // Lines end with CR LF: what came of a line before the close is no line.
    if (!line.empty())
      LogError(FLogId, "TcpReceiver.ServerExecuteLine: line cut off by the close dropped, data=" + Latin1ToUtf8(line));
    return;
  } else if (r.status == platform::IoStatus::Error) {
    const std::string m = "TcpReceiver.ServerExecuteLine.SocketException: " +
                          SocketErrorText(TSocketErrorContext::Receiver, r.error.code, r.error.message);
    setError(QX_Err_ReceiveServerFailed, m);
    LogError(FLogId, m);
    c->close();
    deliver(std::string());
    return;
  }
  // An empty line is logged and otherwise ignored; it does not restart the timeout clock.
  if (line.empty()) {
    LogError(FLogId, "TcpReceiver.ServerExecuteLine: empty data, Timeout=False");
    return;
  }
  // The owner serves the line again and writes it to its report file, each
  // ending it with CR LF: a control character inside would split it there.
  ControlCharsToBlanks(line);
  // A snapshot under FMutex; the decisions below use it without holding the lock.
  bool auth;
  bool fromServer;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    auth = FAuthentificationNeeded;
    fromServer = FDataConnection == c;
  }
  if (auth) {
    // An authentication line from any other peer is ignored, and the connection stays open.
    if (!CheckPeer(c)) return;
    Log(FLogId, "TcpReceiver.ServerExecuteLine: is TCP-Server " + c->endpointsText());
    // Only the start of the line is compared with kTcpDataAuthLine; anything after it is allowed.
    if (line.compare(0, kTcpDataAuthLine.size(), kTcpDataAuthLine) != 0) {
      LogError(FLogId, "TcpReceiver.ServerExecuteLine: not an AUTH-String=" + Latin1ToUtf8(line));
      return;
    }
    // The arrival and the state it brings hold before the line tells of
    // them: whoever watches the log may act on them at once.
    {
      std::lock_guard<std::mutex> lk(FMutex);
      FAuthentificationNeeded = false;
      FDataConnection = c;
      FAwaitedDataConnection.reset();
      // In archive mode the next poll starts the first GETDATA for the hour given in ARCHIVE.
      FGetRequestNeeded = FIsArchive;
      markReceived();
    }
    Log(FLogId, "TcpReceiver.ServerExecuteLine: AUTH-String received");
    return;
  }
  // Before authentication nothing is delivered, and afterwards only lines from the authenticated
  // connection are.
  if (!fromServer) {
    LogError(FLogId, "TcpReceiver.ServerExecuteLine: ignore data, NOT from TCP-Server, Connection=" +
                         c->endpointsText() + ", data=" + Latin1ToUtf8(line));
    return;
  }
  bool noReportMode;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    noReportMode = FReportMode.empty();
  }
  // The conversion is tried only without a report mode; with one, lines pass on unchanged.
  if (noReportMode) {
    std::string fpga = GetFromFpgaString(line, FFormatSettings, FLogId);
    if (fpga != line) {
      line = std::move(fpga);
      if (FLowLevelLog.load()) Log(FLogId, "TcpReceiver.GetFromFpgaString Received: " + Latin1ToUtf8(line));
    }
  }
  if (FLowLevelLog.load()) Log(FLogId, "TcpReceiver.ServerExecuteLine Received: " + Latin1ToUtf8(line));
  markReceived();
  deliver(line);
}

// Returns the line as it is unless it has at least 4 characters, a '1' as the fourth, and does not
// start with "7901". Otherwise the first two decoded bytes make a big-endian header word with its
// lowest bit cleared: bytes 0x12 0x35 give 0x1234.
std::string TQX_TcpReceiver::GetFromFpgaString(const std::string& line, const TFormatSettings& fs, int logId) {
  if (line.size() < 4 || line[3] != '1' || line.compare(0, 4, "7901") == 0) return line;
  // Message lines also have "1" as fourth character but are no hexadecimal:
  // without a header word there is nothing to convert.
  const std::string bytes = HexToString(line);
  // Fewer than two decoded bytes leave no header word: the line passes on unchanged.
  if (bytes.size() < 2) return line;
  const auto header =
      static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1])) & 0xFFFE);
  return FormatFPGABlocks(fs, bytes, header, logId);
}

// Without an owner the space counts as unlimited, so chunks are never held back for room.
size_t TQX_TcpReceiver::ownerFreeSpace() {
  return FOwner ? FOwner->ReceiveBuffer().AvailableSpace() : SIZE_MAX;
}

// FDeliverMutex is held for the whole drain, so a chunk the data thread reads cannot overtake
// queued ones. FMutex is released before each deliver, so the callback can call ErrorCode and the
// like without blocking on it.
void TQX_TcpReceiver::drainArchiveQueue() {
  std::lock_guard<std::mutex> order(FDeliverMutex);
  for (;;) {
    std::string chunk;
    {
      std::lock_guard<std::mutex> lk(FMutex);
      if (FArchiveQueue.empty()) return;
      // Stops at the first chunk the owner has no room for, so the order is kept; the rest waits
      // for the next drain.
      if (ownerFreeSpace() < FArchiveQueue.front().size()) return;
      chunk = std::move(FArchiveQueue.front());
      FArchiveQueue.pop_front();
      FArchiveQueued -= chunk.size();
    }
    markReceived();
    deliver(chunk);
  }
}

// Each record is a header of kStoreRecordHeaderSize bytes: a start value as a double at offset 0,
// another double at 8 and an int32 data length at 16, copied in the host's byte order, followed by
// dataLen data bytes.
void TQX_TcpReceiver::ServerExecuteArchive(const ConnPtr& c) {
  // Queued chunks move on first, so the owner is fed even while no new record arrives.
  drainArchiveQueue();
  std::string header;
  platform::IoResult r = c->readExactly(header, kStoreRecordHeaderSize, 100);
  if (r.status == platform::IoStatus::Timeout || r.status == platform::IoStatus::Aborted) return;
  auto fail = [&](const std::string& m) {
    setError(QX_Err_ReceiveServerFailed, m);
    LogError(FLogId, m);
    c->close();
    deliver(std::string());
  };
  // A close between records is the normal end; a close inside a header is only logged, and neither
  // sets an error.
  if (r.status == platform::IoStatus::Closed) {
    if (header.empty()) {
      Log(FLogId, "TcpReceiver.ServerExecuteArchive ignore Exception Connection Closed Gracefully.");
    } else {
      Log(FLogId, "TQX_TcpReceiver.ServerExecuteArchive buffer=nil");
    }
    c->close();
    return;
  }
  if (r.status == platform::IoStatus::Error) {
    fail("TcpReceiver.ServerExecuteArchive.SocketException: " +
         SocketErrorText(TSocketErrorContext::Receiver, r.error.code, r.error.message));
    return;
  }
  Log(FLogId, "TcpReceiver.ServerExecuteArchive");
  double startValue, endValue;
  int32_t dataLen;
  std::memcpy(&startValue, header.data(), 8);
  std::memcpy(&endValue, header.data() + 8, 8);
  std::memcpy(&dataLen, header.data() + 16, 4);
  // A NaN start value fails the range test too, because both comparisons are false.
  if (dataLen < 0 || dataLen > kMaxRecordLength || !(startValue > -700000.0 && startValue < 3000000.0)) {
    fail("TcpReceiver.ServerExecuteArchive: broken record (dataLen=" + std::to_string(dataLen) + ")");
    return;
  }
  const TDateTime start = fromTDateTime(startValue);
  Log(FLogId, "TQX_TcpReceiver.ServerExecuteArchive startTime=" + DateTimeToArchiveStr(start) +
                  ", dataLen=" + std::to_string(dataLen));
  // The data is read in pieces of at most kArchiveChunk bytes: a length of 2.5 chunks gives two
  // full pieces and one half piece.
  size_t rest = static_cast<size_t>(dataLen);
  while (rest > 0) {
    const size_t len = rest < kArchiveChunk ? rest : kArchiveChunk;
    std::string chunk;
    // A timeout retries the same piece and drains the queue in between, so the owner keeps
    // receiving while the server is slow.
    for (;;) {
      r = c->readExactly(chunk, len, 100);
      if (r.status != platform::IoStatus::Timeout) break;
      drainArchiveQueue();
    }
    // A close inside a record ends the read without an error; only a socket error goes through
    // fail.
    if (!r.ok()) {
      Log(FLogId, "TQX_TcpReceiver.ServerExecuteArchive buffer=nil");
      if (r.status == platform::IoStatus::Error)
        fail("TcpReceiver.ServerExecuteArchive.SocketException: " +
             SocketErrorText(TSocketErrorContext::Receiver, r.error.code, r.error.message));
      else
        c->close();
      return;
    }
    rest -= len;
    markReceived();
    // The hex dump is written only with low-level logging and only for pieces under 3000 bytes.
    if (FLowLevelLog.load() && len < 3000)
      Log(FLogId, "TcpReceiver Received(" + std::to_string(len) + ") " + StringToHex(chunk));
    bool drop = false, queue = false;
    // The order lock is held until the piece has been delivered, queued or dropped, so no drain
    // can run between the decision and the hand-over.
    std::lock_guard<std::mutex> order(FDeliverMutex);  // chunks reach the owner in order
    {
      std::lock_guard<std::mutex> lk(FMutex);
      // A record that starts past the end time is dropped, and zeroing FArchiveStart lets the next
      // poll report the end once the queue is empty.
      if (FArchiveEnd.Ms > 0 && start > FArchiveEnd) {
        if (FArchiveStart.Ms != 0) Log(FLogId, "TcpReceiver ignore received data; end time stamp reached");
        FArchiveStart = TDateTime{};
        // Once anything is queued, every later piece goes through the queue as well, even if the
        // owner has room, so the order holds.
        drop = true;
      } else if (!FArchiveQueue.empty() || ownerFreeSpace() < len) {
        // The owner lags: keep reading at network pace and hand the chunk
        // over once its ring has room.
        if (FArchiveQueued + len <= FArchiveQueueLimit.load()) {
          FArchiveQueue.push_back(std::move(chunk));
          FArchiveQueued += len;
          queue = true;
        }
      }
    }
    if (!drop && !queue) deliver(chunk);
  }
}
