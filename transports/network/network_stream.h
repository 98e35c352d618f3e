#pragma once
// The decoder of a network device's data connection, independent of sockets:
// the data server's connection thread feeds it every chunk it reads, and it
// recognises the peer (a ColdFire device sends CDC blocks, an ESP device ESP
// frames), cuts blocks and frames out of the stream, keeps an incomplete tail
// for the next chunk, and writes measurement data into the device's receive
// ring and tools answers into its tools ring (store answers also into its
// store answers, with their keys).
//
// It also keeps the stream's own state: the tail, the last block's header
// words (duplicates are dropped before their flags act), the continuity check
// after a reopen, the "drop data until the device reports its buffer
// cleared" flag of stream commands, and the pending hard-feature request of
// an ESP peer.
//
// Bounds: a CDC header announcing more than kCdcNetworkMaxBufferSize, or an
// ESP header with more than 24 values, is a bad header and the decoder
// resynchronises on the next magic; so the tail never holds more than one
// whole block (32 bytes + 1 MiB) or one frame (208 bytes).
//
// Threads: Feed runs on the data server's thread; the device's caller thread
// uses the flag accessors and ClearReceiveRingAfterStreamCommand. Decoding and
// that ring clear run under one lock (lock order: decoder -> ring -> log).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/frames/cdc_block.h"
#include "core/circular_buffer.h"
#include "core/hard_feature_request.h"
#include "core/qx_types.h"
#include "core/store_answers.h"

struct TESPFrame;

// What the decoder reads and changes on its device (the names are those of
// TQX_BaseDevice, so the network device forwards them).
class NetworkStreamTarget {
 public:
  virtual ~NetworkStreamTarget() = default;
  // Main log; raw data goes to LogId() + 1, debug reports to LogId() + 2.
  virtual int LogId() const = 0;
  virtual TCircularBuffer& ReceiveBuffer() = 0;
  virtual TCircularBuffer& ToolsBuffer() = 0;
  virtual TQX_PeerType PeerType() const = 0;
  virtual void SetPeerType(TQX_PeerType p) = 0;
  // The slot the device reported.
  virtual uint8_t UserID() const = 0;
  virtual void SetCFUserID(uint8_t slot) = 0;
  virtual void SetCFBufferAmount(uint32_t amount) = 0;
  virtual uint32_t PeerRepeatAddr() const = 0;
  virtual void SetPeerRepeatAddr(uint32_t addr) = 0;
  virtual void SetError(TQX_Result code, const std::string& msg) = 0;
  // The verdict on the first block after a reopen (QX_Err_Reconnected):
  // it must reach the consumer exactly once, whatever the open clears
  // meanwhile. Here it is simply recorded.
  virtual void SetReconnectVerdict(TQX_Result code, const std::string& msg) { SetError(code, msg); }
  virtual void SetHardFeature32(uint32_t value) = 0;
  virtual int FirmwareVersionNumber() const = 0;
  // Learnt from the version report that starts a session while not known.
  virtual void SetFirmwareVersionNumber(int) {}
  virtual bool Opt7019() const = 0;
  virtual TQX_DeviceStartState DeviceStartState() const = 0;
  virtual bool LowLevelLog() const = 0;
  virtual void CheckTimeStampBytes(const std::string& ansi) = 0;
  virtual void SaveBinaryData(const std::string& data) = 0;
  // A block or frame was delivered (the silence watch starts again).
  virtual void DataDelivered() = 0;
  // An ESP peer was recognised: ask it for its hardware-feature word
  // (ReadHardFeature on a request thread of the device's own).
  virtual void RequestHardFeature() = 0;
  // How long that request waits for its answer once it went out.
  virtual uint32_t HardFeatureTimeoutMs() const { return THardFeatureRequest::kDefaultTimeoutMs; }
};

// The BUFFER CLEARED line of the raw-data log.
inline constexpr const char* kBufferClearedLine =
    "############################ BUFFER CLEARED ############################";

class NetworkStreamDecoder {
 public:
  explicit NetworkStreamDecoder(NetworkStreamTarget& target);
  NetworkStreamDecoder(const NetworkStreamDecoder&) = delete;
  NetworkStreamDecoder& operator=(const NetworkStreamDecoder&) = delete;

  // A new data connection begins: the tail of the previous one is dropped, so
  // old and new bytes are never joined into one block.
  void StartConnection();
  // One chunk as read from the data connection: the tail goes in front, the
  // peer is recognised while unknown (unrecognised bytes are dropped one by
  // one), then the blocks or frames are decoded. Never throws: a failure is
  // recorded as QX_Err_ReceiveServerFailed.
  void Feed(const std::string& chunk);

  // The steps of Feed, for a whole buffer (the tail is kept in the decoder).
  // True when the data begins with a valid CDC or ESP header.
  bool CheckPeer(std::string_view data);
  void ProcessCDCData(const std::string& data);
  void ProcessTransmitReports(const std::string& data);

