// TQX_NetworkDevice: the block transfer of a firmware image. One BLK/BLO
// request announces the whole image on a management connection of its own,
// the image follows as raw bytes on that connection, and the device's one
// reply ends it. While the connection is held a CMD is refused.
#include "core/log/log.h"
#include "core/text_utils.h"
#include "transports/network/network_device.h"
#include "transports/network/network_wire.h"

namespace {

// Turns a failed IoResult into message text. Only Error carries the platform's own message, with
// line breaks made spaces so it stays on one log line; any status not listed here, such as
// Aborted, reads "Request aborted".
std::string failureText(const platform::IoResult& r) {
  switch (r.status) {
    case platform::IoStatus::Error: return ReplaceLineBreaks(r.error.message, ' ');
    case platform::IoStatus::Closed: return "TCP connection closed";
    case platform::IoStatus::Timeout: return "timed out";
    default: return "Request aborted";
  }
}

}  // namespace

// Opens a management connection of its own, writes the block request on it and reads one reply
// line. On "ok" the connection stays held in FClient for BlockTransferContinue and
// BlockTransferStop; on every failure it is dropped and false returned. FBlockSum restarts at zero
// even when the length check then fails.
bool TQX_NetworkDevice::BlockTransferStart(uint32_t len, uint32_t addr, bool crypted) {
  Log(FLogId, FDbgTag + ".BlockTransferStart len=" + std::to_string(len) + ", addr=" + std::to_string(addr) +
                  ", crypted=" + (crypted ? "True" : "False"));
  FBlockSum = 0;
  // Checked before any delay or connect, so a length over kMaxBlockLength costs no traffic and
  // leaves any held connection untouched.
  if (len > kMaxBlockLength) {
    const std::string message = "BLOCK too large (" + Int64ToStrGrouped(len, '.') + ")";
    SetError(QX_Err_BadFormat, message);
    LogError(FLogId, FDbgTag + ".BlockTransferStart failed: " + message);
    return false;
  }
  const uint32_t d = GetDelayNextCmdMs();
  if (d > 0) {
    // An ESP peer whose pending delay is exactly 1 ms has it cleared without sleeping; any other
    // pending delay is slept out first.
    if (PeerType() == ptESP && d == 1) {
      SetDelayNextCmdMs(0);
    } else {
      LogError(FLogId, FDbgTag + ".BlockTransferStart: delay cmd [ms] " + std::to_string(d));
      WaitSleep(static_cast<int>(d));
    }
  }
  // A client left over from a transfer that was never stopped is disconnected, so at most one
  // block connection is held at a time.
  if (FClient.BlockTransferClient()) {
    LogError(FLogId, FDbgTag + ".BlockTransferStart: previous block transfer not stopped -> disconnect");
    dropBlockTransferClient();
  }

  const TQX_NetworkTimings t = Timings();
  const std::string where =
      std::string("(").append(std::to_string(len)).append(" ").append(std::to_string(addr)).append(")");
  auto client = std::make_shared<platform::TcpClient>();
  // A device that stops reading must not hold the caller in a write for ever.
  client->setWriteTimeoutMs(t.ReplyTimeoutMs);
  const uint16_t port = DeviceManagementPort();
  Log(FLogId, FDbgTag + ".BlockTransferStart: Peer=" + FDeviceIP + ":" + std::to_string(port));
  platform::IoResult r = client->connect(FDeviceIP, port, t.ConnectTimeoutMs);
  if (!r.ok()) {
    const std::string text = failureText(r);
    SetError(QX_Err_ConnectFailed, "BlockTransferStart " + where + " failed: " + text);
    LogException(FLogId, FDbgTag + ".BlockTransferStart.Connect " + where + " failed: " + text, EQX_Exception(text));
    return false;
  }
  // Held before the request is written, so every failure below ends in dropBlockTransferClient and
  // leaves no connection behind.
  FClient.SetBlockTransferClient(client);

  // The request names this program's data server address and port, taken from FClient and
  // ServerPort.
  const TNetworkRequest request =
      BuildBlockRequest(len, addr, crypted, ServerAddressField(FClient.ServerIP_CFformat(), ServerPort()));
  bool replied = false;
  bool closedMeanwhile = false;
  std::string reply;
  r = client->write(request.Bytes);
  if (r.ok()) {
    Log(FLogId, FDbgTag + ".BlockTransferStart " + request.LogText + " -> Warte auf Antwort, ticks=" +
                    std::to_string(GetTicks()));
    Log(FLogId + 1, "{" + request.LogText + "}");
    r = client->readLine(reply, t.ReplyTimeoutMs, kMaxReplyLine);
    closedMeanwhile = r.status == platform::IoStatus::Closed;
    // A timeout counts as a reply with empty text, and a close still counts if a partial line
    // arrived. For example, a close after "bu" is a busy answer and not a connection failure; a
    // timeout gives reply "" and so QX_Err_RequestTimeout below.
    if (r.ok() || r.status == platform::IoStatus::Timeout || (closedMeanwhile && !reply.empty())) {
      replied = true;
      if (r.status == platform::IoStatus::Timeout) reply.clear();
    }
  }
  if (replied) {
    Log(FLogId, FDbgTag + ".BlockTransferStart Antwort=" + Latin1ToUtf8(reply) + " ticks=" + std::to_string(GetTicks()));
    if (reply == "ok") {
      SetError(QX_No_Err, "");
      Log(FLogId, FDbgTag + ".BlockTransferStart ok");
    } else {
      std::string message;
      if (reply.empty()) {
        SetError(QX_Err_RequestTimeout, message = "Request " + request.LogText + " timed out");
      } else if (reply == "bu" || reply.rfind("fe", 0) == 0) {
        SetError(QX_Err_RepeatRequest, message = "Block execution denied (busy), please repeat BLOCK");
      } else {
        SetError(QX_Err_RequestDenied, message = "Request " + request.LogText + " failed: " + Latin1ToUtf8(reply));
      }
      LogError(FLogId, FDbgTag + ".BlockTransferStart " + message);
      // Only a connection the device already closed is disconnected here; the drop at the end
      // covers the others.
      if (closedMeanwhile) {
        Log(FLogId, FDbgTag + ".BlockTransferStart DisconnectSocket");
        client->disconnect();
      }
    }
  } else {
    const std::string message = "BlockTransferStart " + where + " failed: " + failureText(r);
    SetError(QX_Err_RequestFailed, message);
    LogException(FLogId, FDbgTag + ".BlockTransferStart failed: " + message, EQX_Exception(message));
  }
  // Decided by the error code: each failing branch above sets a code other than QX_No_Err, and
  // only the "ok" branch resets it.
  if (ErrorCode() != QX_No_Err) {
    LogError(FLogId, FDbgTag + ".BlockTransferStart failed -> disconnec");
    dropBlockTransferClient();
    return false;
  }
  // The pause kBlockDelayMs applies before the first BlockTransferContinue write.
  SetDelayNextCmdMs(kBlockDelayMs);
  return true;
}

