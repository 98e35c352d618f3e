#pragma once
// TQX_CANDeviceItem: the connection to a Corva measurement device on the CAN
// bus, reached through the adapter channel that every CAN device shares
// (TCorvaItem). A device is addressed by node (0-15), channel (0-3) and type
// byte, from which it takes three 29-bit identifiers: commands go out on the
// command identifier, data come back on the receive identifier, and the
// heartbeat identifier tells that the device is alive.
//
//   auto dev = std::make_shared<TQX_CANDeviceItem>(logId, multiId, nullptr, false, "CORVA", 3, 1, 0x20);
//   std::string err;
//   if (!dev->OpenPort(err)) ...;        // sends the start command $BE
//   TQX_ReportDevice reader(dev);        // CANGetReport
//
// Threads: the shared reader thread writes the rings, identifies the peer
// (CheckPeer, which may write the hardware-feature read), records a refused
// user and, when data returns after the adapter was missing or the reader
// was down (a bus-off, a pulled adapter), asks for a reconnection
// (RecoverFromPCANError). The reconnection itself (the start command and its
// wait for an answer) runs on the consumer's thread, at its next read, peek
// or CheckDeviceClosed: the reader never waits, never unregisters a device
// and never frees the shared channel, whose destruction joins it. While the
// reader is down every read reports why, and a read tries the channel again
// (at most once a second). A reconnection that fails keeps the device on the
// channel and open for its caller: when the bus went off again, the next
// return of the data asks for it again; else it is tried again a second
// later. Only ClosePort ends the recovery.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base_device.h"

class TCorvaItem;

class TQX_CANDeviceItem final : public TQX_BaseDevice {
 public:
  // Validates the address, registers with the shared channel (creating it
  // when needed) and watches the channel for 100 ms for another user's data.
  // EQX_Exception with the reason on every failure.
  TQX_CANDeviceItem(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                    const std::string& CANname, uint8_t aNode, uint8_t aChannel, uint8_t aType);
  ~TQX_CANDeviceItem() override;

  bool CheckDeviceClosed() override;
  void SetReadTimeoutMs(uint32_t Value) override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  bool DeviceWrite(const std::string& Data) override;
  // Each runs an asked-for reconnection first.
  std::string DeviceRead(uint8_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  std::string PeekAnsi(uint32_t len) override;
  std::string ToString() const override { return "QX_CAN: " + FCANName; }
  // A refused reconnection, tried again a second later.
  bool FailureRepeats() const override { return FReopenFailed.load(); }

  // The adapter check: '' when the adapter can be used, else the reason.
  static std::string CheckCAN(int logId = 0);

  // ---- Called by the shared channel's reader
  // Decides the controller from the first data frame.
  void CheckPeer(const std::string& data);
  // Data came again after the adapter was missing: drop a repeated first
  // frame and have the consumer's thread open the port again.
  void RecoverFromPCANError();
  // The device answered "AllInUse".
  void SetTooManyUsers();

  uint32_t CANCmdID() const { return FCANCmdID; }
  uint32_t CANReceiveID() const { return FCANReceiveID; }
  uint32_t CANHeartID() const { return FCANHeartID; }
  const std::string& CANName() const { return FCANName; }
  uint8_t Channel() const { return FChannel; }
  uint8_t Node() const { return FNode; }
  uint8_t Type() const { return FType; }
  int Index() const { return FIndex.load(); }
  bool PCANmissing() const { return FPCANmissing.load(); }
  bool ReadHardFeatureRequested() const { return FReadHardFeatureRequested.load(); }
  bool IsPortOpen() const { return FPortIsOpened.load(); }
  bool ReconnectWanted() const { return FReconnectWanted.load(); }

 private:
  bool CheckChannel();  // CheckDeviceClosed without its quiet repeat
  friend class TCorvaItem;
  // Removes the entry and frees the shared channel when it has no device
  // left (logged as Method + ": free PCanItem").
  void Unregister(const char* method);
  // On the consumer's thread: the reconnection the reader asked for.
  void ServiceReconnect();
  // $BE, followed by the slot asked for - 1 when one is set.
  std::string StartCommand() const;

  uint32_t FCANCmdID = 0;
  uint32_t FCANReceiveID = 0;
  uint32_t FCANHeartID = 0;
  std::string FCANName;
  uint8_t FChannel = 0;
  uint8_t FNode = 0;
  uint8_t FType = 0;
  std::atomic<int> FIndex{-1};
  std::atomic<bool> FReadHardFeatureRequested{false};
  // Reader-thread fields.
  int FReadCANError = 0;
  bool FIgnoreFirstFrame = false;
  std::string FLastFrame;
  std::atomic<bool> FPCANmissing{false};
  std::string FDbgTag = "TQX_CANDeviceItem";
  std::atomic<bool> FFirstCommand{false};
  // The reader asked for a reconnection.
  std::atomic<bool> FReconnectWanted{false};
  // Consumer's thread: OpenPort runs as the reconnection (the device keeps
  // its place on the channel when it fails); the last reconnection failed
  // with the channel up, when it ended, and what it logged.
  std::atomic<bool> FReopening{false};
  std::atomic<bool> FReopenFailed{false};
  std::atomic<uint32_t> FReopenTick{0};
  std::string FReopenLines;  // what the last failed reconnection logged
  // The answer to the last command is secret (masked in every dump).
  std::atomic<bool> FAnswerSecret{false};
  // Keeps the shared channel alive while this device is registered.
  std::shared_ptr<TCorvaItem> FPCanItem;
};