  // Hex of data, one log line per piece; each piece ends with a $BF byte (a
  // legacy frame's end) or at the end of the data.
  static void LogBlockHex(int LogId, std::string_view data);

  // ---- State shared with the device
  // Bit 0: the last CDC block was a duplicate; bits 1 and 2 belong to the
  // recovery. Delivering data sets the byte to 0.
  uint8_t ErrorFlags() const { return FErrorFlags.load(); }
  void OrErrorFlags(uint8_t bits) { FErrorFlags.fetch_or(bits); }
  void AndErrorFlags(uint8_t bits) { FErrorFlags.fetch_and(bits); }
  // Set by a reopen (recovery / the daily reopen); the next CDC header is
  // tested for continuity and clears both.
  bool IsReconnected() const { return FisReconnected.load(); }
  void SetReconnected(bool v) { FisReconnected = v; }
  bool IsRequestedReconnect() const { return FisRequestedReconnect.load(); }
  void SetRequestedReconnect(bool v) { FisRequestedReconnect = v; }
  // Data is dropped until the device reports its buffer cleared (CDC flag
  // bit 0, ESP status 255). Returns the previous value.
  bool IgnoreDataUntilStreamInterrupted() const { return FIgnoreDataUntilStreamInterrupted.load(); }
  bool SetIgnoreDataUntilStreamInterrupted(bool v) { return FIgnoreDataUntilStreamInterrupted.exchange(v); }
  // After a stream command was accepted: clears the receive ring only while
  // the device has not yet reported its cleared buffer. Checked and done
  // under the decoding lock, so reports that followed the device's notice
  // are never thrown away. True when the ring was cleared.
  bool ClearReceiveRingAfterStreamCommand();
  // The hard-feature request of an ESP peer waits for its answer: store
  // answers are not tools data meanwhile. It ends with the answer, or after
  // the target's HardFeatureTimeoutMs from when it went out (logged once,
  // here or by the decoding).
  bool ReadHardFeatureRequested();
  void SetReadHardFeatureRequested(bool v) { FHardFeatureRequest.SetFlag(v); }
  // The request went out (or its request ended without a reply): its
  // time-out starts.
  void HardFeatureRequestSent() { FHardFeatureRequest.Sent(); }
  // The request will not go (its turn did not come): it ends.
  void HardFeatureRequestDropped() { FHardFeatureRequest.Dropped(); }
  // Below firmware 109: the request's answer is owed (asked in this session
  // and not come yet); no store read goes meanwhile.
  bool HardFeatureAnswerOwed() const { return FStoreAnswers.HardFeatureOwed(); }
  // Which command each answer belongs to, and the answers to the device's
  // store reads with their keys (also in the tools ring); the device sends
  // its commands by it (core/store_answers.h).
  TStoreAnswers& StoreAnswers() { return FStoreAnswers; }
  // A new session (an open): nothing of the last one is owed, the device's
  // connect makes it send a version report, and the request ends. askAgain:
  // an ESP peer already known is asked for its word again with the
  // session's first data (it did not answer before).
  void NewSession(bool askAgain);
  // The next version command to an ESP peer is swallowed.
  bool FirstCommand() const { return FFirstCommand.load(); }
  void SetFirstCommand(bool v) { FFirstCommand = v; }
  // The next tools answer carries a secret (the answer to a password read):
  // its bytes are masked in every log line.
  void ExpectSecretToolsAnswer() { FSecretAnswerExpected = true; }

  // For tests and logs.
  size_t RemainingDataSize() const;
  std::string LastCDCBlockString() const;

 private:
  size_t processCDCLocked(std::string_view data, size_t p);
  size_t processESPLocked(std::string_view data, size_t p);
  bool checkPeerLocked(std::string_view data);
  // Writes (or inserts) into the receive ring; a full ring is cleared first.
  void writeReceive(const std::string& s, bool insert, bool clearedLine);
  void bufferCleared(bool cdc);
  void keepTail(std::string_view data, size_t from);
  void takeHardFeature(const std::string& payload);
  // A tools answer that is a store answer, kept with its key ("q" answers of
  // older firmware name none).

  // Who says that the hard-feature request ran out or was answered late.
  static constexpr const char* kHardFeatureTag = "NetworkDevice HardFeature";

  NetworkStreamTarget& FTarget;
  mutable std::mutex FStreamLock;  // decoding, the tail, the last header words
  std::string FremainingData;
  // The last delivered block's header: a block with the same header words is
  // a duplicate.
  TCDCHeader FLastHeader;
  bool FHasLastHeader = false;

  std::atomic<uint8_t> FErrorFlags{0};
  std::atomic<bool> FisReconnected{false};
  std::atomic<bool> FisRequestedReconnect{false};
  std::atomic<bool> FIgnoreDataUntilStreamInterrupted{false};
  THardFeatureRequest FHardFeatureRequest;
  TStoreAnswers FStoreAnswers;
  std::atomic<bool> FFirstCommand{false};
  bool FAskAtFirstData = false;  // under FStreamLock
  std::atomic<bool> FSecretAnswerExpected{false};
};
