#pragma once
// TQX_NetworkDevice: the connection to a measurement device on the network
// (device type QX_Remote). It speaks the management protocol on the device's
// management port (NetworkManagementClient), runs a TCP data server of its
// own to which the device opens its data connection (decoded by
// NetworkStreamDecoder into the receive and tools rings), watches that
// connection and recovers it, and transfers firmware images in blocks.
//
//   auto dev = std::make_shared<TQX_NetworkDevice>(logId, -1, nullptr, false, "192.168.1.20", "zeb-1");
//   dev->SetServerPort(keptPort);         // 0 on the first device: the system chooses
//   std::string err;
//   if (dev->OpenPort(err)) keptPort = dev->ServerPort();
//   ... TQX_ReportDevice / DeviceWrite / ToolsRead ...
//   dev->ClosePort();                     // or ForceClose(): no DISCONN
//
// Open: ping, start the data server (its port, once chosen, is kept for this
// object and a stopped server is activated again on it; only when another
// process holds it by then does the system pick a new one, which the object
// keeps from then on, so callers read ServerPort() after each open), up to
// four CONNECT attempts, each followed by a wait for the device's data
// connection; in tools mode then $80 to a known ColdFire peer, the login
// $85 $12 + login string when one is set, and the tools start $85 $10.
// Close: ping; in tools mode $85 $11; DISCONN; wait for the data connection to
// go; stop the server. A device that does not answer the ping at close is owed
// a DISCONN (MissingDisconnects) and keeps its data server.
//
// The data server accepts only connections from the device's own address;
// another connection from the device replaces (and closes) the previous one,
// and only the current connection is decoded. An unexpected end of the data
// connection closes the port, owes a DISCONN and leaves QX_Err_Disconnected.
//
// Silence watch (streaming mode; DeviceRead and the peeks): no data for more
// than ReceiveWatchMs starts a recovery step: a TRY request in the
// background, a growing counter in the error text, and a reopen that asks
// for the same user slot once the device no longer serves the registration.
// A device that never delivered measurement data (ReceivedSec 0, which is
// always so inside the tool) is reported as not sending data and not
// reopened. A port open longer than ReopenAfterMs is reopened by the next
// DeviceRead. Every time rule here uses the process clock (platform/clock.h);
// waits for sockets (the data connection coming and going) are real waits.
//
// Secrets: the login string is never logged, shown in an error text or
// returned; every command dump goes through the redaction helper. It travels
// in clear on the wire: the device's protocol has no other form.
//
// Threads: open, close, writes, reads and the block transfer run on the
// caller's thread; the data server's handlers on its connection threads; the
// TRY and hard-feature requests on TTCPThreads the device owns. Shared state
// is atomic or behind small leaf locks; the destructor closes the port, ends
// the requests in flight, stops the server and joins every thread before the
// base device frees the rings. Always held by std::shared_ptr.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_device.h"
#include "platform/tcp_server.h"
#include "transports/network/network_protocol.h"
#include "transports/network/network_settings.h"
#include "transports/network/network_stream.h"
#include "transports/network/tcp_thread.h"

class TQX_NetworkDevice : public TQX_BaseDevice {
 public:
  // Prefix of every log line.
  static constexpr const char* kDbgTag = "TQX_NetworkDevice";
  // Texts other code and tests compare.
  static constexpr const char* kNoMeasurementDataText =
      "NetworkDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kDeviceLostText = "Network device lost, connection closed!";
  static constexpr const char* kLoginFailedText = "Login failed: invalid password";
  // Pieces the firmware engine writes with BlockTransferContinue.
  static constexpr size_t kBlockPieceSize = 1440;
  // The delay window a block transfer step opens.
  static constexpr uint32_t kBlockDelayMs = 20;

