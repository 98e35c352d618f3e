// An ESP device's configuration store read back through the engine, on USB
// and over the network, in every form a device may answer a store read in:
// integers as NVS frames of their key or as "q" tools answers, texts as "q"
// or "v" tools answers or as NVS frames of their key. Each key must come
// back as its own, at the selection (streaming), at a configuration read
// (tools mode) and in the re-read that follows a configuration write and a
// firmware update. Then a hard-feature request answered late or never on
// firmware that answers it with a "q" frame: the read is right or fails,
// never right-looking with another key's values. Last, entries the store
// does not hold (never written, or erased), in each form a device may
// answer their reads in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "tests/tool/engine/engine_esp_store_rig.h"

using namespace enginetest;

namespace {

using Form = testsupport::EspStore::AnswerForm;
using Forms = testsupport::EspStore::AnswerForms;
using HowAnswered = testsupport::EspStore::HardFeatureAnswer;
using Fate = testsupport::EspStore::Fate;

// ---- Every answer form, every read

struct StoreFormCase {
  const char* name;
  Link link;
  int firmware;
  Forms forms;
};

std::string StoreFormCaseName(const ::testing::TestParamInfo<StoreFormCase>& info) { return info.param.name; }

class EspStoreForms : public EspStoreRig, public ::testing::WithParamInterface<StoreFormCase> {};

TEST_P(EspStoreForms, EveryReadGivesEachKeyItsOwnValue) {
  const StoreFormCase& c = GetParam();
  start(c.link, c.firmware, c.forms);
  ASSERT_EQ(select(), fw::kNoError) << engine.OpenErrorMsg();
  ASSERT_EQ(engine.FirmwareVersion(), c.firmware);
  expectStore("selection");
  EXPECT_FALSE(said("Reading nick name failed"));

  ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
  expectStore("configuration read");

  // A configuration write, then the re-read the window makes: the device is
  // reset after the write and read once it is back.
  TQX_FlashVariables rec = engine.FlashVariables();
  rec.Customer = 0x00C0DE01;
  rec.PPI = 30;
  rec.ReservedString1 = "bench 7";
  rec.ChangedFlags = flashcfg::kChangedCustomer | flashcfg::kChangedPPI | flashcfg::kChangedReservedString1;
  lostBeforeRestart = logs.count(kDataConnectionLost);
  ASSERT_EQ(engine.SetFlashVariables(rec, true), fw::kNoError);
  ASSERT_EQ(select(true), fw::kNoError) << engine.OpenErrorMsg();
  const std::map<uint8_t, uint32_t> written = {{flashcfg::kKeyCustomer, 0x00C0DE01}, {flashcfg::kKeyPPI, 30}};
  expectStore("re-read after the write", written, "bench 7");

  // A firmware update, then the re-read.
  lostBeforeRestart = logs.count(kDataConnectionLost);
  const auto image = std::filesystem::path(temp.path()) / "fw.bin";
  std::ofstream(image, std::ios::binary) << std::string(300, '\x5A');
  ASSERT_EQ(engine.DoUpdate(image.string(), false, 0xFFFFFFFFu), fw::kNoError);
  EXPECT_TRUE(said("Programming finished"));
  ASSERT_EQ(select(true), fw::kNoError) << engine.OpenErrorMsg();
  expectStore("re-read after the update", written, "bench 7");
  EXPECT_FALSE(said("Reading configuration failed"));
  EXPECT_FALSE(said("failed"));
}

std::vector<StoreFormCase> StoreFormCases() {
  const struct {
    const char* name;
    int firmware;
    Forms forms;
  } forms[] = {
      // As the device's firmware answers: "q" frames below 109, integers as
      // NVS frames from 109 on, texts as "q" frames always.
      {"Fw108", 108, {}},
      {"Fw109", 109, {}},
      {"Fw114", 114, {}},
      // The other forms a device may use.
      {"Fw114TextsAsNvsFrames", 114, {.texts = Form::Nvs}},
      {"Fw114TextsAsRawAnswers", 114, {.texts = Form::ToolsRaw}},
      {"Fw114IntegersAsTextAnswers", 114, {.integers = Form::ToolsText}},
      {"Fw108IntegersAsNvsFrames", 108, {.integers = Form::Nvs}},
  };
  std::vector<StoreFormCase> out;
  for (const auto& f : forms) {
    out.push_back({nullptr, Link::Usb, f.firmware, f.forms});
    out.push_back({nullptr, Link::Network, f.firmware, f.forms});
  }
  // Names that outlive the table.
  static std::vector<std::string> names;
  names.clear();
  for (size_t i = 0; i < out.size(); ++i)
    names.push_back(std::string(out[i].link == Link::Usb ? "Usb" : "Network") + forms[i / 2].name);
  for (size_t i = 0; i < out.size(); ++i) out[i].name = names[i].c_str();
  return out;
}

INSTANTIATE_TEST_SUITE_P(AnswerForms, EspStoreForms, ::testing::ValuesIn(StoreFormCases()), StoreFormCaseName);

// ---- A late hard-feature answer on firmware below 109

// The request is answered with a "q" frame, the form of every store answer
// of that firmware: one that comes after the request ended cannot be told
// from a store answer by its form, only by its place (the device answers in
// order). The read is right, or it fails with its message.
struct LateAnswerCase {
  const char* name;
  HowAnswered how;
  bool readConfig;  // ReadConfig (tools mode), else the selection (streaming)
  bool succeeds;
};

const LateAnswerCase kLateAnswerCases[] = {
    // Held until the engine waits for it: within the request's time-out.
    {"before the time-out, selection", HowAnswered::UntilReleased, false, true},
    {"before the time-out, configuration read", HowAnswered::UntilReleased, true, true},
    // Held until the host has ended the request.
    {"after the time-out, selection", HowAnswered::UntilReleased, false, true},
    {"after the time-out, configuration read", HowAnswered::UntilReleased, true, true},
    // A request never answered may still be, until the answer bound has
    // passed: the reads wait that long (the first store answer could be its
    // answer), then go, and each key is its own.
    {"never, selection", HowAnswered::Never, false, false},
    {"never, configuration read", HowAnswered::Never, true, false},
};
const char kUsbRequestEnded[] = "QX_UsbThread.RequestHardFeature: no answer within 300 ms -> request ended";
const char kNetRequestEnded[] = "NetworkDevice HardFeature: no answer within 300 ms -> request ended";
const char kEngineWaits[] = "TQXFirmwareClass.ReadFlashESP: waiting for the hard-feature answer";

class EspLateHardFeatureAnswer : public EspStoreRig, public ::testing::WithParamInterface<Link> {
 protected:
  void run(const LateAnswerCase& c) {
    SCOPED_TRACE(c.name);
    messages.clear();
    setHardFeatureTimeoutMs(300);
    setAnswerBoundMs(1500);
    start(GetParam(), 108, {});
    applyHardFeatureTimeout();
    setNextHardFeatureAnswer(c.how);
    const bool afterTimeout = std::string(c.name).find("after the time-out") == 0;
    const int waitsBefore = logs.count(kEngineWaits);
    const int endedBefore = logs.count(GetParam() == Link::Usb ? kUsbRequestEnded : kNetRequestEnded);
    // Released from a thread of its own, not the engine's message pump: a
    // network device's store read waits inside its write for the device,
    // which answers on its own time.
    std::atomic<bool> done{false};
    std::jthread release([&, afterTimeout, waitsBefore, endedBefore] {
      // Let go as long as the read lasts: the request may reach the device
      // only after the moment came.
      testsupport::Eventually(
          [&] {
            if (done.load()) return true;
            if (afterTimeout ? logs.count(GetParam() == Link::Usb ? kUsbRequestEnded : kNetRequestEnded) > endedBefore
                             : logs.count(kEngineWaits) > waitsBefore)
              releaseHardFeatureAnswer();
            return false;
          },
          120000);
    });
    std::string error;
    const int result = c.readConfig ? engine.ReadConfig() : engine.GetDeviceFirmwareVersionAndFlash(false, error);
    done = true;
    release.join();
    if (c.succeeds) {
      ASSERT_EQ(result, fw::kNoError) << error;
      expectStore("read");
      EXPECT_FALSE(said("Reading configuration failed"));
    } else {
      // The engine waited for the answer until it could no longer come, said
      // so, and read: every key its own. The device's word is never taken
      // from a store answer (the record has key 5's value).
      ASSERT_EQ(result, fw::kNoError) << error;
      EXPECT_TRUE(engine.FlashVariables().updated);
      EXPECT_EQ(engine.FlashVariables().HardFeature32, kHardFeature);
      EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.1.5");
      EXPECT_EQ(engine.FlashVariables().NickName, "esp-host");
      EXPECT_FALSE(said("Reading configuration failed"));
      EXPECT_GT(logs.count(kEngineWaits), waitsBefore);
      EXPECT_TRUE(logs.has(
          "ERROR: TQXFirmwareClass.ReadFlashESP: no hard-feature answer within its bound -> the store reads go"));
      EXPECT_EQ(engine.BaseDevice()->HardFeature32(), 0u);
    }
    engine.SetBaseDevice(nullptr);
    usb.reset();
    if (net) {
      EXPECT_TRUE(net->violations().empty()) << net->violations().front();
    }
    net.reset();
  }
};

TEST_P(EspLateHardFeatureAnswer, TheReadIsRightOrFailsNeverShifted) {
  for (const auto& c : kLateAnswerCases) run(c);
}

INSTANTIATE_TEST_SUITE_P(Links, EspLateHardFeatureAnswer, ::testing::Values(Link::Usb, Link::Network),
                         [](const ::testing::TestParamInfo<Link>& i) {
                           return std::string(i.param == Link::Usb ? "Usb" : "Network");
                         });

// ---- Entries the store does not hold

// What a device answers for an entry it does not hold is its own choice: a
// text of one $00 is an empty text, a text of no bytes is no text at all
// (the read waits for one and fails); integers read as zero or as erased
// flash. A nickname never written, then a whole store erased through the
// engine.
using Unset = testsupport::EspStore::UnsetText;
using UnsetValue = testsupport::EspStore::UnsetValue;

class EspStoreUnsetEntries : public EspStoreRig, public ::testing::WithParamInterface<Link> {};

TEST_P(EspStoreUnsetEntries, ANickNameNeverWrittenIsEmptyOrNoText) {
  const struct {
    const char* name;
    Form texts;
    Unset form;
    int result;
  } cases[] = {
      {"one $00 in a q answer", Form::ToolsText, Unset::EmptyText, fw::kNoError},
      {"one $00 in a v answer", Form::ToolsRaw, Unset::EmptyText, fw::kNoError},
      {"one $00 in an NVS frame", Form::Nvs, Unset::EmptyText, fw::kNoError},
      {"no bytes in a q answer", Form::ToolsText, Unset::NoText, fw::kReadError},
      {"no bytes in an NVS frame", Form::Nvs, Unset::NoText, fw::kReadError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    start(GetParam(), 114, {.texts = c.texts, .unsetTexts = c.form}, std::nullopt);
    ASSERT_EQ(engine.ReadConfig(), c.result);
    const TQX_FlashVariables& v = engine.FlashVariables();
    if (c.result == fw::kNoError) {
      EXPECT_TRUE(v.updated);
      EXPECT_EQ(v.NickName, "");
      EXPECT_EQ(v.ReservedString1, "spare");
      EXPECT_EQ(v.EspInteger(flashcfg::kKeyCustomer), 0x00002468u);
      EXPECT_TRUE(said("Reading successful"));
    } else {
      EXPECT_FALSE(v.updated);
      EXPECT_TRUE(said("Reading nick name failed"));
      EXPECT_FALSE(said("Reading successful"));
    }
    stop();
  }
}

TEST_P(EspStoreUnsetEntries, AnErasedStoreReadsAsTheDeviceAnswersEntriesItDoesNotHold) {
  const struct {
    const char* name;
    int firmware;  // 108: integers come in "q" answers, 114: in NVS frames
    UnsetValue form;
    uint32_t integer;
  } cases[] = {
      {"zero", 114, UnsetValue::Zero, 0},
      {"erased flash", 114, UnsetValue::Erased, 0xFFFFFFFFu},
      {"erased flash, q answers", 108, UnsetValue::Erased, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    start(GetParam(), c.firmware, {.unsetValues = c.form});
    ASSERT_EQ(select(), fw::kNoError) << engine.OpenErrorMsg();
    TQX_FlashVariables rec = engine.FlashVariables();
    rec.SpecialFlag = true;  // erase the whole store
    rec.ChangedFlags = flashcfg::kChangedSerial;
    ASSERT_EQ(engine.SetFlashVariables(rec, false), fw::kNoError);
    ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
    const TQX_FlashVariables& v = engine.FlashVariables();
    EXPECT_TRUE(v.updated);
    for (const auto& entry : kEspStoreIntegers) {
      const uint8_t key = entry.first;
      EXPECT_EQ(v.EspInteger(key), key == flashcfg::kKeyPassword && !withPassword() ? 0xFFFFFFFFu : c.integer)
          << "key " << int(key);
    }
    EXPECT_EQ(v.NickName, "");
    EXPECT_EQ(v.ReservedString1, "");
    EXPECT_FALSE(said("failed"));
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, EspStoreUnsetEntries, ::testing::Values(Link::Usb, Link::Network),
                         [](const ::testing::TestParamInfo<Link>& i) {
                           return std::string(i.param == Link::Usb ? "Usb" : "Network");
                         });

// ---- Answers that come late, twice or never

class EspStoreAnswerFates : public EspStoreRig, public ::testing::WithParamInterface<Link> {};

// The device is slow over one store read: its answer, and the answers to
// the commands after it, come only once the host has given the read up and
// started its next session (before the version report that answers the
// start). They belong to the session that asked: the read that gave up
// fails, and reads made again at once get every key its own value or fail,
// and one works within 15 s (once the late read's answer can no longer
// come: an answer bound of 8 s here, above the lateness).
TEST_P(EspStoreAnswerFates, ALateAnswerNeverReachesTheNextSession) {
  const struct {
    const char* name;
    int firmware;
    char id;
    uint8_t key;
    const char* failure;
  } rows[] = {
      {"mask, q answers", 108, 'i', flashcfg::kKeyMask, "Reading configuration failed"},
      {"mask, NVS answers", 114, 'i', flashcfg::kKeyMask, "Reading configuration failed"},
      {"nick name, q answer", 114, 's', flashcfg::kKeyNickName, "Reading nick name failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    setAnswerBoundMs(8000);
    start(GetParam(), row.firmware, {});
    applyHardFeatureTimeout();
    ASSERT_EQ(select(), fw::kNoError) << engine.OpenErrorMsg();
    expectStore("selection");
    messages.clear();
    setNextAnswerFate(row.id, row.key, Fate::UntilNextStart);
    const auto late = std::chrono::steady_clock::now();
    EXPECT_NE(engine.ReadConfig(), fw::kNoError);
    EXPECT_TRUE(said(row.failure));
    EXPECT_FALSE(said("Reading successful"));
    int result = fw::kReadError;
    while (result != fw::kNoError) {
      const bool due = std::chrono::steady_clock::now() - late >= std::chrono::seconds(15);
      messages.clear();
      result = engine.ReadConfig();
      EXPECT_TRUE(result == fw::kNoError || !due) << "no read works 15 s after the late answer";
      EXPECT_EQ(result == fw::kNoError, said("Reading successful"));
      if (due) break;
    }
    expectStore("the read that works");
    stop();
  }
}

// An answer the device gives twice is one answer: the read takes it once
// and every later key still gets its own. An answer never given fails its
// read, and the next read is right again (once the lost answer can no
// longer come: a short answer bound here).
TEST_P(EspStoreAnswerFates, ADoubledAnswerCountsOnceALostOneFailsOnlyItsRead) {
  const struct {
    const char* name;
    int firmware;
    char id;
    uint8_t key;
    Fate fate;
  } rows[] = {
      {"doubled, q answers", 108, 'i', flashcfg::kKeyIP, Fate::Doubled},
      {"doubled, NVS answers", 114, 'i', flashcfg::kKeyIP, Fate::Doubled},
      {"doubled nick name", 114, 's', flashcfg::kKeyNickName, Fate::Doubled},
      {"lost, q answers", 108, 'i', flashcfg::kKeyIP, Fate::Lost},
      {"lost nick name", 114, 's', flashcfg::kKeyNickName, Fate::Lost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    setAnswerBoundMs(1500);
    start(GetParam(), row.firmware, {});
    applyHardFeatureTimeout();
    ASSERT_EQ(select(), fw::kNoError) << engine.OpenErrorMsg();
    messages.clear();
    setNextAnswerFate(row.id, row.key, row.fate);
    const int result = engine.ReadConfig();
    if (row.fate == Fate::Doubled) {
      ASSERT_EQ(result, fw::kNoError);
      expectStore("read with the doubled answer");
    } else {
      EXPECT_NE(result, fw::kNoError);
      EXPECT_FALSE(said("Reading successful"));
      messages.clear();
      ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
      expectStore("the read after the lost answer");
    }
    stop();
  }
}

// A hard-feature request the device never answers (firmware 108, where the
// answer looks like any store answer): the device's word is never taken
// from a store answer, and the next read of the same object asks again and
// reads right.
TEST_P(EspStoreAnswerFates, AHardFeatureRequestNeverAnsweredIsAskedAgainAtTheNextOpen) {
  for (const bool readConfig : {false, true}) {
    SCOPED_TRACE(readConfig ? "configuration read" : "selection");
    messages.clear();
    setHardFeatureTimeoutMs(300);
    setAnswerBoundMs(1500);
    start(GetParam(), 108, {});
    applyHardFeatureTimeout();
    setNextHardFeatureAnswer(HowAnswered::Never);
    std::string error;
    if (readConfig)
      engine.ReadConfig();
    else
      engine.GetDeviceFirmwareVersionAndFlash(false, error);
    ASSERT_TRUE(engine.BaseDevice());
    EXPECT_EQ(engine.BaseDevice()->HardFeature32(), 0u);
    messages.clear();
    ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
    expectStore("the next read");
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, EspStoreAnswerFates, ::testing::Values(Link::Usb, Link::Network),
                         [](const ::testing::TestParamInfo<Link>& i) {
                           return std::string(i.param == Link::Usb ? "Usb" : "Network");
                         });

// ---- Operations that check the connected users first

// A device that never answers the hard-feature request (firmware 108): with
// the default answer bound the request's answer is owed longer than a write
// waits, so it holds the check of the connected users (a tools command),
// which fails as a read that got no answer. On an ESP device that counts as
// no other user: the update and the switch back to the factory partition
// go on. The held read never reaches the device. (The selection before
// runs with a short bound, only to save its wait.)
class EspUsersCheckHeld : public EspStoreRig {
 protected:
  // The device object as the operation finds it: the default answer bound,
  // and at its next open the hard-feature request reaches the device before
  // the engine's first command does (the device's first data came first).
  void defaultBoundAndRequestFirst() {
    auto* device = dynamic_cast<TQX_NetworkDevice*>(engine.BaseDevice().get());
    ASSERT_TRUE(device);
    TQX_NetworkTimings t = device->Timings();
    t.AnswerBoundMs = TStoreAnswers::kDefaultAnswerBoundMs;
    device->SetTimings(t);
    const int before = hardFeatureRequests();
    auto waited = std::make_shared<std::atomic<bool>>(false);
    device->SetOpenEndHook([this, before, waited] {
      if (waited->exchange(true)) return;
      EXPECT_TRUE(testsupport::Eventually([&] { return hardFeatureRequests() > before; }, 10000));
    });
  }
  int hardFeatureRequests() const {
    int n = 0;
    for (const auto& r : net->requests()) n += r.command == std::string("\x85\x45\x69\x05", 4);
    return n;
  }
};

TEST_F(EspUsersCheckHeld, AHeldUsersReadLetsTheUpdateAndTheSwitchGoOn) {
  const struct {
    const char* name;
    bool update;  // else the switch back to the factory partition
    const char* done;
  } rows[] = {
      {"firmware update", true, "Programming finished"},
      {"switch back to the factory partition", false, "Switched back to factory partition"},
  };
  const std::string usersRead("\x85\x42\x01", 3);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    setAnswerBoundMs(1500);
    start(Link::Network, 108, {});
    setNextHardFeatureAnswer(HowAnswered::Never);
    ASSERT_EQ(select(), fw::kNoError) << engine.OpenErrorMsg();
    ASSERT_EQ(engine.BaseDevice()->HardFeature32(), 0u);
    defaultBoundAndRequestFirst();
    messages.clear();
    // Asked again at the next open, and again never answered.
    setNextHardFeatureAnswer(HowAnswered::Never);
    lostBeforeRestart = logs.count(kDataConnectionLost);
    int result = fw::kNoError;
    if (row.update) {
      const auto image = std::filesystem::path(temp.path()) / "fw.bin";
      std::ofstream(image, std::ios::binary) << std::string(300, '\x5A');
      result = engine.DoUpdate(image.string(), false, 0xFFFFFFFFu);
    } else {
      result = engine.SwitchFactoryPartition();
    }
    EXPECT_EQ(result, fw::kNoError);
    EXPECT_TRUE(said("Error reading connected user: Read error, requested=16, received=0"));
    EXPECT_TRUE(said(row.done));
    EXPECT_FALSE(said("Write error"));
    int usersReads = 0;
    for (const auto& r : net->requests()) usersReads += r.command == usersRead;
    EXPECT_EQ(usersReads, 0) << "the held users read reached the device";
    stop();
  }
}

}  // namespace
