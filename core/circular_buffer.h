#pragma once
// TCircularBuffer: the 1 MiB byte ring between a transport's reader thread
// (writes what the device sent) and the consumer (peeks the front bytes, then
// confirms what it used). Writes are all or nothing; a synthetic frame can be
// placed between two complete device frames; a read-and-clear flag tells the
// consumer that data was thrown away.
//
// Always allocate on the heap: the storage is a member array.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/date_time.h"
#include "core/qx_types.h"
#include "platform/fast_mutex.h"

class TCircularBuffer {
 public:
  static constexpr uint32_t kSize = 0x100000;
  static constexpr uint32_t kMask = kSize - 1;

  // aReceiveEvent is not owned and may be null. Without syncNeeded the ring
  // takes no lock (single-threaded use only).
  TCircularBuffer(int logID, TQX_Event* aReceiveEvent, bool syncNeeded);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  bool WriteAnsiString(const std::string& content);
  // Bytes offset .. offset+len-1 (1-based) of content; false for offset or
  // len 0 or a range outside content.
  bool WriteAnsiString(const std::string& content, uint32_t offset, uint32_t len);
  // Writes the whole array; synthetic frames waiting stay waiting.
  bool Write(const TArrayOfByte& content);
  // Puts a synthetic frame after the last complete frame (end byte $BF/$BD).
  bool InsertAnsiString(const std::string& content);

  bool PeekChar(char& Zeichen);
  TArrayOfByte PeekData(uint32_t len);
  std::string PeekAnsiString(uint32_t len);

