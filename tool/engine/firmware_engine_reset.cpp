// Reset of a device and the wait for it to go away and come back: USB through
// the device-change notifications, network through ping.
#include "core/host_lookup.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "platform/clock.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/icmp_ping.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"
#include "transports/usb/usb_vidpid.h"

namespace {

// Number of pings spent waiting for a network device to stop answering. After each ping that
// succeeds there is a 50 ms pause.
constexpr int kGoingDownTries = 350;
// Number of tries per address while waiting for the device to answer again. Each try lasts at
// least kPingTimeoutMs.
constexpr int kComingBackTries = 30;
// Sleep slice used by WaitEvent and by the pauses between pings in waitForPing.
constexpr uint32_t kSliceMs = 100;

// Used only for log text. "?" covers any value outside the four listed states.
const char* stateName(TQX_WaitState s) {
  switch (s) {
    case waitNotSet: return "waitNotSet";
    case waitDetachAttach: return "waitDetachAttach";
    case waitDetachedAttach: return "waitDetachedAttach";
    case waitAttached: return "waitAttached";
  }
  return "?";
}

}  // namespace

// The :: prefix reaches the free function; without it, the same-named member would call itself.
bool TQXFirmwareClass::IsOwnUsbVidPid(const std::string& name) { return ::IsOwnUsbVidPid(name); }

// Sends the reset command, then waits for the device to go down and come back. On return, device
// holds FBaseDevice, which for USB is the object found again after the wait.
int TQXFirmwareClass::DoReset(std::shared_ptr<TQX_BaseDevice>& device, uint32_t serialNumber, bool newResetCommand) {
  Log(FLogId, kLogSeparator);
  DoMessage("Reset Q+X device...", mtInfo);
  if (!device) return fw::kInvalidParameter;
  const bool network = dynamic_cast<TQX_NetworkDevice*>(device.get()) != nullptr;
  // A fresh object after a wait is not open yet; a reset must reach it.
  if (!network && !device->PortIsOpened() && OpenDevice(device, true, false) != fw::kNoError) return fw::kOpenError;
  Log(FLogId, "DoReset: Send reset cmd");
  // A USB device may go away before the command is known to be sent (or a
  // loaded machine come late to its wait): the wait begins before the
  // command goes, so that its detach is seen.
  if (!network) {
    StartUsbWait();
    // Tells waitDeviceReadyUsb not to restart the wait states. Restarting would erase a detach
    // already recorded.
    FUsbWaitBegun = true;
  }
  int result = WriteDevice(device, newResetCommand ? kCmdResetNew : kCmdReset);
  if (result == fw::kNoError) result = WaitCmdsSend(device);
  bool portClosed = false;
  if (result != fw::kNoError) {
    if (network) {
      // A restarting device drops its connection: not an error.
      Log(FLogId, "RemoteDevice: erzwinge Ende");
      CloseDevice(device, true);
      result = fw::kNoError;
    } else {
      // Returning the states to waitNotSet makes the notification handlers ignore the device's
      // later detach and attach events.
      FUsbWaitBegun = false;
      FWaitState = FWaitStatePort = waitNotSet;
      DoMessage("Reset failed: " + FWResultToText(result), mtErr);
      CloseDevice(device, false);
      return result;
    }
    // Tells the network wait that a device which never stops answering pings is still acceptable.
    portClosed = true;
  }
  // The wait works on FBaseDevice, so the device passed in must become FBaseDevice first.
  if (device != FBaseDevice) replaceDevice(device);
  result = WaitDeviceReady(serialNumber, portClosed);
  device = FBaseDevice;
  ProcessMessages();
  return result;
}

int TQXFirmwareClass::WaitDeviceReady(uint32_t serialNumber, bool portClosed) {
  if (!FBaseDevice) return fw::kInvalidParameter;
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(FBaseDevice.get())) return waitDeviceReadyNetwork(*net, portClosed);
  return waitDeviceReadyUsb(serialNumber);
}

