/*
 * A process-wide DeviceInfoList holder hands out the current TQX_DeviceInfoList as a shared_ptr
 * under its own mutex. Each list guards its items with FLock and merges repeated serial numbers
 * into one entry. Name functions turn result codes, device types, peer types, FPGA types and start
 * states into text. TFHRSettings converts per-channel A/B values between a '/'- and ';'-separated
 * string, a derived factor and a 512-byte block. THighResValue helpers keep a 64-bit integer part
 * plus a double fraction of the same sign, and format it into a fixed-width column.
 */
#include "core/qx_types.h"

#include <cmath>
#include <cstring>

#include "core/number_text.h"
#include "core/text_utils.h"
#include "platform/clock.h"

TQX_DeviceInfoListHolder DeviceInfoList;

// A copy of the shared_ptr is returned, so the list stays alive for the caller even if store
// replaces it meanwhile.
std::shared_ptr<TQX_DeviceInfoList> TQX_DeviceInfoListHolder::load() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FList;
}

void TQX_DeviceInfoListHolder::store(std::shared_ptr<TQX_DeviceInfoList> list) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FList.swap(list);
  }
  // The old list (when this was its last holder) is freed outside the lock.
}

namespace {

const char* const kResultNames[kQXResultCount] = {
    "QX_No_Err",
    "QX_No_Err_ASCII",
    "QX_No_Err_Recovered",
    "QX_System_Err",
    "QX_Err_BadFormat",
    "QX_Err_BadFormatIgnore",
    "QX_Err_ReceiveBufferCleared",
    "QX_Err_ReceiveBufferOverflow",
    "QX_Err_DataTransferInterrupted",
    "QX_DLL_internalError",
    "QX_CmdIgnored",
    "QX_WriteError",
    "QX_DeviceNotConnected",
    "QX_DeviceNotFound",
    "QX_TooManyUser",
    "QX_HardwareFault",
    "QX_CAN_Err",
    "QX_Err_EndOfFile",
    "QX_FTDI_ConfigError",
    "QX_FTDI_LoadError",
    "QX_FTDI_ReadError",
    "QX_FTDI_VCPError",
    "QX_Err_ServerDown",
    "QX_RpcCallFailed",
    "QX_RpcCallDenied",
    "QX_RpcResponseBadFormat",
    "QX_ServerNotConnected",
    "QX_NetworkNotConnected",
    "QX_SocketError",
    "QX_Err_CreateServerFailed",
    "QX_Err_StartServerFailed",
    "QX_Err_StopServerFailed",
    "QX_Err_ConnectFailed",
    "QX_Err_RequestTimeout",
    "QX_Err_RequestDenied",
    "QX_Err_RequestFailed",
    "QX_Err_ReceiveServerFailed",
    "QX_Err_RepeatRequest",
    "QX_Err_PingFailed",
    "QX_Err_Reconnected",
    "QX_Err_Disconnected",
    "QX_Err_NoWatch",
    "QX_Err_WatchErrorMsg",
};

const char* const kDeviceTypeNames[] = {
    "QX_Serial",     "QX_HID",         "QX_CDC",   "QX_Remote",    "QX_BinFile",  "QX_TxtFile", "QX_RawFile",
    "QX_CAN_Corva", "QX_TCP_Device", "QX_TCP_Archive", "QX_Simul", "QX_FPGAUSB", "QX_FPGANet",
};

void putLE64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Splits at a one-character delimiter; empty inner parts stay, an empty last
// part is dropped.
std::vector<std::string> splitKeepInner(const std::string& s, char delim) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < s.size()) {
    size_t pos = s.find(delim, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

}  // namespace

std::string ResultToString(int code) {
  // Only the low seven bits select the name, so codes that differ in bit 7 or above give the same
  // text. The ASCII success is reported as plain "QX_No_Err", and values past the table as "kein
  // QX_Result".
  int masked = code & 0x7F;
  if (masked == QX_No_Err_ASCII) return "QX_No_Err";
  if (masked >= kQXResultCount) return "kein QX_Result";
  return kResultNames[masked];
}

std::string DeviceTypeToString(int deviceType) {
  // Any value outside 0..QX_FPGANet comes back as its decimal number, for example 99 as "99".
  if (deviceType >= 0 && deviceType <= QX_FPGANet) return kDeviceTypeNames[deviceType];
  return std::to_string(deviceType);
}

std::string PeerTypeToString(TQX_PeerType p) {
  switch (p) {
    case ptColdfire:
      return "Coldfire";
    case ptESP:
      return "ESP";
    default:
      return "unknown";
  }
}

std::string FPGATypeToString(TQX_FPGAType f) {
  switch (f) {
    case ft_Altera:
      return "Altera";
    case ft_MicroSemi:
      return "MicroSemi";
    default:
      return "unknown";
  }
}

// Unlike the other name functions, an unlisted state gives an empty string rather than "unknown".
std::string DeviceStartStateToString(int state) {
  switch (state) {
    case ds_unknown:
      return "unknown";
    case ds_ColdStart:
      return "ColdStart";
    case ds_WarmStart:
      return "WarmStart";
    default:
      return "";
  }
}

// Both bits 0x2000 and 0x0001 must be set, so 0x2003 is true and 0x2000 alone is false.
// HasFeaturePLK needs only bit 0x0004.
bool HasFeatureZEBAnd2000(uint32_t hardFeature) { return (hardFeature & 0x2001u) == 0x2001u; }
bool HasFeaturePLK(uint32_t hardFeature) { return (hardFeature & 0x0004u) != 0; }

uint32_t GetTicks() { return platform::clock().ticks32(); }

uint32_t GetCoarseTicks() { return platform::clock().coarseTicks32(); }

// Example: start 0xFFFFFFF0 and stop 0x10 give 0x20 = 32 ticks.
uint32_t TicksBetween(uint32_t start, uint32_t stop) {
  // Unsigned subtraction is exactly "one wrap of the counter".
  return stop - start;
}

uint32_t TicksSince(uint32_t start) { return TicksBetween(start, GetTicks()); }

// This is the absolute difference, so the order of the arguments does not matter.
int64_t MsBetween(TDateTime a, TDateTime b) { return a.Ms >= b.Ms ? a.Ms - b.Ms : b.Ms - a.Ms; }
int64_t MsSince(TDateTime t) { return MsBetween(LocalNow(), t); }

// ---- TQX_DeviceInfo

double TQX_DeviceInfo::GetNominalFreq(int kanal) const {
  // Channels are numbered 1 to 24. Out-of-range reads give 0.0, and out-of-range writes are
  // ignored.
  return (kanal >= 1 && kanal <= 24) ? FNominalFreq[kanal - 1] : 0.0;
}

void TQX_DeviceInfo::SetNominalFreq(int kanal, double value) {
  if (kanal >= 1 && kanal <= 24) FNominalFreq[kanal - 1] = value;
}

std::string TQX_DeviceInfo::GetNominalFreqString() const {
  std::string s;
  // Every value, the last one included, is followed by ';' and uses the default settings' decimal
  // separator.
  for (double v : FNominalFreq) s += FloatToShortest(v) + ";";
  return s;
}

// ---- TQX_DeviceInfoList

TQX_DeviceInfo* TQX_DeviceInfoList::getInfoLocked(uint32_t aSerialNumber) {
  // The caller must hold FLock. The search is linear, returns the first match, and refreshes that
  // entry's FIndex to its current position.
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->FSerialNumber == aSerialNumber) {
      FItems[i]->FIndex = static_cast<int>(i);
      return FItems[i].get();
    }
  }
  return nullptr;
}