// Writes raw image bytes on the connection that a successful start holds; no reply is read here. A
// failed write sets the error but keeps the client, which BlockTransferStop later reads and
// disconnects.
bool TQX_NetworkDevice::BlockTransferContinue(const std::string& bytes) {
  const size_t count = bytes.size();
  Log(FLogId, FDbgTag + ".BlockTransferContinue len=" + std::to_string(count) + " total=" +
                  std::to_string(FBlockSum.load()));
  const uint32_t d = GetDelayNextCmdMs();
  if (d > 0) {
    Log(FLogId, FDbgTag + ".BlockTransferContinue: delay cmd [ms] " + std::to_string(d));
    WaitSleep(static_cast<int>(d));
  }
  // Held from a successful start until the stop; a reset by the device shows
  // at the write below, with its own text.
  const auto client = FClient.BlockTransferClient();
  if (!client) {
    const std::string message = "Can not continue block transfer: not connected to device";
    SetError(QX_Err_BadFormat, message);
    LogError(FLogId, FDbgTag + ".BlockTransferContinue failed: " + message);
    return false;
  }
  const platform::IoResult r = client->write(bytes);
  if (r.ok()) {
    Log(FLogId + 1, "{continue len=" + std::to_string(count) + "}");
    // Counts only bytes whose write succeeded: two 4096-byte chunks leave FBlockSum at 8192.
    FBlockSum += static_cast<int32_t>(count);
    SetDelayNextCmdMs(kBlockDelayMs);
    return true;
  }
  std::string message;
  // A reset by the device gets its own text; every other failure goes through failureText.
  if (r.status == platform::IoStatus::Error && r.error.code == platform::kSocketConnReset) {
    message = "BlockTransferContinue failed: Peer closed TCP connection";
    LogException(FLogId, FDbgTag + ".BlockTransferContinue failed: Peer closed connection", EQX_Exception(message));
  } else {
    message = "BlockTransferContinue failed: " + failureText(r);
    LogException(FLogId, FDbgTag + ".BlockTransferContinue failed: " + failureText(r), EQX_Exception(message));
  }
  SetError(QX_Err_RequestFailed, message);
  return false;
}

