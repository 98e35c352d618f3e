#pragma once
// TCircularBuffer: the 1 MiB byte ring between a transport's reader thread
// (writes what the device sent) and the consumer (peeks the front bytes, then
// confirms what it used). Writes are all or nothing; a synthetic frame can be
// placed between two complete device frames; a read-and-clear flag tells the
// consumer that data was thrown away.
//
// Always allocate on the heap: the storage is a member array.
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
  class Guard;
  // The *Locked helpers expect the caller to hold the lock.
  bool WriteAnsiIntern(const char* data, uint32_t len);
  bool writeChunkLocked(const char* chunk, uint32_t len);
  bool insertLocked(const std::string& content);
  void failedPeek(const char* what);
  bool canPeek(uint32_t len) const { return !FBufferCleared && len <= FAmount; }
  std::string peekLocked(uint32_t len, const char* what);
  void copyOutLocked(std::string& out, uint32_t len) const;
  FrameFound peekFrameLocked(std::string& out, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                             uint32_t& frameLen);
  bool confirmLocked(uint32_t len);

  int FLogId;
  bool FBufferCleared = false;
  bool FClearedPeekLogged = false;  // the failed peek of this cleared state was logged
  uint32_t FReadIndex = 0;
  uint32_t FWriteIndex = 0;
  int FBFBDindex = -1;
  bool FNoEOL = false;
  std::string FToBeInsertedData;
  uint32_t FAmount = 0;
  uint32_t FHighAmount = 0;
  bool FSync;
  // Held for a copy at most: a lock that spins before it sleeps keeps the
  // producer and consumer threads off the futex.
  platform::FastMutex FLockObj;
  TQX_Event* FReceiveEvent;
  uint32_t FReceivedTicks = 0;
  bool FWritten = false;
  bool FDoResetEvent = true;
  // Bumped by Clear; a confirm is valid only for bytes peeked in the same
  // generation.
  uint64_t FClearGeneration = 0;
  uint64_t FPeekGeneration = 0;
  char FBuffer[kSize];
};
