/*
 * Receives a server's outgoing data connections on a TcpServer listening on a port the system
 * picks. Each accepted connection gets a Conn record in conns_, indexed by arrival order and never
 * removed. onExecute reads what is available, appends it to the record or passes complete CR LF
 * lines to the line handler, and marks the record closed on end or error. Pause and pace settings
 * are shared under m_: mayRead decides per call whether a connection may read now and how much,
 * and resume() wakes waiting handlers through resumed_. The wait methods poll the locked accessors
 * through Eventually.
 */
#include "tests/support/data_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/eventually.h"

namespace testsupport {

DataReceiver::DataReceiver(const std::string& bindIp) {
  platform::TcpServer::Handlers h;
  h.onConnect = [this](const platform::TcpServer::ConnectionPtr& c) {
    std::lock_guard<std::mutex> lk(m_);
    // Records sit behind unique_ptr, so the Conn pointers from find stay valid while the vector
    // grows.
    conns_.push_back(std::make_unique<Conn>());
    conns_.back()->conn = c;
  };
  h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) {
    // Per-read cap; mayRead lowers it when a read rate is set.
    size_t maxBytes = 65536;
    {
      // Paused or paced: come back soon (the server may be stopping), read
      // nothing.
      std::unique_lock<std::mutex> lk(m_);
      Conn* k = find(c.get());
      Clock::duration wait = Clock::duration::zero();
      if (paused_ || (k && !mayRead(*k, maxBytes, wait))) {
        constexpr Clock::duration kLongest = std::chrono::milliseconds(200);
        // A zero wait means until resume(): sleeping at most 200 ms and returning, so the server
        // gets control back and calls again.
        resumed_.wait_for(lk, wait == Clock::duration::zero() ? kLongest : std::min(wait, kLongest));
        return;
      }
    }
    std::string chunk;
    // Read outside m_ so accessors and resume() are not blocked for the up to 200 ms a read may
    // take.
    const platform::IoResult r = c->readAvailable(chunk, 200, maxBytes);
    std::lock_guard<std::mutex> lk(m_);
    Conn* k = find(c.get());
    if (!k) return;
    if (!chunk.empty()) {
      k->lastRead = Clock::now();
      // The pacing clock starts at the first non-empty chunk.
      if (k->received == 0) k->firstRead = k->lastRead;
      k->received += chunk.size();
    }
    k->data += chunk;
    if (handler_) {
      size_t pos = 0;
      // The handler runs under m_, so it must not call this receiver's locking methods. Example:
      // data "A\r\nB\r\nC" hands over A and B and keeps "C" for the next chunk.
      for (size_t e; (e = k->data.find("\r\n", pos)) != std::string::npos; pos = e + 2)
        handler_(indexOf(k), k->data.substr(pos, e - pos));
      // Without a handler nothing is erased, and data grows for the whole run.
      k->data.erase(0, pos);
    }
    if (r.status == platform::IoStatus::Closed || r.status == platform::IoStatus::Error) {
      k->closed = true;
      c->close();
    }
  };
  h.onDisconnect = [this](const platform::TcpServer::ConnectionPtr& c) {
    std::lock_guard<std::mutex> lk(m_);
    if (Conn* k = find(c.get())) {
      k->closed = true;
      // The record stays, so indices and received data remain readable after the disconnect.
      k->conn.reset();  // releases the socket
    }
  };
  server_.setHandlers(std::move(h));
  // Port 0 lets the system choose; port_ is read back after the start.
  const platform::IoResult r = server_.start(0, bindIp);
  if (!r.ok()) ADD_FAILURE() << "receiver cannot listen: " << r.error.message;
  port_ = server_.port();
}

// Stops the server before the members go, since every handler uses this object.
DataReceiver::~DataReceiver() { server_.stop(); }

DataReceiver::Conn* DataReceiver::find(const platform::TcpConnection* c) {
  for (auto& k : conns_)
    if (k->conn.get() == c) return k.get();
  return nullptr;
}

size_t DataReceiver::indexOf(const Conn* k) const {
  for (size_t i = 0; i < conns_.size(); ++i)
    if (conns_[i].get() == k) return i;
  // conns_.size() when k is not among the records.
  return conns_.size();
}

void DataReceiver::setLineHandler(LineHandler handler) {
  std::lock_guard<std::mutex> lk(m_);
  handler_ = std::move(handler);
}

size_t DataReceiver::connections() {
  std::lock_guard<std::mutex> lk(m_);
  return conns_.size();
}

std::string DataReceiver::bytes(size_t i) {
  std::lock_guard<std::mutex> lk(m_);
  return i < conns_.size() ? conns_[i]->data : std::string();
}

