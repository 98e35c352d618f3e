#pragma once
// The data side of the TCP data server: one TTcpDataClient per accepted
// CONNECT or ARCHIVE, holding the connection back to the receiver and a
// sender thread (TClientThread) that writes what the server queues for it,
// so the feeding thread never waits on a receiver.
//
// A fed line is queued for each client as one shared text with the time it
// was fed; the client's own time stamp and log line are made by whoever
// writes it: the server's feed thread for a sender that waits idle, as far as
// the connection takes the bytes without waiting (WriteNow), else the sender.
//
// Ownership: the client owns its connection and its thread. Stopping marks
// the thread, aborts the connection (a write blocked on a stalled receiver
// returns at once), joins the thread, then releases the connection.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/date_time.h"
#include "core/qx_types.h"
#include "core/wire_constants.h"
#include "library/archive/archive_hour_file.h"
#include "library/archive/store_data_record.h"
#include "platform/tcp_client.h"

// A log line kept for clients of its log mode that connect later.
class TSaveLogItem {
 public:
  TSaveLogItem(int alogType, int acode, int asubCode, std::string aData)
      : logType(alogType), code(acode), subCode(asubCode), data(std::move(aData)) {}
  int logType;  // the client mode it is for: log type + 16
  int code;
  int subCode;
  std::string data;
};

// The text of a failed socket operation as the data server reports it.
std::string DataServerSocketText(int logId, const platform::IoResult& r);

// A line as the server hands it to its clients: one text shared by all of
// them and the UTC time it was fed, from which each client with time stamps
// makes its own.
struct TFedLine {
  std::shared_ptr<const std::string> text;
  TDateTime stamp;
};
// data as a line fed now.
TFedLine MakeFedLine(const std::string& data);

class TClientThread;
using TClientThreadPtr = std::shared_ptr<TClientThread>;

struct TClientThreadOptions {
  // The time-stamp format of the client's lines ('' : no time stamps).
  std::string stampFormat;
  // The client's text for the log line of each line the server sends.
  std::string clientText;
  // The sender looks at its queue at least this often.
  uint32_t wakeMs = kTcpSenderWakeMs;
  // What the client may hold waiting for its receiver (see
  // kTcpDataClientMaxQueueBytes); a Send that would pass it cuts the client.
  size_t maxQueueBytes = kTcpDataClientMaxQueueBytes;
  // Test hook, run before each write on the writing thread (the sender, or a
  // WriteNow's caller) with the bytes about to be written.
  std::function<void(std::string_view bytes)> beforeWrite;
};

class TClientThread {
 public:
  // Starts the thread; aClient must outlive it (or at least its Join).
  TClientThread(int logID, platform::TcpClient& aClient, std::string peer, TClientThreadOptions options = {});
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  // Queue a line (written with CR LF; time-stamped when the client has a
  // format and stamped is set) or an archive record. The result is the
  // thread's error so far (QX_WriteError once a write failed). An idle
  // thread is woken, unless wakeLater is given: then *wakeLater tells
  // whether the caller must WriteNow() for it. An entry that would make
  // what waits pass maxQueueBytes cuts the connection instead (QX_WriteError):
  // what waits is dropped, and later entries are too.
  TQX_Result Send(const TFedLine& line, bool stamped = true, bool logAsServerSend = false,
                  bool* wakeLater = nullptr);
  TQX_Result Send(const TStoreDataRecord& rec);
  // The records of an hour file, read out piece by piece as the connection
  // takes them.
  TQX_Result Send(std::shared_ptr<TArchiveHourFile> hour);
  // For a thread that waits idle: writes what is queued on the caller's
  // thread, as far as the connection takes it without waiting, and leaves
  // the rest to the thread. A line at a time per client, this saves waking
  // the thread for each line; a receiver that stalls still only ever holds
  // up its own thread.
  void WriteNow();
  // Marks the thread to end and wakes it.
  void Stop();
  // Waits for the thread and for a WriteNow on another thread (after Stop):
  // then nothing uses the connection any more.
  void Join();
  int GetRemainingDataCount();

  TQX_Result ErrorCode() const { return FErrorCode.load(); }
  std::string ErrorMessage();
  double TimeSumMikro();
  double TimeMikro();

 private:
  struct TLineEntry {
    TFedLine line;
    bool stamped;
    bool logAsServerSend;
  };
  // What a WriteNow could not write at once, left to the thread.
  struct TUnsent {
    std::string bytes;
  };
  using THourEntry = std::shared_ptr<TArchiveHourFile>;
  using TEntry = std::variant<TLineEntry, TStoreDataRecord, TUnsent, THourEntry>;
  TQX_Result queue(TEntry e, bool* wakeLater);
  // What e holds while it waits: its bytes as written (a time stamp as long
  // as its format) and its place in the queue. An hour file is read a piece
  // at a time as the connection takes it.
  size_t heldBytes(const TEntry& e) const;
  // Under FLockObj (lk): drops what waits and closes the connection, for a
  // receiver that falls behind by more than the bound.
  void cutQueue(std::unique_lock<std::mutex>& lk, size_t adding);
  // The first done entries of the writer's batch went out (or never will).
  void batchDone(std::deque<TEntry>& batch, size_t done);
  void Execute();
  // The bytes of the entries from i on, up to about 64 KiB (an hour file a
  // piece at a time, on its own), in FBytes; i moves past the entries done
  // and first names the first of them written ('' and null: nothing to
  // write).
  const std::string& nextBytes(const std::deque<TEntry>& batch, size_t& i, const TEntry*& first);
  // A piece of an hour file into piece.
  void nextPiece(TArchiveHourFile& hour, size_t& i, std::string& piece);
  // Writes the batch; its entries leave it as they go out.
  void writeBatch(std::deque<TEntry>& batch);
  // WriteNow's part: what the connection did not take.
  std::string writeBatchNow(const std::deque<TEntry>& batch);
  void writeFailed(const platform::IoResult& r, const TEntry& first);
  // Nothing more goes onto the connection after a failure.
  void breakConnection(const std::string& message);
  void countBatch(size_t entries, int64_t startTicks);  // under FLockObj
  std::string entryText(const TEntry& e) const;

