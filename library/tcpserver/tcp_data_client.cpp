/*
 * Sends data from a TCP data server to one receiver. TTcpDataClient connects to the receiver and
 * owns a TClientThread, which queues lines, archive records and hour files under a byte bound and
 * writes them on its own thread. Send calls queue entries. Execute waits on FWriteEvent, swaps the
 * queue into a batch and writes it in chunks built by nextBytes. A feeder may instead call
 * WriteNow on an idle sender: it writes what the connection takes at once and puts the rest back
 * at the queue front as a TUnsent. FIdle and FWriting, guarded by FLockObj, keep a WriteNow and
 * the thread from writing together, and a failed write or a queue cut aborts the connection.
 */
#include "library/tcpserver/tcp_data_client.h"

#include <algorithm>
#include <chrono>
#include <typeinfo>
#include <utility>

#include "core/archive_time.h"
#include "core/date_time_format.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/performance_counter.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "platform/thread.h"
#include "transports/network/socket_error_text.h"

// Maps an I/O result to the server's error text. Ok gives an empty string, and only the generic
// error path is logged.
std::string DataServerSocketText(int logId, const platform::IoResult& r) {
  switch (r.status) {
    case platform::IoStatus::Ok: return std::string();
    case platform::IoStatus::Timeout:
      return SocketErrorText(TSocketErrorContext::DataServer, platform::kSocketTimedOut, "Connection timed out");
    case platform::IoStatus::Closed: return "Connection Closed Gracefully.";
    case platform::IoStatus::Aborted: return "Connection aborted.";
    case platform::IoStatus::Error: break;
  }
  // Reached for IoStatus::Error. The platform code and message are turned into text and logged
  // with the raw code.
  const std::string text = SocketErrorText(TSocketErrorContext::DataServer, r.error.code, r.error.message);
  LogError(logId, "SocketError=" + std::to_string(r.error.code) + " -> " + text);
  return text;
}

