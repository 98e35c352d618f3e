#pragma once
// TQX_TcpDevice: the report stream of a TCP data service, live or from its
// archive, made to look like a device. Its receiver (owned) calls back with
// each line or archive chunk; the device writes it into its receive ring in
// the form the TCP report readers de-frame. It sends no commands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base_device.h"
#include "library/tcpreceiver/tcp_receiver.h"

class TQX_TcpDevice : public TQX_BaseDevice {
 public:
  // Live: each line goes into the ring as $01 + decimal length + $02 + line.
  TQX_TcpDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent, const std::string& aIP,
                uint16_t aPort);
  // Archive from startTime to endTime (UTC; 0: one hour): chunks unchanged.
  static std::shared_ptr<TQX_TcpDevice> CreateArchive(int aLogId, int aMultiId, TQX_Event* aReceiveEvent,
                                                      bool aDoResetEvent, const std::string& aIP, uint16_t aPort,
                                                      TDateTime startTime, TDateTime endTime);
  ~TQX_TcpDevice() override;

  void SetLowLevelLog(bool Value) override;
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  bool DeviceWrite(const std::string& Data) override;
  std::string ToString() const override;

  TQX_Result SendAppData(std::string& TcpData);
  uint16_t DataPort() const { return FReceiver->DataPort(); }
  void SetDataPort(uint16_t v) { FReceiver->SetDataPort(v); }
  std::string DataServerIPAndPort() const { return FReceiver->DataServerIPAndPort(); }
  TQX_TcpReceiver& Receiver() { return *FReceiver; }

  // The receiver's callback (its data-connection threads).
  void ReceiverCallBack(const std::string& Data);
  // The ring content of one live line.
  static std::string LiveItem(const std::string& line);

 private:
  bool CheckConnection();  // CheckDeviceClosed's look at the receiver, without its quiet repeat
  struct ArchiveTag {};
  TQX_TcpDevice(ArchiveTag, int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                const std::string& aIP, uint16_t aPort, TDateTime startTime, TDateTime endTime);
  void takeReceiverError();  // the receiver's error, when it has one, becomes the device's

  std::unique_ptr<TQX_TcpReceiver> FReceiver;
  TDateTime FLastReceivedTime;
  // The end of the archive closed the device: it stands until the next open.
  bool FArchiveEnded = false;
  std::string FArchiveEndText;
  TDateTime FStartTime;
  TDateTime FEndTime;
};
