#pragma once
// TQXFirmwareClass: the firmware and configuration engine of the tool.
//
// The main window creates one engine, hands it the selected device
// (SetBaseDevice) and calls its operations: version and configuration read at
// selection, connected-user check, configuration read and write, firmware
// update, reset and wait, factory partition and service operations. Each
// operation runs on the calling (UI) thread, opens the device at its start and
// closes it at its end, reports through OnMessage and OnProgress (called
// directly, on that thread) and returns one of the result codes below
// (FWResultToText gives their texts).
//
// Waits (command queue, reset and return of a device, pings) let pending UI
// events run through the EventPump (SetEventPump); the window's device-change
// handler then calls UsbDetached/UsbAttached/PortDetached/PortAttached. The
// window holds its own busy state for the whole operation and defers a
// re-enumeration until it ends.
//
// Ownership: devices are shared (std::shared_ptr). A reset wait replaces the
// current device with a fresh object for the same serial number; after every
// engine call the window takes BaseDevice() again. The engine's report reader
// belongs to the current device and is released whenever that changes.
//
// Time: every duration is measured on the process clock (platform/clock.h)
// and every pause sleeps on it, so tests run the waits on a fake clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base_device.h"
#include "tool/engine/event_pump.h"
#include "tool/engine/flash_variables.h"
#include "tool/engine/srecord.h"

class TQX_LocalDeviceList;
class TQX_ReportDevice;
class TQX_UsbDevice;
class TQX_NetworkDevice;

enum TMessageType { mtInfo, mtOk, mtErr, mtErrInfo, mtWarning };
enum TProgressType { tpt_SetMax, tpt_SetPosition, tpt_StepBy };
enum TQX_WaitState { waitNotSet, waitDetachAttach, waitDetachedAttach, waitAttached };

class TQXFirmwareClass;
using TNotifyMessage = std::function<void(TQXFirmwareClass* Sender, const std::string& Text, TMessageType mType)>;
using TNotifyProgress =
    std::function<void(TQXFirmwareClass* Sender, TProgressType ProgessType, int Value, const std::string& unitText)>;
// The configuration dialogs' apply event.
using TNotifyConfig = std::function<void(void* Sender, const TQX_FlashVariables& configFlash)>;
// A modal Yes/No question (true: Yes).
using TNotifyConfirm = std::function<bool(const std::string& Question)>;
// A modal message the user confirms with OK.
using TNotifyInform = std::function<void(const std::string& Text)>;

// The engine's result codes.
namespace fw {
// Device code this build does not carry: nothing was sent to the device.
inline constexpr int kTimerPatchMissing = -23;
inline constexpr int kSystemCodeMissing = -22;
inline constexpr int kHardwareFault = -20;
inline constexpr int kReferenceClockError = -19;
inline constexpr int kRePowerNeeded = -18;
inline constexpr int kTooManyUser = -17;
inline constexpr int kNoReset = -16;
inline constexpr int kNotFirmwareFile = -15;
inline constexpr int kNotBootloaderFile = -14;
inline constexpr int kNetworkNotSupported = -13;
inline constexpr int kCommandDenied = -12;
inline constexpr int kNoConnection = -11;
inline constexpr int kTimeout = -10;
inline constexpr int kDeviceMissing = -9;
inline constexpr int kInvalidParameter = -8;
inline constexpr int kDownloadFailed = -7;
inline constexpr int kProgrammingFailed = -6;
inline constexpr int kReadError = -5;
inline constexpr int kFormatError = -4;
inline constexpr int kWriteError = -3;
inline constexpr int kOpenError = -2;
inline constexpr int kFileNotFound = -1;
inline constexpr int kNoError = 0;
inline constexpr int kCanceled = 1;
inline constexpr int kFlashUnchanged = 2;
}  // namespace fw

// Text of a result code; another value gives "Unknown: " + decimal.
std::string FWResultToText(int code);
// The text of fw::kSystemCodeMissing, also the refusal of a configuration
// write that would need the routine.
inline constexpr const char* kSystemCodeMissingText =
    "Resource SYSTEMCODE missing: this build cannot update ColdFire devices";
// BE32 as 4 bytes.
std::string CardinalToByteString(uint32_t value);
// "" for no device; network: "Host: " + host name, else "IP: " + address;
// any other device "USB: " + its display name.
std::string GetDeviceDescription(const TQX_BaseDevice* device);
// The file name marks an image the device deciphers itself ("_Blow" in
// the file's own name).
bool IsEncipheredImageName(const std::string& filename);
// 61 "*": the separator of engine messages.
extern const char* const kEngineMessageSeparator;

