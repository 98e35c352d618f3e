#pragma once
// TQX_SerialThread: the reader thread of a serial device whose peer is an ESP
// controller. Each pass sends the next queued command (unless the device's
// command delay window runs), then lets the device assemble one ESP frame
// from the port (TQX_SerialDevice::ESPRead), which sorts it into the receive
// ring, the tools ring or the device's hardware-feature word.
//
// Lifetime: the device creates it, holds it by std::shared_ptr and joins it;
// the thread never frees itself. Terminate() asks it to end after the pass
// it is in; a read blocked on the port is woken by closing (or interrupting)
// the port. Ended() turns true when the thread function has left, on every
// path, exceptions included, so no one waits for a thread that is gone.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class TQX_SerialDevice;

class TQX_SerialThread {
 public:
  // Created idle; Start() runs it (the owner first stores its reference, so
  // the thread always finds itself as the owner's current thread).
  explicit TQX_SerialThread(TQX_SerialDevice* aOwner);
  void Start();
  // Terminates and joins (never call on the thread itself).
  ~TQX_SerialThread();
  TQX_SerialThread(const TQX_SerialThread&) = delete;
  TQX_SerialThread& operator=(const TQX_SerialThread&) = delete;

  // Queues one framed command (length byte + command).
  void AddCommand(const std::string& Data);
  // Commands queued or being written: zero only once the last one went out.
  size_t CmdCount() const;
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }
  bool Ended() const { return FEnded.load(); }
  // Waits until the thread function has left; returns at once on the thread itself.
  void Join();
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }

 private:
  void Execute();
  void SendNextCommand();

  const int FLogId;
  TQX_SerialDevice* const FOwner;
  mutable std::mutex FCmdLock;  // leaf: guards FCmdList and FSending
  std::deque<std::string> FCmdList;
  size_t FSending = 0;  // taken from the list, not yet written
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FEnded{false};
  std::mutex FJoinLock;
  std::thread FThread;
};