TQX_DeviceInfo* TQX_DeviceInfoList::GetInfo(uint32_t aSerialNumber) {
  std::lock_guard<std::mutex> lock(FLock);
  return getInfoLocked(aSerialNumber);
}

int TQX_DeviceInfoList::AddInfo(TQX_DeviceInfo* aDevInfo, bool doFree) {
  if (!aDevInfo) return -1;
  int result;
  bool appended = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // 0xFFFFFFFF counts as no serial number, so it is rejected with -1 and never stored.
    if (aDevInfo->FSerialNumber == 0xFFFFFFFFu) {
      result = -1;
    } else if (TQX_DeviceInfo* known = getInfoLocked(aDevInfo->FSerialNumber)) {
      result = known->FIndex;
      if (known->FHardFeature == 0) known->FHardFeature = aDevInfo->FHardFeature;
      if (known->FIPAddress.empty()) known->FIPAddress = aDevInfo->FIPAddress;
      for (size_t k = 0; k < known->FNominalFreq.size(); ++k)
        if (known->FNominalFreq[k] == 0) known->FNominalFreq[k] = aDevInfo->FNominalFreq[k];
      if (known->FPeerType == ptUnknown) known->FPeerType = aDevInfo->FPeerType;
    } else {
      aDevInfo->FIndex = static_cast<int>(FItems.size());
      // The list owns aDevInfo from here on, whatever doFree says.
      FItems.emplace_back(aDevInfo);
      result = aDevInfo->FIndex;
      appended = true;
    }
  }
  // A rejected or merged aDevInfo is deleted only when doFree is set, after the lock is released.
  // Otherwise the caller keeps it, and a null aDevInfo is never freed.
  if (doFree && !appended) delete aDevInfo;
  return result;
}

int TQX_DeviceInfoList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FItems.size());
}