  // deviceIP: dotted IPv4 text; host: the host name it was found by (may be
  // empty). The management port and the timings default to the process-wide
  // values (network_settings.h).
  TQX_NetworkDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                    const std::string& deviceIP, const std::string& host,
                    uint16_t managementPort = NetworkDefaultManagementPort(),
                    const TQX_NetworkTimings& timings = NetworkDefaultTimings());
  ~TQX_NetworkDevice() override;

  // ---- Overrides of TQX_BaseDevice
  // A ColdFire peer runs one step of the configuration read per call while
  // the serial number is unknown.
  uint32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override;  // always False
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  std::string DeviceRead(uint8_t len) override;
  // One command, one byte per char, as one CMD request. The first version
  // command ($01, $80, $81) to a freshly opened ESP peer is not sent (True).
  // A stream command drops received data until the device reports its buffer
  // cleared.
  bool DeviceWrite(const std::string& Data) override;
  std::string ToolsRead(uint8_t len) override;
  bool ConfirmPeekedData(uint16_t len) override;
  std::string PeekAnsi(uint32_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  // One ring step while the ring holds the frame; the silence watch and
  // the reconnect verdict as in the single peeks and reads above, and a
  // frame taken with the bytes after it counts as a read (the daily reopen).
  bool TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                 FrameTake take, void* context, uint32_t& taken) override;
  void ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) override;
  std::string ToString() const override;

  // ---- Open and close
  // Closes without DISCONN (the server is deactivated, nothing is owed); a
  // later OpenPort starts the server again on the same port.
  void ForceClose();
  // Drops the data connection and stops the server.
  bool CloseDataConnection();
  // The login string for tools mode (8 bytes from the login dialog); empty:
  // no login. Never logged.
  void SetCryptPassword(const std::string& value);
  // Only the first non-zero port is taken; another value later changes
  // nothing and logs ".SetServerPort failed, already running".
  void SetServerPort(uint16_t value);
  // Listens on ServerPort(), or on a port the system picks when that is 0 or
  // another socket holds it (logged as a warning); ServerPort() then reports
  // the new port.
  bool StartServer();
  bool StopServer();
  // Ping with the configured time-out; the text of a failure is PingError().
  bool CheckIP(const std::string& ip);

  // ---- Recovery
  // No data delivered (or CONNECT answered) for more than ReceiveWatchMs.
  bool ReceiveTimeExceeded();
  // One step of the recovery; the result of the last reopen (True when
  // nothing had to be reopened).
  bool RecoverFromTCPError();
  // Closes and opens the port when it has been open longer than ReopenAfterMs.
  void CheckReconnect();
  // Runs on the opening thread once the data connection is up, just before
  // the open clears the error state: lets a test order the device's first
  // block around the end of the open.
  void SetOpenEndHook(std::function<void()> hook);

  // ---- Block transfer (firmware image of an ESP device)
  // Announces len bytes at addr (BLO when crypted, else BLK) and keeps the
  // management connection for the data. len above 1 MiB is refused before
  // anything is sent.
  bool BlockTransferStart(uint32_t len, uint32_t addr, bool crypted);
  // Writes the bytes as they are.
  bool BlockTransferContinue(const std::string& bytes);
  // Reads the device's verdict on the whole block and closes the connection.
  bool BlockTransferStop();

  // ---- Data server handlers (run on the server's connection threads)
  void ServerConnect(const platform::TcpServer::ConnectionPtr& AContext);
  void ServerExecute(const platform::TcpServer::ConnectionPtr& AContext);
  void ServerDisconnect(const platform::TcpServer::ConnectionPtr& AContext);
  // "Peer=" + remote address:port + ", IP=" + local address:port.
  static std::string GetSocketInfo(const platform::TcpConnection& socket);
  // The decoder's steps, for a whole buffer.
  bool CheckPeer(const std::string& data);
  void ProcessCDCData(const std::string& data);
  void ProcessTransmitReports(const std::string& data);

  // ---- Properties
  const std::string& DeviceHost() const { return FDeviceHost; }
  const std::string& DeviceIP() const { return FDeviceIP; }
  uint16_t DeviceManagementPort() const;
  void SetDeviceManagementPort(uint16_t port);
  // DeviceIP + ":" + the management port in use.
  std::string DeviceIPAndPort() const;
  uint32_t FirstReceiveTicks() const { return FFirstReceiveTicks.load(); }
  // The data server exists and listens.
  bool ServerIsRunning() const;
  // ServerIP + ":" + port, or "0.0.0.0:" + port while no server IP is known.
  std::string ServerIPAndPort() const;
  uint16_t ServerPort() const { return FServerPort.load(); }
  std::string PingError() const;
  TQX_NetworkTimings Timings() const;
  void SetTimings(const TQX_NetworkTimings& t);

  // ---- State, for the engine's logs and for tests
  // The device's data connection is up.
  bool DataConnected() const;
  uint32_t NoAnswerCounter() const { return FNoAnswerCounter.load(); }
  // Bit 0 duplicate CDC block, bit 1 a recovery step ran, bit 2 a TRY
  // succeeded although no data came.
  uint8_t ErrorFlags() const { return FDecoder.ErrorFlags(); }
  // tryRunning while the TRY thread runs, tryFinished while its outcome waits.
  TTryState TryState() const;
  bool IsReconnected() const { return FDecoder.IsReconnected(); }
  bool IsRequestedReconnect() const { return FDecoder.IsRequestedReconnect(); }
  uint32_t OpenTicks() const { return FOpenTicks.load(); }
  int32_t BlockSum() const { return FBlockSum.load(); }
  bool IgnoreDataUntilStreamInterrupted() const { return FDecoder.IgnoreDataUntilStreamInterrupted(); }
  // The ESP peer's hard-feature request waits for its answer (it ends after
  // Timings().HardFeatureAnswerMs from when it went out).
  bool ReadHardFeatureRequested() { return FDecoder.ReadHardFeatureRequested(); }
  // Which command each answer of an ESP peer belongs to, and the answers to
  // its store reads with their keys (also in the tools ring); its commands
  // go by it (core/store_answers.h).
  TStoreAnswers& StoreAnswers() { return FDecoder.StoreAnswers(); }
  // ESP, firmware below 109: the hard-feature answer is owed (asked, not
  // come yet, its bound not passed); no store read goes meanwhile.
  bool HardFeatureAnswerOwed() const { return FDecoder.HardFeatureAnswerOwed(); }
  // How long a command of an ESP peer waits for the answers it must not be
  // mixed with (core/store_answers.h) before it fails with QX_CmdIgnored:
  // as long as a caller waits for a store read's answer, so that a held read
  // fails as the read it is (the caller's thread is not held longer).
  static constexpr int kGateWaitMs = 5000;
  // How long such a command waits for the peer's kind after the open.
  static constexpr uint32_t kPeerTypeWaitMs = 2000;
  uint8_t OldUserId() const { return FClient.OldUserId(); }
  // The management requests and the stream decoder themselves.
  NetworkManagementClient& Client() { return FClient; }
  NetworkStreamDecoder& Decoder() { return FDecoder; }

 private:
  // The device as its management client and its stream decoder see it.
  class Hooks final : public NetworkRequestHost, public NetworkStreamTarget {
   public:
    explicit Hooks(TQX_NetworkDevice& d) : FDev(d) {}
    int LogId() const override;
    TQX_Result ErrorCode() const override;
    void SetError(TQX_Result code, const std::string& msg) override;
    void SetReconnectVerdict(TQX_Result code, const std::string& msg) override;
    uint8_t RegisterID() const override;
    uint8_t UserID() const override;
    TQX_PeerType PeerType() const override;
    uint32_t GetDelayNextCmdMs() override;
    void SetDelayNextCmdMs(uint32_t ms) override;
    void WaitSleep(int ms) override;
    void SetUserConnected(const std::string& ansi) override;
    std::string UserConnected() const override;
    void ConnectAnswered() override;
    bool DataConnectionConnected() const override;
    TCircularBuffer& ReceiveBuffer() override;
    TCircularBuffer& ToolsBuffer() override;
    void SetPeerType(TQX_PeerType p) override;
    void SetCFUserID(uint8_t slot) override;
    void SetCFBufferAmount(uint32_t amount) override;
    uint32_t PeerRepeatAddr() const override;
    void SetPeerRepeatAddr(uint32_t addr) override;
    void SetHardFeature32(uint32_t value) override;
    int FirmwareVersionNumber() const override;
    void SetFirmwareVersionNumber(int value) override;
    bool Opt7019() const override;
    TQX_DeviceStartState DeviceStartState() const override;
    bool LowLevelLog() const override;
    void CheckTimeStampBytes(const std::string& ansi) override;
    void SaveBinaryData(const std::string& data) override;
    void DataDelivered() override;
    void RequestHardFeature() override;
    uint32_t HardFeatureTimeoutMs() const override;

   private:
    TQX_NetworkDevice& FDev;
  };

  // Commands of an ESP peer by the rule of core/store_answers.h: waits
  // until the command may go (sending a marker first when one is due);
  // false when it may not within kGateWaitMs.
  bool claimToSend(const std::string& command, TStoreAnswers::Sender sender, TStoreAnswers::Gate& gate);
  // The marker after a gated command (keepError: a failure of its own does
  // not change the device's error state when it was clear).
  bool sendMarker(bool keepError);
  // One CMD request, repeated while the device asks for it.
  bool sendCmd(const std::string& Data);
  // The last CMD failed in a way that leaves it open whether the device
  // took it (no reply, the connection lost midway).
  bool CmdMayHaveReachedDevice() const;
  void waitForPeerType();

  // Open and close pieces.
  bool closePort(bool byCaller);
  bool openAttempts();
  void clearLastSession();
  bool toolsModeStart();
  bool waitForDataConnection();
  void waitForDataConnectionGone();
  void markClosed();
  std::shared_ptr<platform::TcpConnection> dataConnection() const;
  void dropBlockTransferClient();
  bool acceptPeer(const platform::SocketAddress& peer);
  // True on the data server's connection threads.
  static bool onServerThread();
  // Recovery pieces. silenceWatch: after a read found nothing; True while no
  // data is overdue (the read may wait for the receive event and try again).
  bool silenceWatch();
  void resetNoAnswer();
  bool reopen();
  // Hands a kept reconnect verdict to the error state (once); every read
  // calls it, so the verdict reaches the consumer at its next read.
  void handOverReconnectVerdict();
  void startTry();
  void clearTry();
  // The silence watch's clock.
  static int64_t steadyMs();
  void setLastReceivedNow();

  const std::string FDbgTag = kDbgTag;
  const std::string FDeviceHost;
  const std::string FDeviceIP;
  const uint32_t FDeviceAddress;  // FDeviceIP parsed (first octet lowest); 0 when no address

  Hooks FHooks;                    // before the client: it reads LogId when built
  NetworkManagementClient FClient;
  NetworkStreamDecoder FDecoder;

  // Data connection and login string (leaf lock).
  mutable std::mutex FConnLock;
  std::condition_variable FConnChanged;
  std::shared_ptr<platform::TcpConnection> FDeviceDataConnection;
  std::string FCryptPassword;

  // Orders a connection's replacement against the decoding of another one.
  std::mutex FFeedLock;

  // Set while the recovery reopens the port in place: the stream goes on.
  std::atomic<bool> FReopenInPlace{false};

  // The verdict on the first block after a reopen, kept apart from the error
  // state that the open clears (leaf lock).
  std::mutex FVerdictLock;
  TQX_DeviceError FReconnectVerdict;
  std::atomic<bool> FHasReconnectVerdict{false};
  std::function<void()> FOpenEndHook;  // set before opening, from the opening thread

  std::atomic<uint16_t> FServerPort{0};
  std::atomic<bool> FServerAlive{false};  // from StartServer to the end of StopServer
  std::atomic<bool> FFirstReceive{true};
  std::atomic<uint32_t> FFirstReceiveTicks{0};
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> FLastReceivedTime{kNoTime};  // steady ms; kNoTime: watch off
  // The silence since the last watch start was logged (once per silence).
  std::atomic<bool> FSilenceLogged{false};
  std::atomic<bool> FNoDataLogged{false};
  std::atomic<uint32_t> FOpenTicks{0};              // 0: not open
  std::atomic<uint32_t> FNoAnswerCounter{0};
  std::atomic<int32_t> FBlockSum{0};

  // TRY request (consumer's thread only). A TRY started before the last
  // close or reopen belongs to an old generation: its outcome is ignored.
  std::unique_ptr<TTCPThread> FTryThread;
  uint32_t FTryThreadGeneration = 0;
  uint32_t FTryGeneration = 0;

  // Hard-feature request (started on a server thread).
  std::mutex FThreadLock;
  std::unique_ptr<TTCPThread> FExtraRequestThread;

  // Last: destroyed first, so no handler thread outlives the members it uses.
  platform::TcpServer FServer;
};
