#pragma once
// A network device on a loopback address, for the transport, engine and
// measurement-source tests: it serves the management protocol on its port,
// keeps four user slots, opens the data connection back to the program's
// data server and streams ColdFire CDC blocks or ESP frames.
//
//   testsupport::FakeNetDevice dev(FakeNetDevice::Options::at("127.0.0.5"));  // ColdFire, port chosen by the system
//   ASSERT_TRUE(dev.start());
//   ... device object with DeviceIP "127.0.0.5", management port dev.port() ...
//   dev.waitDataConnected(1);
//   dev.sendReports(1, testsupport::LegacyFrames({report}));
//   EXPECT_EQ(dev.requests()[0].kind, testsupport::FakeNetDevice::RequestKind::Connect);
//
// Requests are taken byte for byte as the program sends them (never split
// into lines: the server field may hold CR or LF) and recorded with their
// fields; anything malformed lands in violations(), which tests expect empty.
//
// Default behaviour (every reply can be replaced, per request kind, through
// script(); a scripted "ok" still does what "ok" does):
//   CONNECT  registration (ip, port) exists: "sv". Requested slot (or the
//            first free one for a blank) taken or none free: "ab" CR LF + the
//            16-byte slot table in one send (the bare "ab" CR LF without
//            Options::abWithSlotTable). Otherwise register, "ok", connect
//            back to (ip, port) from the device's own address and send the
//            greeting (ColdFire: an empty block with flag bit 0; ESP: status
//            255), unless setConnectBack(false).
//   DISCONN  registration by slot (digit) or by (ip, port) (blank): free the
//            slot and close its data connection, then "ok". Unknown: "ok".
//   TRYBABY  "ok" while (ip, port) is registered with its data connection up,
//            else "no".
//   CMD      "ok", then the device acts on it (Options::replyAfterActing:
//            it acts first and the "ok" follows; a restart still comes after
//            the "ok"): a stream command sends the buffer-cleared notice
//            (ColdFire: block with flag bit 0; ESP: status 255); $85 $12 +
//            8 bytes is answered "no" unless undoing the login scramble
//            (core/login_scramble.h) gives the device's password, whatever
//            the random half (any login passes while none is set), and a
//            command of Options::loginNeededFor is answered "no" before such a
//            login; $85 $10 / $85 $11 switch tools mode on / off; $85 $45 /
//            $85 $25 / $85 $24 to an ESP device read / write / erase its
//            configuration store (esp_store.h), the answers in the device's
//            form (setStoreAnswerForms); $85 "E" "i" $05, the read of key 5,
//            gives the hardware-feature word (the next one held back or never
//            sent with setNextHardFeatureAnswer); $85 $42 $01 gets the slot
//            table as tools data (ColdFire: the holder's kind in an entry's
//            last byte, 00 00 00 02 for USB; ESP: in its first byte,
//            02 00 00 00; an ESP device answers with a "v" frame); $85 $50 /
//            $85 $51 (reset) restart the device (below); a command that
//            begins with a prefix given to setToolsAnswer gets that answer as
//            tools data (ColdFire: block with flag bit 1; ESP: "q" frame).
//   BLK/BLO  "ok", then exactly len raw bytes are read (each chunk's size is
//            recorded), then "ok" (RequestKind::BlockStop scripts it). With
//            setBlockResetAfter(k) the connection is reset once k bytes are
//            in (the request is recorded after the reset).
//            No data for setBlockIdleMs (2 s): the request is recorded
//            with what came, and the connection closes without a verdict.
// A version report (Options::version) answers every CMD $01 or $81 ($81 after
// its buffer-cleared notice; ESP: lost, doubled or late with
// setVersionReportFate): ColdFire
// sends it as a legacy frame in a data block, ESP as message $7001. An ESP
// device also sends it unasked right after its greeting (the program does not
// send the first version command to a freshly opened ESP peer).
//   "PO"+b   "ok";  "P "+b: no reply.
// Device model (model(), flash_device_model.h): every CMD without a tools
// answer set for it goes to the model after its "ok": memory writes and reads
// ($85 $40 answered as tools data), the ColdFire programming routine and its
// flash, the ESP image (a complete BLK/BLO block becomes the image buffer),
// $85 $30 with the ESP ready signal (status 253 from Options::firmwareVersion
// 114 on, else status 255; held back with setHoldReadySignal). A restart ($85 $30 on a ColdFire application
// device, ESP $85 $31/$85 $32, and the resets $85 $50/$85 $51 on either)
// ends every data connection and frees the slots (restartSlot), as a device
// that reboots does; the program's pings are scripted through the fake
// pinger.
// ColdFire blocks leave the reserved header word 0 (the device does not use
// it): two empty blocks with the same flags are the same bytes.
// With releaseOnDataClose a data connection the program closes frees its
// slot; without it the registration stays (a later CONNECT from the same
// ip:port gets "sv"). A slot keeps its stream position when it is freed and
// taken again: the device's buffer for that user goes on.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/login_scramble.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"
#include "tests/support/esp_store.h"
#include "tests/support/flash_device_model.h"
#include "tests/support/frame_builders.h"