TQX_DeviceInfo TQX_DeviceInfoList::ItemCopy(int i) const {
  std::lock_guard<std::mutex> lock(FLock);
  // A copy is returned so that no pointer into the list outlives the lock. An invalid index gives
  // a default TQX_DeviceInfo.
  if (i < 0 || i >= static_cast<int>(FItems.size())) return TQX_DeviceInfo();
  return *FItems[static_cast<size_t>(i)];
}

// ---- TFHRSettings

void TFHRSettings::Clear() {
  for (auto& c : FHRChannels) c = TFHRChannel{};
  FHRChannelCount = 0;
  WriteNeeded = false;
}

bool TFHRSettings::FromString(const std::string& s) {
  Clear();
  ErrorStr.clear();
  if (s.empty()) return true;
  // Each channel is written as "A;B;active", and channels are separated by '/'. Parts beyond the
  // channel count are ignored, and missing channels stay cleared, as does everything when the text
  // is empty.
  std::vector<std::string> parts = splitKeepInner(s, '/');
  try {
    for (size_t i = 0; i < parts.size() && i < FHRChannels.size(); ++i) {
      std::vector<std::string> fields = splitKeepInner(parts[i], ';');
      // On failure, the channels parsed before stay set and ErrorStr holds the reason.
      if (fields.size() < 3) {
        ErrorStr = "Format error";
        return false;
      }
      TFHRChannel& ch = FHRChannels[i];
      // The values go into the device's flash: "nan" and "inf" are no numbers.
      auto number = [&](const std::string& field) {
        // Either '.' or ',' may stand for the separator in FormatSettings, so "1.5" and "1,5" both
        // read as 1.5.
        const double v = StrToFloat(NormalizeDecimalSeparator(field, FormatSettings.DecimalSeparator), FormatSettings);
        if (!std::isfinite(v)) throw EConvertError("'" + field + "' is not a valid floating point value");
        return v;
      };
      ch.ValueA = number(fields[0]);
      ch.ValueB = number(fields[1]);
      // Example: "10;5;1" is active, while "0;5;1" is not, because both values must be non-zero.
      ch.Active = (ch.ValueA != 0 && ch.ValueB != 0) ? Trim(fields[2]) != "0" : false;
    }
  } catch (const EConvertError& e) {
    ErrorStr = e.what();
    return false;
  }
  return true;
}

std::string TFHRSettings::ToString() const {
  // Zero is written as "0" and other values with 12 decimals. Every channel is written, so
  // FromString can read the result back.
  auto value = [&](double v) { return v == 0 ? std::string("0") : FloatToFixed(v, 12, FormatSettings); };
  std::string s;
  for (size_t i = 0; i < FHRChannels.size(); ++i) {
    if (i) s += "/";
    const TFHRChannel& c = FHRChannels[i];
    s += value(c.ValueA) + ";" + value(c.ValueB) + ";" + (c.Active ? "1" : "0");
  }
  return s;
}

std::string TFHRSettings::ToAnsiString() const { return ToString(); }

// Factor, WriteNeeded and FHRChannelCount take no part in the comparison.
bool TFHRSettings::IsEqual(const TFHRSettings& Value) const {
  for (size_t i = 0; i < FHRChannels.size(); ++i) {
    const TFHRChannel& a = FHRChannels[i];
    const TFHRChannel& b = Value.FHRChannels[i];
    if (a.ValueA != b.ValueA || a.ValueB != b.ValueB || a.Active != b.Active) return false;
  }
  return true;
}

// Factor and FHRChannelCount are derived only here, so this must run after the values change.
// Example: A 10000010 and B 10000000 give 1e7 / 10 = 1e6.
void TFHRSettings::Update() {
  FHRChannelCount = 0;
  for (auto& c : FHRChannels) {
    // Equal non-zero values would divide by zero: treat as unknown (1.0).
    if (c.ValueA != 0 && c.ValueB != 0 && c.ValueA != c.ValueB)
      c.Factor = 1e7L / (static_cast<long double>(c.ValueA) - static_cast<long double>(c.ValueB));
    else
      c.Factor = 1.0L;
    if (c.Active) ++FHRChannelCount;
  }
}

TArrayOfByte TFHRSettings::GetBytes() const {
  // The block holds four 128-byte slices, with slice number 1 to 4 in byte 0. Each slice holds six
  // 17-byte channels from offset 1: ValueA and ValueB as little-endian doubles, then the active
  // byte. Channel index 7 therefore starts at 128 + 1 + 17 = 146, and bytes 103 to 127 of each
  // slice stay zero.
  TArrayOfByte b(512, 0);
  for (int s = 0; s < 4; ++s) {
    uint8_t* slice = b.data() + 128 * s;
    slice[0] = static_cast<uint8_t>(s + 1);
    for (int k = 0; k < 6; ++k) {
      const TFHRChannel& c = FHRChannels[static_cast<size_t>(6 * s + k)];
      uint8_t* p = slice + 1 + 17 * k;
      putLE64(p, c.ValueA);
      putLE64(p + 8, c.ValueB);
      p[16] = c.Active ? 1 : 0;
    }
  }
  return b;
}

