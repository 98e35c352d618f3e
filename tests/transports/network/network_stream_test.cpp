// The data-connection decoder, fed with chunks as TCP may cut them; no sockets.
#include "transports/network/network_stream.h"
#include "transports/network/network_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/byte_string.h"
#include "core/store_answers.h"
#include "core/frames/legacy_frame.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/network/net_test_util.h"

namespace {

using testsupport::CdcBlock;
using testsupport::EspFrame;
using testsupport::EspFrameChain;

// A device reduced to what the decoder touches: two real rings on the heap.
class FakeTarget : public NetworkStreamTarget {
 public:
  explicit FakeTarget(int logId)
      : logId_(logId),
        receive_(std::make_unique<TCircularBuffer>(logId, nullptr, true)),
        tools_(std::make_unique<TCircularBuffer>(logId, nullptr, true)) {}
  int LogId() const override { return logId_; }
  TCircularBuffer& ReceiveBuffer() override { return *receive_; }
  TCircularBuffer& ToolsBuffer() override { return *tools_; }
  TQX_PeerType PeerType() const override { return peer; }
  void SetPeerType(TQX_PeerType p) override { peer = p; }
  uint8_t UserID() const override { return userId; }
  void SetCFUserID(uint8_t s) override { userId = s; }
  void SetCFBufferAmount(uint32_t a) override { bufferAmount = a; }
  uint32_t PeerRepeatAddr() const override { return repeatAddr; }
  void SetPeerRepeatAddr(uint32_t a) override { repeatAddr = a; }
  void SetError(TQX_Result c, const std::string& m) override {
    code = c;
    message = m;
  }
  void SetHardFeature32(uint32_t v) override { hardFeature = v; }
  int FirmwareVersionNumber() const override { return firmware; }
  bool Opt7019() const override { return opt7019; }
  TQX_DeviceStartState DeviceStartState() const override { return ds_WarmStart; }
  bool LowLevelLog() const override { return lowLevel; }
  void CheckTimeStampBytes(const std::string&) override {}
  void SaveBinaryData(const std::string&) override {}
  void DataDelivered() override { ++delivered; }
  void RequestHardFeature() override { ++hardFeatureRequests; }

  std::string received() { return receive_->ReadAnsiString(receive_->Amount()); }
  std::string tools() { return tools_->ReadAnsiString(tools_->Amount()); }

  TQX_PeerType peer = ptUnknown;
  uint8_t userId = 255;
  uint32_t bufferAmount = 0, repeatAddr = 0, hardFeature = 0;
  TQX_Result code = QX_No_Err;
  std::string message;
  int firmware = 0;
  bool opt7019 = false, lowLevel = false;
  int delivered = 0, hardFeatureRequests = 0;

