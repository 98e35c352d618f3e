#pragma once
// USB vendor and product ids of the maker's devices: build-time constants.
// The udev rules (resources/udev) are generated from this file, so keep each
// value a plain "inline constexpr uint16_t kName = 0x....;" line.
//
// PLACEHOLDERS: the maker's own vendor id, the shared vendor id and the three
// product ids held under it are not known yet. The values below only stand in
// until the maker names the real ones; replace them here (and rebuild, which
// regenerates the udev rules) before the program is used with real devices.
// Tests use their own ids and never depend on these values.
#include <cstdint>

// The maker's own vendor id; product 3 is the HID application, 4 the HID boot
// loader (those two product ids are fixed).
inline constexpr uint16_t kUsbMakerVid = 0x1209;  // PLACEHOLDER
inline constexpr uint16_t kUsbMakerHidPid = 0x0003;
inline constexpr uint16_t kUsbMakerHidBootPid = 0x0004;

// The shared vendor id and the maker's three product ids under it.
inline constexpr uint16_t kUsbSharedVid = 0x16D0;         // PLACEHOLDER
inline constexpr uint16_t kUsbSharedCdcPid = 0x0F10;      // PLACEHOLDER: CDC device, ColdFire peer
inline constexpr uint16_t kUsbSharedHidBootPid = 0x0F11;  // PLACEHOLDER: HID boot loader
inline constexpr uint16_t kUsbSharedEspPid = 0x0F12;      // PLACEHOLDER: CDC device, ESP peer

// The ESP chip maker's generic ids, which the maker's ESP devices carry (fixed).
// Other products carry them too; such a device is taken for one of the maker's.
inline constexpr uint16_t kUsbEspVid = 0x303A;
inline constexpr uint16_t kUsbEspPid = 0x4001;
