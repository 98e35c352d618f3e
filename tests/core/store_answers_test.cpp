// Which command an ESP device's answer belongs to (core/store_answers.h):
// the rule's cases one by one, then a model device answering random
// sequences of opens, reads, writes, clears and closes, over USB (one queue)
// and the network (the hard-feature request on its own connection), with
// lost, doubled and late answers and answers still on their way from the
// last session. Every read gets its own key's value or fails; the device's
// word is only ever the hard-feature request's answer; and once the device
// answers again, reads work.
#include "core/store_answers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "core/hard_feature_request.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using Gate = TStoreAnswers::Gate;
using Sender = TStoreAnswers::Sender;
using Verdict = TStoreAnswers::Verdict;

std::string Le32(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}
std::string ReadCmd(char id, uint8_t key) { return std::string("\x85" "E", 2) + id + static_cast<char>(key); }
std::string WriteCmd(uint8_t key, uint32_t v) { return std::string("\x85%i", 3) + static_cast<char>(key) + Le32(v); }
const std::string kHardFeatureCmd("\x85" "Ei\x05", 4);
const std::string kStart("\xBE", 1);
const std::string kUsers("\x85\x42\x01", 3);

// ---- The rule, case by case

// One step of a case: a command offered to Claim (what it says), one sent
// after it, an answer with the verdict it gets, a version report, a clear, a
// session, and takes.
struct Step {
  enum What { Claim, ClaimHardFeature, NotSent, Unkeyed, Keyed, Report, Clear, Reset, Take } what;
  std::string bytes;  // command, or payload
  int expect = 0;     // Gate or Verdict; Take: 1 found
  char id = 0;
  uint8_t key = 0;
  bool old = true;        // firmware below 109 (or not known)
  bool requested = false;  // the hard-feature request is outstanding
};

Step ClaimStep(const std::string& c, Gate g, bool old = true, bool requested = false) {
  return {Step::Claim, c, static_cast<int>(g), 0, 0, old, requested};
}
Step Answer(const std::string& payload, Verdict v) { return {Step::Unkeyed, payload, static_cast<int>(v)}; }
Step AnswerQ(const std::string& payload, Verdict v) {
  Step s = Answer(payload, v);
  s.old = true;  // a "q" frame
  return s;
}
Step KeyedAnswer(char id, uint8_t key, const std::string& payload, Verdict v) {
  return {Step::Keyed, payload, static_cast<int>(v), id, key};
}
Step ReportStep() { return {Step::Report, ""}; }
Step TakeStep(char id, uint8_t key, const std::string& payload) {
  return {Step::Take, payload, payload.empty() ? 0 : 1, id, key};
}

void RunSteps(TStoreAnswers& a, const std::vector<Step>& steps) {
  testsupport::LogCapture log;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (s.what) {
      case Step::Claim:
        EXPECT_EQ(static_cast<int>(a.Claim(s.bytes, s.bytes == TStoreAnswers::kMarker ? Sender::Marker : Sender::Caller,
                                           s.old, s.requested)),
                  s.expect);
        break;
      case Step::ClaimHardFeature:
        EXPECT_EQ(static_cast<int>(a.Claim(kHardFeatureCmd, Sender::HardFeatureRequest, s.old, s.requested)), s.expect);
        break;
      case Step::NotSent:
        a.NotSent(s.bytes, s.bytes == TStoreAnswers::kMarker ? Sender::Marker : Sender::Caller);
        break;
      case Step::Unkeyed: EXPECT_EQ(static_cast<int>(a.Unkeyed(s.bytes, s.old)), s.expect); break;
      case Step::Keyed: EXPECT_EQ(static_cast<int>(a.Keyed(static_cast<uint8_t>(s.id), s.key, s.bytes)), s.expect); break;
      case Step::Report: a.VersionReport(); break;
      case Step::Clear: a.Clear(); break;
      case Step::Reset: a.Reset(s.expect); break;
      case Step::Take: {
        std::string payload;
        EXPECT_EQ(a.Take(static_cast<uint8_t>(s.id), s.key, payload, log.id(), "Reader"), s.expect != 0);
        EXPECT_EQ(payload, s.bytes);
        break;
      }
    }
  }
}