// Phase one pings until the first failure, meaning the device went down. Phase two pings the
// candidate addresses until one answers. If no ping fails, the result is kNoReset, unless the port
// was already closed.
int TQXFirmwareClass::waitDeviceReadyNetwork(TQX_NetworkDevice& net, bool portClosed) {
  // keep holds its own reference to the device that is closed at the end.
  const auto keep = FBaseDevice;
  Log(FLogId, kLogSeparator);
  DoMessage("Waiting for device reset...", mtInfo);
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, kGoingDownTries, "");
  int result = fw::kNoError;
  bool failed = false;
  std::string err;
  for (int i = 0; i < kGoingDownTries && !failed; ++i) {
    if (FCancelUpdate) break;
    failed = !PingIP(net.DeviceIP(), kPingTimeoutMs, err);
    DoProgress(tpt_StepBy, 1, "");
    ProcessMessages();
    if (!failed) sleepMs(50);
  }
  if (FCancelUpdate) {
    result = fw::kCanceled;
  } else if (!failed) {
    if (portClosed) {
      Log(FLogId, "TQXFirmwareClass.WaitDeviceReady reset failed: no ping failure -> ok after port closed");
    } else {
      LogError(FLogId, "TQXFirmwareClass.WaitDeviceReady reset failed: no ping failure");
      result = fw::kNoReset;
    }
  } else {
    std::vector<std::string> candidates;
    const std::string fallback = !FFlashNewIP.empty() ? FFlashNewIP : net.DeviceIP();
    // A new host name overrides the stored address. If the lookup fails, the fallback is used; a
    // single address is stored at once; several are all tried in order.
    if (FFlashNewHost.empty()) {
      candidates.push_back(fallback);
    } else {
      std::string error;
      auto ips = GetHostIPs(FFlashNewHost, error);
      if (!ips || ips->empty()) {
        Log(FLogId, "TQXFirmwareClass.WaitDeviceReady GetIPFromHost(" + FFlashNewHost + ") failed: " + error);
        candidates.push_back(fallback);
      } else if (ips->size() == 1) {
        FFlashNewIP = ips->front();
        Log(FLogId, "TQXFirmwareClass.WaitDeviceReady GetIPFromHost(" + FFlashNewHost + ") -> " + FFlashNewIP);
        candidates.push_back(FFlashNewIP);
      } else {
        for (const auto& ip : *ips)
          Log(FLogId, "TQXFirmwareClass.WaitDeviceReady GetIPFromHost(" + FFlashNewHost + ") -> " + ip);
        candidates = *ips;
      }
    }
    result = fw::kNoReset;
    for (const auto& address : candidates) {
      if (waitForPing(address)) {
        // With several candidates, the address that answered is stored for later use.
        if (candidates.size() > 1) FFlashNewIP = address;
        result = fw::kNoError;
        break;
      }
      if (FCancelUpdate) break;
    }
    // A cancel yields kCanceled unless an address had already answered.
    if (FCancelUpdate && result != fw::kNoError) result = fw::kCanceled;
    if (result == fw::kNoReset) LogError(FLogId, "TQXFirmwareClass.WaitDeviceReady reset failed: no ping success");
  }
  DoProgress(tpt_SetPosition, 0, "");
  CloseDevice(keep, result == fw::kNoError);
  ProcessMessages();
  if (result == fw::kNoError) FZustandNachReset = true;
  return result;
}

// Returns true on the first answer. It returns false on cancel, or after all 30 tries of at least
// kPingTimeoutMs each.
bool TQXFirmwareClass::waitForPing(const std::string& address) {
  Log(FLogId, "TQXFirmwareClass.WaitForPing " + address);
  DoMessage("Waiting for device IP " + address + "...", mtInfo);
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, kComingBackTries, "");
  auto& clk = platform::clock();
  std::string err;
  for (int i = 0; i < kComingBackTries; ++i) {
    if (FCancelUpdate) return false;
    const uint32_t start = clk.ticks32();
    if (PingIP(address, kPingTimeoutMs, err)) return true;
    // A ping that fails at once (unreachable network, ICMP error) still
    // counts as a full try, so the wait lasts as long as the device needs.
    while (clk.ticks32() - start < kPingTimeoutMs && !FCancelUpdate) {
      ProcessMessages();
      // Sleeps in slices of at most 100 ms and shortens the last one to end at the timeout. For
      // example, with 70 ms of the try left, it sleeps 70 ms.
      sleepMs(std::min<uint32_t>(kSliceMs, kPingTimeoutMs - (clk.ticks32() - start)));
    }
    DoProgress(tpt_StepBy, 1, "");
  }
  return false;
}