namespace testsupport {

class FakeNetDevice {
 public:
  enum class Kind { ColdFire, ESP };
  enum class RequestKind { Connect, Disconnect, Try, Cmd, Block, BlockStop, SetPort };
  // What holds a user slot; the slot table reports USB 2, CAN 3, serial 4,
  // free 0 and for Ip the holder's address.
  enum class Holder { Free, Usb, Can, Serial, Ip };

  struct Options {
    std::string ip = "127.0.0.1";  // loopback address to listen on and connect back from
    uint16_t port = 0;             // 0: the system chooses (see port())
    Kind kind = Kind::ColdFire;
    std::optional<uint32_t> loginPassword;  // unset: every login passes
    // With loginPassword: commands beginning with one of these are refused
    // ("no") from a registration that has not logged in with the password (a
    // login lasts as long as its registration).
    std::vector<std::string> loginNeededFor;
    bool releaseOnDataClose = false;
    uint32_t cdcBufferSize = 256;  // BufferSize of the blocks sendReports builds
    uint32_t hardFeature = 0;      // the word an ESP device reports
    // ColdFire: the report ("p" $01 "VERSION ..."); ESP: the text of message
    // $7001. Empty: a ColdFire device sends no version report; an ESP device
    // (which always answers its version command and sends its version when
    // its data connection is made) a text of its firmware.
    std::string version;
    // The device model's firmware number (ESP: major * 100 + minor) and
    // whether a ColdFire device runs its boot loader.
    int firmwareVersion = 114;
    bool bootLoader = false;
    // A CONNECT refused for want of a slot: "ab" CR LF with the 16-byte slot
    // table, or the bare "ab" CR LF.
    bool abWithSlotTable = true;
    // A CMD's "ok" goes after the device acted on it (its answer and notices
    // are on the data connection first), not before.
    bool replyAfterActing = false;

    // Options for a device of this kind on ip; the rest as above.
    static Options at(const std::string& ip, Kind kind = Kind::ColdFire) {
      Options o;
      o.ip = ip;
      o.kind = kind;
      return o;
    }
    // The device's password is the one these 8 login bytes carry.
    Options& acceptingLogin(const std::string& login) {
      uint32_t password = 0, random = 0;
      if (UnscrambleLogin(login, password, random)) loginPassword = password;
      return *this;
    }
  };