// A session begins with the version report its start makes the device send
// (USB: the start command; network: Reset(1), the connect).
std::vector<Step> InStep() { return {{Step::Reset, "", 0}, ClaimStep(kStart, Gate::Send), ReportStep()}; }

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StoreAnswers, TheRuleCaseByCase) {
  const std::string m = TStoreAnswers::kMarker;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a read, its answer, its marker's report: held for the read",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ReportStep(), TakeStep('i', 2, "ip")})},
      {"the next read waits for the marker's report",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ClaimStep(ReadCmd('i', 3), Gate::Hold), ReportStep(),
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"an answer given twice is one answer",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), Answer("ip", Verdict::Repeat), ReportStep(),
                       TakeStep('i', 2, "ip"), TakeStep('i', 2, "")})},
      {"two different answers: none is the read's",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), Answer("mask", Verdict::Repeat), ReportStep(),
                       TakeStep('i', 2, "")})},
      {"no answer before the report: the read fails, the next one goes",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send), ReportStep(),
                       TakeStep('i', 2, ""), ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"an answer with no command waiting is dropped, and a marker goes first",
       Join(InStep(), {Answer("stray", Verdict::NotOwed), ClaimStep(ReadCmd('i', 2), Gate::MarkerFirst),
                       ClaimStep(m, Gate::Send), ClaimStep(ReadCmd('i', 2), Gate::Hold), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"an answer from before the session's report is the last session's",
       {{Step::Reset, "", 0}, ClaimStep(ReadCmd('i', 2), Gate::MarkerFirst), ClaimStep(kStart, Gate::Send),
        Answer("old", Verdict::OutOfStep), ClaimStep(ReadCmd('i', 2), Gate::Hold), ReportStep(),
        ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)}},
      {"a network session owes the report of its connect",
       {{Step::Reset, "", 1}, KeyedAnswer('i', 2, "old", Verdict::OutOfStep), ClaimStep(ReadCmd('i', 2), Gate::Hold),
        ReportStep(), ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)}},
      {"a keyed answer is held at once",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), KeyedAnswer('i', 2, "ip", Verdict::Window),
                       TakeStep('i', 2, "ip"), KeyedAnswer('i', 2, "ip", Verdict::Repeat)})},
      {"a keyed answer of another key is no answer of the read",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       KeyedAnswer('i', 3, "mask", Verdict::NotOwed), ReportStep(), TakeStep('i', 3, "")})},
      {"a write makes the answer in the window stale",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(WriteCmd(2, 7), Gate::Send),
                       ClaimStep(m, Gate::Send), Answer("old", Verdict::Stale), ReportStep(), TakeStep('i', 2, "")})},
      {"a write drops the held answer of its key only",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ReportStep(), ClaimStep(WriteCmd(3, 7), Gate::Send),
                       TakeStep('i', 2, "ip")})},
      {"a clear drops the held answers and the window's",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       {Step::Clear, ""}, Answer("before", Verdict::Stale), ReportStep(), TakeStep('i', 2, "")})},
      {"a window whose marker is still being sent holds the next gated command: no other marker closes it",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)},
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), ClaimStep(m, Gate::Send),
                       AnswerQ("word", Verdict::HardFeature), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"a window whose marker was not sent is closed by the next command's marker",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       {Step::NotSent, m}, ClaimStep(ReadCmd('i', 3), Gate::MarkerFirst), ClaimStep(m, Gate::Send),
                       ReportStep(), ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"a command not sent opens no window",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), {Step::NotSent, ReadCmd('i', 2)},
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"a tools command's answer is no store answer",
       Join(InStep(), {ClaimStep(kUsers, Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("users", Verdict::Window), ReportStep(), TakeStep('i', 2, "")})},
      {"a store write or a stream command goes at any time",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(WriteCmd(3, 1), Gate::Send),
                       ClaimStep(std::string("\xC1", 1), Gate::Send)})},
      {"a store read waits while the request is outstanding",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::Hold, false, true),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker, false, false)})},
      {"below 109: the request's window, its answer the word",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}, ClaimStep(m, Gate::Send),
                       AnswerQ("word", Verdict::HardFeature), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"below 109: an answer owed holds every read until it comes, out of order",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}, ClaimStep(m, Gate::Send),
                       ReportStep(), ClaimStep(ReadCmd('i', 2), Gate::Hold), ClaimStep(kUsers, Gate::Hold),
                       AnswerQ("word", Verdict::HardFeature), ClaimStep(ReadCmd('i', 2), Gate::MarkerFirst)})},
      {"from 109: the request goes at once and names its key",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::Send), 0, 0, false},
                       ClaimStep(kUsers, Gate::SendThenMarker, false), KeyedAnswer('i', 5, "word", Verdict::HardFeature)})},
      {"a new session owes nothing of the last",
       Join(Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)},
                            ClaimStep(m, Gate::Send), ReportStep()}),
            Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)}))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedFakeClock clock;
    TStoreAnswers a;
    RunSteps(a, row.steps);
  }
}

