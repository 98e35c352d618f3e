#pragma once
// The device library's vocabulary: result codes, kinds of connection,
// controller and FPGA, method types, what is known of a device, the FHR
// settings record, high-resolution value text, feature tests and tick helpers.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/date_time.h"
#include "core/number_text.h"
#include "platform/event.h"

// The ordinal is the code; the order never changes.
enum TQX_Result : uint8_t {
  QX_No_Err = 0,
  QX_No_Err_ASCII,
  QX_No_Err_Recovered,
  QX_System_Err,
  QX_Err_BadFormat,
  QX_Err_BadFormatIgnore,
  QX_Err_ReceiveBufferCleared,
  QX_Err_ReceiveBufferOverflow,
  QX_Err_DataTransferInterrupted,
  QX_DLL_internalError,
  QX_CmdIgnored,
  QX_WriteError,
  QX_DeviceNotConnected,
  QX_DeviceNotFound,
  QX_TooManyUser,
  QX_HardwareFault,
  QX_CAN_Err,
  QX_Err_EndOfFile,
  QX_FTDI_ConfigError,
  QX_FTDI_LoadError,
  QX_FTDI_ReadError,
  QX_FTDI_VCPError,
  QX_Err_ServerDown,
  QX_RpcCallFailed,
  QX_RpcCallDenied,
  QX_RpcResponseBadFormat,
  QX_ServerNotConnected,
  QX_NetworkNotConnected,
  QX_SocketError,
  QX_Err_CreateServerFailed,
  QX_Err_StartServerFailed,
  QX_Err_StopServerFailed,
  QX_Err_ConnectFailed,
  QX_Err_RequestTimeout,
  QX_Err_RequestDenied,
  QX_Err_RequestFailed,
  QX_Err_ReceiveServerFailed,
  QX_Err_RepeatRequest,
  QX_Err_PingFailed,
  QX_Err_Reconnected,
  QX_Err_Disconnected,
  QX_Err_NoWatch,
  QX_Err_WatchErrorMsg,
};
inline constexpr int kQXResultCount = 43;

enum TQX_DeviceType : uint8_t {
  QX_Serial = 0,
  QX_HID,
  QX_CDC,
  QX_Remote,
  QX_BinFile,
  QX_TxtFile,
  QX_RawFile,
  QX_CAN_Corva,
  QX_TCP_Device,
  QX_TCP_Archive,
  QX_Simul,
  QX_FPGAUSB,
  QX_FPGANet,
};

enum TQX_PeerType : uint8_t { ptUnknown = 0, ptColdfire, ptESP };
enum TQX_FPGAType : uint8_t { ft_unknown = 0, ft_Altera, ft_MicroSemi };
enum TQX_DeviceStartState : uint8_t { ds_unknown = 0, ds_ColdStart, ds_WarmStart };

using TArrayOfByte = std::vector<uint8_t>;

// The class of every receive event.
class TQX_Event : public platform::Event {
 public:
  using platform::Event::Event;
};

// The library's exception class.
class EQX_Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Method types, bound to an object when built. Strings hold one byte per char.
using TQX_Read = std::function<std::string(uint8_t len)>;
using TQX_Write = std::function<bool(const std::string& data)>;
using TQX_OnAppData = std::function<bool(const std::string& command, std::string& response)>;

std::string ResultToString(int code);
std::string DeviceTypeToString(int deviceType);
std::string PeerTypeToString(TQX_PeerType p);
std::string FPGATypeToString(TQX_FPGAType f);
std::string DeviceStartStateToString(int state);

bool HasFeatureZEBAnd2000(uint32_t hardFeature);
bool HasFeaturePLK(uint32_t hardFeature);

// Milliseconds of the process clock's steady tick counter (32 bits, wraps).
uint32_t GetTicks();
// The same count, coarse (it may lag GetTicks by a few milliseconds, never
// lead it) and cheap: for receive stamps taken per write or frame.
uint32_t GetCoarseTicks();
// The same counts, never 0: for tick fields in which 0 marks "none".
inline uint32_t NonZeroTicks() {
  const uint32_t t = GetTicks();
  return t != 0 ? t : 1;
}
inline uint32_t NonZeroCoarseTicks() {
  const uint32_t t = GetCoarseTicks();
  return t != 0 ? t : 1;
}
// stop - start across at most one wrap of the 32-bit counter.
uint32_t TicksBetween(uint32_t start, uint32_t stop);
uint32_t TicksSince(uint32_t start);
// Whole milliseconds between two date-times, without sign. For display and
// logs only: durations are measured with ticks.
int64_t MsBetween(TDateTime a, TDateTime b);
int64_t MsSince(TDateTime t);

// What is known of one device.
class TQX_DeviceInfo {
 public:
  TQX_DeviceInfo() = default;
  virtual ~TQX_DeviceInfo() = default;

