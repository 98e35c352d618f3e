#pragma once
// The management protocol of a network device, as its client: CONNECT,
// DISCONN, TRYBABY, CMD, the hard-feature CMD and the set-port request, each
// over a TCP connection of its own to the device's management port (connect,
// write the request in one piece, read one reply, disconnect).
//
// NetworkManagementClient keeps what the protocol itself needs (device
// address and management port, the data server address sent in every
// request, the owed-disconnect and ping-needed state, the TRY outcome) and
// reaches the rest of its device through NetworkRequestHost: the error state,
// the user slots, the command delay window, the connected-user table. The
// network device implements that interface and owns one client.
//
// Threads: CONNECT, DISCONN, CMD and set port run on the device's caller
// thread; TRYBABY and the hard-feature request on their TTCPThread; a DISCONN
// may also come from the data server's thread after an unexpected loss.
// Every request has its own socket, so two threads never share one. The
// state below is kept behind a small lock or in atomics; reply evaluation
// writes the host's error state through SetError only (TRYBABY writes only
// the TRY fields, the hard-feature request only logs).
//
// Failures never raise: each request returns False and leaves the code and
// text in the host's error state (or the TRY fields). Texts and log lines
// show commands only redacted (core/log/redact.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/qx_types.h"
#include "platform/tcp_client.h"
#include "transports/network/network_settings.h"
#include "transports/network/network_wire.h"

// State of the background TRY request.
enum TTryState : uint8_t { tryCleared = 0, tryRunning, tryFinished };

// What the management requests need of their network device (the names are
// those of TQX_BaseDevice, so the device forwards them).
class NetworkRequestHost {
 public:
  virtual ~NetworkRequestHost() = default;
  virtual int LogId() const = 0;
  virtual TQX_Result ErrorCode() const = 0;
  virtual void SetError(TQX_Result code, const std::string& msg) = 0;
  // The slot asked for at open (1..4, 255 for any).
  virtual uint8_t RegisterID() const = 0;
  // The slot the device reported (255 while unknown).
  virtual uint8_t UserID() const = 0;
  virtual TQX_PeerType PeerType() const = 0;
  virtual uint32_t GetDelayNextCmdMs() = 0;
  virtual void SetDelayNextCmdMs(uint32_t ms) = 0;
  virtual void WaitSleep(int ms) = 0;
  // The device's 16-byte slot table -> UserConnected.
  virtual void SetUserConnected(const std::string& ansi) = 0;
  virtual std::string UserConnected() const = 0;
  // A CONNECT was answered "ok": the silence watch starts again.
  virtual void ConnectAnswered() = 0;
  // The device's data connection exists and is connected.
  virtual bool DataConnectionConnected() const = 0;
};

class NetworkManagementClient {
 public:
  // deviceIP: dotted IPv4 text (blanks around it are ignored when used).
  // host.LogId() is read here, once: the host must answer it already.
  NetworkManagementClient(NetworkRequestHost& host, const std::string& deviceIP,
                          uint16_t managementPort = NetworkDefaultManagementPort(),
                          const TQX_NetworkTimings& timings = NetworkDefaultTimings());
  // Aborts requests still in flight (their threads belong to the owner, who
  // joins them before the client goes).
  ~NetworkManagementClient();
  NetworkManagementClient(const NetworkManagementClient&) = delete;
  NetworkManagementClient& operator=(const NetworkManagementClient&) = delete;

  // Prefix of every log line: "TQX_NetworkDevice".
  static constexpr const char* kDbgTag = "TQX_NetworkDevice";

  // ---- Device address
  const std::string& DeviceIP() const { return FDeviceIP; }
  uint16_t DeviceManagementPort() const { return FDeviceManagementPort.load(); }
  void SetDeviceManagementPort(uint16_t port);
  // DeviceIP + ":" + the management port in use.
  std::string DeviceIPAndPort() const;
  TQX_NetworkTimings Timings() const;
  void SetTimings(const TQX_NetworkTimings& t);

  // ---- The data server's address as the requests carry it
  // Stores the text and its 4-byte form; logs ".ServerIP: " + text + " = 0x" + hex.
  void SetServerIP(const std::string& ip);
  std::string ServerIP() const;
  std::string ServerIP_CFformat() const;
  uint16_t ServerPort() const { return FServerPort.load(); }
  // The port the requests announce (the device object decides when it may change).
  void UseServerPort(uint16_t port) { FServerPort = port; }
  // ServerIP + ":" + port, or "0.0.0.0:" + port while no server IP is known.
  std::string ServerIPAndPort() const;

