/*
 * Gives each CAN test a freshly reset fake adapter library bound by its path, with log lines going
 * to the fixture's capture, and releases it afterwards. It also builds devices on that binding,
 * waits for the reader to catch up with the queued frames, and collects what was written per
 * identifier. SetUp must have bound the library before Make or Open runs. TearDown frees the
 * shared items before it unbinds the library.
 */
#include "tests/library/devices/can/can_test_support.h"

#include "tests/support/eventually.h"
#include "tests/support/frame_builders.h"

namespace cantest {

void CanFixture::SetUp() {
  fakepcan::Reset();
  ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
}

void CanFixture::TearDown() {
  TCorvaItem::FreeShared();
  PCANBasicUnbind();
}

std::shared_ptr<TQX_CANDeviceItem> CanFixture::Make(uint8_t node, uint8_t channel) {
  return std::make_shared<TQX_CANDeviceItem>(logs.id(), 1, nullptr, false, "CORVA", node, channel, kType);
}

std::shared_ptr<TQX_CANDeviceItem> CanFixture::Open(uint8_t node, uint8_t channel) {
  auto d = Make(node, channel);
  std::string err;
  EXPECT_TRUE(d->OpenPort(err)) << err;
  return d;
}

void CanFixture::Drain() {
  const uint64_t idle = fakepcan::IdleReads();
  // The count taken before waiting must grow, so an empty poll has to follow the last queued
  // frame, not only come before it.
  ASSERT_TRUE(testsupport::Eventually([&] { return fakepcan::PendingRx() == 0 && fakepcan::IdleReads() > idle; }));
}

std::string CanFixture::Sent(uint32_t id) {
  std::string s;
  for (const TPCANMsg& m : fakepcan::Written())
    if (m.ID == id) s.append(reinterpret_cast<const char*>(m.DATA), m.LEN);
  return s;
}

std::string FrameEndingWith(const std::string& end) {
  // Tries each value of the last payload byte. The builder adds a check byte and the end byte, and
  // the last byte of end has to come out as that check byte. The result is empty if no value fits.
  for (int x = 0; x < 256; ++x) {
    const std::string payload = "\x70\x21\x10\x20\x30\x40\x50" + std::string(1, static_cast<char>(x));
    const std::string frame = testsupport::LegacyFrame(payload + end.substr(0, end.size() - 1));
    if (frame.ends_with(end + '\xBF')) return frame;
  }
  return {};
}

}  // namespace cantest
