/*
 * Serves the management protocol on a TcpServer, one line per request and one CR LF line per
 * answer, while keeping the clients that CONNECT and ARCHIVE registered, each with an optional
 * data connection to its ip:port. answer() parses a line into command, ip, port and data and
 * dispatches on the command. registerClient() and the data-connection members run under dataMutex_
 * and take m_ only inside it, never the reverse. Silent commands park the connection in held_
 * until release() or answerHeld().
 */
#include "tests/support/fake_data_server.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/wire_constants.h"

namespace testsupport {

namespace {

constexpr size_t kCommandLength = 7;

// Four decimal parts 0..255 with three dots between them.
bool IsDottedAddress(const std::string& s) {
  // Each part takes at most three digits, so "1234" stops after "123" and fails on the '4'. "" and
  // "1.2.3." fail at an empty part, and leading zeros such as "010" pass.
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    unsigned value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) value = value * 10 + unsigned(s[j++] - '0');
    if (j == i || value > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// A decimal port below 65536; false for anything else.
bool ParsePort(const std::string& s, uint16_t& port) {
  // At most five digits keeps value below 100000, so it cannot overflow before the 65535 check;
  // "65536" and "" are rejected.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The report modes a CONNECT may ask for ("MODE=" + name).
bool IsModeName(const std::string& s) {
  for (const char* name : {"PHASELOG", "FREQLOG", "PHASEDIFFLOG", "ULMLOG", "ULMDIFFLOG", "PHASEPREDECESSORLOG",
                           "USERLOG1", "USERLOG2"})
    if (s == name) return true;
  return false;
}

// "YYYYMMDD_hhnnss".
bool IsArchiveStamp(const std::string& s) {
  // Only the shape is checked (15 characters, '_' at index 8, digits elsewhere), not whether the
  // date or time is valid.
  if (s.size() != 15 || s[8] != '_') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

}  // namespace

FakeDataServer::FakeDataServer(Options options) : options_(std::move(options)) {
  platform::TcpServer::Handlers h;
  h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) { serve(c); };
  server_.setHandlers(std::move(h));
  // Port 0 lets the system choose the listening port; port() reports it.
  EXPECT_TRUE(server_.start(0, options_.bindIp).ok());
}

FakeDataServer::~FakeDataServer() {
  // Held requests are closed unanswered before listening stops.
  release();
  server_.stop();
}

void FakeDataServer::serve(const platform::TcpServer::ConnectionPtr& c) {
  std::string line;
  const platform::IoResult r = c->readLine(line, 200);
  if (r.status == platform::IoStatus::Closed) c->close();  // a last request ended by the close is still answered
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> lk(m_);
    requests_.push_back(line);
    // Silence matches on the 7-character command alone; the held line is still recorded in
    // requests_.
    if (silent_.count(line.substr(0, kCommandLength)) != 0) {
      held_.emplace_back(c, line);
      return;
    }
  }
  // Written outside m_, because answer() and the hook take m_ themselves.
  c->write(hookedAnswer(line) + "\r\n");
}

std::string FakeDataServer::hookedAnswer(const std::string& line) {
  std::string a = answer(line);
  AnswerHook hook;
  {
    std::lock_guard<std::mutex> lk(m_);
    // The hook is copied under m_ and called without it, so a hook may call public members without
    // deadlocking.
    hook = answerHook_;
  }
  if (hook) hook(line, a);
  return a;
}

void FakeDataServer::setAnswerHook(AnswerHook hook) {
  std::lock_guard<std::mutex> lk(m_);
  answerHook_ = std::move(hook);
}

std::string FakeDataServer::answer(const std::string& line) {
  if (line.find(' ') != kCommandLength) return "ERR unknown request: " + line;
  const std::string command = line.substr(0, kCommandLength);
  const std::string rest = line.substr(kCommandLength + 1);
  const std::string badFormat = "ERR bad format (IP:Port): " + rest;
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || colon < 7) return badFormat;
  const std::string ip = rest.substr(0, colon);
  const size_t blank = rest.find(' ', colon);
  const std::string portText =
      rest.substr(colon + 1, blank == std::string::npos ? std::string::npos : blank - colon - 1);
  uint16_t port = 0;
  if (!IsDottedAddress(ip) || !ParsePort(portText, port)) return badFormat;
  const std::string address = ip + ":" + portText;
  const std::string data = blank == std::string::npos ? std::string() : rest.substr(blank + 1);

  if (command == "CONNECT") {
    // Only the text before " UTC-Time=" is checked; an empty data part passes with no mode at all.
    const std::string mode = data.substr(0, data.find(" UTC-Time="));
    if (!mode.empty() && (mode.rfind("MODE=", 0) != 0 || !IsModeName(mode.substr(5))))
      return "ERR bad format (MODE=): " + mode;
    return registerClient(ip, port, address);
  }
  // The stamp is checked before the client lookup, so a bad t wins over an unknown client.
  if ((command == "ARCHIVE" || command == "GETDATA") && !IsArchiveStamp(data))
    return "ERR bad format (StartTime): " + data;
  if (command == "ARCHIVE") return registerClient(ip, port, address);
  if (command == "DISCONN") {
    Client gone;
    {
      std::lock_guard<std::mutex> lk(m_);
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& k) { return k.address == address; });
      // An unregistered address gets the empty answer, which goes out as a bare CR LF.
      if (it == clients_.end()) return "";
      gone = std::move(*it);
      clients_.erase(it);
      if (options_.keepDataConnection && gone.data) {
        kept_.push_back(gone.data);
        gone.data.reset();
      }
    }
    // The disconnect runs under dataMutex_ after m_ is released, keeping the lock order.
    if (gone.data) {
      std::lock_guard<std::mutex> data(dataMutex_);
      gone.data->disconnect();
    }
    return "OK";
  }
  bool known;
  {
    std::lock_guard<std::mutex> lk(m_);
    known = std::any_of(clients_.begin(), clients_.end(), [&](const Client& k) { return k.address == address; });
  }
  if (command == "TRYBABY") return known ? "OK" : "Unknown client: " + address;
  if (command == "GETDATA") return known ? "OK" : "ERR unknown client: " + address;
  if (command == "APPDATA") return known ? "OK" : "ERR: Unknown client: " + address;
  return "ERR request not supported: " + command;
}