// Modes from kTcpModeFirstLog to kTcpModeLastLog index kLogNames from zero. Any other mode, apart
// from kTcpModeAllReports, is shown as two hex digits.
std::string TcpDataModeName(uint8_t mode) {
  static const char* const kLogNames[] = {"PHASELOG", "FREQLOG",  "PHASEDIFFLOG", "ULMLOG", "ULMDIFFLOG",
                                          "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};
  if (mode == kTcpModeAllReports) return "all Reports";
  if (mode >= kTcpModeFirstLog && mode <= kTcpModeLastLog) return kLogNames[mode - kTcpModeFirstLog];
  return IntToHex(mode, 2);
}

// The text is copied once into a shared const string, so every client queues the same text. The
// current UTC time is the fed time from which each client makes its own stamp.
TFedLine MakeFedLine(const std::string& data) { return TFedLine{std::make_shared<const std::string>(data), NowUTC()}; }

// ---------------------------------------------------------------------------

TClientThread::TClientThread(int logID, platform::TcpClient& aClient, std::string peer, TClientThreadOptions options)
    : FLogId(logID), FClient(aClient), FOptions(std::move(options)), FPeer(std::move(peer)) {
  // FThread is the last member, so every other member is initialised before Execute starts.
  FThread = std::thread([this] { Execute(); });
}

// Stop does nothing if the thread is already marked. Join also waits for a WriteNow still running
// on another thread.
TClientThread::~TClientThread() {
  Stop();
  Join();
}

TQX_Result TClientThread::queue(TEntry e, bool* wakeLater) {
  std::unique_lock<std::mutex> lk(FLockObj);
  // Reset first so that every early return reports that no wake is needed.
  if (wakeLater) *wakeLater = false;
  // Nothing is queued after Stop. The lock is let go before logging, and the error so far is
  // returned.
  if (FTerminated) {
    lk.unlock();
    Log(FLogId, "TcpClientThread(" + FPeer + ").Send already terminated, ignore " +
                    (std::holds_alternative<TLineEntry>(e) ? "data=" : "rec=") + entryText(e));
    return FErrorCode.load();
  }
  // After a cut nothing goes onto the connection any more.
  if (FQueueCut.load()) return FErrorCode.load();
  // A receiver that takes some but less than is fed never lets a write
  // stall for the send time-out: what waits for it is bounded here.
  const size_t bytes = heldBytes(e);
  // The bound counts the queue, the unwritten part of the batch being written, and the new entry.
  // Example: bound 1000, 600 queued, 300 in the batch, 150 new gives 1050, which cuts the client.
  if (FQueuedBytes + FBatchBytes + bytes > FOptions.maxQueueBytes) {
    cutQueue(lk, bytes);
    return FErrorCode.load();
  }
  // Only a thread idle on an empty queue needs waking: a busy one looks at
  // its queue again before it waits.
  const bool wake = FIdle && FContentList.empty();
  FContentList.push_back(std::move(e));
  FQueuedBytes += bytes;
  lk.unlock();
  // With wakeLater the caller decides how to wake: it calls WriteNow or notifies later. Otherwise
  // the idle thread is notified here, after the lock is released.
  if (wakeLater)
    *wakeLater = wake;
  else if (wake)
    FWriteEvent.notify_one();
  return FErrorCode.load();
}

// Every entry costs sizeof(TEntry). A line adds 2 for CR LF and, when stamped, the format length
// plus 1 for the space, taking the stamp to be as long as its format. Example: a 10-character
// stamped line with an 8-character format adds 12 + 9. An hour file adds nothing, because it is
// read piece by piece.
size_t TClientThread::heldBytes(const TEntry& e) const {
  size_t n = sizeof(TEntry);
  if (const TLineEntry* entry = std::get_if<TLineEntry>(&e)) {
    n += entry->line.text->size() + 2;
    if (entry->stamped && !FOptions.stampFormat.empty()) n += FOptions.stampFormat.size() + 1;
  } else if (const TUnsent* rest = std::get_if<TUnsent>(&e)) {
    n += rest->bytes.size();
  } else if (const TStoreDataRecord* rec = std::get_if<TStoreDataRecord>(&e)) {
    n += kStoreRecordHeaderSize + rec->Data.size();
  }
  return n;
}

void TClientThread::cutQueue(std::unique_lock<std::mutex>& lk, size_t adding) {
  // The totals are taken before the queue is cleared, only for the log line. The + 1 counts the
  // entry being refused.
  const size_t held = FQueuedBytes + FBatchBytes + adding;
  const size_t entries = FContentList.size() + FBatchEntries + 1;
  const std::string bound = std::to_string(FOptions.maxQueueBytes);
  std::deque<TEntry> dropped;  // freed once the lock is let go
  // The queue is swapped out, so its entries are destroyed when dropped leaves scope at the end of
  // the function, after the lock is released.
  dropped.swap(FContentList);
  FQueuedBytes = 0;
  FErrorMessage = "Receiver too slow: more than " + bound + " bytes waiting";
  FErrorCode.store(QX_WriteError);
  // Set while still locked, so any later queue call returns at once and writeBatch drops the rest
  // of its batch.
  FQueueCut.store(true);
  lk.unlock();
  LogError(FLogId, "TcpClientThread(" + FPeer + ").Send: receiver too slow, " + std::to_string(held) + " bytes in " +
                       std::to_string(entries) + " entries waiting (at most " + bound + "), connection closed");
  // A write waiting for the receiver returns at once; the receiver sees the
  // server close.
  FClient.abort();
}

TQX_Result TClientThread::Send(const TFedLine& line, bool stamped, bool logAsServerSend, bool* wakeLater) {
  return queue(TLineEntry{line, stamped, logAsServerSend}, wakeLater);
}

// No wakeLater is passed, so queue itself notifies an idle thread.
TQX_Result TClientThread::Send(const TStoreDataRecord& rec) { return queue(rec, nullptr); }

TQX_Result TClientThread::Send(std::shared_ptr<TArchiveHourFile> hour) { return queue(std::move(hour), nullptr); }

// Only the first call notifies. The notify happens under the lock, so a thread about to wait
// cannot miss it.
void TClientThread::Stop() {
  std::lock_guard<std::mutex> lk(FLockObj);
  if (FTerminated) return;
  FTerminated = true;
  FWriteEvent.notify_one();
}

void TClientThread::Join() {
  // Joining first means the thread no longer writes. The wait on FWriteNowDone then covers a
  // WriteNow in progress, which clears FWriting and notifies at its end.
  if (FThread.joinable()) FThread.join();
  std::unique_lock<std::mutex> lk(FLockObj);
  FWriteNowDone.wait(lk, [this] { return !FWriting; });
}

int TClientThread::GetRemainingDataCount() {
  std::lock_guard<std::mutex> lk(FLockObj);
  // Counts only queued entries, not the batch being written.
  return static_cast<int>(FContentList.size());
}

std::string TClientThread::ErrorMessage() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FErrorMessage;
}