  // One reply as the device sends it.
  struct Reply {
    enum class Action { Send, None, Close, Reset } action = Action::Send;
    std::vector<std::string> parts;  // each part is one send(); gapMs between them
    uint32_t delayMs = 0;            // before the first part
    uint32_t gapMs = 0;
    bool actsAnyway = false;         // CMD: the device acts on it as on an "ok"
    // Runs on the device's thread before the first part goes out: a test
    // holds the reply there until its own steps are done.
    std::function<void()> beforeSend;
  };
  static Reply text(const std::string& t, uint32_t delayMs = 0);  // t + CR LF
  static Reply raw(const std::string& bytes, uint32_t delayMs = 0);
  // first, a pause of gapMs, second: the same reply in two TCP segments.
  static Reply split(const std::string& first, uint32_t gapMs, const std::string& second);
  static Reply noReply();  // nothing, the connection stays open
  // CMD: nothing, the connection stays open, yet the device acts on the
  // command (its reply was lost, or it never sent one).
  static Reply noReplyButActs();
  static Reply close();    // closes without a reply
  static Reply reset();    // resets the connection (error 10054 at the program)

  // One request as received.
  struct Request {
    RequestKind kind = RequestKind::Connect;
    std::string bytes;      // exactly as received
    char userChar = ' ';    // keyword requests
    std::string serverIP;   // from the server field (dotted); empty without field
    uint16_t serverPort = 0;
    std::string command;    // CMD
    uint32_t blockLength = 0, blockAddress = 0;  // BLK/BLO
    bool crypted = false;                         // BLO
    std::vector<size_t> blockChunks;              // sizes of the raw data reads
    std::string blockData;
    uint8_t setPortValue = 0;
  };

  struct Slot {
    Holder holder = Holder::Free;
    std::string ip;  // Ip: the registration's server address
    uint16_t port = 0;
    bool dataConnected = false;
  };

  explicit FakeNetDevice(Options options);
  FakeNetDevice() : FakeNetDevice(Options{}) {}
  ~FakeNetDevice();
  FakeNetDevice(const FakeNetDevice&) = delete;
  FakeNetDevice& operator=(const FakeNetDevice&) = delete;

  // Listens on options.ip:options.port. False when the port is taken.
  bool start();
  // Closes the listener and every data connection.
  void stop();
  uint16_t port() const;
  const std::string& ip() const { return options_.ip; }
  Kind kind() const { return options_.kind; }

  // ---- Replies
  // The next request of this kind gets r (queued in order).
  void script(RequestKind kind, Reply r);
  // The next CMD whose command begins with prefix gets r (before the queue
  // of script(RequestKind::Cmd, ...)).
  void scriptCommand(const std::string& prefix, Reply r);
  // Whether a CONNECT answered "ok" opens the data connection (default on),
  // and after how long.
  void setConnectBack(bool on, uint32_t delayMs = 0);
  // The answer to commands beginning with prefix (tools data).
  void setToolsAnswer(const std::string& prefix, const std::string& answer);
  // The next block transfer's connection is reset after this many data
  // bytes (0: never).
  void setBlockResetAfter(size_t bytes);
  // How long a block transfer waits for more data before it gives up on an
  // incomplete block and closes without a verdict (default 2000 ms).
  void setBlockIdleMs(uint32_t ms);

  // ---- What came in
  std::vector<Request> requests() const;
  size_t requestCount() const;
  // Waits until at least n requests were recorded.
  bool waitForRequests(size_t n, uint32_t timeoutMs = 2000) const;
  std::vector<std::string> violations() const;
  bool toolsMode() const;
  // Connections accepted on the management port so far.
  int managementConnections() const;

  // ---- Slots (1..4)
  // A slot taken by another user; Ip needs the holder's address and port.
  void occupySlot(int slot, Holder holder, const std::string& ip = "", uint16_t port = 0);
  Slot slot(int slot) const;
  // The 16-byte table as sent after "ab".
  std::string slotTable() const;