// A version report owed long is only logged: the commands wait for it, and
// when it comes they go.
TEST(StoreAnswers, AReportOwedLongIsWaitedFor) {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  TStoreAnswers a;
  a.SetLog(log.id(), "Dev");
  a.Reset(1);
  EXPECT_EQ(a.Claim(ReadCmd('i', 2), Sender::Caller, true, false), Gate::Hold);
  clock->advance(TStoreAnswers::kVersionReportMs);
  EXPECT_EQ(a.Claim(ReadCmd('i', 2), Sender::Caller, true, false), Gate::Hold);
  EXPECT_EQ(a.Claim(ReadCmd('i', 2), Sender::Caller, true, false), Gate::Hold);
  EXPECT_EQ(log.count("ERROR: Dev: no version report within 5000 ms (1 owed) -> commands whose answers name no key "
                      "wait for it"),
            1);
  a.VersionReport();
  EXPECT_EQ(a.Claim(ReadCmd('i', 2), Sender::Caller, true, false), Gate::SendThenMarker);
}

// ---- A model device over random sequences

// The device: acts on each command as it takes it, in order, and sends its
// frames in order, each after a delay (a stall now and then, past every
// time-out); below firmware 109 the hard-feature answer may come out of
// order. Its answers may be lost or doubled (its version reports never are).
struct ModelDevice {
  struct Out {
    std::string bytes;
    uint32_t at;
  };
  int firmware = 108;
  bool integersNvs = false;
  int textForm = 0;  // 0 q, 1 NVS, 2 v
  uint32_t word = 0;
  std::map<std::pair<char, uint8_t>, std::string> store;
  std::deque<Out> out;
  uint32_t lastAt = 0;
  bool faults = true;
  bool answerHardFeature = true;  // this session
  std::mt19937* rng = nullptr;
  bool trace = std::getenv("TRELVOR_PROPERTY_TRACE") != nullptr;

  int chance(int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); }
  uint32_t delay() {
    if (faults && chance(25) == 0) return 2000 + static_cast<uint32_t>(chance(12000));
    return static_cast<uint32_t>(chance(30));
  }
  void send(const testsupport::EspFrame& f, uint32_t now) {
    lastAt = std::max(lastAt, now + delay());
    out.push_back({f.bytes(), lastAt});
    if (trace) std::printf("%8u dev sends %s at %u\n", now, AnsiToHex(ESPFramePayload(f)).c_str(), lastAt);
  }
  static std::string ESPFramePayload(const testsupport::EspFrame& f) {
    TESPFrame p;
    ESPFrameFromAnsi(p, f.bytes(), false);
    return std::string(1, static_cast<char>(p.Type)) + ":" + ESPFramePayloadText(p);
  }
  // Out of the device's order: its own time, later frames may pass it.
  void sendLate(const testsupport::EspFrame& f, uint32_t now) {
    const uint32_t at = now + static_cast<uint32_t>(chance(8000));
    auto it = out.begin();
    while (it != out.end() && it->at <= at) ++it;
    out.insert(it, {f.bytes(), at});
  }
  void answer(const testsupport::EspFrame& f, uint32_t now) {
    const int c = faults ? chance(20) : 2;
    if (c == 0) return;  // lost
    send(f, now);
    if (c == 1) send(f, now);  // doubled
  }
  void version(uint32_t now) { send(testsupport::EspMessageFrame(0x7001, "ZEB2 U / version"), now); }
  // A session's start: whatever the device still sends of the last one,
  // the late hard-feature answer too, comes before it.
  void newSession() {
    for (const auto& o : out) lastAt = std::max(lastAt, o.at);
  }
  // A restart: the device forgets what it had not sent yet.
  void restart() { out.clear(); }
  // A new session: the device's values changed meanwhile, so that an answer
  // of the last session shows when taken in this one.
  void newValues() {
    for (uint8_t k = 0; k <= 10; ++k)
      if (k != 5) store[{'i', k}] = Le32(0x10000000u | ((*rng)() & 0x0FFFFFFFu));
    for (uint8_t k = 0; k <= 1; ++k) store[{'s', k}] = "text" + std::to_string((*rng)() % 100000);
    store[{'i', 5}] = Le32(word);
  }
  void take(const std::string& c, uint32_t now) {
    if (trace) std::printf("%8u dev takes %s\n", now, AnsiToHex(c).c_str());
    if (c.empty()) return;
    const uint8_t b0 = static_cast<uint8_t>(c[0]);
    if ((c.size() == 1 && (b0 == 0x01 || b0 == 0x80 || b0 == 0x81)) || b0 == 0xBE) return version(now);
    if (c.size() >= 4 && b0 == 0x85 && c[1] == '%') {
      store[{c[2], static_cast<uint8_t>(c[3])}] = c.substr(4);
      return;
    }
    if (c == kUsers) return answer(testsupport::EspToolsRawFrame(std::string(16, '\0')), now);
    if (c.size() < 4 || b0 != 0x85 || c[1] != 'E') return;
    const char id = c[2];
    const uint8_t key = static_cast<uint8_t>(c[3]);
    const std::string value = store[{id, key}];
    if (c == kHardFeatureCmd) {
      if (!answerHardFeature) return;
      const testsupport::EspFrame f =
          firmware >= 109 ? testsupport::EspNvsFrame('i', 5, value) : testsupport::EspToolsTextFrame(value);
      if (faults && chance(3) == 0) return sendLate(f, now);
      return answer(f, now);
    }
    if (id == 'i')
      return answer(integersNvs ? testsupport::EspNvsFrame('i', key, value) : testsupport::EspToolsTextFrame(value), now);
    if (textForm == 1) return answer(testsupport::EspNvsFrame('s', key, value), now);
    if (textForm == 2) return answer(testsupport::EspToolsRawFrame(value), now);
    return answer(testsupport::EspToolsTextFrame(value), now);
  }
};