// countBatch updates these figures under FLockObj, so they are read under it too.
double TClientThread::TimeSumMikro() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FTimeSumMikro;
}

double TClientThread::TimeMikro() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FTimeMikro;
}

// Lines and unsent bytes are held as Latin-1 and converted for the log. Hour files are shown by
// their first start time and records by StartTime.
std::string TClientThread::entryText(const TEntry& e) const {
  if (const TLineEntry* line = std::get_if<TLineEntry>(&e)) return Latin1ToUtf8(*line->line.text);
  if (const TUnsent* rest = std::get_if<TUnsent>(&e)) return Latin1ToUtf8(rest->bytes);
  if (const THourEntry* hour = std::get_if<THourEntry>(&e)) return DateTimeToArchiveStr((*hour)->FirstStart());
  return DateTimeToArchiveStr(std::get<TStoreDataRecord>(e).StartTime);
}

void TClientThread::writeFailed(const platform::IoResult& r, const TEntry& first) {
  // An Aborted result after a cut is expected, since cutQueue already logged and aborted. Only
  // further writes are stopped here.
  if (FQueueCut.load() && r.status == platform::IoStatus::Aborted) {
    // The cut closed the connection under this write, and said why.
    FBroken = true;
    return;
  }
  const std::string message = DataServerSocketText(FLogId, r);
  // The content logged is the first entry of the failed write, marked as a record for archive
  // entries.
  const bool record = std::holds_alternative<TStoreDataRecord>(first) || std::holds_alternative<THourEntry>(first);
  const std::string content = record ? "record " + entryText(first) : entryText(first);
  LogError(FLogId, "TcpClientThread(" + FPeer + ").WriteLn failed: " + message + ", content=" + content);
  breakConnection(message);
}

void TClientThread::breakConnection(const std::string& message) {
  {
    std::lock_guard<std::mutex> lk(FLockObj);
    FErrorMessage = message;
  }
  // The message is set under the lock and the code atomically, so queue and sendResult can read
  // them from other threads.
  FErrorCode.store(QX_WriteError);
  FBroken = true;
  // The receiver sees the server close instead of a broken stream.
  FClient.abort();
}

// Reads up to kTcpArchivePieceBytes into piece. i moves past the hour entry only once the file is
// at its end or the connection is broken, so the next call reads the next piece of the same file.
void TClientThread::nextPiece(TArchiveHourFile& hour, size_t& i, std::string& piece) {
  std::string fault;
  // After a failure nothing is written: the rest of the file is not read.
  if (!FBroken && !hour.ReadNext(piece, kTcpArchivePieceBytes, fault)) {
    LogError(FLogId, "TcpClientThread(" + FPeer + ").ReadArchive failed: " + fault);
    breakConnection(fault);
  }
  if (FBroken || hour.AtEnd()) ++i;
}

const std::string& TClientThread::nextBytes(const std::deque<TEntry>& batch, size_t& i, const TEntry*& first) {
  // Consecutive entries go out in one write (up to kMaxWrite bytes): the
  // receiver sees the same bytes, with fewer system calls.
  constexpr size_t kMaxWrite = 65536;
  // Asked once per chunk, so logging cannot change halfway through one write.
  const bool logLines = IsLogEnabled(FLogId);
  std::string& bytes = FBytes;
  bytes.clear();
  first = nullptr;
  // The check runs before each entry, so a chunk can pass kMaxWrite by its last entry. Example:
  // 65000 bytes, then a 1000-character line, gives 66002 bytes.
  for (; i < batch.size() && bytes.size() < kMaxWrite; ++i) {
    const TEntry& e = batch[i];
    if (const THourEntry* hour = std::get_if<THourEntry>(&e)) {
      // i is not advanced, so the hour file starts the next chunk.
      if (!bytes.empty()) break;  // the entries before it go out first
      nextPiece(**hour, i, bytes);
      // An empty piece, at end of file or after a failure, leaves first null, so the caller writes
      // nothing.
      if (!bytes.empty()) first = &e;
      return bytes;
    }
    if (const TLineEntry* entry = std::get_if<TLineEntry>(&e)) {
      const std::string& text = *entry->line.text;
      if (logLines && entry->logAsServerSend)
        Log(FLogId, "TcpServer.SendData=" + Latin1ToUtf8(text) + " to client=" + FOptions.clientText);
      // Empty lines never set first, so a chunk made only of empty lines is not written.
      if (text.empty()) {
        if (logLines) Log(FLogId, "TcpClientThread(" + FPeer + "): no content");
        continue;
      }
      if (entry->stamped && !FOptions.stampFormat.empty()) {
        // The stamp comes from the time the line was fed, not the time it is written.
        bytes += FormatDateTimeText(FOptions.stampFormat, entry->line.stamp);
        bytes += ' ';
      }
      bytes += text;
      bytes += "\r\n";
    } else if (const TUnsent* rest = std::get_if<TUnsent>(&e)) {
      bytes += rest->bytes;
    } else {
      bytes += StoreDataRecordToBytes(std::get<TStoreDataRecord>(e));
    }
    if (!first) first = &e;
  }
  return bytes;
}

