#include "library/devices/tcp/tcp_device.h"

#include <cstdio>

#include "core/byte_string.h"
#include "core/log/log.h"

namespace {

// Serial numbers of live devices: process-wide, $12000001 first.
std::atomic<uint32_t> gTcpSerialCounter{0x12000000u};

std::string addressText(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

}  // namespace

TQX_TcpDevice::TQX_TcpDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& aIP, uint16_t aPort)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent) {
  FHasCommandList.store(true);
  FDevType.store(QX_TCP_Device);
  FReceiver = std::make_unique<TQX_TcpReceiver>(aLogId, aIP, aPort,
                                                [this](const std::string& d) { ReceiverCallBack(d); });
  FReceiver->SetLowLevelLog(LowLevelLog());
  Log(FLogId, "Created TcpDevice: " + ToString() + ", Self=" + addressText(this));
  SetSerialNumberValue(gTcpSerialCounter.fetch_add(1) + 1);
}

TQX_TcpDevice::TQX_TcpDevice(ArchiveTag, int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& aIP, uint16_t aPort, TDateTime startTime, TDateTime endTime)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent), FStartTime(startTime), FEndTime(endTime) {
  FHasCommandList.store(true);
  FDevType.store(QX_TCP_Archive);
  FReceiver = std::make_unique<TQX_TcpReceiver>(aLogId, aIP, aPort,
                                                [this](const std::string& d) { ReceiverCallBack(d); });
  FReceiver->SetLowLevelLog(LowLevelLog());
  ReceiveBuffer().SetNoEOL();
  Log(FLogId, "Created TcpArchive: " + ToString() + ", Self=" + addressText(this));
}

std::shared_ptr<TQX_TcpDevice> TQX_TcpDevice::CreateArchive(int aLogId, int aMultiId, TQX_Event* aReceiveEvent,
                                                            bool aDoResetEvent, const std::string& aIP,
                                                            uint16_t aPort, TDateTime startTime, TDateTime endTime) {
  return std::shared_ptr<TQX_TcpDevice>(new TQX_TcpDevice(ArchiveTag{}, aLogId, aMultiId, aReceiveEvent,
                                                          aDoResetEvent, aIP, aPort, startTime, endTime));
}

TQX_TcpDevice::~TQX_TcpDevice() {
  // The receiver's threads call back into this object, and an open port's
  // data connection says it closed while the receiver is freed: FReceiver
  // must still point at the receiver until its threads have ended, and the
  // rings must still be there. (Callers close the port first; freeing sends
  // no request.)
  delete FReceiver.get();
  (void)FReceiver.release();
}

void TQX_TcpDevice::SetLowLevelLog(bool Value) {
  TQX_BaseDevice::SetLowLevelLog(Value);
  FReceiver->SetLowLevelLog(Value);
}

std::string TQX_TcpDevice::ToString() const {
  return DeviceTypeToString(DevType()) + ": Receiver=" + FReceiver->ToString();
}

std::string TQX_TcpDevice::LiveItem(const std::string& line) {
  return std::string("\x01").append(std::to_string(line.size())).append("\x02").append(line);
}

bool TQX_TcpDevice::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  if (FPortIsOpened.load()) return true;
  Log(FLogId, "### Open " + ToString() + (BlockingIO() ? " (BlockingIO)" : "") + " ###");
  FCFuserID.store(255);
  FCFBufferAmount.store(0);
  FLastReceivedTime = TDateTime{};
  FArchiveEnded = false;
  const bool ok = DevType() == QX_TCP_Archive ? FReceiver->OpenArchive(FStartTime, FEndTime, this)
                                              : FReceiver->OpenPort("", false, "");
  FPortIsOpened.store(ok);
  if (ok) {
    QuitError();
    // The data connection may have closed while the open finished: the
    // receiver told it before the clear, and it stands.
    takeReceiverError();
    Log(FLogId, "### Opened " + ToString() + " ###");
  } else {
    SetError(FReceiver->ErrorCode(), FReceiver->ErrorMessage());
    LogError(FLogId, "### Failed Open " + ToString() + " ###");
    ErrorMsg = FReceiver->ErrorMessage();
  }
  return ok;
}