void TQXFirmwareClass::SetWaitedDevice(const std::string& usbName, const std::string& devicePath) {
  FUsbName = usbName;
  FDevicePath = devicePath;
}

// FWaitEvent is cleared so that a signal left over from an earlier wait cannot end this one.
void TQXFirmwareClass::StartUsbWait() {
  FWaitEvent = false;
  FWaitState = waitDetachAttach;
  FWaitStatePort = waitDetachAttach;
  Log(FLogId, "TQXFirmwareClass.WaitDeviceReady FWaitState=waitDetachAttach, FWaitStatePort=waitDetachAttach");
}

// Closes the device and waits for the notification handlers to set FWaitEvent. The wait is 600
// slices (60 s) for an ESP peer and 50 slices (5 s) otherwise. The device is then looked up by
// serial number, even after a timeout.
int TQXFirmwareClass::waitDeviceReadyUsb(uint32_t serialNumber) {
  if (!FUsbWaitBegun) StartUsbWait();
  FUsbWaitBegun = false;
  Log(FLogId, kLogSeparator);
  DoMessage("Waiting for device reset...", mtInfo);
  const bool esp = FBaseDevice->PeerType() == ptESP;
  CloseDevice(FBaseDevice, false);
  int result = fw::kNoError;
  // On timeout, no detach seen gives kNoReset. A detach without an attach only informs the user,
  // and the result stays kNoError.
  if (!WaitEvent(esp ? 600 : 50)) {
    if (FCancelUpdate) {
      result = fw::kCanceled;
    } else if (FWaitState == waitDetachAttach) {
      result = fw::kNoReset;
    } else if (FWaitState == waitDetachedAttach) {
      const std::string text = "Device will be installed. Please confirm when installation has finished";
      Log(FLogId, text);
      if (OnInform) OnInform(text);
    }
  }
  auto fresh = GetNewUsbItem(serialNumber);
  replaceDevice(fresh);
  if (!fresh) {
    LogError(FLogId, "No Q+X device found");
    // A cancel stays the result even when no device is found.
    if (result != fw::kCanceled) result = fw::kDeviceMissing;
  } else if (result != fw::kNoError) {
    Log(FLogId, "TQXFirmwareClass.WaitDeviceReady device found: " + FWResultToText(result));
  } else {
    DoMessage("...announced", mtInfo);
  }
  if (result == fw::kNoError) FZustandNachReset = true;
  Log(FLogId, "Waiting finished");
  return result;
}

// Checks FWaitEvent slices + 1 times with a 100 ms sleep between checks. For slices = 50, it
// checks at 0, 100, … 5000 ms. The logged ms value counts slices, not measured time.
bool TQXFirmwareClass::WaitEvent(int slices) {
  DoProgress(tpt_SetPosition, 0, "seconds");
  DoProgress(tpt_SetMax, slices, "seconds");
  bool signaled = false;
  int i = 0;
  for (; i <= slices; ++i) {
    if (FWaitEvent) {
      Log(FLogId, "WaitEvent: signaled, ms=" + std::to_string(i * 100));
      signaled = true;
      break;
    }
    if (i == slices || FCancelUpdate) break;
    sleepMs(kSliceMs);
    DoProgress(tpt_StepBy, 1, "seconds");
    ProcessMessages();
  }
  if (!signaled) Log(FLogId, FCancelUpdate ? "WaitEvent: canceled" : "WaitEvent: Timeout");
  DoProgress(tpt_SetPosition, 0, "seconds");
  return signaled;
}