  // Frame access in one locked step, for readers that take a frame per call.
  // frameLength gets the first headLen bytes and gives the frame's whole
  // length (at least headLen), or 0 when they begin no frame that can be
  // taken whole.
  using FrameLength = uint32_t (*)(const char* head);
  enum class FrameFound : uint8_t { None, Head, Whole };
  // Decides how many of the bytes given (the frame, then what was peeked
  // after it) are consumed; 0 consumes nothing. head: the bytes the frame
  // length was taken from (here the frame's own first bytes). Runs under the
  // ring's lock: it may only look at the bytes (no ring, no device, no log).
  using FrameTake = uint32_t (*)(void* context, std::string_view head, const std::string& frame, uint32_t frameLen);
  // None: fewer than headLen bytes (a failed peek; out empty). Head: out holds
  // the first headLen bytes only (frame not whole yet, or no frame). Whole:
  // out holds the frame and then up to lookAhead bytes that follow it; take
  // (when given) decides in the same step how many of them are consumed
  // (taken); all of them stay peeked for ConfirmPeekedData.
  FrameFound PeekFrame(std::string& out, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                       FrameTake take = nullptr, void* context = nullptr, uint32_t* taken = nullptr);
  // The same, and a whole frame is consumed in the same step (as Read).
  FrameFound ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength);
  // Consumes len bytes. Fails without change when more than held, or when the
  // ring was cleared since the bytes were peeked (they are gone, and what is
  // there now is new data the consumer has not seen).
  bool ConfirmPeekedData(uint32_t len);
  TArrayOfByte Read(uint32_t len);
  std::string ReadAnsiString(uint32_t len);

  void Clear();
  // Drops the bytes after the last complete frame (end byte $BF/$BD), all of
  // them when none ends a frame: the start of a frame the link cut off, whose
  // rest never comes. The frames before it stay; a synthetic frame waiting
  // for a frame end goes in. Nothing happens with SetNoEOL. A peek taken
  // before confirms nothing afterwards. Returns the bytes dropped.
  uint32_t DropUnfinishedFrame();
  // The bytes DropUnfinishedFrame would drop now.
  std::string UnfinishedFrame();
  void SetReceivedDataIgnored();
  void SetNoEOL();

  // Read-and-clear.
  bool BufferCleared();
  void GetAmounts(uint32_t& amount, uint32_t& highAmount);
  uint32_t Amount();
  uint32_t HighAmount();
  uint32_t AvailableSpace();
  bool DoResetEvent();
  void SetDoResetEvent(bool v);
  // Local time of the last successful write (display only; derived from its
  // tick count, so a write reads one clock).
  TDateTime ReceivedTime();
  // Steady tick count (GetTicks) of the last successful write (0 before the
  // first write).
  // Silence watches compare against this, never against wall time.
  uint32_t ReceivedTicks();
  TQX_Event* ReceiveEvent() const { return FReceiveEvent; }

 private:
  // Producer-side operations take the write lock, consumer-side ones the read
  // lock, and the few that rearrange both sides (Clear, Insert) take both, read
  // lock first. Producer and consumer meet only at the two counters, so a busy
  // hand-over never contends for a lock.
  class Guard;
  class BothGuard;
  struct Staging;
  // The *Locked helpers expect the caller to hold the lock(s) named.
  // Write lock: where the next bytes go, and the space they may fill.
  Staging beginStaging();
  // The same with a fresh tail, for decisions on what is held.
  Staging freshStaging();
  bool hasSpace(uint32_t len, Staging& st);
  // Write lock: copies behind the staged head (all or nothing), unpublished.
  bool stageLocked(const char* data, uint32_t len, Staging& st);
  // Write lock: makes what was staged visible to the consumer at once.
  void publishLocked(const Staging& st);
  bool writeLocked(const char* data, uint32_t len);
  bool writeChunkLocked(const char* chunk, uint32_t len);
  bool insertLocked(const std::string& content);  // both locks
  // Both locks: the bytes after the last end byte (0 with SetNoEOL).
  uint32_t unfinishedLocked(const Staging& st) const;
  // Read lock. headSeen: the head the failed look saw.
  void failedPeek(const char* what, uint64_t headSeen);
  bool canPeek(uint32_t len, uint64_t head) const;
  std::string peekLocked(uint32_t len, const char* what);
  void copyOut(std::string& out, uint64_t from, uint32_t len) const;
  FrameFound peekFrameLocked(std::string& out, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                             uint32_t& frameLen);
  void raiseHighLocked(uint32_t held, bool emptied);
  bool confirmLocked(uint32_t len);
  // Any thread, no lock: the amount at one instant.
  uint32_t amountNow() const;

  const int FLogId;
  const bool FSync;
  TQX_Event* const FReceiveEvent;

  // Each side's lock and state on its own cache lines, and each counter on
  // a line of its own: the other side reads it on every operation.
  // Consumer side (read lock).
  alignas(64) platform::FastMutex FReadLock;
  bool FBufferCleared = false;
  bool FClearedPeekLogged = false;  // the failed peek of this cleared state was logged
  std::atomic<bool> FDoResetEvent{true};
  // Bumped by Clear; a confirm is valid only for bytes peeked in the same
  // generation.
  uint64_t FClearGeneration = 0;
  uint64_t FPeekGeneration = 0;
  // The peak held before any confirm since the ring was last empty; what is
  // held now is the peak since the last confirm (it only grows in between).
  std::atomic<uint32_t> FHighAmount{0};
  alignas(64) std::atomic<uint64_t> FTail{0};  // bytes ever consumed (or dropped by Clear)

  // Producer side (write lock).
  alignas(64) platform::FastMutex FWriteLock;
  bool FNoEOL = false;
  // The tail last loaded: at most the real one, so it only underrates space.
  uint64_t FTailSeen = 0;
  uint64_t FHeadOwn = 0;  // FHead as published, without reading its line back
  std::string FToBeInsertedData;
  // Written at every write and read only by the silence watches: kept off
  // the head's line, which the consumer reads at every operation.
  std::atomic<uint32_t> FReceivedTicks{0};
  std::atomic<bool> FWritten{false};
  alignas(64) std::atomic<uint64_t> FHead{0};  // bytes ever written, less those dropped unfinished

  alignas(64) char FBuffer[kSize];
};