// ---- High-resolution values

namespace {

// A whole number of this magnitude or more does not fit 64 bits.
constexpr double kTwoTo63 = 9223372036854775808.0;

// NaN compares false, so neither NaN nor an infinity ever fits.
bool WholeFits64(double whole) { return std::fabs(whole) < kTwoTo63; }

}  // namespace

THighResValue SplitHighResValue(double x) {
  THighResValue v;
  // Example: 3.75 gives IntPart 3 and Frac 0.75, while -2.5 gives -2 and -0.5, since trunc rounds
  // toward zero.
  const double whole = std::trunc(x);
  // NaN, infinities and whole parts beyond 64 bits have no integer part:
  // they stay whole in the fraction, where TryNormalizeHighResValue refuses
  // them.
  if (!WholeFits64(whole)) {
    v.Frac = x;
    return v;
  }
  v.IntPart = static_cast<int64_t>(whole);
  v.Frac = x - whole;
  return v;
}

bool TryNormalizeHighResValue(THighResValue& v) {
  if (!std::isfinite(v.Frac)) return false;
  const double whole = std::trunc(v.Frac);
  if (!WholeFits64(whole)) return false;
  // total only decides the sign. The integer sum runs in __int128, so adding the fraction's whole
  // part cannot overflow.
  const double total = static_cast<double>(v.IntPart) + v.Frac;
  __int128 intPart = __int128{v.IntPart} + static_cast<int64_t>(whole);
  double frac = v.Frac - whole;
  // The fraction takes the sign of the total. Example: IntPart 5 with Frac -0.25 becomes 4 and
  // 0.75, and IntPart -3 with Frac 0.5 becomes -2 and -0.5.
  if (total >= 0 && v.Frac < 0) {
    intPart -= 1;
    frac += 1;
  } else if (total < 0 && v.Frac > 0) {
    intPart += 1;
    frac -= 1;
  }
  // One unit stays free each way for the carry of rounding the fraction.
  if (intPart <= INT64_MIN || intPart >= INT64_MAX) return false;
  // v is changed only after every check, so on failure it keeps its input.
  v.IntPart = static_cast<int64_t>(intPart);
  v.Frac = frac;
  return true;
}

THighResValue NormalizeHighResValue(THighResValue v) {
  TryNormalizeHighResValue(v);
  return v;
}

std::string FormatHighResValue(THighResValue v, int decimals, const TFormatSettings& fs) {
  if (decimals < 0) decimals = 0;
  if (decimals > 24) decimals = 24;
  if (!TryNormalizeHighResValue(v)) return kHighResInvalidText;
  // The fraction is formatted with '.' so the point can be found below, whatever separator fs
  // uses.
  std::string frac = FloatToFixed(v.Frac, decimals, TFormatSettings{'.', ','});
  // Rounding may reach a whole unit: carry it into the integer part.
  bool negative = !frac.empty() && frac[0] == '-';
  std::string digits = negative ? frac.substr(1) : frac;
  // A leading digit other than '0' means the fraction rounded up to a whole unit. For example,
  // 0.9996 with 3 decimals gives "1.000", so IntPart rises by one and the fraction becomes
  // "0.000".
  if (!digits.empty() && digits[0] != '0') {
    v.IntPart += negative ? -1 : 1;
    frac = FloatToFixed(0.0, decimals, TFormatSettings{'.', ','});
  }
  std::string fracText;
  auto dot = frac.find('.');
  // With 0 decimals there is no point, so no fraction text is added.
  if (dot != std::string::npos) {
    fracText = frac.substr(dot);
    fracText[0] = fs.DecimalSeparator;
  }
  std::string intText = std::to_string(v.IntPart);
  // The integer part is right-aligned in 25 - decimals columns, so with the separator the text is
  // 26 wide, or 25 with no decimals.
  int width = 25 - decimals;
  if (static_cast<int>(intText.size()) < width) intText.insert(0, static_cast<size_t>(width) - intText.size(), ' ');
  // to_string cannot show a negative zero integer part, so for -0.25 the blank before the "0"
  // becomes '-'.
  if (v.IntPart == 0 && v.Frac < 0) {
    auto zero = intText.rfind('0');
    if (zero != std::string::npos && zero > 0 && intText[zero - 1] == ' ') intText[zero - 1] = '-';
  }
  std::string r = intText + fracText;
  // Longer text, such as a long integer part with many decimals, is cut to 26 characters.
  if (r.size() > 26) r.resize(26);
  return r;
}