void TQX_TcpDevice::takeReceiverError() {
  const TQX_Result code = FReceiver->ErrorCode();
  if (code != QX_No_Err) SetError(code, FReceiver->ErrorMessage());
}

bool TQX_TcpDevice::ClosePort() {
  if (!FPortIsOpened.load()) return true;
  Log(FLogId, "### Close TcpDevice " + ToString() + " ###");
  const bool ok = FReceiver->ClosePort();
  FPortIsOpened.store(false);
  if (!ok) SetError(FReceiver->ErrorCode(), FReceiver->ErrorMessage());
  return ok;
}

bool TQX_TcpDevice::CheckDeviceClosed() {
  // After the end every read says so again, but asks no one and writes no
  // line: a caller that keeps reading must not fill the log.
  if (FArchiveEnded && !FPortIsOpened.load()) {
    SetError(QX_Err_EndOfFile, FArchiveEndText);
    return true;
  }
  // Every read that finds the ring empty asks, also long after the server
  // went away: what a check says again unchanged is not written again.
  bool closed = false;
  QuietRepeat([&] { closed = CheckConnection(); });
  return closed;
}

bool TQX_TcpDevice::CheckConnection() {
  const uint32_t heldBefore = ReceiveBuffer().Amount();
  if (!FReceiver->CheckDataTransferInterrupted()) return false;
  // What the check found is read once: the receiver's threads go on meanwhile.
  const TQX_Result code = FReceiver->ErrorCode();
  const std::string text = FReceiver->ErrorMessage();
  // The archive's last records may have reached the ring since the caller
  // found it empty (the check itself hands queued ones over): they go to the
  // caller first, and the end comes with the next read that finds nothing.
  // Bytes the ring held before the check, and nothing new, are all that will
  // come: the end is recorded, so that the reader drops a record they cut,
  // and the port closes once the ring is empty.
  const uint32_t held = ReceiveBuffer().Amount();
  if (code == QX_Err_EndOfFile && held > 0) {
    if (held == heldBefore) SetError(QX_Err_EndOfFile, text);
    return false;
  }
  LogError(FLogId, "TQX_TcpDevice.CheckDeviceClosed: close connection");
  ClosePort();
  SetError(code, text);
  if (code == QX_Err_EndOfFile) {
    FArchiveEnded = true;
    FArchiveEndText = text;
  }
  return true;
}

bool TQX_TcpDevice::DeviceWrite(const std::string& Data) {
  LogError(FLogId, "TcpDevice do not send cmd to TCP server: " + StringToHex(Data));
  return false;
}

TQX_Result TQX_TcpDevice::SendAppData(std::string& TcpData) { return FReceiver->SendAppData(TcpData); }

void TQX_TcpDevice::ReceiverCallBack(const std::string& Data) {
  if (Data.empty()) {
    const TQX_Result code = FReceiver->ErrorCode();
    const std::string text = FReceiver->ErrorMessage();
    SetError(code, text);
    if (code != QX_No_Err)
      LogError(FLogId, "TcpDevice.ReceiverCallBack (" + ResultToString(code) + "): " + text);
    return;
  }
  const std::string item = DevType() == QX_TCP_Archive ? Data : LiveItem(Data);
  TCircularBuffer& ring = ReceiveBuffer();
  if (ring.WriteAnsiString(item)) return;
  SetError(QX_Err_ReceiveBufferOverflow, "TcpDevice: Receive buffer overflow, buffer cleared");
  LogError(FLogId, "TcpDevice: Receive buffer overflow, buffer cleared");
  ring.Clear();
  ring.WriteAnsiString(item);
}