 private:
  int logId_;
  std::unique_ptr<TCircularBuffer> receive_, tools_;
};

// A ColdFire stream of user slot 1: each block continues the last one. The
// reserved word stays 0, as the device leaves it: two empty blocks with the
// same flags are the same bytes.
struct CdcStream {
  uint32_t address = 0;
  CdcBlock next(const std::string& payload, uint32_t flags = 0) {
    uint32_t size = 256;
    while (size < payload.size()) size <<= 1;
    CdcBlock b(size, payload);
    b.flags = flags;
    address += static_cast<uint32_t>(payload.size());
    b.pointerB = testsupport::CdcUserPointer(1, address);
    b.pointerA = b.pointerB;
    return b;
  }
};

class DecoderTest : public ::testing::Test {
 protected:
  void feed(const std::vector<std::string>& chunks) {
    for (const auto& c : chunks) decoder.Feed(c);
  }
  nettest::DeviceLogs logs{"stream"};
  FakeTarget target{logs.id()};
  NetworkStreamDecoder decoder{target};
};

std::string payload(char c, size_t n = 20) { return std::string(n, c); }

// The sender's side of the rule that places an ESP device's answers
// (core/store_answers.h), as the network device keeps it: a command claimed
// before it goes (with the version command that follows it when its answer
// may name no key), and that command's version report.
struct EspSender {
  NetworkStreamDecoder& d;
  FakeTarget& t;
  EspFrameChain& chain;
  // The command went: true when the rule let it.
  bool send(const std::string& cmd, TStoreAnswers::Sender who = TStoreAnswers::Sender::Caller) {
    TStoreAnswers& a = d.StoreAnswers();
    const TStoreAnswers::Gate g = a.Claim(cmd, who, t.firmware < 109, d.ReadHardFeatureRequested());
    if (g == TStoreAnswers::Gate::SendThenMarker)
      a.Claim(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker, false, false);
    return g == TStoreAnswers::Gate::Send || g == TStoreAnswers::Gate::SendThenMarker;
  }
  bool sendHardFeatureRequest() {
    const bool sent = send(std::string("\x85" "Ei\x05", 4), TStoreAnswers::Sender::HardFeatureRequest);
    d.HardFeatureRequestSent();
    return sent;
  }
  // The version report that answers the version command.
  void report() {
    d.Feed(chain.append(testsupport::EspMessageFrame(0x7001, "ZEB2 U / version")));
    t.received();
  }
};
const std::string kUsersRead("\x85\x42\x01", 3);
std::string StoreRead(char id, uint8_t key) { return std::string("\x85" "E", 2) + id + static_cast<char>(key); }

TEST_F(DecoderTest, CdcChunkingsDeliverEveryBlockOnce) {
  CdcStream s;
  const std::string a = s.next(payload('a')).bytes();
  const std::string b = s.next(payload('b')).bytes();
  const std::string c = s.next(payload('c')).bytes();
  std::vector<std::string> bytewise = {(a + b + c).substr(0, 40)};
  for (char ch : (a + b + c).substr(40)) bytewise.push_back(std::string(1, ch));
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } rows[] = {
      {"one block per chunk", {a, b, c}},
      {"all in one chunk", {a + b + c}},
      {"cut inside a header", {a + b.substr(0, 7), b.substr(7) + c}},
      {"cut inside a magic", {a + b.substr(0, 2), b.substr(2) + c}},
      {"cut inside a buffer", {a.substr(0, 100), a.substr(100, 150), a.substr(250) + b, c}},
      {"byte by byte", bytewise},
  };
  for (const auto& row : rows) {
    FakeTarget t(logs.id());
    NetworkStreamDecoder d(t);
    const std::vector<std::string>& chunks = row.chunks;
    for (const auto& chunk : chunks) d.Feed(chunk);
    EXPECT_EQ(t.peer, ptColdfire) << row.name;
    EXPECT_EQ(t.received(), payload('a') + payload('b') + payload('c')) << row.name;
    EXPECT_EQ(t.delivered, 3) << row.name;
    EXPECT_EQ(t.userId, 1) << row.name;
    EXPECT_EQ(d.RemainingDataSize(), 0u) << row.name;
  }
}

TEST_F(DecoderTest, ABlockSplitAnywhereIsDeliveredAfterItsLastByte) {
  CdcStream s;
  const std::string first = s.next(payload('0')).bytes();
  const std::string block = s.next(payload('x', 200)).bytes();
  for (size_t cut = 1; cut < block.size(); ++cut) {
    FakeTarget t(logs.id());
    NetworkStreamDecoder d(t);
    d.Feed(first);
    t.received();
    d.Feed(block.substr(0, cut));
    EXPECT_EQ(t.received(), "") << cut;
    d.Feed(block.substr(cut));
    EXPECT_EQ(t.received(), payload('x', 200)) << cut;
  }
}

TEST_F(DecoderTest, PeerRecognition) {
  CdcStream s;
  const std::string block = s.next(payload('a')).bytes();
  // Stray bytes before the first header are dropped one by one.
  decoder.Feed("\x01\x02\x03" + block);
  EXPECT_EQ(target.peer, ptColdfire);
  EXPECT_EQ(target.received(), payload('a'));

  // The first 20 bytes of a block alone: dropped, peer still unknown.
  FakeTarget t(logs.id());
  NetworkStreamDecoder d(t);
  d.Feed(block.substr(0, 20));
  EXPECT_EQ(t.peer, ptUnknown);
  EXPECT_EQ(d.RemainingDataSize(), 0u);
  d.Feed(block.substr(20));
  EXPECT_EQ(t.peer, ptUnknown);
  d.Feed(s.next(payload('b')).bytes());
  EXPECT_EQ(t.peer, ptColdfire);
  EXPECT_EQ(t.received(), payload('b'));

  // An ESP header: the first version command will be swallowed, the hard
  // feature is asked for, inserted frames go to the ring's end.
  FakeTarget e(logs.id());
  NetworkStreamDecoder de(e);
  EspFrameChain chain(1);
  de.Feed("xyz" + chain.append(testsupport::EspCounterFrame(5)));
  EXPECT_EQ(e.peer, ptESP);
  EXPECT_TRUE(de.FirstCommand());
  EXPECT_TRUE(de.ReadHardFeatureRequested());
  EXPECT_EQ(e.hardFeatureRequests, 1);
  EXPECT_EQ(e.received().size(), 16u);
}