std::string FakeDataServer::registerClient(const std::string& ip, uint16_t port, const std::string& address) {
  Client client;
  client.address = address;
  client.ip = ip;
  client.port = port;
  std::lock_guard<std::mutex> data(dataMutex_);
  // The connect back and identification line come before registration: on failure nothing is
  // registered and an earlier entry for the same address stays.
  if (options_.connectBack) {
    const std::string failed = connect(client, "");
    if (!failed.empty()) return "ERR Connect to data server failed: " + failed;
    if (!client.data->write(std::string(kTcpDataAuthLine) + "\r\n").ok())
      return "ERR Connect to data server failed: identification line not sent";
  }
  std::shared_ptr<platform::TcpClient> replaced;
  {
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& k) { return k.address == address; });
    if (it != clients_.end()) {
      replaced = it->data;
      clients_.erase(it);
    }
    // A re-registered address loses its old entry and moves to the end, so it becomes the client
    // registered last; its old data connection is disconnected after m_ is released.
    clients_.push_back(std::move(client));
  }
  if (replaced) replaced->disconnect();
  return "OK";
}

std::string FakeDataServer::connect(Client& client, const std::string& source) {
  auto data = std::make_shared<platform::TcpClient>();
  if (!source.empty() && !data->setSourceAddress(source)) return "bad source address " + source;
  const platform::IoResult r = data->connect(client.ip, client.port);
  // On failure client.data is left as it was.
  if (!r.ok()) return r.error.message.empty() ? "not connected" : r.error.message;
  client.data = std::move(data);
  return "";
}

std::vector<std::string> FakeDataServer::requests() {
  std::lock_guard<std::mutex> lk(m_);
  return requests_;
}

bool FakeDataServer::received(const std::string& command) {
  const auto r = requests();
  // A prefix match over whole lines, so held requests count as received.
  return std::any_of(r.begin(), r.end(), [&](const std::string& l) { return l.rfind(command, 0) == 0; });
}

void FakeDataServer::leaveUnanswered(const std::string& command) {
  std::lock_guard<std::mutex> lk(m_);
  silent_.insert(command);
}

void FakeDataServer::release() {
  std::lock_guard<std::mutex> lk(m_);
  for (const auto& h : held_) h.first->close();
  held_.clear();
}

void FakeDataServer::answerHeld() {
  std::vector<std::pair<platform::TcpServer::ConnectionPtr, std::string>> held;
  {
    std::lock_guard<std::mutex> lk(m_);
    // Swapped out so the answers are written without m_, which hookedAnswer() takes.
    held.swap(held_);
  }
  for (const auto& [c, line] : held) c->write(hookedAnswer(line) + "\r\n");
}

std::vector<std::string> FakeDataServer::clients() {
  std::lock_guard<std::mutex> lk(m_);
  std::vector<std::string> out;
  for (const auto& k : clients_) out.push_back(k.address);
  return out;
}

void FakeDataServer::forgetClients() {
  std::lock_guard<std::mutex> lk(m_);
  for (auto& k : clients_)
    if (k.data) kept_.push_back(std::move(k.data));
  clients_.clear();
}

std::shared_ptr<platform::TcpClient> FakeDataServer::lastDataConnection(const std::string& source) {
  Client k;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (clients_.empty()) return nullptr;
    k = clients_.back();
  }
  // The connect runs on a copy outside m_ (dataMutex_ is held by the caller); the result is stored
  // back only if the same address is still registered without a connection.
  if (!k.data) {
    if (!connect(k, source).empty()) return nullptr;
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.address == k.address; });
    if (it != clients_.end() && !it->data)
      it->data = k.data;
    else
      kept_.push_back(k.data);  // the client went meanwhile: the connection stays open, as a server's would
  }
  return k.data;
}

bool FakeDataServer::sendData(const std::string& bytes, const std::string& source) {
  // dataMutex_ keeps this write from interleaving with a registration's connect back and
  // identification line or with a close.
  std::lock_guard<std::mutex> data(dataMutex_);
  const auto conn = lastDataConnection(source);
  return conn && conn->write(bytes).ok();
}

bool FakeDataServer::openDataConnection(const std::string& source) {
  std::lock_guard<std::mutex> data(dataMutex_);
  return lastDataConnection(source) != nullptr;
}

bool FakeDataServer::sendIdentification(const std::string& source) {
  return sendData(std::string(kTcpDataAuthLine) + "\r\n", source);
}

void FakeDataServer::closeDataConnection() {
  std::lock_guard<std::mutex> data(dataMutex_);
  std::shared_ptr<platform::TcpClient> conn;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!clients_.empty()) conn = clients_.back().data;
  }
  // The connection stays in the client entry, disconnected.
  if (conn) conn->disconnect();
}

}  // namespace testsupport