// The device object as a transport drives it: its commands by the rule, its
// frames through the routing. Over USB its commands wait in one queue (the
// hard-feature request among them); over the network each goes on its own
// (the caller's and the request's in either order), and a request may get
// no reply (the device took it or not) or be refused.
struct ModelLink {
  bool usb = true;
  ModelDevice& dev;
  TStoreAnswers answers;
  THardFeatureRequest request;
  uint32_t word = 0;  // the object's word (0: not known)
  bool firmwareKnown = false;
  int logId = -1;  // no log: thousands of sequences
  std::string failure;  // the first broken promise

  struct Queued {
    std::string cmd;
    Sender sender;
  };
  std::deque<Queued> queue;  // USB
  uint32_t headHeldSince = 0;
  bool headHeld = false;
  std::optional<Queued> callerCmd, hardFeatureCmd;  // network: waiting to go
  uint32_t callerSince = 0, hardFeatureSince = 0;

  explicit ModelLink(ModelDevice& d) : dev(d) { answers.SetLog(-1, "Link"); }

  bool old() const { return !firmwareKnown || dev.firmware < 109; }
  bool requested() { return request.Outstanding(logId, "Request"); }
  uint32_t now() const { return GetTicks(); }

  void open(bool restarted = false) {
    if (dev.trace) std::printf("%8u open%s\n", now(), restarted ? " after a restart" : "");
    if (restarted) {
      answers.Claim(std::string("\x85\x50", 2), Sender::Caller, old(), false);
      dev.restart();
    } else if (!usb) {
      // A new data connection: the device discarded what it still had to
      // send on the last one.
      answers.LinkLost();
      dev.restart();
    }
    dev.newSession();
    queue.clear();
    callerCmd.reset();
    hardFeatureCmd.reset();
    headHeld = false;
    request.SetFlag(false);
    dev.answerHardFeature = !dev.faults || dev.chance(5) != 0;
    if (usb) {
      answers.Reset(0);
      queue.push_back({kStart, Sender::Caller});
    } else {
      answers.Reset(1);
      dev.version(now());  // sent when its data connection is made
    }
    if (word == 0) {
      request.Requested(300);
      if (usb)
        queue.push_back({kHardFeatureCmd, Sender::HardFeatureRequest});
      else
        hardFeatureCmd = Queued{kHardFeatureCmd, Sender::HardFeatureRequest}, hardFeatureSince = now();
    }
  }
  void caller(const std::string& cmd) {
    if (usb) {
      queue.push_back({cmd, Sender::Caller});
    } else {
      callerCmd = Queued{cmd, Sender::Caller};
      callerSince = now();
    }
  }
  // Network: the request's reply (false: none came, or it was refused).
  enum class Reply { Ok, NoneTaken, NoneNotTaken, Refused };
  Reply reply() {
    if (usb || !dev.faults) return Reply::Ok;
    switch (dev.chance(40)) {
      case 0: return Reply::NoneTaken;
      case 1: return Reply::NoneNotTaken;
      case 2: return Reply::Refused;
      default: return Reply::Ok;
    }
  }
  // Sends one command; false when it was not sent for sure.
  void write(const Queued& q, Gate gate) {
    const Reply r = reply();
    if (r == Reply::Ok || r == Reply::NoneTaken) dev.take(q.cmd, now());
    if (q.sender == Sender::HardFeatureRequest) request.Sent();
    if (r == Reply::Refused) {
      answers.NotSent(q.cmd, q.sender);
      return;
    }
    if (gate == Gate::SendThenMarker) marker();
  }
  void marker() {
    answers.Claim(TStoreAnswers::kMarker, Sender::Marker, old(), false);
    write({TStoreAnswers::kMarker, Sender::Marker}, Gate::Send);
  }
  // Offers a command to the rule: true when it went (or was given up).
  bool offer(const Queued& q, uint32_t since, uint32_t limitMs) {
    for (;;) {
      const Gate g = answers.Claim(q.cmd, q.sender, old(), requested());
      if (g == Gate::MarkerFirst) {
        marker();
        continue;
      }
      if (g != Gate::Hold) {
        write(q, g);
        return true;
      }
      if (TicksSince(since) >= limitMs) {
        if (q.sender == Sender::HardFeatureRequest) request.Dropped();
        return true;  // given up
      }
      return false;
    }
  }
  void pump() {
    if (usb) {
      while (!queue.empty()) {
        if (!headHeld) {
          headHeld = true;
          headHeldSince = now();
        }
        if (!offer(queue.front(), headHeldSince, 12000)) return;
        headHeld = false;
        queue.pop_front();
      }
      return;
    }
    // The caller's command and the request's, in either order.
    const bool callerFirst = dev.chance(2) == 0;
    for (int i = 0; i < 2; ++i) {
      auto& slot = (i == 0) == callerFirst ? callerCmd : hardFeatureCmd;
      const uint32_t since = (i == 0) == callerFirst ? callerSince : hardFeatureSince;
      if (slot && offer(*slot, since, 10000)) slot.reset();
    }
  }
  // The frames whose time has come, routed as the transports do.
  void deliver() {
    while (!dev.out.empty() && dev.out.front().at <= now()) {
      TESPFrame f;
      ESPFrameFromAnsi(f, dev.out.front().bytes, false);
      dev.out.pop_front();
      const std::string payload = ESPFramePayloadText(f);
      if (IsEspVersionReport(f)) firmwareKnown = true;
      const TEspAnswerRoute r = RouteEspAnswer(f, payload, requested(), old(), false, &answers);
      if (dev.trace)
        std::printf("%8u link gets %c:%s tools=%d hf=%d\n", now(), f.Type, AnsiToHex(payload).c_str(), r.toTools,
                    r.hardFeature);
      if (r.hardFeature) {
        request.Answered();
        const uint32_t w = payload.size() >= 4 ? static_cast<uint8_t>(payload[0]) | static_cast<uint8_t>(payload[1]) << 8 |
                                                     static_cast<uint8_t>(payload[2]) << 16 |
                                                     static_cast<uint32_t>(static_cast<uint8_t>(payload[3])) << 24
                                               : 0;
        if (w != dev.word && failure.empty()) failure = "the word taken from another answer";
        word = w;
      }
    }
  }
};