  // ---- Data connection of slot s (1..4)
  bool dataConnected(int s) const;
  bool waitDataConnected(int s, uint32_t timeoutMs = 2000) const;
  // Sends bytes as they are (one send).
  bool sendData(int s, const std::string& bytes);
  // ColdFire: one CDC block of payload for slot s, the stream address moved
  // on by its length (PointerA = PointerB = bank | address after the block).
  bool sendReports(int s, const std::string& payload, uint32_t flags = 0);
  // The bytes of that block without sending them (the stream address moves
  // on all the same), for a test that sends them in pieces with sendData.
  std::string reportBlock(int s, const std::string& payload, uint32_t flags = 0);
  // ESP: the frame with slot s and the next buffer pointer.
  bool sendFrame(int s, EspFrame frame);
  // Ends the data connection (orderly close); the registration stays.
  void closeData(int s);
  // Ends the data connection and forgets the registration (the slot is
  // free; its stream position stays).
  void releaseSlot(int s);
  // As releaseSlot, for a device that restarted: the slot's stream starts
  // again at address 0 (ESP: at buffer pointer 0).
  void restartSlot(int s);
  // Whether a new data connection begins with the greeting (default on).
  // Off, the connection's first block is the next one the test sends.
  void setGreeting(bool on);
  // The device takes this long after its connect-back is made before it
  // sends on it (greeting first); answers to commands wait for that.
  void setStreamStartDelayMs(uint32_t ms);
  // While held, a data connection the device made sends nothing (not its
  // greeting, nor the answers to commands meanwhile) until let go: the
  // program has its connection but does not know the device's kind yet.
  void holdFirstData(bool held);
  // The device takes this long over the next CMD's answer, after its "ok".
  void setAnswerDelayMs(uint32_t ms);

  // ---- ESP configuration store ($85 $45 reads, $85 $25 writes; key 'i' 5
  // starts as Options::hardFeature)
  void setStoreInt(uint8_t key, uint32_t value);
  void setStoreString(uint8_t key, const std::string& value);
  uint32_t storeInt(uint8_t key) const;
  std::string storeString(uint8_t key) const;
  // How the next hardware-feature request is answered: at once, after the
  // answer to the CMD that follows it, just before the answer to the next
  // store read, lateMs late, or never (esp_store.h).
  void setNextHardFeatureAnswer(EspStore::HardFeatureAnswer how, uint32_t lateMs = 0);
  // Sends a held-back answer now (nothing when none is held).
  void releaseHardFeatureAnswer();
  // The frames the store reads are answered with (esp_store.h).
  void setStoreAnswerForms(EspStore::AnswerForms forms);
  // What becomes of the answer to the next read of store entry id/key:
  // lost, doubled, held until the next session, or sent lateMs late, the
  // answers to the commands after it after it (esp_store.h; held or not yet
  // sent, it and the commands taken meanwhile go with the data connection
  // when it ends: the next one begins with the device's buffer discarded).
  void setNextAnswerFate(char id, uint8_t key, EspStore::Fate fate, uint32_t lateMs = 0);
  // What becomes of a version report that answers a CMD $01 or $81 after
  // `skip` more: lost, doubled (the copy right after it, or just before the
  // answer to the next store read) or lateMs late, as a late store answer
  // (esp_store.h). The report the device sends when its
  // data connection is made goes as it is.
  void setVersionReportFate(EspStore::Fate fate, uint32_t lateMs = 0, int skip = 0);
  // Forgets the faults set for answers still to come; an answer held late
  // still goes.
  void clearFaults();

  // ---- Device model
  FlashDeviceModel& model() { return model_; }
  const FlashDeviceModel& model() const { return model_; }
  // Holds the ESP ready signal of the next programming commands until
  // releaseReadySignal(): a device takes a while to program, and the program
  // takes a signal that came before it began to wait for one as stale.
  void setHoldReadySignal(bool on);
  // Sends a held ready signal now (nothing when none is held).
  void releaseReadySignal();
  // Restarts commanded so far (the model's and the resets).
  int restarts() const;
  // Runs at every such restart, on the device's thread, after the data
  // connections are gone (for example to script the pings of the reboot).
  void setRestartHook(std::function<void()> hook);