// A block whose header words equal the last one's is a duplicate: its data
// is dropped, but its flags act first. The greeting of a data connection and
// the notice of the stream command that follows it are the same bytes.
TEST_F(DecoderTest, ADuplicateBlocksFlagsActBeforeItsDataIsDropped) {
  CdcStream s;
  const std::string notice = s.next("", kCdcFlagDiscarded).bytes();
  decoder.Feed(notice);  // the greeting
  EXPECT_TRUE(target.ReceiveBuffer().BufferCleared());
  decoder.SetIgnoreDataUntilStreamInterrupted(true);  // a stream command went out
  decoder.Feed(notice);                               // its notice
  EXPECT_EQ(decoder.ErrorFlags() & 1, 1);
  EXPECT_FALSE(decoder.IgnoreDataUntilStreamInterrupted());
  EXPECT_TRUE(target.ReceiveBuffer().BufferCleared());
  decoder.Feed(s.next(payload('v')).bytes());  // the answer that follows it
  EXPECT_EQ(target.received(), payload('v'));
  EXPECT_EQ(decoder.ErrorFlags(), 0);

  // A block with data sent twice: the data once, the flags twice.
  const CdcBlock cleared = s.next(payload('b'), kCdcFlagDiscarded);
  decoder.Feed(cleared.bytes());
  decoder.Feed(cleared.bytes());
  EXPECT_EQ(decoder.ErrorFlags() & 1, 1);
  EXPECT_TRUE(target.ReceiveBuffer().BufferCleared());
  EXPECT_EQ(target.received(), "");  // cleared again; b is not written twice
  CdcBlock value = s.next(payload('c'));
  value.setChannelValue(0x123);
  decoder.Feed(value.bytes());
  decoder.Feed(value.bytes());
  // Inserted after the last complete frame, as a value always is.
  EXPECT_EQ(target.received(), BuildValueFrame(0x123) + BuildValueFrame(0x123) + payload('c'));
  decoder.Feed(s.next(payload('d')).bytes());
  EXPECT_EQ(decoder.ErrorFlags(), 0);
  EXPECT_EQ(target.received(), payload('d'));
}

TEST_F(DecoderTest, ContinuityAfterAReopen) {
  struct Row {
    const char* name;
    int jump;  // 0 fits, 1 repeats the last block, 2 restarted device, 3 restarted transfer
    bool split;
  };
  for (const Row row : {Row{"fits", 0, false}, Row{"repeat", 1, false}, Row{"repeat, split by TCP", 1, true},
                        Row{"device restarted", 2, false}, Row{"transfer restarted", 3, false}}) {
    FakeTarget t(logs.id());
    NetworkStreamDecoder d(t);
    CdcStream s;
    const CdcBlock last = s.next(payload('a', 16));
    d.Feed(last.bytes());
    EXPECT_EQ(t.repeatAddr, 16u);
    d.SetReconnected(true);
    d.StartConnection();
    std::string next;
    if (row.jump == 0) {
      next = s.next(payload('b', 16)).bytes();
    } else if (row.jump == 1) {
      CdcBlock again = last;
      again.reserved = 99;  // a resent block need not repeat every word
      next = again.bytes();
    } else {
      CdcBlock b(256, payload('z', 16));
      // Aligned: the low 16 bits of address - offset - count are 0.
      const uint32_t address = row.jump == 2 ? 0x10010 : 0x4321;
      b.pointerB = testsupport::CdcUserPointer(1, address);
      b.pointerA = b.pointerB;
      next = b.bytes();
    }
    if (row.split) {
      d.Feed(next.substr(0, 40));
      d.Feed(next.substr(40));
    } else {
      d.Feed(next);
    }
    EXPECT_FALSE(d.IsReconnected()) << row.name;
    const bool cleared = t.ReceiveBuffer().BufferCleared();  // read first: the ring says so before it gives data
    const std::string got = t.received();
    switch (row.jump) {
      case 0:
        EXPECT_EQ(got, payload('a', 16) + payload('b', 16)) << row.name;
        EXPECT_EQ(t.code, QX_No_Err) << row.name;
        break;
      case 1:
        EXPECT_EQ(got, payload('a', 16)) << row.name;
        EXPECT_EQ(t.code, QX_No_Err) << row.name;
        break;
      default:
        EXPECT_EQ(got, payload('z', 16)) << row.name;  // nothing joined across the gap
        EXPECT_EQ(t.code, QX_Err_Reconnected) << row.name;
        EXPECT_EQ(t.message, row.jump == 2 ? "Data lost! Device restarted" : "Data lost! Data transfer restarted");
        EXPECT_TRUE(cleared) << row.name;
    }
  }
}

