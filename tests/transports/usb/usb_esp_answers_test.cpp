// The answers of an ESP device on USB to the store reads of a library
// caller: each read gets its own key's value or none, and the device's
// hardware-feature word is only ever the hard-feature request's answer. On
// firmware 108 the request is answered with a "q" frame, the form of every
// store answer of that firmware.
#include <gtest/gtest.h>

#include <string>

#include "tests/transports/usb/usb_esp_test_device.h"

namespace {

using namespace usbesptest;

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