  int FLogId;
  std::atomic<TQX_Result> FErrorCode{QX_No_Err};
  platform::TcpClient& FClient;
  const TClientThreadOptions FOptions;
  std::mutex FLockObj;                   // guards the members below
  std::condition_variable FWriteEvent;  // this thread's own wake-up
  std::condition_variable FWriteNowDone;
  std::deque<TEntry> FContentList;
  // What waits for the receiver (heldBytes): the queue, and the entries of
  // the batch being written that have not gone out yet.
  size_t FQueuedBytes = 0;
  size_t FBatchBytes = 0;
  size_t FBatchEntries = 0;
  // The receiver fell behind by more than the bound: nothing more is queued.
  std::atomic<bool> FQueueCut{false};
  bool FTerminated = false;
  bool FIdle = false;      // the thread waits for an empty queue to fill
  bool FWriting = false;   // a WriteNow uses the connection: the thread leaves it alone
  std::string FErrorMessage;
  uint32_t FStringCount = 0;
  double FTimeSumMikro = 0;
  double FTimeMikro = 0;
  // After the first failed write nothing more goes onto the connection: a
  // line or record cut in the middle would break the receiver's framing.
  // Used by whoever writes (the thread, or a WriteNow while FWriting).
  bool FBroken = false;
  // The bytes of one write, kept from write to write (used as FBroken).
  std::string FBytes;
  std::string FPeer;
  std::thread FThread;
};

class TTcpDataClient {
 public:
  TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode, bool wTimeStamp, std::string sFormat,
                 uint32_t connectTimeoutMs = platform::TcpClient::kDefaultConnectTimeoutMs,
                 uint32_t sendTimeoutMs = kTcpDataSendTimeoutMs, TClientThreadOptions senderOptions = {});
  ~TTcpDataClient();
  TTcpDataClient(const TTcpDataClient&) = delete;
  TTcpDataClient& operator=(const TTcpDataClient&) = delete;

  // Connects and queues the identification line (never time-stamped).
  TQX_Result StartData(std::string& response);
  TQX_Result StopData(std::string& response);
  TQX_Result SendData(const std::string& content);
  // A line the server feeds: its sender writes the server's log line for
  // it. With wake given, a sender that must be woken is added to it instead
  // of being woken here.
  TQX_Result SendData(const TFedLine& line, std::vector<TClientThreadPtr>* wake);
  TQX_Result SendArchiv(const TStoreDataRecord& rec);
  TQX_Result SendArchiv(std::shared_ptr<TArchiveHourFile> hour);

  // The kept log items this client already has (identity only).
  void AddSavedLog(const TSaveLogItem* item);
  void ClearSavedLog(const TSaveLogItem* item);
  bool HasSavedLog(const TSaveLogItem* item) const;

  int GetRemainingDataCount();
  std::string ToString() const;

  const std::string& Host() const { return FIP; }
  uint16_t Port() const { return FPort; }
  uint8_t Mode() const { return FMode; }
  bool notConnected() const { return FnotConnected.load(); }
  bool Is7901Send() const { return F7901Send; }
  bool Is7902Send() const { return F7902Send; }
  void Set7901Send(bool v) { F7901Send = v; }
  void Set7902Send(bool v) { F7902Send = v; }
  // The first feeding operation that is for this client (those queued
  // before it was listed are not).
  uint64_t FirstFeed() const { return FFirstFeed; }
  void SetFirstFeed(uint64_t seq) { FFirstFeed = seq; }
  uint32_t SendCount() const { return FSendCount.load(std::memory_order_relaxed); }
  bool WithTimeStamp() const { return FwithTimeStamp; }
  double TimeSumMikro() { return FThread ? FThread->TimeSumMikro() : 0; }
  double TimeMikro() { return FThread ? FThread->TimeMikro() : 0; }
  std::string ErrorMessage();

 private:
  TQX_Result sendResult(TQX_Result r, bool countLine);
  void stopThread();

  int FLogId;
  std::string FIP;
  uint16_t FPort;
  uint32_t FConnectTimeoutMs;
  uint32_t FSendTimeoutMs;
  platform::TcpClient FClient;
  TClientThreadPtr FThread;
  uint8_t FMode;
  bool FwithTimeStamp;
  // Marks and the kept-log list are used under the server's lock.
  bool F7901Send = false;
  bool F7902Send = false;
  uint64_t FFirstFeed = 0;
  std::atomic<uint32_t> FSendCount{0};
  std::mutex FErrorMutex;
  std::string FErrorMessage;
  std::atomic<bool> FnotConnected{false};
  std::vector<const TSaveLogItem*> FSavedLogs;
  bool FStopped = false;
};

// "all Reports", "PHASELOG", ..., or the mode as two hex digits.
std::string TcpDataModeName(uint8_t mode);
