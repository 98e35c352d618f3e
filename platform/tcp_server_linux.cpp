#include "platform/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

#include "platform/resolver.h"
#include "platform/tcp_internal_linux.h"
#include "platform/thread.h"

namespace platform {

using namespace tcp_internal;

struct TcpServer::Run {
  enum State { Running, Stopping, Stopped };
  struct Entry {
    ConnectionPtr conn;
    std::thread thread;
    std::thread::id id;   // kept apart: the thread object changes when joined
    bool done = false;    // the thread has left its handlers
    bool joined = false;  // thread joined or detached
  };

  struct Limit {
    size_t max = 0;  // 0: none
    std::function<void(const ConnectionPtr&)> onRefuse;
  };

  Run(Handlers h, Limit total, Limit perPeer, int listenFd, int wakeFd, uint16_t port)
      : handlers(std::move(h)),
        total(std::move(total)),
        perPeer(std::move(perPeer)),
        listenFd(listenFd),
        wakeFd(wakeFd),
        port(port) {}
  // The listener closes listenFd itself when it ends; every thread that
  // could wait on wakeFd holds this object, so it is free to go now.
  ~Run() { ::close(wakeFd); }

  // Wraps an accepted socket (the server's own access to the connection).
  static ConnectionPtr adopt(int fd) { return TcpConnection::adopt(fd); }

  bool stopping() const { return state.load() != Running; }
  // Whether the calling thread is one of this period's threads.
  bool ownsCurrentThread() {
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex);
    if (listenerId == self) return true;
    for (auto& e : entries)
      if (e.id == self) return true;
    return false;
  }

  const Handlers handlers;
  const Limit total;
  const Limit perPeer;
  const int listenFd;
  const int wakeFd;
  const uint16_t port;
  std::atomic<int> state{Running};
  std::atomic<bool> handlersEnabled{true};  // cleared when the server object goes away

  std::mutex mutex;  // guards everything below
  std::condition_variable stopped;
  std::thread listener;
  std::thread::id listenerId;
  bool listenerJoined = false;
  std::list<Entry> entries;  // std::list: a thread keeps a pointer to its entry
};