void TClientThread::writeBatch(std::deque<TEntry>& batch) {
  const TEntry* first;
  while (!batch.empty()) {
    // After a cut the rest of the batch goes as the queue did, unwritten.
    if (FQueueCut.load()) {
      batchDone(batch, batch.size());
      return;
    }
    size_t done = 0;
    const std::string& bytes = nextBytes(batch, done, first);
    // After a failure the chunk is still built but not written, so its entries still leave the
    // batch through batchDone.
    if (first && !FBroken) {
      if (FOptions.beforeWrite) FOptions.beforeWrite(bytes);
      const platform::IoResult r = FClient.write(bytes);
      if (!r.ok()) writeFailed(r, *first);
    }
    batchDone(batch, done);
  }
}

void TClientThread::batchDone(std::deque<TEntry>& batch, size_t done) {
  // The entries leave the batch as they go out: a client whose receiver
  // takes a large batch slowly holds what still waits, not the whole batch.
  size_t bytes = 0;
  for (size_t k = 0; k < done; ++k) bytes += heldBytes(batch[k]);
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
  std::lock_guard<std::mutex> lk(FLockObj);
  // Clamped so the unsigned counters never wrap below zero.
  FBatchBytes -= std::min(bytes, FBatchBytes);
  FBatchEntries -= std::min(done, FBatchEntries);
}

std::string TClientThread::writeBatchNow(const std::deque<TEntry>& batch) {
  std::string unsent;
  const TEntry* first;
  // i is advanced only by nextBytes, so each pass consumes at least one chunk's entries.
  for (size_t i = 0; i < batch.size();) {
    const std::string& bytes = nextBytes(batch, i, first);
    // Batches here never hold hour files, because WriteNow leaves those to the thread.
    if (!first || FBroken) continue;
    // Once the connection is full, what follows waits behind what it did not take.
    if (!unsent.empty()) {
      unsent += bytes;
      continue;
    }
    if (FOptions.beforeWrite) FOptions.beforeWrite(bytes);
    size_t written = 0;
    // writeSome may take only part of the chunk. The remainder becomes unsent, and every later
    // chunk is appended to it so the byte order is kept.
    const platform::IoResult r = FClient.writeSome(bytes, written);
    if (!r.ok())
      writeFailed(r, *first);
    else if (written < bytes.size())
      unsent = bytes.substr(written);
  }
  return unsent;
}

// Callers pass only non-empty batches, so FStringCount is non-zero at the division. FTimeMikro is
// the mean time per entry over all batches.
void TClientThread::countBatch(size_t entries, int64_t startTicks) {
  FStringCount += static_cast<uint32_t>(entries);
  FTimeSumMikro += PerformanceTicksToMicroseconds(GetPerformanceCounter() - startTicks);
  FTimeMikro = FTimeSumMikro / FStringCount;
}

