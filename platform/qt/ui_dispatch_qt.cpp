#include "platform/qt/ui_dispatch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {
namespace {

enum class CallState { Pending, Ran, Refused };

// One piece of work sent from another thread; the sender waits on it.
struct Call {
  std::function<void()> fn;
  CallState state = CallState::Pending;
  std::exception_ptr error;
};

// Lives on the UI thread; each wake-up event it receives drains the queue.
class Receiver final : public QObject {
 public:
  bool event(QEvent* e) override;
};

// All state shared between threads sits behind one mutex. The work itself
// travels in our own queue, not inside Qt's event: the event is only a
// wake-up, so every hand-over of data between threads goes through this
// mutex (and stays visible to the thread sanitizer, which cannot see Qt's
// own locks).
struct Dispatch {
  std::mutex mutex;
  std::condition_variable finished;
  bool haveApp = false;  // a QApplication is registered
  bool closing = false;  // it quit its loop or is being destroyed
  std::thread::id uiThread;
  Receiver* receiver = nullptr;  // created and deleted on the UI thread
  std::deque<std::shared_ptr<Call>> queue;
};

Dispatch& State() {
  // Never destroyed: threads may still call in while statics are torn down.
  static Dispatch* d = new Dispatch;
  return *d;
}

QEvent::Type WakeType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// How deep the UI thread is inside work run by this layer (inline or queued).
thread_local int tDepth = 0;

// Releases every queued caller with false. Caller holds the mutex.
void RefuseQueuedLocked(Dispatch& d) {
  for (auto& call : d.queue) call->state = CallState::Refused;
  d.queue.clear();
  d.finished.notify_all();
}

// Work deferred while other work ran gets a fresh wake-up once the UI thread
// is back at depth 0.
void WakeForDeferred() {
  Dispatch& d = State();
  std::lock_guard lock(d.mutex);
  if (!d.queue.empty() && d.receiver && !d.closing) QCoreApplication::postEvent(d.receiver, new QEvent(WakeType()));
}

struct DepthScope {
  DepthScope() { ++tDepth; }
  ~DepthScope() {
    if (--tDepth == 0) WakeForDeferred();
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

void Drain() {
  // Inside other work (which is processing events): leave the queue alone,
  // the outer work wakes us again when it has returned.
  if (tDepth > 0) return;
  Dispatch& d = State();
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(d.mutex);
      if (QCoreApplication::closingDown()) {
        RefuseQueuedLocked(d);
        return;
      }
      if (d.queue.empty()) return;
      call = std::move(d.queue.front());
      d.queue.pop_front();
    }
    std::exception_ptr error;
    {
      DepthScope depth;
      try {
        call->fn();
      } catch (...) {
        error = std::current_exception();
      }
      call->fn = nullptr;  // captured objects die on this thread, before the caller goes on
    }
    std::lock_guard lock(d.mutex);
    call->error = std::move(error);
    call->state = CallState::Ran;
    // The sender, still waiting for this mutex, keeps the last reference:
    // what fn left behind (an exception, say) is freed on its thread.
    call.reset();
    d.finished.notify_all();
  }
}

bool Receiver::event(QEvent* e) {
  // Wake-ups are made and posted under the mutex; taking it here orders the
  // sender's making of the event before this thread's reading of it.
  { std::lock_guard lock(State().mutex); }
  if (e->type() != WakeType()) return QObject::event(e);
  Drain();
  return true;
}

void OnAboutToQuit() {
  Dispatch& d = State();
  std::lock_guard lock(d.mutex);
  d.closing = true;
  RefuseQueuedLocked(d);
}

// Post routine: runs on the UI thread while the application is destroyed.
void Unregister() {
  Dispatch& d = State();
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(d.mutex);
    d.haveApp = false;
    d.closing = true;
    receiver = std::exchange(d.receiver, nullptr);
    RefuseQueuedLocked(d);
  }
  delete receiver;  // drops its pending wake-ups
}

// Startup routine: runs on the thread that constructs the application.
void Register() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;  // a console application has no UI thread
  auto* receiver = new Receiver;
  QObject::connect(app, &QCoreApplication::aboutToQuit, receiver, &OnAboutToQuit);
  Dispatch& d = State();
  {
    std::lock_guard lock(d.mutex);
    d.haveApp = true;
    d.closing = false;
    d.uiThread = std::this_thread::get_id();
    d.receiver = receiver;
  }
  qAddPostRoutine(&Unregister);
}

// Every QApplication created in this process registers itself here.
Q_COREAPP_STARTUP_FUNCTION(Register)

}  // namespace

bool HasUiApplication() {
  Dispatch& d = State();
  std::lock_guard lock(d.mutex);
  return d.haveApp;
}

bool IsUiThread() {
  Dispatch& d = State();
  std::lock_guard lock(d.mutex);
  return d.haveApp && d.uiThread == std::this_thread::get_id();
}

bool RunOnUiThread(std::function<void()> fn) {
  if (!fn) return false;
  Dispatch& d = State();
  std::unique_lock lock(d.mutex);
  if (!d.haveApp) return false;
  if (d.uiThread == std::this_thread::get_id()) {
    lock.unlock();
    if (QCoreApplication::closingDown()) return false;
    DepthScope depth;
    fn();
    return true;
  }
  if (d.closing || !d.receiver) return false;
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  d.queue.push_back(call);
  QCoreApplication::postEvent(d.receiver, new QEvent(WakeType()));
  d.finished.wait(lock, [&] { return call->state != CallState::Pending; });
  if (call->error) std::rethrow_exception(call->error);
  return call->state == CallState::Ran;
}

}  // namespace platform
