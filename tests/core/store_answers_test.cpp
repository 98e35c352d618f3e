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
  enum What { Claim, ClaimHardFeature, NotSent, Unkeyed, Keyed, Report, Clear, Reset, Take, Advance, LinkLost } what;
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
      case Step::Advance: static_cast<testsupport::FakeClock&>(platform::clock()).advance(static_cast<uint32_t>(s.expect)); break;
      case Step::LinkLost: a.LinkLost(); break;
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
      {"no answer before the report: the read fails, the next one waits until its answer can no longer come",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send), ReportStep(),
                       TakeStep('i', 2, ""), ClaimStep(ReadCmd('i', 3), Gate::Hold),
                       {Step::Advance, "", static_cast<int>(TStoreAnswers::kDefaultAnswerBoundMs + TStoreAnswers::kReaderLagMs)},
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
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
      {"a window whose marker is still to be sent holds the next gated command: no other marker closes it",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(ReadCmd('i', 3), Gate::Hold),
                       ClaimStep(m, Gate::Send), Answer("ip", Verdict::Window), ReportStep(),
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"a window whose marker was not sent is closed by the next command's marker",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       {Step::NotSent, m}, ClaimStep(ReadCmd('i', 3), Gate::MarkerFirst), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ReportStep(), TakeStep('i', 2, "ip"),
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"a command not sent opens no window",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), {Step::NotSent, ReadCmd('i', 2)},
                       ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker)})},
      {"a tools command's answer is no store answer",
       Join(InStep(), {ClaimStep(kUsers, Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("users", Verdict::Window), ReportStep(), TakeStep('i', 2, "")})},
      {"a store write or a stream command goes at any time",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(WriteCmd(3, 1), Gate::Send),
                       ClaimStep(std::string("\xC1", 1), Gate::Send)})},
      {"from 109 a read of the word's key waits while the request's answer from before a write of it may come",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::Send), 0, 0, false},
                       ClaimStep(ReadCmd('i', 0), Gate::SendThenMarker, false, true), ClaimStep(m, Gate::Send),
                       KeyedAnswer('i', 0, "serial", Verdict::Window), ReportStep(), TakeStep('i', 0, "serial"),
                       ClaimStep(WriteCmd(5, 7), Gate::Send), ClaimStep(ReadCmd('i', 5), Gate::Hold, false, true),
                       ClaimStep(ReadCmd('i', 2), Gate::Send, false, true),
                       KeyedAnswer('i', 5, "word", Verdict::HardFeature),
                       ClaimStep(ReadCmd('i', 5), Gate::Send, false, true), KeyedAnswer('i', 5, "new", Verdict::Window),
                       TakeStep('i', 5, "new")})},
      {"below 109: the request opens no window, a marker follows it, its answer the word",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}, ClaimStep(m, Gate::Send),
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), ReportStep(), ClaimStep(ReadCmd('i', 2), Gate::Hold),
                       AnswerQ("word", Verdict::HardFeature), ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"below 109: an answer owed holds every read until it comes, out of order",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}, ClaimStep(m, Gate::Send),
                       ReportStep(), ClaimStep(ReadCmd('i', 2), Gate::Hold), ClaimStep(kUsers, Gate::Hold),
                       AnswerQ("word", Verdict::HardFeature), ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"below 109: no window opens until the request's marker is claimed (it goes on another thread)",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)},
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), ClaimStep(m, Gate::Send), AnswerQ("word", Verdict::HardFeature),
                       ReportStep(), ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"below 109: the request waits while a window is open, not for a report owed",
       Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), {Step::ClaimHardFeature, "", static_cast<int>(Gate::Hold)},
                       ClaimStep(m, Gate::Send), Answer("ip", Verdict::Window), ReportStep(), ClaimStep(m, Gate::Send),
                       {Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}})},
      {"from 109: the request goes at once and names its key",
       Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::Send), 0, 0, false},
                       ClaimStep(kUsers, Gate::SendThenMarker, false), KeyedAnswer('i', 5, "word", Verdict::HardFeature)})},
      {"the hard-feature answer the last session owes holds the next one's reads until it comes",
       Join(Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)}, ClaimStep(m, Gate::Send),
                            ReportStep()}),
            Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::Hold), AnswerQ("word", Verdict::HardFeature),
                            ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)}))},
      {"a restarted device owes nothing of the last session",
       Join(Join(InStep(), {{Step::ClaimHardFeature, "", static_cast<int>(Gate::SendThenMarker)},
                            ClaimStep(ReadCmd('i', 3), Gate::Hold),
                            ClaimStep(std::string("\x85\x50", 2), Gate::Send)}),
            Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)}))},
      {"from 109, once an integer came as its key's frame, integer reads go side by side without a marker",
       Join(InStep(), {ClaimStep(ReadCmd('i', 0), Gate::SendThenMarker, false), ClaimStep(m, Gate::Send, false),
                       KeyedAnswer('i', 0, "serial", Verdict::Window), ReportStep(), TakeStep('i', 0, "serial"),
                       ClaimStep(ReadCmd('i', 2), Gate::Send, false), ClaimStep(ReadCmd('i', 3), Gate::Send, false),
                       ClaimStep(ReadCmd('s', 0), Gate::SendThenMarker, false),
                       // One read of a key at a time: a lost answer would shift the next one's.
                       ClaimStep(ReadCmd('i', 2), Gate::Hold, false), KeyedAnswer('i', 3, "mask", Verdict::Window),
                       KeyedAnswer('i', 2, "ip", Verdict::Window), KeyedAnswer('i', 2, "ip", Verdict::NotOwed),
                       ClaimStep(ReadCmd('i', 2), Gate::Send, false), TakeStep('i', 3, "mask"),
                       TakeStep('i', 2, "ip")})},
      {"from 109 a keyed read whose key is written after it is sent gets no answer from before the write",
       Join(InStep(), {ClaimStep(ReadCmd('i', 0), Gate::SendThenMarker, false), ClaimStep(m, Gate::Send, false),
                       KeyedAnswer('i', 0, "serial", Verdict::Window), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::Send, false), ClaimStep(WriteCmd(2, 7), Gate::Send, false),
                       ClaimStep(ReadCmd('i', 2), Gate::Hold, false), KeyedAnswer('i', 2, "old", Verdict::Stale),
                       ClaimStep(ReadCmd('i', 2), Gate::Send, false), KeyedAnswer('i', 2, "new", Verdict::Window),
                       TakeStep('i', 2, "new")})},
      {"from 109 the read of key 5 (the request's command) tells nothing of how the others are answered",
       Join(InStep(), {ClaimStep(ReadCmd('i', 5), Gate::SendThenMarker, false), ClaimStep(m, Gate::Send, false),
                       KeyedAnswer('i', 5, "word", Verdict::Window), ReportStep(), TakeStep('i', 5, "word"),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker, false)})},
      {"from 109 a device that answers an integer without its key keeps its reads in windows",
       Join(InStep(), {ClaimStep(ReadCmd('i', 0), Gate::SendThenMarker, false), ClaimStep(m, Gate::Send, false),
                       Answer("serial", Verdict::Window), ReportStep(), TakeStep('i', 0, "serial"),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker, false)})},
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

