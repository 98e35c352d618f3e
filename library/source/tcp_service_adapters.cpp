/*
 * Puts this build's TQX_TcpServer and TQX_TcpReceiver behind the TSourceDataServer and
 * TSourceLogReceiver interfaces that a measurement source uses. Each adapter owns its wrapped
 * object through a unique_ptr and passes each call straight on. Only a few results change on the
 * way: the port taken on start, the empty-string meaning of GetAppData, and which callbacks of the
 * receiver reach the source. The two free functions at the end build these adapters for the
 * default makers.
 */
#include "library/source/tcp_service_adapters.h"

#include "library/tcpreceiver/tcp_receiver.h"
#include "library/tcpserver/qx_tcp_server.h"

namespace {

class TTcpDataServerService final : public TSourceDataServer {
 public:
  // The server is only created here, with its log id; it does not listen until StartServer.
  explicit TTcpDataServerService(int logId) : FServer(std::make_unique<TQX_TcpServer>(logId)) {}

  bool StartServer(uint16_t& aPort) override {
    // aPort goes in as the wanted port and, on success, comes back as the port actually bound.
    const bool ok = FServer->StartServer(aPort);
    // Port 0 asked for an ephemeral port: the caller keeps the one taken.
    if (ok) aPort = FServer->Port();
    return ok;
  }
  bool StopServer() override { return FServer->StopServer(); }
  std::string ErrorMessage() const override { return FServer->ErrorMessage(); }
  // The wrapped server hands back a plain string, and an empty one counts as "nothing queued", so
  // an empty application string cannot be told apart from none.
  bool GetAppData(std::string& data) override {
    data = FServer->GetAppData();
    return !data.empty();
  }
  void TakeDllData(const std::string& line) override { FServer->TakeDllData(line); }
  void ArchiveData(const std::string& record) override { FServer->ArchiveData(record); }
  void SetStorageEnabled(bool v) override { FServer->SetStorageEnabled(v); }
  std::string SetStorageRoot(const std::string& path) override { return FServer->SetStorageRoot(path); }
  void SetLowLevelLog(bool v) override { FServer->SetLowLevelLog(v); }
  int ClientCount() const override { return FServer->GetClientCount(); }
  std::string ClientsRemainingDataCounts() const override { return FServer->GetClientsRemainingDataCount(); }
  std::string ClientsTimeString() const override { return FServer->GetClientsTimeString(); }
  void TakeLogData(const std::string& data, int logType) override { FServer->TakeLogData(data, logType); }
  void SaveLogData(const std::string& data, int logType, int code, int subCode) override {
    FServer->SaveLogData(data, logType, code, subCode);
  }
  void ClearLogData(int logType, int code, int subCode) override { FServer->ClearLogData(logType, code, subCode); }
  void SetOnAppData(TQX_OnAppData cb) override { FServer->SetOnAppData(std::move(cb)); }

 private:
  std::unique_ptr<TQX_TcpServer> FServer;
};

class TTcpLogReceiverService final : public TSourceLogReceiver {
 public:
  // FOnLine is declared before FReceiver and so is built before the receiver whose lambda reads it
  // can run; the lambda captures this, so the adapter must outlive the receiver.
  TTcpLogReceiverService(int logId, const std::string& ip, uint16_t port,
                         std::function<void(const std::string&)> onLine)
      : FOnLine(std::move(onLine)),
        // An empty callback only says an error was recorded: the source reads
        // it through ErrorCode, so only lines are passed on.
        FReceiver(std::make_unique<TQX_TcpReceiver>(logId, ip, port, [this](const std::string& data) {
          if (!data.empty() && FOnLine) FOnLine(data);
        })) {}
  // The server is told to stop sending; the receiver's threads end before
  // the callback's target goes.
  ~TTcpLogReceiverService() override {
    // The port is closed before the receiver is destroyed, so the lambda that refers to FOnLine
    // cannot run against a half-destroyed adapter.
    FReceiver->ClosePort();
    FReceiver.reset();
  }

  bool OpenPort(const std::string& request, bool withTimeStamp, const std::string& FormatStr) override {
    return FReceiver->OpenPort(request, withTimeStamp, FormatStr);
  }
  TQX_Result SendAppData(std::string& data) override { return FReceiver->SendAppData(data); }
  TQX_Result ErrorCode() const override { return FReceiver->ErrorCode(); }
  std::string ErrorText() const override { return FReceiver->ErrorMessage(); }
  // QuitError resets the receiver's code to QX_No_Err and empties its text.
  void ClearError() override { FReceiver->QuitError(); }

 private:
  const std::function<void(const std::string&)> FOnLine;
  std::unique_ptr<TQX_TcpReceiver> FReceiver;
};

}  // namespace

// A new, unstarted server per call; the caller owns it.
std::unique_ptr<TSourceDataServer> MakeTcpDataServerService(int logId) {
  return std::make_unique<TTcpDataServerService>(logId);
}

std::unique_ptr<TSourceLogReceiver> MakeTcpLogReceiverService(int logId, const std::string& ip, uint16_t port,
                                                              std::function<void(const std::string&)> onLine) {
  // The onLine callback is moved into the adapter, which keeps it for the receiver's lifetime.
  return std::make_unique<TTcpLogReceiverService>(logId, ip, port, std::move(onLine));
}