TEST_F(DecoderTest, TheTailOfAConnectionIsNotJoinedToTheNext) {
  CdcStream s;
  decoder.Feed(s.next(payload('a')).bytes());
  const std::string half = s.next(payload('b')).bytes().substr(0, 100);
  decoder.Feed(half);
  EXPECT_EQ(decoder.RemainingDataSize(), 100u);
  decoder.StartConnection();
  EXPECT_EQ(decoder.RemainingDataSize(), 0u);
  decoder.Feed(s.next(payload('c')).bytes());
  EXPECT_EQ(target.received(), payload('a') + payload('c'));
}

TEST_F(DecoderTest, BadHeadersAreSkippedAndNothingPilesUp) {
  CdcStream s;
  decoder.Feed(s.next(payload('a')).bytes());
  target.received();

  // Magic, but ByteCount + Offset above BufferSize.
  CdcBlock bad(256, payload('?'));
  bad.byteCount = 250;
  bad.offset = 10;
  decoder.Feed(bad.header() + std::string(40, '\x55') + s.next(payload('b')).bytes());
  EXPECT_EQ(target.received(), payload('b'));

  // A buffer larger than the ring: a bad header, not a wait for 2 GiB.
  CdcBlock huge;
  huge.bufferSize = 0x80000000u;
  huge.byteCount = 16;
  for (int i = 0; i < 64; ++i) decoder.Feed(huge.header() + std::string(4096, '\x11'));
  EXPECT_LE(decoder.RemainingDataSize(), kCdcHeaderSize);
  decoder.Feed(s.next(payload('c')).bytes());
  EXPECT_EQ(target.received(), payload('c'));

  // The largest block the network accepts is waited for, but no more.
  CdcBlock largest;
  largest.bufferSize = kCdcNetworkMaxBufferSize;
  largest.byteCount = 16;
  decoder.Feed(largest.header());
  for (int i = 0; i < 300; ++i) decoder.Feed(std::string(4096, '\x11'));
  EXPECT_LE(decoder.RemainingDataSize(), kCdcHeaderSize + kCdcNetworkMaxBufferSize);
}

TEST_F(DecoderTest, AMagicCutByTheChunkEndIsKept) {
  CdcStream s;
  decoder.Feed(s.next(payload('a')).bytes());
  target.received();
  const std::string block = s.next(payload('b')).bytes();
  decoder.Feed(std::string(40, '\x22') + block.substr(0, 3));
  decoder.Feed(block.substr(3));
  EXPECT_EQ(target.received(), payload('b'));
}

TEST_F(DecoderTest, ToolsDataIgnoreFlagAndOverflow) {
  CdcStream s;
  decoder.Feed(s.next(payload('a')).bytes());
  decoder.Feed(s.next("answer", kCdcFlagToolsData).bytes());
  EXPECT_EQ(target.tools(), "answer");

  EXPECT_FALSE(decoder.SetIgnoreDataUntilStreamInterrupted(true));
  EXPECT_TRUE(decoder.ClearReceiveRingAfterStreamCommand());
  decoder.Feed(s.next(payload('x')).bytes());
  EXPECT_EQ(target.received(), "");
  decoder.Feed(s.next(payload('y'), kCdcFlagDiscarded).bytes());
  EXPECT_FALSE(decoder.IgnoreDataUntilStreamInterrupted());
  // The device's notice came first: a late clear must not drop what followed.
  EXPECT_FALSE(decoder.ClearReceiveRingAfterStreamCommand());
  EXPECT_TRUE(target.ReceiveBuffer().BufferCleared());
  EXPECT_EQ(target.received(), payload('y'));

  const std::string big(600000, '\x33');
  decoder.Feed(s.next(big).bytes());
  decoder.Feed(s.next(big).bytes());
  EXPECT_EQ(target.code, QX_Err_ReceiveBufferOverflow);
  EXPECT_EQ(target.message, "NetworkDevice: Receive buffer overflow, buffer cleared");
  EXPECT_EQ(target.ReceiveBuffer().Amount(), big.size());
}

