#pragma once
// TTCPThread: runs one request function once on a thread of its own (the
// network device's TRY and hard-feature requests, the TCP receiver's
// requests).
//
// The creator owns the object and with it the thread: the destructor (or
// Join) waits for the request to end, so nothing the request uses can be
// freed under it. To end a request early, the owner makes its blocking call
// return (e.g. NetworkManagementClient::AbortRequests) before joining. An
// exception thrown by the request is logged and counts as a failure; it
// never leaves the thread.
//
// Log lines, each beginning with FDbgTag ("TTCPThread" + description):
// ".Created", ".Execute", ".Execute -> ok" or the error ".Execute failed",
// ".Execute END".
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The request: True when it succeeded.
using TTCPThreadRequestFunction = std::function<bool()>;

class TTCPThread {
 public:
  // Starts the thread at once.
  TTCPThread(int LogId, TTCPThreadRequestFunction Request, const std::string& Description);
  ~TTCPThread();
  TTCPThread(const TTCPThread&) = delete;
  TTCPThread& operator=(const TTCPThread&) = delete;

  // The request has returned and the thread logged its last line.
  bool Finished() const { return FFinished.load(); }
  // The request's outcome (False while it runs).
  bool Result() const { return FResult.load(); }
  // Waits for the thread; safe to call more than once, not from the thread.
  void Join();
  const std::string& DbgTag() const { return FDbgTag; }

 private:
  void Execute();

  const std::string FDbgTag;
  const int FLogId;
  TTCPThreadRequestFunction FRequestFunction;
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FResult{false};
  std::thread FThread;  // last: starts when everything above is set
};