std::vector<std::string> DataReceiver::lines(size_t i) {
  // Parses a copy; with a line handler set, handed lines are already gone from the data.
  const std::string b = bytes(i);
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t e; (e = b.find("\r\n", pos)) != std::string::npos; pos = e + 2) out.push_back(b.substr(pos, e - pos));
  return out;
}

bool DataReceiver::closedByPeer(size_t i) {
  std::lock_guard<std::mutex> lk(m_);
  return i < conns_.size() && conns_[i]->closed;
}

bool DataReceiver::waitLines(size_t i, size_t n, int timeoutMs) {
  return Eventually([&] { return lines(i).size() >= n; }, timeoutMs);
}

bool DataReceiver::waitBytes(size_t i, size_t n, int timeoutMs) {
  // Counted without copying: the data may be megabytes.
  return Eventually(
      [&] {
        std::lock_guard<std::mutex> lk(m_);
        // False until connection i exists.
        return i < conns_.size() && conns_[i]->data.size() >= n;
      },
      timeoutMs);
}

bool DataReceiver::waitClosed(size_t i, int timeoutMs) {
  return Eventually([&] { return closedByPeer(i); }, timeoutMs);
}

void DataReceiver::pause() {
  std::lock_guard<std::mutex> lk(m_);
  paused_ = true;
}

void DataReceiver::resume() {
  {
    std::lock_guard<std::mutex> lk(m_);
    paused_ = false;
    // A pause that pauseAt began ends here too.
    for (auto& k : conns_)
      if (k->received >= nextPause(*k)) endPause(*k, Clock::now());
  }
  resumed_.notify_all();
}

void DataReceiver::setReadRate(size_t bytesPerSecond, int stepMs) {
  std::lock_guard<std::mutex> lk(m_);
  bytesPerSecond_ = bytesPerSecond;
  readStepMs_ = stepMs;
}

void DataReceiver::pauseAt(size_t bytes, int pauseMs) {
  std::lock_guard<std::mutex> lk(m_);
  pauseAt_ = bytes;
  pauseMs_ = pauseMs;
  pauseRepeats_ = false;
}

void DataReceiver::pauseEvery(size_t bytes, int pauseMs) {
  std::lock_guard<std::mutex> lk(m_);
  pauseAt_ = bytes;
  pauseMs_ = pauseMs;
  pauseRepeats_ = true;
}

size_t DataReceiver::nextPause(const Conn& k) const {
  // SIZE_MAX: no pause point set.
  if (pauseAt_ == SIZE_MAX) return SIZE_MAX;
  if (k.pauses == 0) return pauseAt_;
  // Example pauseEvery(1000): the first pause at 1000 bytes; if it ended with 1200 read, the next
  // at 2200. After pauseAt's single pause there is none.
  return pauseRepeats_ ? k.pausedAtEnd + pauseAt_ : SIZE_MAX;
}

int DataReceiver::pausedMs(size_t i) {
  std::lock_guard<std::mutex> lk(m_);
  return i < conns_.size() ? conns_[i]->pausedMs : 0;
}

void DataReceiver::endPause(Conn& k, Clock::time_point now) {
  ++k.pauses;
  k.pausedAtEnd = k.received;
  // Measured from the last read, so it includes the time before the pause began.
  k.pausedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - k.lastRead).count());
}

bool DataReceiver::mayRead(Conn& k, size_t& maxBytes, Clock::duration& wait) {
  const Clock::time_point now = Clock::now();
  if (k.received >= nextPause(k)) {
    // Returns false with wait left zero, so onExecute keeps sleeping in 200 ms steps until
    // resume().
    if (pauseMs_ < 0) return false;  // until resume()
    const Clock::time_point end = k.lastRead + std::chrono::milliseconds(pauseMs_);
    if (now < end) {
      wait = end - now;
      return false;
    }
    endPause(k, now);
  }
  if (bytesPerSecond_ == 0) return true;
  // Example: 10000 bytes per second with 50 ms steps allows 500 bytes per read, and never fewer
  // than 1.
  maxBytes = std::max<size_t>(bytesPerSecond_ * static_cast<size_t>(readStepMs_) / 1000, 1);
  // The first read is never held back by the rate.
  if (k.received == 0) return true;
  // What was read so far, at the rate, counted from the first read.
  const Clock::time_point due =
      k.firstRead + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(k.received) / static_cast<double>(bytesPerSecond_)));
  if (now >= due) return true;
  wait = due - now;
  return false;
}

void DataReceiver::closeAll() {
  std::lock_guard<std::mutex> lk(m_);
  for (auto& k : conns_)
    if (k->conn) k->conn->close();
}

}  // namespace testsupport