TEST_F(DecoderTest, EspChunkingsAndResynchronisation) {
  EspFrameChain chain(1);
  const std::string f1 = chain.append(testsupport::EspDataFrame(0x06, {1.5, 2.5}));
  const std::string f2 = chain.append(testsupport::EspCounterFrame(7));
  EspFrame badSum = testsupport::EspDataFrame(0x06, {3.5});
  badSum.checkByte = 0x42;
  const std::string f3 = chain.append(badSum);
  EspFrame wide = testsupport::EspDataFrame(0x06, {1});
  wide.valueCount = 200;  // more than a frame may hold
  const std::string bad = wide.bytes().substr(0, 16);
  const std::string f4 = chain.append(testsupport::EspCounterFrame(8));
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  } rows[] = {
      {"frames whole", {f1, f2}, f1 + f2},
      {"split in a header", {f1 + f2.substr(0, 9), f2.substr(9)}, f1 + f2},
      {"split in the values", {f1.substr(0, 20), f1.substr(20) + f2}, f1 + f2},
      {"split in the magic", {f1 + f2.substr(0, 2), f2.substr(2)}, f1 + f2},
      {"five stray bytes", {f1 + "12345" + f2}, f1 + f2},
      // The byte sum is the report reader's to check: the frame is cut at
      // its length and the next one found.
      {"bad check byte", {f1 + f3 + f2}, f1 + f3 + f2},
      {"value count 200", {f1 + bad + f4}, f1 + f4},
      {"stray bytes, magic cut by the chunk end", {f1 + std::string(300, 'q') + f2.substr(0, 3), f2.substr(3)}, f1 + f2},
  };
  for (const auto& row : rows) {
    FakeTarget t(logs.id());
    NetworkStreamDecoder d(t);
    for (const auto& c : row.chunks) d.Feed(c);
    EXPECT_EQ(t.peer, ptESP) << row.name;
    EXPECT_EQ(AnsiToHex(t.received()), AnsiToHex(row.expected)) << row.name;
    EXPECT_LE(d.RemainingDataSize(), kEspMaxFrameSize) << row.name;
  }
  nettest::DeviceLogs own("stream_esp");
  FakeTarget t(own.id());
  NetworkStreamDecoder d(t);
  d.Feed(f1 + "12345" + f2);
  const std::string log = own.text(0);
  size_t count = 0;
  for (size_t p = log.find("Magic missing"); p != std::string::npos; p = log.find("Magic missing", p + 1)) ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(log.find("TransmitReport Magic on pos=6"), std::string::npos);
}

TEST_F(DecoderTest, EspFrameKinds) {
  EspFrameChain chain(1);
  decoder.Feed(chain.append(testsupport::EspCounterFrame(1)));
  target.received();
  decoder.SetReadHardFeatureRequested(false);

  // Tools answers go to the tools ring as their text.
  EspSender sender{decoder, target, chain};
  ASSERT_TRUE(sender.send(kUsersRead));
  decoder.Feed(chain.append(testsupport::EspToolsTextFrame("V1.2")));
  sender.report();
  ASSERT_TRUE(sender.send(kUsersRead));
  decoder.Feed(chain.append(testsupport::EspToolsRawFrame("raw")));
  EXPECT_EQ(target.tools(), std::string("V1.2") + "raw" + std::string(5, '\0'));
  EXPECT_EQ(target.received(), "");
  sender.report();

  // User bits $F: logged, still delivered.
  EspFrame odd = testsupport::EspDataFrame(0x06, {1.0});
  EspFrameChain high(16);
  const std::string oddBytes = high.append(odd);
  decoder.Feed(oddBytes);
  EXPECT_EQ(target.received(), oddBytes);
  EXPECT_NE(logs.text(0).find("### NetworkDevice: TransmitReport invalid userId=0x10"), std::string::npos);

  // Status 255: the ring is cleared and the ignore flag ends.
  decoder.Feed(chain.append(testsupport::EspDataFrame(0x06, {2.0})));
  decoder.SetIgnoreDataUntilStreamInterrupted(true);
  decoder.Feed(chain.append(testsupport::EspDiscardedFrame()));
  EXPECT_EQ(target.received(), "");
  EXPECT_FALSE(decoder.IgnoreDataUntilStreamInterrupted());
  EXPECT_TRUE(target.ReceiveBuffer().BufferCleared());
}