void TClientThread::WriteNow() {
  std::deque<TEntry> batch;
  {
    std::unique_lock<std::mutex> lk(FLockObj);
    // Returns when another writer already has the connection, after Stop, or when the queue is
    // empty.
    if (FTerminated || FWriting || FContentList.empty()) return;
    if (!FIdle) return;  // a busy thread looks at its queue again by itself
    // What the connection does not take at once would be kept here: an hour
    // file is left to the thread, which reads it as the connection takes it.
    if (std::any_of(FContentList.begin(), FContentList.end(),
                    [](const TEntry& e) { return std::holds_alternative<THourEntry>(e); })) {
      lk.unlock();
      FWriteEvent.notify_one();
      return;
    }
    // Claiming the connection makes Execute skip its turn until FWriting is cleared.
    FWriting = true;
    batch.swap(FContentList);
    // The queued bytes move to the batch, so queue's bound still counts them while they are
    // written.
    FBatchBytes = std::exchange(FQueuedBytes, 0);
    FBatchEntries = batch.size();
  }
  const int64_t t0 = GetPerformanceCounter();
  std::string unsent;
  try {
    unsent = writeBatchNow(batch);
  } catch (const std::exception& e) {
    // The connection is given back whatever happens, or a stop would wait for it.
    LogError(FLogId, "TcpClientThread(" + FPeer + ").WriteNow Exception (" + typeid(e).name() + "): " + e.what());
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lk(FLockObj);
    countBatch(batch.size(), t0);
    FBatchBytes = 0;
    FBatchEntries = 0;
    // The unwritten rest goes to the front, ahead of anything queued meanwhile. After a cut it is
    // dropped like the queue.
    if (!unsent.empty() && !FQueueCut.load()) {
      TUnsent rest{std::move(unsent)};
      FQueuedBytes += heldBytes(rest);
      FContentList.emplace_front(std::move(rest));
    }
    FWriting = false;
    // The thread is woken for the rest, or for entries queued during the write.
    wake = !FContentList.empty();
  }
  // All waiters are notified, because Join waits on this condition.
  FWriteNowDone.notify_all();
  if (wake) FWriteEvent.notify_one();
}

void TClientThread::Execute() {
  platform::SetCurrentThreadName("TcpClientSend");
  Log(FLogId, "TcpClientThread(" + FPeer + "): Execute START");
  try {
    std::deque<TEntry> batch;
    for (;;) {
      {
        // Wait for the event, take what is queued, write it, wait again:
        // whatever came meanwhile is taken at once, and every wake
        // (time-outs included) looks at the queue, unless a WriteNow has
        // the connection.
        std::unique_lock<std::mutex> lk(FLockObj);
        FIdle = true;
        const auto ready = [this] { return FTerminated || (!FContentList.empty() && !FWriting); };
        // kWaitForever waits without a time-out. Otherwise each time-out also checks the queue.
        if (FOptions.wakeMs == platform::kWaitForever)
          FWriteEvent.wait(lk, ready);
        else
          FWriteEvent.wait_for(lk, std::chrono::milliseconds(FOptions.wakeMs), ready);
        if (FTerminated) break;
        // A WriteNow has the connection: FIdle stays true and the loop waits again.
        if (FWriting) continue;
        FIdle = false;
        batch.swap(FContentList);
        FBatchBytes = std::exchange(FQueuedBytes, 0);
        FBatchEntries = batch.size();
      }
      // Reached after a time-out with nothing queued.
      if (batch.empty()) continue;
      const int64_t t0 = GetPerformanceCounter();
      // Taken before writeBatch, which empties the batch.
      const size_t entries = batch.size();
      writeBatch(batch);
      {
        std::lock_guard<std::mutex> lk(FLockObj);
        countBatch(entries, t0);
        FBatchBytes = 0;
        FBatchEntries = 0;
      }
    }
  } catch (const std::exception& e) {
    {
      // An exception ends the thread. Its text stays readable through ErrorMessage, but FErrorCode
      // is not changed.
      std::lock_guard<std::mutex> lk(FLockObj);
      FErrorMessage = e.what();
    }
    LogError(FLogId, "TcpClientThread(" + FPeer + ").Execute Exception (" + typeid(e).name() + "): " + e.what());
  }
  Log(FLogId, "TcpClientThread(" + FPeer + "): Execute END");
}

// ---------------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode, bool wTimeStamp,
                               std::string sFormat, uint32_t connectTimeoutMs, uint32_t sendTimeoutMs,
                               TClientThreadOptions senderOptions)
    : FLogId(logID),
      FIP(std::move(aIP)),
      FPort(aPort),
      FConnectTimeoutMs(connectTimeoutMs),
      FSendTimeoutMs(sendTimeoutMs),
      FMode(aMode),
      FwithTimeStamp(wTimeStamp) {
  // Without time stamps stampFormat stays empty, so heldBytes and nextBytes add no stamp.
  if (FwithTimeStamp) senderOptions.stampFormat = std::move(sFormat);
  // This runs in the constructor body, so FIP, FPort and FMode are already set.
  senderOptions.clientText = ToString();
  FThread =
      std::make_shared<TClientThread>(FLogId, FClient, FIP + ":" + std::to_string(FPort), std::move(senderOptions));
}

