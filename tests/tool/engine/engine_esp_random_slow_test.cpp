// Seeded random runs of the engine against an ESP device on USB and on the
// network, firmware 108, 109 and 114, the store answered in a form the
// device may use: selections, configuration reads, and configuration writes
// each read back, on one device object, while the device loses, doubles or
// delays its answers (store answers, version reports, the hard-feature
// answer), each answer within the answer bound after its command or never.
// Late answers keep the device's order, and on USB one that comes while the
// engine has the port closed is dropped by its next open. Then the device
// answers promptly again. Every run asserts:
//   P1 a read that succeeds holds each key's own value as the device holds
//      it then (after every write the read follows; every key a value of its
//      own, so a swap shows), and the device object's hardware-feature word
//      is the device's word or not known;
//   P2 once the faults stop, a configuration read on the same object works
//      within 15 s (no unplug, no other device, no new object);
//   P3 nothing from before an open reaches a read after it: the writes give
//      keys new values between sessions, so an answer from before shows as
//      a value the device no longer holds (P1).
// TRELVOR_ENGINE_RANDOM_SEED=<n> starts the runs at seed n,
// TRELVOR_ENGINE_RANDOM_RUNS=<n> makes n of them per link; a failure prints
// its seed and its steps, and the seed with RUNS=1 repeats that run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/engine/engine_esp_store_rig.h"

using namespace enginetest;

namespace {

// The device object's answer bound (the emulators keep their faults within
// it).
void ShortenAnswerBound(TQX_BaseDevice& device, uint32_t ms) {
  if (auto* usb = dynamic_cast<TQX_UsbDevice*>(&device)) usb->StoreAnswers().SetAnswerBoundMs(ms);
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(&device)) net->StoreAnswers().SetAnswerBoundMs(ms);
}

using RandomClock = std::chrono::steady_clock;
using RandomFate = testsupport::EspStore::Fate;
using RandomForm = testsupport::EspStore::AnswerForm;

// Every answer comes within this bound after its command, or never.
constexpr uint32_t kAnswerBoundMs = 1500;
// How late a late answer is: within the bound, with room for a loaded
// machine's delays on both sides.
constexpr uint32_t kLateMinMs = 100;
constexpr uint32_t kLateMaxMs = 1100;
constexpr auto kRecovery = std::chrono::seconds(15);

unsigned RandomRunsSetting(const char* name, unsigned fallback) {
  const char* s = std::getenv(name);
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : fallback;
}

enum class EngineStep { Select, Read, WriteAndReadBack };

const char* AnswerFormName(RandomForm form) {
  switch (form) {
    case RandomForm::ToolsText: return "\"q\" answers";
    case RandomForm::ToolsRaw: return "\"v\" answers";
    case RandomForm::Nvs: return "NVS frames";
    default: return "by firmware";
  }
}

const char* EngineStepName(EngineStep op) {
  switch (op) {
    case EngineStep::Select: return "selection";
    case EngineStep::Read: return "configuration read";
    default: return "configuration write and read back";
  }
}

// One fault in the device's answers, set before an operation.
struct AnswerFault {
  enum class Kind { None, StoreAnswer, VersionReport, HardFeatureLate, HardFeatureNever } kind = Kind::None;
  RandomFate fate = RandomFate::Normal;
  char id = 'i';  // store answer: the entry read
  uint8_t key = 0;
  uint32_t lateMs = 0;
  int skip = 0;  // version report: the reports that go as they are before it

  std::string text() const {
    const auto fateText = [this] {
      return fate == RandomFate::Lost      ? std::string("lost")
             : fate == RandomFate::Doubled ? std::string("doubled")
                                           : std::to_string(lateMs) + " ms late";
    };
    switch (kind) {
      case Kind::StoreAnswer:
        return std::string("answer to the read of ") + id + " " + std::to_string(key) + " " + fateText();
      case Kind::VersionReport:
        return "version report after " + std::to_string(skip) + " " + fateText();
      case Kind::HardFeatureLate:
        return "hard-feature answer " + std::to_string(lateMs) + " ms late";
      case Kind::HardFeatureNever:
        return "hard-feature answer never";
      default:
        return "no fault";
    }
  }
};