TEST_F(DecoderTest, HardFeatureWord) {
  EspFrameChain chain(1);
  const struct {
    const char* name;
    int firmware;
    bool opt7019;
    EspFrame frame;
    bool taken;     // the word was set
    bool answered;  // the request is over
    bool inReceiveRing;
    bool inToolsRing;
  } rows[] = {
      {"q frame, old firmware", 108, false, testsupport::EspToolsTextFrame(std::string("\x78\x56\x34\x12", 4)), true,
       true, false, false},
      {"q frame, old firmware, Opt7019", 108, true, testsupport::EspToolsTextFrame(std::string("\x78\x56\x34\x12", 4)),
       false, false, true, false},
      // No command waits for an answer that names no key: dropped.
      {"q frame, new firmware", 109, false, testsupport::EspToolsTextFrame(std::string("\x78\x56\x34\x12", 4)), false,
       false, false, false},
      // Too short: logged, no word, and the request ends as on USB.
      {"q frame too short", 108, false, testsupport::EspToolsTextFrame("ab"), false, true, false, false},
      {"NVS i 5", 120, false, testsupport::EspHardFeatureFrame(0x12345678), true, true, false, false},
      {"NVS i 5, Opt7019", 120, true, testsupport::EspHardFeatureFrame(0x12345678), true, true, true, false},
      {"NVS i 5 too short", 120, false, testsupport::EspNvsFrame('i', 5, "ab"), false, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTarget t(logs.id());
    NetworkStreamDecoder d(t);
    t.firmware = row.firmware;
    t.opt7019 = row.opt7019;
    d.Feed(chain.append(testsupport::EspCounterFrame(1)));  // recognised: the word is asked for
    t.received();
    EspSender sender{d, t, chain};
    ASSERT_TRUE(sender.sendHardFeatureRequest());
    d.Feed(chain.append(row.frame));
    EXPECT_EQ(t.hardFeature, row.taken ? 0x12345678u : 0u);
    EXPECT_EQ(d.ReadHardFeatureRequested(), !row.answered);
    EXPECT_EQ(!t.received().empty(), row.inReceiveRing);
    EXPECT_EQ(!t.tools().empty(), row.inToolsRing);
  }
}

// After a too-short answer a later old-firmware "q" answer is a store
// read's, never taken for the hardware-feature word.
TEST_F(DecoderTest, ATooShortHardFeatureAnswerEndsTheRequest) {
  EspFrameChain chain(1);
  target.firmware = 108;
  decoder.Feed(chain.append(testsupport::EspCounterFrame(1)));
  target.received();
  EspSender sender{decoder, target, chain};
  ASSERT_TRUE(sender.sendHardFeatureRequest());
  decoder.Feed(chain.append(testsupport::EspToolsTextFrame("ab")));
  EXPECT_NE(logs.text(0).find("NetworkDevice HardFeature answer too short (2)"), std::string::npos);
  EXPECT_FALSE(decoder.ReadHardFeatureRequested());
  sender.report();
  ASSERT_TRUE(sender.send(StoreRead('i', 3)));
  decoder.Feed(chain.append(testsupport::EspToolsTextFrame(std::string("\x78\x56\x34\x12", 4))));
  EXPECT_EQ(target.hardFeature, 0u);
  EXPECT_EQ(target.tools(), std::string("\x78\x56\x34\x12", 4));
}

// A decoder on a log of its own that has recognised an ESP peer (firmware
// 120 unless given) and so asked for its hardware-feature word, which went
// out at once.
struct HardFeatureRequestRig {
  explicit HardFeatureRequestRig(const std::string& logName, int firmware = 120)
      : logs(logName), target(logs.id()), decoder(target) {
    target.firmware = firmware;
    decoder.Feed(chain.append(testsupport::EspCounterFrame(1)));
    EspSender{decoder, target, chain}.sendHardFeatureRequest();
    target.received();
  }
  nettest::DeviceLogs logs;
  FakeTarget target;
  NetworkStreamDecoder decoder;
  EspFrameChain chain{1};
};

// A request the device does not answer ends after its time-out, counted
// from when it went out (a request not yet sent has not begun): logged
// once, and store answers no read waits for are tools data again (while the
// request waits, they go to the receive ring). A read's own answer, which
// names its key, is its own meanwhile too.
TEST_F(DecoderTest, AnUnansweredHardFeatureRequestEndsAfterItsTimeOut) {
  const uint32_t timeout = TQX_NetworkTimings{}.HardFeatureAnswerMs;
  for (const int sentAfterMs : {0, 1500, 10 * static_cast<int>(timeout)}) {
    SCOPED_TRACE(sentAfterMs);
    testsupport::ScopedFakeClock clock;
    nettest::DeviceLogs own("stream_hard_feature");
    FakeTarget t(own.id());
    t.firmware = 120;
    NetworkStreamDecoder d(t);
    EspFrameChain chain{1};
    d.Feed(chain.append(testsupport::EspCounterFrame(1)));
    t.received();
    clock->advance(static_cast<uint32_t>(sentAfterMs));
    EXPECT_TRUE(d.ReadHardFeatureRequested());
    d.HardFeatureRequestSent();
    clock->advance(timeout - 1);
    // A store answer no read waits for that comes meanwhile is no tools
    // answer; a read's own is.
    EspSender sender{d, t, chain};
    const std::string early = chain.append(testsupport::EspNvsFrame('i', 0, "\x01\x02\x03\x04"));
    d.Feed(early);
    EXPECT_EQ(t.tools(), "");
    EXPECT_EQ(t.received(), early);
    ASSERT_TRUE(sender.send(StoreRead('i', 1)));
    d.Feed(chain.append(testsupport::EspNvsFrame('i', 1, "\x05\x06\x07\x08")));
    EXPECT_EQ(t.tools(), "\x05\x06\x07\x08");
    sender.report();
    EXPECT_TRUE(d.ReadHardFeatureRequested());
    clock->advance(1);
    EXPECT_FALSE(d.ReadHardFeatureRequested());
    const std::string later = chain.append(testsupport::EspNvsFrame('i', 2, "\x09\x0A\x0B\x0C"));
    d.Feed(later);
    EXPECT_EQ(t.received(), "");
    EXPECT_EQ(own.count("WARN:  NetworkDevice HardFeature: no answer within " + std::to_string(timeout) +
                        " ms -> request ended"),
              1);
  }
}

// An answer that comes after the request ended is still the request's: an
// NVS i 5 frame always (the store's key 5 is the word, whoever asked); below
// firmware 109 a "q" frame in the request's window (only the request was
// sent in it), or after it while the answer is owed (no store read goes
// meanwhile). A "q" frame from 109 on is never the word.
TEST_F(DecoderTest, AnAnswerAfterTheHardFeatureRequestEndedIsStillTheRequests) {
  const std::string word = "\x78\x56\x34\x12", key0 = "\x01\x02\x03\x04", key5("\x47\x00\x00\x00", 4);
  struct Step {
    enum { Frame, Read, Report } what;
    EspFrame frame;
    std::string read;  // Read: the command
    bool goes = true;  // Read: the rule lets it go
  };
  auto frame = [](const EspFrame& f) { return Step{Step::Frame, f, ""}; };
  auto read = [](const std::string& c, bool goes = true) { return Step{Step::Read, EspFrame{}, c, goes}; };
  const Step report{Step::Report, EspFrame{}, ""};
  const struct {
    const char* name;
    int firmware;
    std::vector<Step> steps;  // after the request ended
    uint32_t hardFeature;
    std::string tools;
  } rows[] = {
      {"the late answer", 120, {frame(testsupport::EspNvsFrame('i', 5, word))}, 0x12345678, ""},
      {"the late answer, then a store read of key 5",
       120,
       {frame(testsupport::EspNvsFrame('i', 5, word)), read(StoreRead('i', 5)), frame(testsupport::EspNvsFrame('i', 5, word))},
       0x12345678,
       word},
      // A read of key 5 goes beside a request not answered yet: both answers
      // carry the key's value (no write between); the read's is its own.
      {"not answered yet: store reads of key 0 and of key 5 go",
       120,
       {read(StoreRead('i', 0)), frame(testsupport::EspNvsFrame('i', 0, key0)), report, read(StoreRead('i', 5)),
        frame(testsupport::EspNvsFrame('i', 5, key5))},
       0x47,
       key0 + key5},
      // After a write of key 5 it waits while the request's answer, from
      // before the write, may still come.
      {"not answered yet: after a write of key 5 its read waits",
       120,
       {read(std::string("\x85%i\x05\x48\x00\x00\x00", 8)), read(StoreRead('i', 5), false),
        frame(testsupport::EspNvsFrame('i', 5, key5))},
       0x47,
       ""},
      {"firmware 108: the late answer in its window",
       108,
       {frame(testsupport::EspToolsTextFrame(word)), report, read(StoreRead('i', 0)),
        frame(testsupport::EspToolsTextFrame(key0)), report},
       0x12345678,
       key0},
      {"firmware 108: the late answer after its window",
       108,
       {report, read(StoreRead('i', 0), false), frame(testsupport::EspToolsTextFrame(word)),
        frame(testsupport::EspToolsTextFrame(key0))},
       0x12345678,
       ""},
      {"firmware 120: a q frame is never the answer", 120, {frame(testsupport::EspToolsTextFrame(word))}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedFakeClock clock;
    HardFeatureRequestRig rig("stream_late_hard_feature", row.firmware);
    auto& [own, t, d, chain] = rig;
    clock->advance(TQX_NetworkTimings{}.HardFeatureAnswerMs);
    EXPECT_FALSE(d.ReadHardFeatureRequested());
    EspSender sender{d, t, chain};
    for (const auto& st : row.steps) {
      if (st.what == Step::Frame) d.Feed(chain.append(st.frame));
      if (st.what == Step::Report) sender.report();
      if (st.what == Step::Read) {
        EXPECT_EQ(sender.send(st.read), st.goes);
      }
    }
    EXPECT_EQ(t.hardFeature, row.hardFeature);
    EXPECT_EQ(AnsiToHex(t.tools()), AnsiToHex(row.tools));
    EXPECT_EQ(t.received(), "");
  }
}

// An empty tools answer (a text the device does not hold) loses nothing:
// no "tools buffer full" error.
TEST_F(DecoderTest, AnEmptyToolsAnswerIsNoLoss) {
  HardFeatureRequestRig rig("stream_empty_answer");
  auto& [own, t, d, chain] = rig;
  d.Feed(chain.append(testsupport::EspToolsTextFrame("")));
  EXPECT_EQ(t.tools(), "");
  EXPECT_EQ(own.count("ToolsData lost"), 0);
}

TEST_F(DecoderTest, SecretToolsAnswersAreMaskedInTheLogs) {
  target.lowLevel = true;
  const std::string secret = "S3cr3tPw";
  CdcStream s;
  decoder.Feed(s.next(payload('a')).bytes());
  decoder.ExpectSecretToolsAnswer();
  decoder.Feed(s.next(secret, kCdcFlagToolsData).bytes());
  EXPECT_EQ(target.tools(), secret);

  FakeTarget e(logs.id());
  NetworkStreamDecoder de(e);
  e.lowLevel = true;
  EspFrameChain chain(1);
  de.Feed(chain.append(testsupport::EspCounterFrame(1)));
  de.SetReadHardFeatureRequested(false);
  EspSender sender{de, e, chain};
  ASSERT_TRUE(sender.send(StoreRead('s', 1)));
  de.ExpectSecretToolsAnswer();
  de.Feed(chain.append(testsupport::EspToolsTextFrame(secret)));
  sender.report();
  EXPECT_EQ(e.tools(), secret);
  const std::string all = logs.all();
  EXPECT_EQ(all.find(AnsiToHex(secret)), std::string::npos);
  EXPECT_EQ(all.find(secret), std::string::npos);

  // The mask covers that one answer: the next tools answer shows again.
  const std::string open = "Visible1";
  decoder.Feed(s.next(open, kCdcFlagToolsData).bytes());
  ASSERT_TRUE(sender.send(StoreRead('s', 0)));
  de.Feed(chain.append(testsupport::EspToolsTextFrame(open)));
  EXPECT_NE(logs.text(1).find("Tools  " + AnsiToHex(open)), std::string::npos);  // the CDC answer
  EXPECT_NE(logs.text(0).find("->8): " + AnsiToHex(open)), std::string::npos);    // the ESP answer
}

}  // namespace