TTcpDataClient::~TTcpDataClient() { stopThread(); }

void TTcpDataClient::stopThread() {
  if (FStopped) return;
  FStopped = true;
  // Order matters: mark the thread, abort so a blocked write returns, join, and only then release
  // the connection.
  FThread->Stop();
  FClient.abort();
  FThread->Join();
  FClient.disconnect();
}

// On a failed connect the message is kept and nothing is queued. The sender thread keeps waiting
// idle.
TQX_Result TTcpDataClient::StartData(std::string& response) {
  const platform::IoResult r = FClient.connect(FIP, FPort, FConnectTimeoutMs);
  if (!r.ok()) {
    const std::string message = DataServerSocketText(FLogId, r);
    {
      std::lock_guard<std::mutex> lk(FErrorMutex);
      FErrorMessage = message;
    }
    LogError(FLogId, "TcpDataClient.StartData.Connect failed: " + message);
    response = "ERR Connect to data server failed: " + message;
    return QX_Err_ConnectFailed;
  }
  response = "OK";
  // The write time-out is set before the first line is queued.
  FClient.setWriteTimeoutMs(FSendTimeoutMs);
  Log(FLogId, "TcpDataClient.StartData AUTH-String senden");
  const TQX_Result result =
      sendResult(FThread->Send(MakeFedLine(std::string(kTcpDataAuthLine)), /*stamped=*/false), true);
  Log(FLogId, "TcpDataClient.StartData response=" + response);
  return result;
}

TQX_Result TTcpDataClient::StopData(std::string& response) {
  Log(FLogId, "TcpDataClient.StopData: stop thread");
  stopThread();
  response = "OK";
  return QX_No_Err;
}

// A write error marks the client as not connected and copies the thread's message. Only successful
// line sends are counted; archive sends pass false.
TQX_Result TTcpDataClient::sendResult(TQX_Result r, bool countLine) {
  if (r == QX_WriteError) {
    FnotConnected.store(true);
    std::lock_guard<std::mutex> lk(FErrorMutex);
    FErrorMessage = FThread->ErrorMessage();
  } else if (r == QX_No_Err && countLine) {
    FSendCount.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

TQX_Result TTcpDataClient::SendData(const std::string& content) {
  return sendResult(FThread->Send(MakeFedLine(content)), true);
}

TQX_Result TTcpDataClient::SendData(const TFedLine& line, std::vector<TClientThreadPtr>* wake) {
  bool wakeLater = false;
  // A fed line is stamped and logged as a server send by its writer.
  const TQX_Result r = FThread->Send(line, true, true, wake ? &wakeLater : nullptr);
  // The caller receives the thread so it can call WriteNow once for each client that needs it.
  if (wakeLater) wake->push_back(FThread);
  return sendResult(r, true);
}

TQX_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& rec) { return sendResult(FThread->Send(rec), false); }

TQX_Result TTcpDataClient::SendArchiv(std::shared_ptr<TArchiveHourFile> hour) {
  return sendResult(FThread->Send(std::move(hour)), false);
}

std::string TTcpDataClient::ErrorMessage() {
  std::lock_guard<std::mutex> lk(FErrorMutex);
  return FErrorMessage;
}

// Entries are compared by address. Adding does not check for duplicates, and ClearSavedLog removes
// all copies.
void TTcpDataClient::AddSavedLog(const TSaveLogItem* item) { FSavedLogs.push_back(item); }

void TTcpDataClient::ClearSavedLog(const TSaveLogItem* item) {
  FSavedLogs.erase(std::remove(FSavedLogs.begin(), FSavedLogs.end(), item), FSavedLogs.end());
}

bool TTcpDataClient::HasSavedLog(const TSaveLogItem* item) const {
  return std::find(FSavedLogs.begin(), FSavedLogs.end(), item) != FSavedLogs.end();
}

int TTcpDataClient::GetRemainingDataCount() { return FThread ? FThread->GetRemainingDataCount() : 0; }

std::string TTcpDataClient::ToString() const {
  return "TcpDataClient: Peer=" + FIP + ":" + std::to_string(FPort) + ", Mode=" + TcpDataModeName(FMode);
}