namespace {

using Run = TcpServer::Run;
using ConnectionPtr = TcpServer::ConnectionPtr;

template <class F, class... A>
bool callHandler(const F& handler, A&&... args) {
  if (!handler) return true;
  try {
    handler(std::forward<A>(args)...);
    return true;
  } catch (...) {
    return false;
  }
}

void connectionMain(std::shared_ptr<Run> run, Run::Entry* entry) {
  SetCurrentThreadName("tcpsrv-" + std::to_string(run->port));
  const ConnectionPtr conn = entry->conn;
  const auto& h = run->handlers;
  auto open = [&] {
    // Input that arrived before the end still goes to the handler.
    return !run->stopping() && !conn->closedHere() && (conn->connected() || conn->pendingInput() > 0);
  };
  if (!callHandler(h.onConnect, conn)) conn->close();
  while (open() && run->handlersEnabled.load()) {
    bool ok;
    if (h.onExecute) {
      ok = callHandler(h.onExecute, conn);
    } else {
      std::string dropped;
      conn->readAvailable(dropped, 200);
      ok = true;
    }
    if (!ok) conn->close();
  }
  if (run->handlersEnabled.load()) callHandler(h.onDisconnect, conn);
  conn->close();
  std::lock_guard<std::mutex> lock(run->mutex);
  entry->done = true;
}

// Connections whose threads are still in their handlers (under run.mutex).
size_t openCount(const Run& run) {
  size_t n = 0;
  for (const auto& e : run.entries)
    if (!e.done) ++n;
  return n;
}

// The same from one peer address.
size_t openCountFrom(const Run& run, uint32_t ip) {
  size_t n = 0;
  for (const auto& e : run.entries)
    if (!e.done && e.conn->peer().ip == ip) ++n;
  return n;
}

// The limit a new connection from ip would pass, if any (under run.mutex).
const Run::Limit* limitReached(const Run& run, uint32_t ip) {
  if (run.total.max > 0 && openCount(run) >= run.total.max) return &run.total;
  if (run.perPeer.max > 0 && openCountFrom(run, ip) >= run.perPeer.max) return &run.perPeer;
  return nullptr;
}

// Joins the finished connection threads of a period (listener thread only).
void reapFinished(Run& run) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    for (auto it = run.entries.begin(); it != run.entries.end();) {
      if (it->done && !it->joined) {
        finished.push_back(std::move(it->thread));
        it = run.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

// Waits up to ms for the wake-up descriptor (used to pause after an error).
void pauseMs(const Run& run, int ms) {
  pollfd p{run.wakeFd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

void acceptLoop(const std::shared_ptr<Run>& run) {
  while (!run->stopping()) {
    pollfd fds[2] = {{run->listenFd, POLLIN, 0}, {run->wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    if (run->stopping()) break;
    if (rc < 0 && errno != EINTR) {
      pauseMs(*run, 100);
      continue;
    }
    reapFinished(*run);
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(run->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: let it pass instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseMs(*run, 100);
      continue;
    }
    if (run->handlers.acceptPeer) {
      bool accepted = false;
      try {
        accepted = run->handlers.acceptPeer(PeerAddressOf(fd));
      } catch (...) {
        accepted = false;
      }
      if (!accepted || run->stopping()) {
        ::close(fd);
        continue;
      }
    }
    ConnectionPtr conn = Run::adopt(fd);
    std::unique_lock<std::mutex> lock(run->mutex);
    if (run->stopping()) {
      conn->close();
      continue;
    }
    if (const Run::Limit* limit = limitReached(*run, conn->peer().ip)) {
      lock.unlock();
      callHandler(limit->onRefuse, conn);
      conn->close();
      continue;
    }
    Run::Entry& entry = run->entries.emplace_back();
    entry.conn = conn;
    try {
      entry.thread = std::thread(connectionMain, run, &entry);
    } catch (const std::system_error&) {
      // No thread left for it: this peer is refused, the server goes on.
      run->entries.pop_back();
      conn->close();
      continue;
    }
    entry.id = entry.thread.get_id();
  }
}

void listenerMain(std::shared_ptr<Run> run) {
  SetCurrentThreadName("tcplisten-" + std::to_string(run->port));
  acceptLoop(run);
  // Only this thread waits on the listening socket, so it closes it: the
  // port is free for a restart even while a stopped period's last
  // connection thread is still finishing its handler.
  ::close(run->listenFd);
}

// Joins every thread of a stopped period except the caller's own; with
// detachSelf the caller's own thread is detached (it ends by itself).
// Returns true when no thread of the period is left unjoined.
bool joinRun(Run& run, bool detachSelf) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread*> toJoin;
  bool left = false;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.listenerJoined) {
      if (run.listenerId == self) {
        if (detachSelf) {
          run.listener.detach();
          run.listenerJoined = true;
        } else {
          left = true;
        }
      } else {
        toJoin.push_back(&run.listener);
        run.listenerJoined = true;
      }
    }
    for (auto& e : run.entries) {
      if (e.joined) continue;
      if (e.id == self) {
        if (detachSelf) {
          e.thread.detach();
          e.joined = true;
        } else {
          left = true;
        }
        continue;
      }
      toJoin.push_back(&e.thread);
      e.joined = true;
    }
  }
  // Once the listener is stopped nobody adds or erases entries, so the
  // thread objects stay where they are while joined.
  for (std::thread* t : toJoin)
    if (t->joinable()) t->join();
  return !left;
}

}  // namespace

TcpServer::~TcpServer() {
  stop();
  reapRetired(true);
}

void TcpServer::setHandlers(Handlers handlers) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_ = std::move(handlers);
}

void TcpServer::setConnectionLimit(size_t max, std::function<void(const ConnectionPtr&)> onRefuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxConnections_ = max;
  onRefuse_ = std::move(onRefuse);
}

void TcpServer::setPeerConnectionLimit(size_t max, std::function<void(const ConnectionPtr&)> onRefuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxPerPeer_ = max;
  onRefusePeer_ = std::move(onRefuse);
}

void TcpServer::reapRetired(bool fromDestructor) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runs.swap(retired_);
  }
  std::vector<std::shared_ptr<Run>> keep;
  for (auto& run : runs) {
    // The object is going away: a thread that cannot be joined now (the
    // caller's own) must not call into handlers that may be gone with it.
    if (fromDestructor) run->handlersEnabled.store(false);
    if (!joinRun(*run, fromDestructor)) keep.push_back(run);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  retired_.insert(retired_.end(), keep.begin(), keep.end());
}

IoResult TcpServer::start(uint16_t port, const std::string& bindAddress) {
  reapRetired(false);
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_ && !run_->stopping()) return IoResult::success();
  uint32_t ip = 0;  // INADDR_ANY
  if (!bindAddress.empty() && !ParseIPv4(bindAddress, ip))
    return IoResult{IoStatus::Error, SocketError{kHostNotFound, "Not an ip address: " + bindAddress}};

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoResult::failure(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin = ToSockaddr(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return IoResult::failure(e);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return IoResult::failure(e);
  }
  const uint16_t bound = LocalAddressOf(fd).port;
  auto run = std::make_shared<Run>(handlers_, Run::Limit{maxConnections_, onRefuse_},
                                   Run::Limit{maxPerPeer_, onRefusePeer_}, fd, wake, bound);
  {
    std::lock_guard<std::mutex> runLock(run->mutex);
    try {
      run->listener = std::thread(listenerMain, run);
    } catch (const std::system_error& e) {
      ::close(fd);
      return IoResult::failure(e.code().value());
    }
    run->listenerId = run->listener.get_id();
  }
  run_ = run;
  port_ = bound;
  return IoResult::success();
}

void TcpServer::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return;
  int expected = Run::Running;
  if (!run->state.compare_exchange_strong(expected, Run::Stopping)) {
    // Another thread is stopping it. A handler returns at once (it must not
    // wait for its own thread); anyone else waits until the stop is done.
    if (run->ownsCurrentThread()) return;
    std::unique_lock<std::mutex> lock(run->mutex);
    run->stopped.wait(lock, [&] { return run->state.load() == Run::Stopped; });
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(run->wakeFd, &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    for (auto& e : run->entries) e.conn->close();
  }
  const bool allJoined = joinRun(*run, false);
  // The books first: a waiting stop() may return and its caller destroy
  // this object the moment the period shows as stopped, and its destructor
  // must find the calling thread's run to join.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_ == run) run_.reset();
    if (!allJoined) retired_.push_back(run);
  }
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->state.store(Run::Stopped);
  }
  run->stopped.notify_all();
}

bool TcpServer::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ && !run_->stopping();
}

uint16_t TcpServer::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

std::vector<TcpServer::ConnectionPtr> TcpServer::connections() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  std::vector<ConnectionPtr> list;
  if (!run) return list;
  std::lock_guard<std::mutex> lock(run->mutex);
  for (auto& e : run->entries)
    if (!e.done) list.push_back(e.conn);
  return list;
}

size_t TcpServer::connectionCount() const { return connections().size(); }

}  // namespace platform