  uint32_t HardFeature() const { return FHardFeature; }
  void SetHardFeature(uint32_t v) { FHardFeature = v; }
  int Index() const { return FIndex; }
  const std::string& IPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& v) { FIPAddress = v; }
  TQX_PeerType PeerType() const { return FPeerType; }
  void SetPeerType(TQX_PeerType v) { FPeerType = v; }
  uint32_t SerialNumber() const { return FSerialNumber; }
  void SetSerialNumber(uint32_t v) { FSerialNumber = v; }

  // Channel 1..24; 0 outside.
  double GetNominalFreq(int kanal) const;
  double NominalFreq(int kanal) const { return GetNominalFreq(kanal); }
  void SetNominalFreq(int kanal, double value);
  // The 24 values, each shortest decimal text + ";".
  std::string GetNominalFreqString() const;

 private:
  friend class TQX_DeviceInfoList;
  uint32_t FHardFeature = 0;
  int FIndex = 0;
  std::string FIPAddress;
  std::array<double, 24> FNominalFreq{};
  TQX_PeerType FPeerType = ptUnknown;
  uint32_t FSerialNumber = 0xFFFFFFFFu;
};

// The owning list of what is known of devices, one item per serial number.
// Several report readers add to it from their own threads: every operation
// takes the list's mutex.
class TQX_DeviceInfoList {
 public:
  TQX_DeviceInfoList() = default;
  TQX_DeviceInfoList(const TQX_DeviceInfoList&) = delete;
  TQX_DeviceInfoList& operator=(const TQX_DeviceInfoList&) = delete;

  // The first item with this serial number (its Index refreshed), or nullptr.
  // Items live as long as the list; AddInfo may fill their fields from another
  // thread, so a reader that is not the only writer uses ItemCopy.
  TQX_DeviceInfo* GetInfo(uint32_t aSerialNumber);
  // Merges by serial number (see the implementation); the list takes
  // ownership of an appended item. With doFree an item that was not appended
  // is deleted.
  int AddInfo(TQX_DeviceInfo* aDevInfo, bool doFree);
  int Count() const;
  // A copy of the item at index i (for listing without holding the lock).
  TQX_DeviceInfo ItemCopy(int i) const;

 private:
  TQX_DeviceInfo* getInfoLocked(uint32_t aSerialNumber);
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TQX_DeviceInfo>> FItems;
};

// Holds the process-wide list. Readers take a copy of the pointer, so freeing
// the list (storing null) never pulls it from under a reader adding to it.
class TQX_DeviceInfoListHolder {
 public:
  std::shared_ptr<TQX_DeviceInfoList> load() const;
  void store(std::shared_ptr<TQX_DeviceInfoList> list);

 private:
  mutable std::mutex FLock;
  std::shared_ptr<TQX_DeviceInfoList> FList;
};

// The process-wide list; null until the source registry creates it.
extern TQX_DeviceInfoListHolder DeviceInfoList;

struct TFHRChannel {
  double ValueA = 0;
  double ValueB = 0;
  long double Factor = 1.0L;
  bool Active = false;
};

// FHR settings of a device, 24 channels.
struct TFHRSettings {
  std::string ErrorStr;
  std::array<TFHRChannel, 24> FHRChannels{};
  int FHRChannelCount = 0;
  TFormatSettings FormatSettings = DefaultFormatSettings();
  bool WriteNeeded = false;

  void Clear();
  bool FromString(const std::string& s);
  std::string ToString() const;
  std::string ToAnsiString() const;
  bool IsEqual(const TFHRSettings& Value) const;
  void Update();
  // The 512-byte device image: four 128-byte slices.
  TArrayOfByte GetBytes() const;
};

struct THighResValue {
  int64_t IntPart = 0;
  double Frac = 0;
};

// x truncated toward zero and the remainder; NaN, infinities and values
// beyond 64 bits stay whole in Frac (IntPart 0).
THighResValue SplitHighResValue(double x);
// The whole part of Frac moves into IntPart, so that Frac keeps the total's
// sign and a magnitude of at most 1. False, and v unchanged, when Frac is no
// number or the result would not fit 64 bits (with room for a rounding carry).
bool TryNormalizeHighResValue(THighResValue& v);
// The same; a value that does not fit comes back unchanged.
THighResValue NormalizeHighResValue(THighResValue v);
// The value field of a value that does not fit: no number is made up.
inline const std::string kHighResInvalidText = std::string(19, ' ') + "invalid";
// 26-character fixed-width value field (kHighResInvalidText for a value
// TryNormalizeHighResValue refuses).
std::string FormatHighResValue(THighResValue v, int decimals, const TFormatSettings& fs = DefaultFormatSettings());
