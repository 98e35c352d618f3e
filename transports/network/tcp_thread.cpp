/*
 * Wraps one request function in a thread that runs it once and logs each stage under the tag. Any
 * exception becomes a failed result.
 */
#include "transports/network/tcp_thread.h"

#include "core/log/log.h"
#include "core/qx_types.h"
#include "platform/thread.h"

TTCPThread::TTCPThread(int LogId, TTCPThreadRequestFunction Request, const std::string& Description)
    : FDbgTag("TTCPThread" + Description), FLogId(LogId), FRequestFunction(std::move(Request)) {
  Log(FLogId, FDbgTag + ".Created");
  FThread = std::thread([this] { Execute(); });
}

TTCPThread::~TTCPThread() { Join(); }

void TTCPThread::Join() {
  // Joining from the thread itself would throw, so that case returns without waiting.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TTCPThread::Execute() {
  platform::SetCurrentThreadName("TTCPThread");
  Log(FLogId, FDbgTag + ".Execute");
  bool ok = false;
  try {
    ok = FRequestFunction ? FRequestFunction() : false;
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".Execute exception", e);
    ok = false;
  } catch (...) {
    LogException(FLogId, FDbgTag + ".Execute exception", EQX_Exception("unknown exception"));
    ok = false;
  }
  // FResult is stored before FFinished, so a reader that sees Finished also reads the final
  // outcome.
  FResult = ok;
  if (ok)
    Log(FLogId, FDbgTag + ".Execute -> ok");
  else
    LogError(FLogId, FDbgTag + ".Execute failed");
  Log(FLogId, FDbgTag + ".Execute END");
  FFinished = true;
}