std::string Text(const std::string& s) { return s.substr(0, s.find('\0')); }

struct Tally {
  int reads = 0, right = 0;
};

// One random sequence; returns "" or what broke, with its step.
std::string RunSequence(uint32_t seed, bool usb, int steps, Tally& tally) {
  testsupport::ScopedFakeClock clock;
  std::mt19937 rng(seed);
  ModelDevice dev;
  dev.rng = &rng;
  dev.firmware = rng() % 2 ? 108 : 114;
  dev.integersNvs = dev.firmware >= 109 ? rng() % 4 != 0 : rng() % 4 == 0;
  dev.textForm = static_cast<int>(rng() % 3);
  dev.word = 0x47000000u | (rng() & 0xFFFF);
  dev.newValues();
  ModelLink link(dev);
  link.usb = usb;
  auto step = [&](uint32_t ms) {
    clock->advance(ms);
    link.pump();
    link.deliver();
    link.pump();
  };
  // A read as the engine makes it: sent, then its answer waited for.
  int reads = 0, readsRight = 0;
  std::string broke;
  auto read = [&](char id, uint8_t key, bool mustWork) {
    ++reads;
    ++tally.reads;
    if (rng() % 2) link.answers.Clear();
    link.caller(ReadCmd(id, key));
    const uint32_t start = GetTicks();
    std::string payload;
    while (TicksSince(start) < 5000) {
      step(1 + rng() % 120);
      if (link.answers.Take(static_cast<uint8_t>(id), key, payload, -1, "Reader")) break;
    }
    if (payload.empty()) {
      if (mustWork && broke.empty()) broke = "P2: a read failed once the device answered again";
      return;
    }
    const std::string want = dev.store[{id, key}];
    const bool right = id == 'i' ? payload == want : Text(payload) == Text(want);
    if (!right && broke.empty()) broke = std::string("P1: the read of ") + id + " " + std::to_string(key) + " got another value";
    if (right) ++readsRight;
    if (right) ++tally.right;
    if (dev.trace) std::printf("%8u read %c %d -> %s (%s)\n", GetTicks(), id, key, AnsiToHex(payload).c_str(), right ? "right" : "WRONG");
  };
  auto randomKey = [&](char& id, uint8_t& key) {
    id = rng() % 4 == 0 ? 's' : 'i';
    key = static_cast<uint8_t>(id == 's' ? rng() % 2 : rng() % 11);
    if (id == 'i' && key == 5) key = 6;
  };
  link.open();
  for (int i = 0; i < steps && broke.empty() && link.failure.empty(); ++i) {
    char id;
    uint8_t key;
    switch (rng() % 10) {
      case 0:
        // A close and an open: what is on its way stays on its way, unless
        // the device restarted.
        dev.newValues();
        link.open(rng() % 3 == 0);
        break;
      case 1: {
        randomKey(id, key);
        if (id == 's') break;
        link.caller(WriteCmd(key, 0x20000000u | (rng() & 0x0FFFFFFFu)));
        step(1);
        break;
      }
      case 2: link.answers.Clear(); break;
      case 3: step(static_cast<uint32_t>(rng() % 9000)); break;
      case 4: link.caller(kUsers); step(1); break;
      default:
        randomKey(id, key);
        read(id, key, false);
    }
  }
  // The device answers again: nothing lost, nothing late. Once what was on
  // its way has come, a new session reads every key.
  dev.faults = false;
  for (int i = 0; i < 200 && (!dev.out.empty() || !link.queue.empty()); ++i) step(100);
  step(13000);
  link.open();
  for (uint8_t key : {0, 2, 3, 10}) read('i', key, broke.empty());
  read('s', 0, broke.empty());
  if (!link.failure.empty()) return link.failure;
  if (!broke.empty()) return broke;
  if (link.word != dev.word) return "P2: the device's word not known at the end";
  return "";
}