 private:
  struct Registration;
  struct Session;
  void onExecute(const platform::TcpServer::ConnectionPtr& conn);
  void handleKeyword(const platform::TcpServer::ConnectionPtr& conn, Request& req);
  void handleCmd(const platform::TcpServer::ConnectionPtr& conn, Request& req);
  void handleBlock(const platform::TcpServer::ConnectionPtr& conn, Request& req);
  bool sendReply(const platform::TcpServer::ConnectionPtr& conn, const Reply& r);
  bool takeScript(RequestKind kind, Reply& r);
  bool takeCommandScript(const std::string& cmd, Reply& r);
  void record(const Request& req);
  void violation(const std::string& text);
  void connectBack(int s);
  void afterCmd(int s, const std::string& cmd);
  void actAfterCmd(int s, const std::string& cmd);
  // Sends a held answer, then acts on the commands taken meanwhile (cmdOrder_ held).
  void releaseHeldAnswer();
  void actOnDeferred();  // cmdOrder_ held
  void actOnCmd(int s, const std::string& cmd);  // afterCmd's answer
  // copies of frame on slot s, one right after the other.
  bool sendFrames(int s, const EspFrame& frame, int copies);
  // The late answers' thread: each goes when its time comes.
  void sendLateAnswers();
  void sendDueAnswer();  // cmdOrder_ held
  int findRegistration(const std::string& ip, uint16_t port) const;  // under mutex_
  // Closes slot s's data connection; with freeSlot the slot becomes free.
  void dropData(int s, bool freeSlot);
  bool sendOnData(int s, const std::string& bytes);
  // place() runs under mutex_ and gives the bytes it put in slot s's stream.
  bool sendPlaced(int s, const std::function<std::string()>& place);
  std::string greeting(int s);  // under mutex_
  // The version report as this device sends it on slot s (under mutex_).
  std::string versionBytes(int s);
  std::string espVersionText() const;
  // A fresh registration for slot s that keeps its stream position (under mutex_).
  std::shared_ptr<Registration> freshRegistration(int s) const;
  std::string cdcBlockBytes(int s, const std::string& payload, uint32_t flags);  // under mutex_
  // The slot table in the ColdFire or the ESP form (under mutex_).
  std::string slotTableLocked(bool espForm) const;
  // Ends every registration and data connection, as a device that reboots.
  void restartDevice();
  // restartDevice now, or after the reply while it is held back (cmdOrder_ held).
  void restartAfterCmd();

  const Options options_;
  platform::TcpServer server_;
  FlashDeviceModel model_;
  EspStore store_;  // under mutex_

  mutable std::mutex mutex_;
  std::mutex cmdOrder_;  // one CMD acted on at a time, from its reply to its answer
  bool holdRestart_ = false;  // under cmdOrder_: the reply has not gone yet
  bool restartDue_ = false;   // under cmdOrder_: a restart waits for the reply
  std::deque<std::pair<int, std::string>> deferred_;  // slot and CMD taken while an answer is held (under mutex_)
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<std::string> violations_;
  std::map<RequestKind, std::deque<Reply>> scripts_;
  std::map<std::string, std::string> toolsAnswers_;
  bool connectBack_ = true;
  bool greeting_ = true;
  uint32_t connectBackDelayMs_ = 0;
  uint32_t streamStartDelayMs_ = 0;
  bool firstDataHeld_ = false;
  uint32_t answerDelayMs_ = 0;
  bool toolsMode_ = false;
  size_t blockResetAfter_ = 0;
  uint32_t blockIdleMs_ = 2000;
  std::deque<std::pair<std::string, Reply>> commandScripts_;
  int managementConnections_ = 0;
  std::vector<std::shared_ptr<Registration>> slots_;  // 4, index = slot - 1
  std::vector<std::thread> workers_;                  // connect-back and data readers
  bool stopping_ = false;
  int restarts_ = 0;
  std::function<void()> restartHook_;
  bool holdReadySignal_ = false;                          // under mutex_
  std::optional<std::pair<int, EspFrame>> heldReadySignal_;  // slot and frame, under mutex_
  std::thread lateSender_;  // from start() to stop()
};

}  // namespace testsupport