// Enumerates again and returns a new device object built from the first entry that has a matching
// serial number and a valid USB state. Returns nullptr if there is none.
std::shared_ptr<TQX_BaseDevice> TQXFirmwareClass::GetNewUsbItem(uint32_t serialNumber) {
  Log(FLogId, "TQXFirmwareClass.GetNewUsbItem serialNumber 0x" + IntToHex(serialNumber, 8));
  EnumUsbDevices();
  for (int i = 0; i < FEnumUsbList->Count(); ++i) {
    auto* usb = dynamic_cast<TQX_UsbDevice*>(FEnumUsbList->Items(i).get());
    if (!usb) {
      LogError(FLogId, "TQXFirmwareClass.GetNewUsbItem item " + std::to_string(i) + " missing");
      continue;
    }
    const uint32_t sn = usb->GetSerialNumberValue();
    if (sn != serialNumber) {
      Log(FLogId, "TQXFirmwareClass.GetNewUsbItem item " + std::to_string(i) + " serialNumber 0x" +
                      IntToHex(sn, 8) + " differs");
      continue;
    }
    if (!usb->IsValidUsbState()) {
      LogError(FLogId, "TQXFirmwareClass.GetNewUsbItem item " + std::to_string(i) + " invalid USB state");
      continue;
    }
    return std::make_shared<TQX_UsbDevice>(FLogId, -1, nullptr, false, *usb);
  }
  Log(FLogId, "TQXFirmwareClass.GetNewUsbItem serialNumber 0x" + IntToHex(serialNumber, 8) + " not found");
  return nullptr;
}

// ---- Notifications. Names compare whole: a serial or port that merely
// contains ours is another device.

void TQXFirmwareClass::UsbDetached(const std::string& name) {
  Log(FLogId, "TQXFirmwareClass.UsbDetached " + name);
  // Only a detach that has our own VID/PID and exactly the waited name advances the state.
  if (!IsOwnUsbVidPid(name) || FUsbName.empty() || name != FUsbName) return;
  if (FWaitState == waitDetachAttach) {
    DoMessage("...resetted", mtInfo);
    FWaitState = waitDetachedAttach;
  } else if (FWaitState != waitNotSet) {
    LogError(FLogId, "TQXFirmwareClass.UsbDetached unexpected in state " + std::string(stateName(FWaitState)));
  }
}

void TQXFirmwareClass::UsbAttached(const std::string& name) {
  Log(FLogId, "TQXFirmwareClass.UsbAttached " + name);
  // Any attach with our own VID/PID advances the USB tracker; the name is not compared here.
  if (!IsOwnUsbVidPid(name)) return;
  if (FWaitState == waitDetachedAttach) {
    FWaitState = waitAttached;
    // The event fires only once both trackers are done: the port tracker is either unused or
    // already attached. Otherwise PortAttached fires the event later.
    if (FWaitStatePort == waitNotSet || FWaitStatePort == waitAttached) FWaitEvent = true;
  } else if (FWaitState != waitNotSet) {
    LogError(FLogId, "TQXFirmwareClass.UsbAttached unexpected in state " + std::string(stateName(FWaitState)));
  }
}

void TQXFirmwareClass::PortDetached(const std::string& name) {
  Log(FLogId, "TQXFirmwareClass.PortDetached " + name);
  if (name.empty() || FDevicePath.empty() || name != FDevicePath) return;
  if (FWaitStatePort == waitDetachAttach) {
    FWaitStatePort = waitDetachedAttach;
  } else if (FWaitState != waitNotSet || FWaitStatePort != waitNotSet) {
    LogError(FLogId, "TQXFirmwareClass.PortDetached unexpected in state " + std::string(stateName(FWaitStatePort)));
  }
}

void TQXFirmwareClass::PortAttached(const std::string& name) {
  Log(FLogId, "TQXFirmwareClass.PortAttached " + name);
  if (FWaitStatePort == waitDetachedAttach) {
    FWaitStatePort = waitAttached;
    // Together with the check in UsbAttached, whichever attach arrives last sets FWaitEvent.
    if (FWaitState == waitAttached) FWaitEvent = true;
  } else if (FWaitStatePort != waitNotSet) {
    Log(FLogId, "TQXFirmwareClass.PortAttached in state " + std::string(stateName(FWaitStatePort)));
  }
}