int Sequences() {
  const char* env = std::getenv("TRELVOR_PROPERTY_SEQUENCES");
  return env ? std::atoi(env) : 2000;
}
uint32_t BaseSeed() {
  const char* env = std::getenv("TRELVOR_PROPERTY_SEED");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20261216u;
}

TEST(StoreAnswersProperty, EveryReadGetsItsOwnOrFailsAndReadsWorkOnceTheDeviceAnswers) {
  for (const bool usb : {true, false}) {
    const uint32_t base = BaseSeed();
    int failed = 0;
    Tally tally;
    for (int n = 0; n < Sequences() && failed < 5; ++n) {
      const uint32_t seed = base + static_cast<uint32_t>(n);
      const std::string broke = RunSequence(seed, usb, 40, tally);
      if (!broke.empty()) {
        ++failed;
        ADD_FAILURE() << (usb ? "USB" : "network") << " seed " << seed << ": " << broke
                      << " (TRELVOR_PROPERTY_SEED=" << seed << " TRELVOR_PROPERTY_SEQUENCES=1 runs it alone)";
      }
    }
    std::printf("%s: %d sequences from seed %u, %d reads, %d read their own value, the rest failed\n",
                usb ? "USB" : "network", Sequences(), base, tally.reads, tally.right);
  }
}

}  // namespace