class EngineRandomRuns : public EspStoreRig, public ::testing::WithParamInterface<Link> {
 protected:
  struct Tally {
    int runs = 0, steps = 0, reads = 0, readsFailed = 0;
    std::vector<uint32_t> p1, p2;
  };

  // One run; its failures are added with the seed and the steps so far.
  void run(uint32_t seed, Tally& tally) {
    const bool usbLink = GetParam() == Link::Usb;
    // Each link its own steps from the same seed.
    std::mt19937 rng(seed * 2 + (usbLink ? 0 : 1));
    const auto pick = [&rng](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    const int firmwares[] = {108, 109, 114};
    const int firmware = firmwares[seed % 3];
    const RandomForm integerForms[] = {RandomForm::ByFirmware, RandomForm::ToolsText, RandomForm::Nvs};
    const RandomForm textForms[] = {RandomForm::ByFirmware, RandomForm::ToolsText, RandomForm::ToolsRaw,
                                    RandomForm::Nvs};
    Forms forms;
    forms.integers = integerForms[pick(0, 2)];
    forms.texts = textForms[pick(0, 3)];
    std::ostringstream steps;
    steps << (usbLink ? "USB" : "network") << " firmware " << firmware << ", integers " << AnswerFormName(forms.integers)
          << ", texts " << AnswerFormName(forms.texts);
    const auto broke = [&](std::vector<uint32_t>& list, const std::string& what) {
      list.push_back(seed);
      ADD_FAILURE() << what << "\n  seed " << seed << " (TRELVOR_ENGINE_RANDOM_SEED=" << seed
                    << " TRELVOR_ENGINE_RANDOM_RUNS=1 repeats it): " << steps.str();
    };

    messages.clear();
    netIp = "127.0.0.93";
    start(GetParam(), firmware, forms);
    ASSERT_TRUE(engine.BaseDevice());
    ShortenAnswerBound(*engine.BaseDevice(), kAnswerBoundMs);
    ++tally.runs;
    uint32_t written = 0;  // values written so far
    bool anyRead = false;
    const int count = static_cast<int>(pick(3, 4));
    for (int step = 1; step <= count; ++step) {
      ++tally.steps;
      EngineStep op = EngineStep::Select;
      if (step > 1) op = static_cast<EngineStep>(pick(0, anyRead ? 2 : 1));
      const AnswerFault fault = randomFault(rng, usbLink);
      apply(fault);
      steps << "\n  step " << step << ": " << EngineStepName(op) << ", " << fault.text();
      bool ok = false;
      switch (op) {
        case EngineStep::Select: {
          std::string error;
          const int r = engine.GetDeviceFirmwareVersionAndFlash(false, error);
          ok = r == fw::kNoError && engine.FlashVariables().updated;
          break;
        }
        case EngineStep::Read:
          ok = readConfig();
          break;
        case EngineStep::WriteAndReadBack: {
          const int r = engine.SetFlashVariables(changedRecord(rng, seed, written), false);
          steps << " -> write " << (r == fw::kNoError ? "done" : "failed");
          ok = readConfig();
          break;
        }
      }
      clearFaults();
      ++tally.reads;
      tally.readsFailed += !ok;
      steps << " -> read " << (ok ? "worked" : "failed");
      anyRead = anyRead || ok;
      if (ok) {
        if (const std::string wrong = wrongValue(); !wrong.empty()) return broke(tally.p1, "P1: " + wrong);
      }
      if (const std::string word = wrongWord(); !word.empty()) return broke(tally.p1, "P1: " + word);
    }

    // The faults have stopped: the device answers every command promptly.
    const auto stopped = RandomClock::now();
    for (int attempt = 1;; ++attempt) {
      const bool ok = readConfig();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(RandomClock::now() - stopped);
      steps << "\n  faults stopped, read " << attempt << ": " << (ok ? "worked" : "failed") << " after " << took.count()
            << " ms";
      if (ok) {
        if (const std::string wrong = wrongValue(); !wrong.empty()) return broke(tally.p1, "P1: " + wrong);
        if (took > kRecovery) return broke(tally.p2, "P2: the first read that worked came after the 15 s");
        break;
      }
      if (took > kRecovery) return broke(tally.p2, "P2: no read worked within 15 s after the faults stopped");
    }
    std::printf("%s\n", steps.str().c_str());
  }

  AnswerFault randomFault(std::mt19937& rng, bool usbLink) {
    const auto pick = [&rng](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    AnswerFault f;
    const uint32_t kind = pick(0, 9);
    const RandomFate fates[] = {RandomFate::Lost, RandomFate::Doubled, RandomFate::Late};
    f.fate = fates[pick(0, 2)];
    f.lateMs = pick(kLateMinMs, kLateMaxMs);
    if (kind < 3) return AnswerFault{};
    if (kind < 6) {
      f.kind = AnswerFault::Kind::StoreAnswer;
      // Any entry the engine reads, but the word's: its faults are the
      // hard-feature answer's.
      f.id = pick(0, 12) < 11 ? 'i' : 's';
      if (f.id == 's') {
        f.key = static_cast<uint8_t>(pick(0, 1));
      } else {
        do f.key = static_cast<uint8_t>(pick(0, 10));
        while (f.key == flashcfg::kKeyHardFeature32 || (f.key == flashcfg::kKeyPassword && !usbLink));
      }
      return f;
    }
    if (kind < 9) {
      f.kind = AnswerFault::Kind::VersionReport;
      // Anywhere in a session: a read's markers make about 15 reports.
      f.skip = static_cast<int>(pick(0, 16));
      return f;
    }
    f.kind = pick(0, 1) ? AnswerFault::Kind::HardFeatureLate : AnswerFault::Kind::HardFeatureNever;
    return f;
  }

  void apply(const AnswerFault& f) {
    switch (f.kind) {
      case AnswerFault::Kind::StoreAnswer: setNextAnswerFate(f.id, f.key, f.fate, f.lateMs); break;
      case AnswerFault::Kind::VersionReport: setVersionReportFate(f.fate, f.lateMs, f.skip); break;
      case AnswerFault::Kind::HardFeatureLate: setNextHardFeatureAnswer(HowAnswered::Late, f.lateMs); break;
      case AnswerFault::Kind::HardFeatureNever: setNextHardFeatureAnswer(HowAnswered::Never); break;
      default: break;
    }
  }

  bool readConfig() { return engine.ReadConfig() == fw::kNoError && engine.FlashVariables().updated; }

  // The engine's record with some of the keys it writes changed to values
  // no key holds: integers 0x5A...... with the key in the low byte, texts
  // of lengths that vary (4 bytes among them, an integer's length).
  TQX_FlashVariables changedRecord(std::mt19937& rng, uint32_t seed, uint32_t& written) {
    TQX_FlashVariables rec = engine.FlashVariables();
    rec.ChangedFlags = 0;
    const struct {
      uint16_t bit;
      uint8_t key;
    } integers[] = {{flashcfg::kChangedCanTx, flashcfg::kKeyCanTx},
                    {flashcfg::kChangedCanRx, flashcfg::kKeyCanRx},
                    {flashcfg::kChangedCustomer, flashcfg::kKeyCustomer},
                    {flashcfg::kChangedReservedInt9, flashcfg::kKeyReservedInt9},
                    {flashcfg::kChangedPPI, flashcfg::kKeyPPI}};
    while (rec.ChangedFlags == 0) {
      for (const auto& e : integers) {
        if (rng() % 3 != 0) continue;
        rec.SetEspInteger(e.key, 0x5A000000u | (seed & 0xFF) << 16 | (++written & 0xFF) << 8 | e.key);
        rec.ChangedFlags |= e.bit;
      }
      const auto text = [&](char tag) {
        std::string t = std::string(1, tag) + std::to_string(++written);
        t.resize(3 + rng() % 6, '.');
        return t;
      };
      if (rng() % 3 == 0) {
        rec.NickName = text('n');
        rec.ChangedFlags |= flashcfg::kChangedNickName;
      }
      if (rng() % 3 == 0) {
        rec.ReservedString1 = text('r');
        rec.ChangedFlags |= flashcfg::kChangedReservedString1;
      }
    }
    return rec;
  }

  // What of the engine's record is not as the device holds it ("" when all is).
  std::string wrongValue() {
    const TQX_FlashVariables& v = engine.FlashVariables();
    std::ostringstream out;
    for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) {
      const uint32_t want =
          key == flashcfg::kKeyPassword && GetParam() == Link::Network ? 0xFFFFFFFFu : deviceInt(key);
      if (v.EspInteger(key) != want)
        out << "integer " << int(key) << " read as 0x" << IntToHex(v.EspInteger(key), 8) << ", the device holds 0x"
            << IntToHex(want, 8) << "; ";
    }
    if (v.NickName != deviceString(flashcfg::kKeyNickName))
      out << "nick name read as \"" << v.NickName << "\", the device holds \""
          << deviceString(flashcfg::kKeyNickName) << "\"; ";
    if (v.ReservedString1 != deviceString(flashcfg::kKeyReservedString1))
      out << "text 1 read as \"" << v.ReservedString1 << "\", the device holds \""
          << deviceString(flashcfg::kKeyReservedString1) << "\"; ";
    if (engine.BaseDevice()->HardFeature32() != kHardFeature)
      out << "after a read that worked the hardware-feature word is 0x"
          << IntToHex(engine.BaseDevice()->HardFeature32(), 8) << "; ";
    return out.str();
  }
  std::string wrongWord() {
    const uint32_t word = engine.BaseDevice()->HardFeature32();
    if (word == 0 || word == kHardFeature) return "";
    return "the hardware-feature word is 0x" + IntToHex(word, 8) + ", the device's is 0x" + IntToHex(kHardFeature, 8);
  }
};

TEST_P(EngineRandomRuns, ReadsAreRightOrFailAndWorkAgainOnceTheDeviceAnswers) {
  const uint32_t first = RandomRunsSetting("TRELVOR_ENGINE_RANDOM_SEED", 20240611);
  const uint32_t runs = RandomRunsSetting("TRELVOR_ENGINE_RANDOM_RUNS", 5);
  const auto began = RandomClock::now();
  Tally tally;
  for (uint32_t seed = first; seed < first + runs; ++seed) {
    run(seed, tally);
    stop();
  }
  const auto list = [](const std::vector<uint32_t>& seeds) {
    std::string s;
    for (const uint32_t seed : seeds) s += " " + std::to_string(seed);
    return s.empty() ? std::string(" none") : s;
  };
  std::printf("%s: %d runs from seed %u in %lld s, %d steps, %d reads (%d failed); P1 broke in%s; P2 broke in%s\n",
              GetParam() == Link::Usb ? "USB" : "network", tally.runs, first,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(RandomClock::now() - began).count()),
              tally.steps, tally.reads, tally.readsFailed, list(tally.p1).c_str(), list(tally.p2).c_str());
}

INSTANTIATE_TEST_SUITE_P(Links, EngineRandomRuns, ::testing::Values(Link::Usb, Link::Network),
                         [](const ::testing::TestParamInfo<Link>& i) {
                           return std::string(i.param == Link::Usb ? "Usb" : "Network");
                         });

}  // namespace
