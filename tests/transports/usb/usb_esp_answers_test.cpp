// The answers of an ESP device on USB to the store reads of a library
// caller: each read gets its own key's value or none, and the device's
// hardware-feature word is only ever the hard-feature request's answer. On
// firmware 108 the request is answered with a "q" frame, the form of every
// store answer of that firmware.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/eventually.h"
#include "tests/transports/usb/usb_test_util.h"

namespace {

using testsupport::Eventually;
using testsupport::UsbEmulator;
using How = testsupport::EspStore::HardFeatureAnswer;

constexpr uint32_t kWord = 0x47;
// Store integers, each a value of its own (key 5 is the word).
const std::map<uint8_t, uint32_t> kIntegers = {{0, 0x1A2B3C4D}, {2, 0x0501A8C0}, {3, 0x00FFFFFF}, {5, kWord}};

std::string Le32(uint32_t v) { return testsupport::EspStoreIntegerBytes(v); }
std::string ReadInt(uint8_t key) { return testsupport::EspStoreReadCommand('i', key); }
uint32_t Value(uint8_t key) { return kIntegers.at(key); }

class UsbEspAnswers : public ::testing::Test {
 protected:
  std::unique_ptr<UsbEmulator> esp108() {
    auto dev = std::make_unique<UsbEmulator>(UsbEmulator::Options{.personality = UsbEmulator::Personality::Esp,
                                                                  .firmwareVersion = 108,
                                                                  .hardFeature = kWord,
                                                                  .dataIntervalMs = 0});
    for (const auto& [key, value] : kIntegers) dev->setStoreInt(key, value);
    return dev;
  }
  // The answer the device object kept for the read of key, once there.
  std::string taken(TQX_UsbDevice& d, uint8_t key) {
    std::string payload;
    Eventually([&] { return d.StoreAnswers().Take('i', key, payload, logs.id(), "Test"); }, 3000);
    return payload;
  }
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
};

// The request's answer comes late, after the answer to the command that
// followed it: reads made as soon as the request ran out each get their own
// key's value, and the word is never a store answer's.
TEST_F(UsbEspAnswers, AHardFeatureAnswerAfterLaterAnswersIsNeverAStoreAnswer) {
  auto dev = esp108();
  dev->setNextHardFeatureAnswer(How::AfterNextCommand);
  auto d = usbtest::MakeUsbDevice(*dev, logs.id(), "ZEB2_Esp");
  d->SetHardFeatureTimeoutMs(300);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return !d->ReadHardFeatureRequested(); }, 3000));
  for (const uint8_t key : {0, 2, 3}) ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
  for (const uint8_t key : {0, 2, 3}) EXPECT_EQ(taken(*d, key), Le32(Value(key))) << "key " << int(key);
  EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 3000)) << std::hex << d->HardFeature32();
  d->ClosePort();
}

// With Opt7019 the request's answer goes to the receive ring as a report and
// the request stays waiting until it runs out: the store reads after it get
// their own values, and the word is never taken from one of them.
TEST_F(UsbEspAnswers, WithOpt7019TheRequestsAnswerIsNoStoreAnswerAndNoneIsTakenForIt) {
  auto dev = esp108();
  auto d = usbtest::MakeUsbDevice(*dev, logs.id(), "ZEB2_Esp");
  d->SetOpt7019(true);
  d->SetHardFeatureTimeoutMs(300);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return logs.count("response to readHardFeature") >= 1; }, 3000));
  ASSERT_TRUE(Eventually([&] { return !d->ReadHardFeatureRequested(); }, 3000));
  for (const uint8_t key : {0, 2, 3}) ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
  for (const uint8_t key : {0, 2, 3}) EXPECT_EQ(taken(*d, key), Le32(Value(key))) << "key " << int(key);
  EXPECT_NE(d->HardFeature32(), Value(0));
  EXPECT_NE(d->HardFeature32(), Value(2));
  d->ClosePort();
}

}  // namespace