  // ---- Requests
  bool StartData();   // CONNECT
  bool StopData();    // DISCONN (only when owed or a data connection is up)
  bool TestDataConnected();  // TRYBABY, TRY fields only
  bool SendServerCmd(const std::string& cmd);  // CMD
  bool ReadHardFeature();   // CMD $85 "E" "i" $05, log only
  bool SendServerCmdSetPort(uint8_t aByte, bool responseNeeded);
  // Ping with the configured time-out; a failure logs the ping text and its
  // status. This form stores the text as PingError (caller's thread only).
  bool CheckIP(const std::string& ip);
  // This form leaves the text in pingError only (for background threads).
  bool CheckIP(const std::string& ip, std::string& pingError);
  // The user text of a socket error (network-device column of the one table)
  // and the error log line "NetworkDevice.SocketError=" + number + " -> " + text.
  void SocketError(int number, const std::string& message, std::string& text);

  // ---- State of the device's registration
  // A DISCONN is owed even without a data connection.
  bool DeviceDisconnectNeccessary() const { return FDeviceDisconnectNeccessary.load(); }
  void SetDeviceDisconnectNeccessary(bool v) { FDeviceDisconnectNeccessary = v; }
  // The owed entry the next DISCONN settles (its port is used once).
  std::string DeviceDisconnectString() const;
  void SetDeviceDisconnectString(const std::string& v);
  // The program itself ends the data connection (its loss is expected).
  bool DeviceDisconnectRequested() const { return FDeviceDisconnectRequested.load(); }
  void SetDeviceDisconnectRequested(bool v) { FDeviceDisconnectRequested = v; }
  bool PingNeeded() const { return FPingNeeded.load(); }
  void SetPingNeeded(bool v) { FPingNeeded = v; }
  std::string PingError() const;
  // The slot to ask for at the next CONNECT before RegisterID (255: none).
  uint8_t OldUserId() const { return FOldUserId.load(); }
  void SetOldUserId(uint8_t v) { FOldUserId = v; }

  // ---- Outcome of the last TRYBABY (FTryState is written last)
  TTryState TryState() const { return FTryState.load(); }
  void SetTryState(TTryState s) { FTryState = s; }
  bool TryResult() const;
  TQX_Result TryErrorCode() const;
  std::string TryErrorMessage() const;

  // ---- The block transfer's connection (held from its start to its stop).
  // While it is connected a CMD is refused with QX_Err_RepeatRequest
  // "Previous Request is running" and the transfer is left alone.
  void SetBlockTransferClient(std::shared_ptr<platform::TcpClient> client);
  std::shared_ptr<platform::TcpClient> BlockTransferClient() const;
  bool BlockTransferRunning() const;

  // ---- Ending requests early (device destruction)
  // Makes every request in flight return at once (as a failure) and every
  // later one fail before it connects, until ResumeRequests.
  void AbortRequests();
  void ResumeRequests();

 private:
  // How one exchange ended.
  struct Exchange {
    enum Kind { Reply, ConnectFailed, Closed, Failed } kind = Failed;
    std::string reply;
    std::string slotTable;   // CONNECT "ab" only
    int socketError = 0;     // ConnectFailed/Failed by a socket error: its number
    std::string message;     // failure text, line breaks as blanks
    uint16_t localPort = 0;
  };
  enum class ReplyMode { None, ConnectReply, Line };
  using Builder = std::function<TNetworkRequest(platform::TcpClient&)>;

  Exchange exchange(const std::string& name, const Builder& build, ReplyMode mode, std::string* logText);
  std::string field(uint16_t port) const;
  void logException(const std::string& text);
  void settleMissingDisconnects(int slotIndex, const std::string& slotTable);
  void finishTry(bool result, TQX_Result code, const std::string& message, uint16_t localPort);

  NetworkRequestHost& FHost;
  const int FLogId;
  const std::string FDeviceIP;
  std::atomic<uint16_t> FDeviceManagementPort;

  mutable std::mutex FStateLock;  // guards the fields up to the next blank line
  TQX_NetworkTimings FTimings;
  std::string FServerIP;
  std::string FServerIP_CFformat;
  std::string FPingError;
  std::string FDeviceDisconnectString;
  bool FTryResult = false;
  TQX_Result FTryErrorCode = QX_No_Err;
  std::string FTryErrorMessage;
  std::shared_ptr<platform::TcpClient> FDeviceManagementClient;  // block transfer only

  std::atomic<uint16_t> FServerPort{0};
  std::atomic<bool> FPingNeeded{false};
  std::atomic<bool> FDeviceDisconnectNeccessary{false};
  std::atomic<bool> FDeviceDisconnectRequested{false};
  std::atomic<uint8_t> FOldUserId{255};
  std::atomic<TTryState> FTryState{tryCleared};

  std::mutex FInFlightLock;
  bool FAborted = false;
  std::set<platform::TcpClient*> FInFlight;
};