// Clears the pending command delay, reads the device's one reply that ends the transfer, then
// always disconnects and forgets the client. Returns true only for the reply "ok".
bool TQX_NetworkDevice::BlockTransferStop() {
  Log(FLogId, FDbgTag + ".BlockTransferStop");
  Log(FLogId, FDbgTag + ".BlockTransferStop -> no delay next command");
  SetDelayNextCmdMs(0);
  const auto client = FClient.BlockTransferClient();
  bool result = false;
  // With no client held there is nothing to read, so it is reported like a connection the device
  // closed.
  bool closed = !client;
  if (client) {
    Log(FLogId, FDbgTag + ".BlockTransStop -> Warte auf Antwort");
    std::string reply;
    const platform::IoResult r = client->readLine(reply, Timings().ReplyTimeoutMs, kMaxReplyLine);
    // The same rules for what counts as a reply as in BlockTransferStart.
    if (r.ok() || r.status == platform::IoStatus::Timeout ||
        (r.status == platform::IoStatus::Closed && !reply.empty())) {
      if (r.status == platform::IoStatus::Timeout) reply.clear();
      const std::string text = Latin1ToUtf8(reply);
      Log(FLogId, FDbgTag + ".BlockTransStop Antwort=" + text);
      if (reply == "ok") {
        result = true;
        Log(FLogId, FDbgTag + ".BlockTransStop successful");
        Log(FLogId + 1, "{stop = ok}");
      } else if (reply.empty()) {
        SetError(QX_Err_RequestTimeout, "Blocktransfer timed out");
        Log(FLogId + 1, "{stop = tiemout}");
      } else {
        const std::string message = "Blocktransfer denied: " + text;
        SetError(QX_Err_RequestDenied, message);
        LogError(FLogId, FDbgTag + ".BlockTransStop " + message);
        Log(FLogId + 1, "{stop = " + text + "}");
      }
    } else {
      closed = true;  // gone without a reply (closed or reset by the device)
    }
  }
  if (closed) {
    SetError(QX_Err_RequestFailed, "Blocktransfer unexpected closed connection");
    LogError(FLogId, FDbgTag + ".BlockTransStop connection closed");
    Log(FLogId + 1, "{no stop, connection closed}");
  }
  // The reference is dropped even when the client still reports itself connected after the
  // disconnect.
  if (client) {
    Log(FLogId, FDbgTag + ".BlockTransStop disconnect client");
    client->disconnect();
    if (client->connected()) LogError(FLogId, FDbgTag + ".BlockTransferStop NOT disconnected -> free client");
    FClient.SetBlockTransferClient(nullptr);
  }
  return result;
}