// The faults an answer bound D mends (every answer comes within D of its
// command, or never): what was owed and did not come holds nothing past D,
// and what may still come holds the next window until it can no longer.
TEST(StoreAnswers, NothingIsOwedLongerThanTheAnswerBound) {
  const std::string m = TStoreAnswers::kMarker;
  const int d = static_cast<int>(TStoreAnswers::kDefaultAnswerBoundMs + TStoreAnswers::kReaderLagMs);
  auto advance = [](int ms) { return Step{Step::Advance, "", ms}; };
  auto hardFeature = [](Gate g, bool old = true) {
    return Step{Step::ClaimHardFeature, "", static_cast<int>(g), 0, 0, old};
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a marker's report lost between two sessions (the open dropped it) holds reads only until D has passed",
       Join(Join(InStep(), {ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker), ClaimStep(m, Gate::Send), advance(5000)}),
            Join(InStep(), {ClaimStep(ReadCmd('i', 3), Gate::Hold), advance(d),
                            ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                            Answer("mask", Verdict::Window), ReportStep(), TakeStep('i', 3, "mask")}))},
      {"a tools session closed before its start report came holds the next session's reads only until D has passed",
       Join(Join({{Step::Reset, "", 0}, ClaimStep(kStart, Gate::Send)},
                 Join(InStep(), {ClaimStep(ReadCmd('i', 2), Gate::Hold), advance(d)})),
            {ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send), Answer("ip", Verdict::Window),
             ReportStep(), TakeStep('i', 2, "ip")})},
      {"below 109 a hard-feature answer that never comes holds reads only until D after the request",
       Join(InStep(), {hardFeature(Gate::SendThenMarker), ClaimStep(m, Gate::Send), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), advance(d - 1),
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), advance(1),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ReportStep(), TakeStep('i', 2, "ip")})},
      {"below 109 a hard-feature answer after its window is the word, and the reads go at once",
       Join(InStep(), {hardFeature(Gate::SendThenMarker), ClaimStep(m, Gate::Send), ReportStep(), advance(3000),
                       AnswerQ("word", Verdict::HardFeature),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker)})},
      {"a doubled report closes a window early: its answer, late, is dropped, and the next read waits for D",
       Join(InStep(), {ClaimStep(ReadCmd('s', 0), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("nick", Verdict::Window), ReportStep(), TakeStep('s', 0, "nick"),
                       ClaimStep(ReadCmd('s', 1), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       ReportStep(),  // the copy of the last report
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), Answer("spare", Verdict::OutOfStep), ReportStep(),
                       ClaimStep(ReadCmd('i', 2), Gate::Hold), advance(d),
                       ClaimStep(ReadCmd('i', 2), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("ip", Verdict::Window), ReportStep(), TakeStep('i', 2, "ip")})},
      {"a restart's report nobody asked for closes a window early: its answer, late, is no later read's",
       Join(InStep(), {ClaimStep(ReadCmd('i', 3), Gate::SendThenMarker), ClaimStep(m, Gate::Send), ReportStep(),
                       ClaimStep(ReadCmd('i', 4), Gate::Hold), Answer("mask", Verdict::OutOfStep), ReportStep(),
                       advance(d), ClaimStep(ReadCmd('i', 4), Gate::SendThenMarker), ClaimStep(m, Gate::Send),
                       Answer("gw", Verdict::Window), ReportStep(), TakeStep('i', 4, "gw")})},
      {"from 109 the hard-feature answer, late after an erase, is no answer of the read of its key",
       Join(InStep(), {hardFeature(Gate::Send, false), advance(2500), ClaimStep(std::string("\x85\x24", 2), Gate::Send),
                       ClaimStep(ReadCmd('i', 5), Gate::Hold, false),
                       KeyedAnswer('i', 5, "before", Verdict::HardFeature),
                       ClaimStep(ReadCmd('i', 5), Gate::SendThenMarker, false), ClaimStep(m, Gate::Send),
                       KeyedAnswer('i', 5, "after", Verdict::Window), ReportStep(), TakeStep('i', 5, "after")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedFakeClock clock;
    TStoreAnswers a;
    RunSteps(a, row.steps);
  }
}

// ---- A model device over random sequences

// The device as the fault model has it: it acts on each command as it takes
// it, in order, and sends its frames in order on its one channel, each
// within the answer bound D after its command (a stall now and then past
// every time-out, but within D). Any frame may be lost (answers and version
// reports) or come twice (the copy right after it); a restart forgets what
// it had not sent and sends a version report nobody asked for. Below 109
// the hard-feature answer may come out of order (over the network the
// request goes on a connection of its own), late past the request's
// time-out, but within D.
struct ModelDevice {
  struct Out {
    std::string bytes;
    uint32_t at;
  };
  int firmware = 108;
  bool integersNvs = false;
  int textForm = 0;  // 0 q, 1 NVS, 2 v
  uint32_t word = 0;
  uint32_t boundMs = TStoreAnswers::kDefaultAnswerBoundMs;
  std::map<std::pair<char, uint8_t>, std::string> store;
  std::deque<Out> out;
  uint32_t lastAt = 0;
  bool faults = true;
  // When the device last failed to answer promptly: a fault made, or a frame
  // a fault held back arrived.
  uint32_t lastFault = 0;
  bool answerHardFeature = true;  // this session
  std::mt19937* rng = nullptr;
  bool trace = std::getenv("TRELVOR_PROPERTY_TRACE") != nullptr;

  int chance(int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); }
  bool fault(int oneIn, uint32_t now) {
    if (!faults || chance(oneIn) != 0) return false;
    lastFault = now;
    return true;
  }
  uint32_t delay(uint32_t now) {
    if (fault(25, now)) return 2000 + static_cast<uint32_t>(chance(static_cast<int>(boundMs - 2000)));
    return static_cast<uint32_t>(chance(30));
  }
  void send(const testsupport::EspFrame& f, uint32_t now, bool doubled = false) {
    // In order: never before what the device sent earlier, and within D.
    lastAt = std::max(lastAt, now + delay(now));
    lastAt = std::min(lastAt, now + boundMs - 1);
    if (lastAt - now >= 30) lastFault = std::max(lastFault, lastAt);  // late
    out.push_back({f.bytes(), lastAt});
    if (doubled) out.push_back({f.bytes(), lastAt});
    if (trace)
      std::printf("%8u dev sends %s at %u%s\n", now, AnsiToHex(ESPFramePayload(f)).c_str(), lastAt,
                  doubled ? " twice" : "");
  }
  static std::string ESPFramePayload(const testsupport::EspFrame& f) {
    TESPFrame p;
    ESPFrameFromAnsi(p, f.bytes(), false);
    return std::string(1, static_cast<char>(p.Type)) + ":" + ESPFramePayloadText(p);
  }
  // Out of the device's order: its own time, later frames may pass it.
  void sendLate(const testsupport::EspFrame& f, uint32_t now) {
    const uint32_t at = now + static_cast<uint32_t>(chance(static_cast<int>(boundMs)));
    lastFault = std::max(lastFault, at);
    auto it = out.begin();
    while (it != out.end() && it->at <= at) ++it;
    out.insert(it, {f.bytes(), at});
    if (trace) std::printf("%8u dev sends %s out of order at %u\n", now, AnsiToHex(ESPFramePayload(f)).c_str(), at);
  }
  // An answer or a report: lost, doubled, or sent once.
  void answer(const testsupport::EspFrame& f, uint32_t now) {
    if (fault(20, now)) return;  // lost
    send(f, now, fault(20, now));
  }
  void version(uint32_t now) { answer(testsupport::EspMessageFrame(0x7001, "ZEB2 U / version"), now); }
  // A restart: the device forgets what it had not sent yet and says so with
  // a version report nobody asked for.
  void restart(uint32_t now, bool report) {
    out.clear();
    lastAt = 0;
    if (report) send(testsupport::EspMessageFrame(0x7001, "ZEB2 U / version"), now);
  }
  // A new session: the device's values changed meanwhile, so that an answer
  // of the last session shows when taken in this one.
  void newValues() {
    for (uint8_t k = 0; k <= 10; ++k)
      if (k != 5) store[{'i', k}] = Le32(0x10000000u | ((*rng)() & 0x0FFFFFFFu));
    for (uint8_t k = 0; k <= 1; ++k) store[{'s', k}] = "text" + std::to_string((*rng)() % 100000);
    store[{'i', 5}] = Le32(word);
  }
  // request: the transport's hard-feature request (the same bytes as a
  // caller's read of key 5).
  void take(const std::string& c, uint32_t now, bool request = false) {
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
      // From 109 it names its key, whatever form the other integers take.
      const testsupport::EspFrame f =
          firmware >= 109 ? testsupport::EspNvsFrame('i', 5, value) : testsupport::EspToolsTextFrame(value);
      if (!request) return answer(f, now);
      if (!answerHardFeature) return;
      if (fault(3, now)) return sendLate(f, now);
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
// hard-feature request among them), and what the device sends while the
// port is closed is dropped by the next open; over the network each command
// goes on its own (the caller's and the request's in either order), a
// request may get no reply (the device took it or not) or be refused, and a
// new data connection discards what the device still had to send.
struct ModelLink {
  bool usb = true;
  ModelDevice& dev;
  TStoreAnswers answers;
  THardFeatureRequest request;
  uint32_t word = 0;  // the object's word (0: not known)
  bool firmwareKnown = false;
  bool closed = false;  // between a close and the next open
  int logId = -1;  // no log: thousands of sequences
  std::string failure;  // the first broken promise

  struct Queued {
    std::string cmd;
    Sender sender;
  };
  std::deque<Queued> queue;  // USB
  uint32_t headHeldSince = 0;
  bool headHeld = false;
  bool markerDue = false;  // USB: the marker goes after the device's pause
  // Network: the marker after the hard-feature request goes on the request's
  // thread after its reply, while the caller's commands go on.
  bool requestMarkerDue = false;
  std::optional<Queued> callerCmd, hardFeatureCmd;  // network: waiting to go
  uint32_t callerSince = 0, hardFeatureSince = 0;

  explicit ModelLink(ModelDevice& d) : dev(d) { answers.SetLog(-1, "Link"); }

  bool old() const { return !firmwareKnown || dev.firmware < 109; }
  bool requested() { return request.Outstanding(logId, "Request"); }
  uint32_t now() const { return GetTicks(); }

  void close() {
    if (dev.trace) std::printf("%8u close\n", now());
    closed = true;
  }
  void open(bool restarted = false) {
    if (dev.trace) std::printf("%8u open%s\n", now(), restarted ? " after a restart" : "");
    closed = false;
    if (restarted) {
      answers.Claim(std::string("\x85\x50", 2), Sender::Caller, old(), false);
      dev.restart(now(), false);
    } else if (!usb) {
      // A new data connection: the device discarded what it still had to
      // send on the last one.
      answers.LinkLost();
      dev.restart(now(), false);
    } else {
      // The open drops what came while the port was closed: a fault of its
      // own (what it dropped may be owed).
      while (!dev.out.empty() && dev.out.front().at <= now()) dev.out.pop_front();
      dev.lastFault = now();
    }
    queue.clear();
    markerDue = false;
    callerCmd.reset();
    hardFeatureCmd.reset();
    headHeld = false;
    request.SetFlag(false);
    dev.answerHardFeature = !dev.fault(5, now());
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
      case 0: dev.lastFault = now(); return Reply::NoneTaken;
      case 1: dev.lastFault = now(); return Reply::NoneNotTaken;
      case 2: dev.lastFault = now(); return Reply::Refused;
      default: return Reply::Ok;
    }
  }
  // Sends one command (a command lost on its way is the device's lost answer).
  void write(const Queued& q, Gate gate) {
    const Reply r = reply();
    if (r == Reply::Ok || r == Reply::NoneTaken) dev.take(q.cmd, now(), q.sender == Sender::HardFeatureRequest);
    if (q.sender == Sender::HardFeatureRequest) request.Sent();
    if (r == Reply::Refused) {
      answers.NotSent(q.cmd, q.sender);
      return;
    }
    if (gate == Gate::SendThenMarker) {
      if (usb)
        markerDue = true;
      else if (q.sender == Sender::HardFeatureRequest)
        requestMarkerDue = true;
      else
        marker();
    }
  }
  void marker() {
    answers.Claim(TStoreAnswers::kMarker, Sender::Marker, false, false);  // as the transports claim it
    write({TStoreAnswers::kMarker, Sender::Marker}, Gate::Send);
  }
  // Offers a command to the rule: true when it went (or was given up).
  bool offer(const Queued& q, uint32_t since, uint32_t limitMs) {
    for (;;) {
      const Gate g = answers.Claim(q.cmd, q.sender, old(), requested());
      if (dev.trace) std::printf("%8u claim %s -> %d\n", now(), AnsiToHex(q.cmd).c_str(), static_cast<int>(g));
      if (g == Gate::MarkerFirst) {
        marker();
        if (usb) return false;  // one command per cycle: the command goes after the marker's pause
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
    if (closed) return;
    if (usb) {
      // One command per cycle, the marker first.
      if (std::exchange(markerDue, false)) return marker();
      while (!queue.empty()) {
        if (!headHeld) {
          headHeld = true;
          headHeldSince = now();
        }
        if (!offer(queue.front(), headHeldSince, 12000)) return;
        headHeld = false;
        queue.pop_front();
        if (markerDue) return;
      }
      return;
    }
    // The caller's command, the request and the marker after it, in any order.
    const int first = dev.chance(3);
    for (int i = 0; i < 3; ++i) {
      const int which = (first + i) % 3;
      if (which == 2) {
        if (std::exchange(requestMarkerDue, false)) marker();
        continue;
      }
      auto& slot = which == 0 ? callerCmd : hardFeatureCmd;
      const uint32_t since = which == 0 ? callerSince : hardFeatureSince;
      if (slot && offer(*slot, since, 5000)) slot.reset();
    }
  }
  // The frames whose time has come, routed as the transports do.
  void deliver() {
    while (!dev.out.empty() && dev.out.front().at <= now()) {
      TESPFrame f;
      ESPFrameFromAnsi(f, dev.out.front().bytes, false);
      dev.out.pop_front();
      if (closed && usb) continue;  // the next open drops it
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
  int reads = 0, right = 0, restarts = 0, closedGaps = 0;
};

// One random sequence; returns "" or what broke, with its step.
// faultFree: the device makes no fault at all (and the port is closed only
// when nothing is on its way): then every read works.
std::string RunSequence(uint32_t seed, bool usb, int steps, Tally& tally, bool faultFree = false) {
  testsupport::ScopedFakeClock clock;
  std::mt19937 rng(seed);
  ModelDevice dev;
  dev.rng = &rng;
  dev.firmware = rng() % 2 ? 108 : 114;
  dev.integersNvs = dev.firmware >= 109 ? rng() % 4 != 0 : rng() % 4 == 0;
  dev.textForm = static_cast<int>(rng() % 3);
  dev.word = 0x47000000u | (rng() & 0xFFFF);
  dev.newValues();
  dev.faults = !faultFree;
  ModelLink link(dev);
  link.usb = usb;
  // Time passes; the reader takes what comes within a moment (up to 120 ms
  // late), the sender sends when it may.
  auto step = [&](uint32_t ms) {
    while (ms > 0) {
      const uint32_t slice = std::min<uint32_t>(ms, 1 + rng() % 120);
      ms -= slice;
      clock->advance(slice);
      link.pump();
      link.deliver();
      link.pump();
    }
  };
  // A read as the engine makes it: sent, then its answer waited for.
  std::string broke;
  auto read = [&](char id, uint8_t key) {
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
      if (faultFree && broke.empty()) broke = std::string("a read of ") + id + " " + std::to_string(key) + " failed with no fault";
      return false;
    }
    const std::string want = dev.store[{id, key}];
    const bool right = id == 'i' ? payload == want : Text(payload) == Text(want);
    if (!right && broke.empty()) broke = std::string("P1: the read of ") + id + " " + std::to_string(key) + " got another value";
    if (right) ++tally.right;
    if (dev.trace) std::printf("%8u read %c %d -> %s (%s)\n", GetTicks(), id, key, AnsiToHex(payload).c_str(), right ? "right" : "WRONG");
    return right;
  };
  auto randomKey = [&](char& id, uint8_t& key) {
    id = rng() % 4 == 0 ? 's' : 'i';
    key = static_cast<uint8_t>(id == 's' ? rng() % 2 : rng() % 11);
  };
  link.open();
  for (int i = 0; i < steps && broke.empty() && link.failure.empty(); ++i) {
    char id;
    uint8_t key;
    switch (rng() % 11) {
      case 0: {
        // A close, a while, and an open: what is on its way stays on its
        // way (USB: what comes meanwhile is dropped), unless the device
        // restarted.
        const bool restarted = !faultFree && rng() % 3 == 0;
        if (faultFree)
          for (int k = 0; k < 1000 && (!dev.out.empty() || !link.queue.empty()); ++k) step(10);
        dev.newValues();
        link.close();
        ++tally.closedGaps;
        step(static_cast<uint32_t>(rng() % 4000));
        link.open(restarted);
        break;
      }
      case 1: {
        randomKey(id, key);
        if (id == 's' || key == 5) break;  // the word is the device's own
        link.caller(WriteCmd(key, 0x20000000u | (rng() & 0x0FFFFFFFu)));
        step(1);
        break;
      }
      case 2: link.answers.Clear(); break;
      case 3: step(static_cast<uint32_t>(rng() % 9000)); break;
      case 4: link.caller(kUsers); step(1); break;
      case 5:
        // The device restarts by itself (its report nobody asked for).
        if (dev.fault(3, GetTicks())) {
          ++tally.restarts;
          dev.restart(GetTicks(), true);
        }
        break;
      default:
        randomKey(id, key);
        read(id, key);
    }
  }
  // The device answers again: nothing lost, nothing late. Within 15 s of a
  // fault a read on the same object works (a read waits 5 s for its answer),
  // and from then on every one.
  auto worksWithin15s = [&](uint32_t since, const char* what) {
    // The technician tries again and again: those reads may fail.
    while (broke.empty() && link.failure.empty() && TicksSince(since) < 15000) {
      char id;
      uint8_t key;
      randomKey(id, key);
      read(id, key);
    }
    // A read begun 15 s after it works, whichever key.
    for (uint8_t key : {3, 0, 2, 10})
      if (broke.empty() && !read('i', key)) broke = std::string("P2: a read failed 15 s ") + what;
    if (broke.empty() && !read('s', 0)) broke = std::string("P2: a text read failed 15 s ") + what;
  };
  dev.faults = false;
  // Once the device answers promptly again: what a fault held back has come.
  while (GetTicks() < dev.lastFault) step(100);
  worksWithin15s(dev.lastFault, "after the device's last fault");
  // A reopen never makes it worse: the open drops what came while the port
  // was closed (a fault of its own), and reads work again within the bound.
  if (faultFree)
    for (int k = 0; k < 1000 && (!dev.out.empty() || !link.queue.empty()); ++k) step(10);
  link.close();
  step(50);
  const uint32_t reopened = GetTicks();
  link.open();
  worksWithin15s(reopened, "after a reopen");
  if (!link.failure.empty()) return link.failure;
  if (!broke.empty()) return broke;
  if (link.word != dev.word) {
    // The word is asked again at every open until it came.
    for (int i = 0; i < 3 && link.word != dev.word; ++i) step(1000);
    if (link.word != dev.word) return "P2: the device's word not known at the end";
  }
  return "";
}

int Sequences() {
  const char* env = std::getenv("TRELVOR_PROPERTY_SEQUENCES");
  return env ? std::atoi(env) : 2000;
}
uint32_t BaseSeed() {
  const char* env = std::getenv("TRELVOR_PROPERTY_SEED");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20261217u;
}

TEST(StoreAnswersProperty, EveryReadGetsItsOwnOrFailsAndReadsWorkOnceTheDeviceAnswers) {
  for (const bool usb : {true, false}) {
    const uint32_t base = BaseSeed();
    int failed = 0;
    Tally tally;
    for (int n = 0; n < Sequences() && failed < 5; ++n) {
      const uint32_t seed = base + static_cast<uint32_t>(n);
      // One in ten sequences has no fault at all: every read works.
      const bool faultFree = seed % 10 == 9;
      const std::string broke = RunSequence(seed, usb, 40, tally, faultFree);
      if (!broke.empty()) {
        ++failed;
        ADD_FAILURE() << (usb ? "USB" : "network") << " seed " << seed << (faultFree ? " (no fault)" : "") << ": "
                      << broke << " (TRELVOR_PROPERTY_SEED=" << seed << " TRELVOR_PROPERTY_SEQUENCES=1 runs it alone)";
      }
    }
    std::printf("%s: %d sequences from seed %u, %d reads, %d read their own value, the rest failed; %d closed gaps, "
                "%d restarts by the device\n",
                usb ? "USB" : "network", Sequences(), base, tally.reads, tally.right, tally.closedGaps,
                tally.restarts);
  }
}

}  // namespace