class TQXFirmwareClass {
 public:
  static constexpr int MaxLengthNickName = 40;
  // Device commands.
  static const std::string kCmdVersion;       // $81
  static const std::string kCmdReset;         // $85 $50
  static const std::string kCmdResetNew;      // $85 $51
  static const std::string kCmdStop;          // $85 $60
  static const std::string kCmdRun;           // $85 $32
  static const std::string kCmdProgram;       // $85 $30
  static const std::string kCmdFactory;       // $85 $31

  explicit TQXFirmwareClass(int aLogId);
  ~TQXFirmwareClass();
  TQXFirmwareClass(const TQXFirmwareClass&) = delete;
  TQXFirmwareClass& operator=(const TQXFirmwareClass&) = delete;

  // ---- Events and seams
  TNotifyMessage OnMessage;
  TNotifyProgress OnProgress;
  TNotifyConfirm OnConfirm;  // unset: "No"
  TNotifyInform OnInform;    // unset: logged only
  std::function<void()> OnBeep;  // the system beep
  void SetEventPump(EventPump* pump) { FEventPump = pump; }

  // ---- Devices
  // Enumerates the USB devices again (the old list's devices live on with
  // whoever holds them); the number found.
  int EnumUsbDevices();
  std::shared_ptr<TQX_BaseDevice> GetUsbDevice(int index) const;
  std::shared_ptr<TQX_BaseDevice> UsbDevices(int index) const { return GetUsbDevice(index); }
  int UsbDeviceCount();
  const std::shared_ptr<TQX_BaseDevice>& BaseDevice() const { return FBaseDevice; }
  void SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device);
  bool IsDeviceBootloader() const { return IsDeviceBootloader(FBaseDevice.get()); }
  static bool IsDeviceBootloader(const TQX_BaseDevice* item);
  static bool IsDeviceOldBootloader(const TQX_BaseDevice* item);
  // 0 for the boot-loader serial "V1.0"; the serial text before "_" as
  // hexadecimal; $FFFFFFFF when that is no number.
  static uint32_t GetUsbSerialNumber(const TQX_BaseDevice* item);
  bool HasUniqueUSBSerialNumber() const;
  bool IsUniqueSerialNumber(uint32_t serialNumber) const;
  // The scrambled login string for network devices (never logged).
  void SetCryptPassword(const std::string& value) { FCryptPassword = value; }

  // ---- Device-change notifications (from the window, on the UI thread)
  void PortAttached(const std::string& name);
  void PortDetached(const std::string& name);
  void UsbAttached(const std::string& name);
  void UsbDetached(const std::string& name);
  static bool IsOwnUsbVidPid(const std::string& name);
  // The identity a USB wait looks for (an open of a USB device sets it).
  void SetWaitedDevice(const std::string& usbName, const std::string& devicePath);
  // The start of a USB wait: event reset, both states waitDetachAttach.
  void StartUsbWait();

  // ---- Operations
  int GetDeviceFirmwareVersionAndFlash(bool forceReadFlash, std::string& errorText);
  int ReadConfig();
  int SetFlashVariables(const TQX_FlashVariables& flashVariables, bool DoReset);
  // resetSerialNumber $FFFFFFFF: the serial number of the connected USB device.
  int DoUpdate(const std::string& filename, bool updateBootloader, uint32_t resetSerialNumber);
  int CheckConnectedUser();
  int CheckRemoteAccess();
  bool CheckLogin() const;
  // The result for device code an update of the current device needs and
  // this build lacks (kSystemCodeMissing, kTimerPatchMissing); kNoError when
  // all is there or there is no device. DoUpdate refuses with it before the
  // device hears of the update.
  int MissingDeviceCode() const;
  int SwitchFactoryPartition();
  int DoCopyFlashToRAM();
  int TestFunction(int WhatToDo, const std::string& Option);

  // ---- Shared steps (used by every operation; public for the tests)
  int OpenDevice(const std::shared_ptr<TQX_BaseDevice>& device, bool toolsMode, bool showMessages);
  void CloseDevice(const std::shared_ptr<TQX_BaseDevice>& device, bool force);
  int WriteDevice(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& command);
  void ReadDevice(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t address, std::string& data, uint8_t count);
  void ReadStatus(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t parameter, std::string& data,
                  uint8_t count);
  void ReadUntilEmpty();
  int WaitCmdsSend(const std::shared_ptr<TQX_BaseDevice>& device);
  void ClearDeviceOpen();
  TQX_Result GetReport(std::string& report);
  int ReadFlashCF(const std::shared_ptr<TQX_BaseDevice>& device);
  void WaitForPeerType(TQX_BaseDevice& device);
  int ReadFlashESP(const std::shared_ptr<TQX_BaseDevice>& device);
  int NVSReadString(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, std::string& text);
  int GetDeviceFirmwareVersion_intern(const std::shared_ptr<TQX_BaseDevice>& device, std::string& errorText);
  int DoReset(std::shared_ptr<TQX_BaseDevice>& device, uint32_t serialNumber, bool newResetCommand);
  int WaitDeviceReady(uint32_t serialNumber, bool portClosed);
  bool WaitEvent(int slices);
  std::shared_ptr<TQX_BaseDevice> GetNewUsbItem(uint32_t serialNumber);
  // Configuration write.
  int WriteFlashCFCmd(const std::shared_ptr<TQX_BaseDevice>& device);
  int WriteFlashCF(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t length);
  int WriteFlashESP(const std::shared_ptr<TQX_BaseDevice>& device);
  int NVSClear(const std::shared_ptr<TQX_BaseDevice>& device);
  int NVSWriteInteger(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, uint32_t value);
  int NVSWriteString(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, const std::string& text);
  int CheckFirmwareVersionCF(const std::shared_ptr<TQX_BaseDevice>& device, bool showMessages);
  // ColdFire transfer.
  int ClearCheckSumRange();
  int TransmitCode(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename, bool updateBootloader);
  int TransmitSystemCode();
  int InitializeSystemCode(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& firstSource,
                           const std::string& lastSource, const std::string& destination);
  int TransmitData(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t address, const std::string& data,
                   uint32_t addressMask);
  int CheckProgrammingStatus(const std::shared_ptr<TQX_BaseDevice>& device);
  // ESP image.
  int TransmitESPCode(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename);
  int WaitESPReady(const std::shared_ptr<TQX_BaseDevice>& device);
  void ClearFlashVariables();
  void ClearVersion();
  void ClearAll();

  // ---- Properties
  bool CancelUpdate() const { return FCancelUpdate; }
  // Asks the running transfer or wait to stop. Ignored while the device
  // programs itself (from a ColdFire update's programming command, from an
  // ESP update's partition switch, to the end of the update): the wait for
  // the device then runs to its end.
  void SetCancelUpdate(bool v);
  // Called when a Cancel stops counting and when it counts again (the
  // window greys its Cancel button meanwhile).
  std::function<void(bool allowed)> OnCancelAllowed;
  bool LowLevelLog() const { return FLowLevelLog; }
  void SetLowLevelLog(bool v) { FLowLevelLog = v; }
  bool ReportExcludedAddresses() const { return FReportExcludedAddresses; }
  void SetReportExcludedAddresses(bool v) { FReportExcludedAddresses = v; }
  const std::string& FlashNewHost() const { return FFlashNewHost; }
  const std::string& FlashNewIP() const { return FFlashNewIP; }
  const TQX_FlashVariables& FlashVariables() const { return FFlashVariables; }
  // The window edits the record between a read and the write it applies.
  TQX_FlashVariables& MutableFlashVariables() { return FFlashVariables; }
  int FirmwareVersion() const { return FFirmwareVersion; }
  const std::string& FPGAVersion() const { return FFPGAVersion; }
  int FWMajor() const { return FFWMajor; }
  int FWMinor() const { return FFWMinor; }
  const std::string& FWVersionString() const { return FFWVersionString; }
  const std::string& VersionDate() const { return FVersionDate; }
  uint16_t VersionFeature() const { return FVersionFeature; }
  const std::string& VersionFeatureString() const { return FVersionFeatureString; }
  const std::string& VersionIPString() const { return FVersionIPString; }
  uint32_t VersionSerialNumber() const { return FVersionSerialNumber; }
  const std::string& VersionString() const { return FVersionString; }
  TQX_WaitState WaitState() const { return FWaitState; }
  TQX_WaitState WaitStatePort() const { return FWaitStatePort; }
  bool ZustandNachReset() const { return FZustandNachReset; }
  int DeviceResult() const { return FDeviceResult; }
  const std::string& ConnectedUserString() const { return FConnectedUserString; }
  const std::string& OpenErrorMsg() const { return FOpenErrorMsg; }
  const std::string& UsbName() const { return FUsbName; }
  const std::string& DevicePath() const { return FDevicePath; }
  uint16_t UseServerPort() const { return FUseServerPort; }
  const std::string& FlashVariablesBuffer() const { return FFlashVariablesBuffer; }
  bool WaitEventSet() const { return FWaitEvent; }
  uint32_t CodeCount() const { return FCodeCount; }
  uint32_t MinAdr() const { return FminAdr; }
  uint32_t MaxAdr() const { return FmaxAdr; }

  void DoMessage(const std::string& text, TMessageType kind);
  void DoProgress(TProgressType kind, int value, const std::string& unitText);
  // Lets pending UI events run (the event pump), if one is set.
  void ProcessMessages();

 private:
  // Every change of the current device goes through here: the report reader
  // serves one device only.
  void replaceDevice(std::shared_ptr<TQX_BaseDevice> device);
  void report(bool showMessages, const std::string& text, TMessageType kind);
  void sleepMs(uint32_t ms);
  int waitDeviceReadyNetwork(TQX_NetworkDevice& net, bool portClosed);
  int waitDeviceReadyUsb(uint32_t serialNumber);
  bool waitForPing(const std::string& address);
  int writeNoRepeat(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& command, const char* what);
  int readEspInteger(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, uint32_t& value);
  bool waitForHardFeatureAnswer(TQX_BaseDevice& device);
  std::string slotText(const std::string& slot) const;
  // The last ColdFire block read into FFlashVariables.
  void decodeBlock();
  void clearToolsRing(TQX_BaseDevice& device);
  int checkUsersBefore(const std::string& deniedText);
  // Cancel test and parse of one line of a transfer; non-zero ends it.
  int nextRecord(const std::string& line, TSRecord& rec);
  // Firmware 60 to 62 of a ColdFire device needs the timer routine first.
  bool needsTimerPatch(bool esp) const;
  // The step after which the device programs itself: true (and Cancel
  // ignored from here to the end of the update) unless a Cancel came before,
  // which ends the update ("Canceled by user").
  bool deviceTakesOver();
  void releaseCancel();
  int doUpdateSteps(std::shared_ptr<TQX_BaseDevice> device, const std::string& filename, bool updateBootloader,
                    uint32_t resetSerialNumber, uint32_t serial, bool inBootLoader, bool esp, bool network,
                    bool& needReset);
  // The ESP branch of an update: image, programming, ready wait, switch.
  int TransmitESPImage(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename);
  int testBootloader(std::shared_ptr<TQX_BaseDevice> device);
  int testRead(const std::shared_ptr<TQX_BaseDevice>& device, int WhatToDo, const std::string& Option);

  int FLogId;
  bool FLowLevelLog = false;
  std::string FConnectedUserString;
  std::string FUsbName;
  std::string FDevicePath;
  bool FWaitEvent = false;  // set and waited for on the UI thread only
  TQX_WaitState FWaitState = waitNotSet;
  TQX_WaitState FWaitStatePort = waitNotSet;
  // The USB wait began before the reset command went (DoReset): the wait
  // goes on with what was seen since.
  bool FUsbWaitBegun = false;
  uint32_t FCodeCount = 0;
  bool FCancelUpdate = false;
  bool FCancelLocked = false;
  uint32_t FminAdr = 0;
  uint32_t FmaxAdr = 0;
  std::string FOpenErrorMsg;
  bool FReportExcludedAddresses = false;
  std::unique_ptr<TQX_LocalDeviceList> FEnumUsbList;
  std::string FFlashVariablesBuffer;  // empty until the first read or write
  int FDeviceResult = 0;
  std::string FCryptPassword;
  std::string FanzeigeName;
  uint16_t FUseServerPort = 0;
  bool FZustandNachReset = false;
  int FFWMajor = -1;
  int FFWMinor = -1;
  std::string FFWVersionString;
  std::string FVersionFeatureString;
  int FFirmwareVersion = -1;
  std::string FFPGAVersion;
  std::string FVersionDate;
  uint16_t FVersionFeature = 0;
  std::string FVersionIPString;
  uint32_t FVersionSerialNumber = 0xFFFFFFFFu;
  std::string FVersionString;
  std::shared_ptr<TQX_BaseDevice> FBaseDevice;
  TQX_FlashVariables FFlashVariables;
  std::string FFlashNewIP;
  std::string FFlashNewHost;
  std::unique_ptr<TQX_ReportDevice> FreportDevice;
  EventPump* FEventPump = nullptr;
};
