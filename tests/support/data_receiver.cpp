#include "tests/support/data_receiver.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace testsupport {

DataReceiver::DataReceiver(const std::string& bindIp) {
  platform::TcpServer::Handlers h;
  h.onConnect = [this](const platform::TcpServer::ConnectionPtr& c) {
    std::lock_guard<std::mutex> lk(m_);
    conns_.push_back(std::make_unique<Conn>());
    conns_.back()->conn = c;
  };
  h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) {
    {
      // Paused: come back soon (the server may be stopping), read nothing.
      std::unique_lock<std::mutex> lk(m_);
      if (paused_) {
        resumed_.wait_for(lk, std::chrono::milliseconds(200));
        return;
      }
    }
    std::string chunk;
    const platform::IoResult r = c->readAvailable(chunk, 200);
    std::lock_guard<std::mutex> lk(m_);
    Conn* k = find(c.get());
    if (!k) return;
    k->data += chunk;
    if (handler_) {
      size_t pos = 0;
      for (size_t e; (e = k->data.find("\r\n", pos)) != std::string::npos; pos = e + 2)
        handler_(indexOf(k), k->data.substr(pos, e - pos));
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
      k->conn.reset();  // releases the socket
    }
  };
  server_.setHandlers(std::move(h));
  const platform::IoResult r = server_.start(0, bindIp);
  if (!r.ok()) ADD_FAILURE() << "receiver cannot listen: " << r.error.message;
  port_ = server_.port();
}

DataReceiver::~DataReceiver() { server_.stop(); }

DataReceiver::Conn* DataReceiver::find(const platform::TcpConnection* c) {
  for (auto& k : conns_)
    if (k->conn.get() == c) return k.get();
  return nullptr;
}

size_t DataReceiver::indexOf(const Conn* k) const {
  for (size_t i = 0; i < conns_.size(); ++i)
    if (conns_[i].get() == k) return i;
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
  }
  resumed_.notify_all();
}

void DataReceiver::closeAll() {
  std::lock_guard<std::mutex> lk(m_);
  for (auto& k : conns_)
    if (k->conn) k->conn->close();
}

}  // namespace testsupport
