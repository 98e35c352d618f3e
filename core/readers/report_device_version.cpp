// Version report parsing (ColdFire and ESP wording, text replay lines) and
// the device time that the time-stamp and measurement reports advance.
//
// Version texts come from the device: every number in them is converted
// strictly, and a part that does not convert is logged and skipped, so no
// device text can make a reader throw.
#include <climits>
#include <exception>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/readers/esp_version.h"
#include "core/readers/report_device.h"
#include "core/readers/report_device_text.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"

using namespace report_text;

namespace {

// Whether s holds "VERSION". The USB reader asks this of every report it
// delivers; a short measurement report is scanned inline rather than through
// a library search whose call costs more than the scan.
bool HasVersionWord(const std::string& s) {
  // The loop tests the first letter before comparing seven bytes, so most positions cost one
  // compare. Texts over 32 bytes use the library search instead.
  static constexpr std::string_view kWord = "VERSION";
  static constexpr size_t kInlineScanMax = 32;
  if (s.size() > kInlineScanMax) return s.find(kWord) != std::string::npos;
  for (size_t i = 0; i + kWord.size() <= s.size(); ++i)
    if (s[i] == 'V' && std::string_view(s).substr(i, kWord.size()) == kWord) return true;
  return false;
}

// 'p' and $01 are the report code $7001, the same code a text replay line spells as "7001" before
// VERSION.
bool IsVersionCode(const std::string& report) { return report.size() >= 2 && report[0] == 'p' && report[1] == '\x01'; }

// The feature word of a ColdFire model tag ("ZEB:", ...).
uint16_t TagFeature(const std::string& tag) {
  // The tag is compared with its colon, so "ZEB:" matches but "ZEB" does not. Any tag not listed,
  // an empty one included, gives $8000, the same word resetVersionFields sets for unknown.
  if (tag == "ZEB:") return 0x0001;
  if (tag == "ZR40:") return 0x0008;
  if (tag == "ULM:") return 0x0002;
  if (tag == "VTR:") return 0x2001;
  if (tag == "RawZEB:") return 0x0001;
  return 0x8000;
}

}  // namespace

// Runs before each parse so that no field of an earlier version report survives. -1, $FFFFFFFF and
// 255 are the not-received marks; for example, usbGoodFrame passes the serial on only when it is
// not $FFFFFFFF.
void TQX_ReportDevice::resetVersionFields() {
  FFirmwareDate.clear();
  FFPGAVersion.clear();
  FFWVersionString.clear();
  FHardFeatureString.clear();
  FMajorMinorStr.clear();
  FVersionIP.clear();
  FVersionString.clear();
  FHardFeature = 0x8000;
  FMajor = FMinor = FVersion = -1;
  FVersionSerialNumber = 0xFFFFFFFFu;
  FVersionUser = 255;
}

bool TQX_ReportDevice::ExtractSerialNumber(const std::string& VersionReport, uint32_t& Serial) {
  // Serial holds the not-received mark on every false return.
  Serial = 0xFFFFFFFFu;
  if (VersionReport.empty() || VersionReport.find("VERSION") == std::string::npos) return false;
  std::vector<std::string> parts;
  SplitString(VersionReport, " / ", parts);
  if (parts.size() < 3) return false;
  uint32_t v;
  // The serial is the third " / "-separated part read as hex. Fewer parts, or a third part that is
  // not hex, give false.
  if (!ParseHex32(parts[2], v)) return false;
  Serial = v;
  return true;
}

bool TQX_ReportDevice::ExtractUserID(const std::string& VersionReport, uint8_t& UserID) {
  if (!HasVersionWord(VersionReport)) return false;
  const size_t pos = VersionReport.find("User");
  if (pos == std::string::npos) return false;
  // Only the one character after "User" is read, so "User12" yields 1, and "User" at the very end
  // yields an empty text.
  const std::string digit = VersionReport.substr(pos + 4, 1);
  try {
    const int32_t v = StrToInt(digit);
    if (v < 0 || v > 255) throw EConvertError("'" + digit + "' is not a valid user id");
    UserID = static_cast<uint8_t>(v);
    Log(FLogId, FDbgTag + ".ExtractUserID: " + std::to_string(v));
    return true;
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".ExtractUserID failed", e);
    return false;
  }
}

std::string TQX_ReportDevice::GetFWVersionNumberString() const {
  // An ESP peer shows major and minor, e.g. 1 and 5 as "1.5". Other peers show the single number
  // FVersion, e.g. "45".
  if (FDevice->PeerType() == ptESP) return std::to_string(FMajor) + "." + std::to_string(FMinor);
  return std::to_string(FVersion);
}

// Steps shared by the ColdFire report and the text replay line, on S = the
// text after "VERSION " ("VTR: 45US CF 20230115 ..."). Returns whether the
// firmware number converted.
bool TQX_ReportDevice::parseColdFireVersionBody(std::string S, bool fromTextLine) {
  bool result = false;
  FHardFeature = 0;
  // Callers have made sure S holds ": ". Traced on "VTR: 45US CF 20230115 ...": tag "VTR:" gives
  // $2001 and S becomes "45US CF 20230115 ...". The digits give FVersion 45, the options "45US "
  // add U ($0002) and S ($0004) for $2007, and the date is "20230115".
  const size_t colon = S.find(": ");
  FHardFeature = TagFeature(Trim(S.substr(0, colon + 1)));
  S.erase(0, colon + 2);

  const std::string digits = LeadingDigits(TrimLeft(S));
  int64_t v;
  // Without leading digits FVersion keeps the -1 from resetVersionFields and the method returns
  // false. The feature word and the date are still set below.
  if (ParseDecimal(digits, INT32_MAX, v)) {
    FVersion = static_cast<int>(v);
    result = true;
  }

  // Option letters stand between the tag and "CF ".
  const size_t cf = S.find("CF ");
  if (cf != std::string::npos) {
    // Everything before "CF " counts as options, digits included; a letter anywhere in that part
    // sets its bit.
    const std::string options = S.substr(0, cf);
    if (options.find('U') != std::string::npos) FHardFeature |= 0x0002;
    if (options.find('S') != std::string::npos) FHardFeature |= 0x0004;
    if (options.find('F') != std::string::npos) FHardFeature |= 0x4000;
  }
  // The device gets the feature word even when "CF " is missing. Then only the tag's word is sent
  // and FFirmwareDate stays empty.
  FDevice->SetHardFeature(FHardFeature);
  if (cf != std::string::npos) {
    S.erase(0, cf + 3);
    // The date runs to the next blank, or to the end of S when there is none.
    FFirmwareDate = S.substr(0, S.find(' '));
  }
  if (fromTextLine) {
    Log(FLogId, FDbgTag + ".ExtractFirmwareVersionDateTextReport" + " Version: " + std::to_string(FVersion) +
                    " Date: " + DeviceText(FFirmwareDate) + " HardFeature=" + Hex4(FHardFeature));
  } else {
    Log(FLogId,
        FDbgTag + ".ExtractFirmware Version: " + std::to_string(FVersion) + " Date: " + DeviceText(FFirmwareDate));
  }
  return result;
}

bool TQX_ReportDevice::ExtractFirmware(const std::string& Report) {
  // A report without code $7001 returns false and leaves every version field as it was.
  if (!IsVersionCode(Report)) return false;
  resetVersionFields();
  std::string S = Report.substr(2);
  // The model tag and its ": " follow "VERSION".
  const size_t ver = S.find("VERSION");
  // ver + 8 skips "VERSION" and one separator character. The ": " must come after that, so a colon
  // found only before "VERSION" makes the text unknown.
  if (ver == std::string::npos || S.find(": ", ver + 8) == std::string::npos) {
    FVersion = -1;
    FVersionString = Report;
    FFirmwareDate.clear();
    FHardFeature = 0x8000;
    LogError(FLogId, FDbgTag + ".ExtractFirmware: unknown version string=" + DeviceText(Report));
    return false;
  }
  S.erase(0, ver + 8);  // "VERSION" and the character after it
  DropTrailingControl(S);
  FVersionString = S;
  Log(FLogId, FDbgTag + ".GetReport: VERSION" + DeviceText(S));
  // The body parser gets its own copy, so FVersionString still holds the full text after "VERSION"
  // for the split below.
  const bool result = parseColdFireVersionBody(S, false);

  std::vector<std::string> parts;
  // This split is on a bare "/", unlike the " / " of ExtractSerialNumber, so parts[1] is the FPGA
  // version.
  SplitString(FVersionString, "/", parts);
  if (parts.size() >= 2) {
    FFPGAVersion = Trim(parts[1]);
    Log(FLogId, FDbgTag + ".ExtractFirmware FPGAVersion: " + DeviceText(FFPGAVersion));
  }
  // The first part from the third on that reads as hex becomes the serial. A failed firmware
  // conversion leaves -1, which is below 40, so nothing is searched.
  if (FVersion >= 40 && parts.size() >= 4) {
    for (size_t i = 2; i < parts.size(); ++i) {
      uint32_t serial;
      if (ParseHex32(Trim(parts[i]), serial)) {
        FVersionSerialNumber = serial;
        Log(FLogId, FDbgTag + ".ExtractFirmware SerialNumber: " + Hex8(serial));
        break;
      }
    }
  }
  if (FVersion >= 50 && parts.size() >= 5) {
    FVersionIP = Trim(parts[3]);
    Log(FLogId, FDbgTag + ".ESPExtractFirmware: IP=" + DeviceText(FVersionIP));
  }
  // The result only tells whether the firmware number converted; FPGA, serial and IP may be set
  // either way.
  return result;
}

bool TQX_ReportDevice::ExtractFirmwareVersionDateTextReport(const std::string& Line) {
  static const std::string kPrefix = "7001VERSION";
  // Comparing over the prefix length fails for any line shorter than the prefix, so such lines
  // return false without touching a field.
  if (Line.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string S = Trim(Line.substr(kPrefix.size()));
  // Fields are reset only once the prefix has matched. Unlike ExtractFirmware, no FPGA, serial or
  // IP parts are read from a text line.
  resetVersionFields();
  if (S.find(": ") == std::string::npos) {
    FVersion = -1;
    FVersionString = Line;
    FFirmwareDate.clear();
    FHardFeature = 0x8000;
    LogError(FLogId, FDbgTag + ".ExtractFirmwareVersionDateTextReport: unknown version string=" + DeviceText(Line));
    return false;
  }
  DropTrailingControl(S);
  FVersionString = S;
  Log(FLogId, FDbgTag + ".GetReport: VERSION" + DeviceText(S));
  return parseColdFireVersionBody(S, true);
}

bool ParseEspFirmwareField(const std::string& p, TEspFirmwareField& out) {
  out = TEspFirmwareField{};
  // Only a missing "FW: " prefix gives false. Every later failure returns true with what converted
  // so far, and callers test major and minor themselves.
  if (p.compare(0, 4, "FW: ") != 0) return false;
  std::string rest = p.substr(4);
  out.text = rest;
  // Traced on "FW: X-1.5 20230115": the part up to the dash is dropped, majorText "1" gives 1,
  // minorText "5" gives 5, and the date is "20230115".
  const size_t dash = rest.find('-');
  if (dash != std::string::npos) rest.erase(0, dash + 1);
  const size_t dot = rest.find('.');
  out.majorText = dot == std::string::npos ? std::string() : rest.substr(0, dot);
  int64_t major;
  if (!ParseDecimal(out.majorText, 9999, major)) return true;
  out.major = static_cast<int>(major);
  rest.erase(0, dot + 1);
  out.minorText = LeadingDigits(rest);
  int64_t minor;
  if (!ParseDecimal(out.minorText, 9999, minor)) {
    // When minor fails, minorText takes the whole remainder so that the caller's error log shows
    // it.
    out.minorText = rest;
    return true;
  }
  out.minor = static_cast<int>(minor);
  // The + 1 also skips the blank between minor and date.
  rest.erase(0, out.minorText.size() + 1);
  out.date = Trim(rest);
  return true;
}

int EspVersionFirmwareNumber(const std::string& versionText) {
  std::vector<std::string> parts;
  SplitString(Trim(versionText), " / ", parts);
  TEspFirmwareField fw;
  // Major 1 and minor 5 give 1 × 100 + 5 = 105. A missing part, or an unconverted major or minor,
  // gives 0.
  if (parts.size() < 3 || !ParseEspFirmwareField(parts[2], fw) || fw.major < 0 || fw.minor < 0) return 0;
  return fw.major * 100 + fw.minor;
}

bool TQX_ReportDevice::ESPExtractFirmware(const std::string& Report) {
  if (!IsVersionCode(Report)) return false;
  std::string S = Report.substr(2);
  DropTrailingControl(S);
  S = Trim(S);
  // The reset comes after the code check, so a version report that is empty after trimming still
  // clears the previous values.
  resetVersionFields();
  if (S.empty()) {
    LogError(FLogId, FDbgTag + ".ESPExtractFirmware: empty VersionString");
    return false;
  }
  FVersionString = S;
  Log(FLogId, FDbgTag + ".ESPExtractFirmware: VersionString=" + DeviceText(S));
  std::vector<std::string> parts;
  // Each part is parsed by its position and on its own; a bad part is logged and the others still
  // go on.
  SplitString(S, " / ", parts);
  bool result = false;

  // 1: feature text; the feature word itself comes from the device.
  FHardFeatureString = parts.empty() ? std::string() : parts[0];
  Log(FLogId, FDbgTag + ".ESPExtractFirmware device hardfeature string=" + DeviceText(FHardFeatureString));
  // The feature word comes from the device; of parts[0] only the text is kept.
  FHardFeature = FDevice->HardFeature();

  // 2: serial number (hex), a blank, user slot (decimal).
  if (parts.size() >= 2) {
    const std::string& p = parts[1];
    const size_t blank = p.find(' ');
    const std::string serialText = Trim(p.substr(0, blank));
    uint32_t serial;
    if (ParseHex32(serialText, serial)) {
      FVersionSerialNumber = serial;
      Log(FLogId, FDbgTag + ".ESPExtractFirmware SerialNumber=" + Hex8(serial));
    } else {
      LogError(FLogId, FDbgTag + ".ESPExtractFirmware invalid SerialNumber=" + DeviceText(serialText));
    }
    // With no blank the whole part is the serial and the user text is empty. That fails the
    // conversion and leaves FVersionUser at 255.
    const std::string userText = blank == std::string::npos ? std::string() : TrimLeft(p.substr(blank + 1));
    int64_t user;
    if (ParseDecimal(userText, 255, user)) {
      FVersionUser = static_cast<uint8_t>(user);
      Log(FLogId, FDbgTag + ".ESPExtractFirmware UserID=" + userText);
    } else {
      LogError(FLogId, FDbgTag + ".ESPExtractFirmware invalid UserID=" + DeviceText(userText));
    }
  }

  // 3: "FW: " prefix "-" major "." minor " " date.
  if (parts.size() >= 3) {
    const std::string& p = parts[2];
    TEspFirmwareField fw;
    if (!ParseEspFirmwareField(p, fw)) {
      LogError(FLogId, FDbgTag + ".ESPExtractFirmware invalid FW=" + DeviceText(p));
    } else {
      Log(FLogId, FDbgTag + ".ESPExtractFirmware FW-String=" + DeviceText(p));
      FFWVersionString = fw.text;
      FMajorMinorStr = fw.majorText + ".";
      if (fw.major < 0) {
        LogError(FLogId, FDbgTag + ".ESPExtractFirmware: invalid major=" + DeviceText(fw.majorText));
      } else {
        FMajor = fw.major;
        // FVersion is major × 100 + minor, as in EspVersionFirmwareNumber. With major 1 and a bad
        // minor it stays 100 and the result stays false.
        FVersion = FMajor * 100;
        Log(FLogId, FDbgTag + ".ESPExtractFirmware: major=" + fw.majorText);
        if (fw.minor < 0) {
          LogError(FLogId, FDbgTag + ".ESPExtractFirmware: invalid minor=" + DeviceText(fw.minorText));
        } else {
          FMajorMinorStr += fw.minorText;
          FMinor = fw.minor;
          FVersion += FMinor;
          Log(FLogId, FDbgTag + ".ESPExtractFirmware: minor=" + fw.minorText);
          FFirmwareDate = fw.date;
          // The result becomes true only here, when both major and minor converted.
          result = true;
          Log(FLogId, FDbgTag + ".ESPExtractFirmware: date=" + DeviceText(FFirmwareDate));
        }
      }
    }
  }

  // 4: "HW:" FPGA version.
  if (parts.size() >= 4) {
    const std::string& p = parts[3];
    if (p.compare(0, 3, "HW:") != 0) {
      LogError(FLogId, FDbgTag + ".ESPExtractFirmware invalid HW=" + DeviceText(p));
    } else {
      FFPGAVersion = Trim(p.substr(3));
      Log(FLogId, FDbgTag + ".ESPExtractFirmware: FPGA=" + DeviceText(FFPGAVersion));
    }
  }

  // 5: "IP: " hex word, lowest byte = first octet.
  if (parts.size() >= 5) {
    const std::string& p = parts[4];
    uint32_t ip;
    if (p.compare(0, 4, "IP: ") == 0 && ParseHex32(Trim(p.substr(4)), ip)) {
      FVersionIP = IPToStr(ip);
      Log(FLogId, FDbgTag + ".ESPExtractFirmware: IP=" + DeviceText(p.substr(4)));
    } else {
      LogError(FLogId, FDbgTag + ".ESPExtractFirmware invalid IP=" + DeviceText(p));
    }
  }
  return result;
}

// ---- Device time

void TQX_ReportDevice::CheckTimestamps(const std::string& Report, size_t P) {
  // P is the 1-based position of the two-byte code, so the report must reach byte P + 1; the USB
  // reader passes 1.
  if (P == 0 || Report.size() < P + 1) return;  // no code
  const size_t at = P - 1;
  // The code is big-endian with its top bit cleared, so bytes $F0 $16 and $70 $16 both give $7016.
  const uint16_t C =
      static_cast<uint16_t>((static_cast<uint8_t>(Report[at]) << 8 | static_cast<uint8_t>(Report[at + 1])) & 0x7FFF);
  if (C == 0x7016 || C == 0x7015) {
    // A time stamp needs 6 bytes from the code on: 2 code bytes and a 4-byte big-endian value.
    if (Report.size() < at + 6) {
      Log(FLogId, FDbgTag + ".CheckTimestamps short time stamp ignored: " + Hex4(C) +
                      " length=" + std::to_string(Report.size() - at));
      return;
    }
    ApplyTimestamp(C, Be32At(Report, at + 2), ".CheckTimestamps ");
    return;
  }
  ApplyMeasurementInterval(C, ".CheckTimestamps ");
}

void TQX_ReportDevice::CheckTimestampsTextReport(const std::string& Line) {
  uint32_t code;
  const std::string codeText = Line.substr(0, 4);
  // Unlike the version parsers, this throws EConvertError on a bad code or value, so callers must
  // catch it. "F016" gives $7016 after masking, like "7016".
  if (codeText.size() < 4 || !ParseHex32(codeText, code))
    throw EConvertError("'" + DeviceText(codeText) + "' is not a valid integer value");
  const uint16_t C = static_cast<uint16_t>(code & 0x7FFF);
  if (C == 0x7016 || C == 0x7015) {
    // Only time-stamp lines carry one plain number; measurement lines carry
    // ";"-separated values.
    const std::string valueText = Trim(Line.size() > 5 ? Line.substr(5) : std::string());
    int64_t value;
    if (!ParseDecimal(valueText, UINT32_MAX, value))
      throw EConvertError("'" + DeviceText(valueText) + "' is not a valid integer value");
    ApplyTimestamp(C, static_cast<uint32_t>(value), ".CheckTimestampsTextReport ");
    return;
  }
  ApplyMeasurementInterval(C, ".CheckTimestampsTextReport ");
}

void TQX_ReportDevice::ApplyTimestamp(uint16_t C, uint32_t value, const char* step) {
  // Seconds above 2^32 / 10 must not wrap the device time; the 100 ms counter
  // itself keeps its 32 bits.
  const uint64_t t100 = C == 0x7015 ? uint64_t{value} * 10 : value;
  FDevice100ms = static_cast<uint32_t>(t100);
  FDeviceMs = static_cast<int64_t>(t100) * 100;
  // With the count back at 0, the first measurement report after a time stamp adds no interval.
  FDeviceMsCount = 0;
  if (FDevice->LowLevelLog())
    Log(FLogId, FDbgTag + step + (C == 0x7015 ? "7015=" : "7016=") + std::to_string(value) +
                    " FDeviceMs=" + Int64ToStrGrouped(FDeviceMs, '.'));
}

void TQX_ReportDevice::ApplyMeasurementInterval(uint16_t C, const char* step) {
  // Codes from $7000 up are not measurements, and while FDeviceMs is -1 there is no time to
  // advance.
  if (C >= 0x7000 || FDeviceMs == -1) return;
  // Bits 8 to 11 choose the interval, e.g. code $0312 uses index 3.
  const unsigned index = (C >> 8) & 0x0F;
  // Indexes 14 and 15 name no interval: they add nothing.
  const int I = index < kMeasuringIntervalCount ? kMeasuringIntervalMs[index] : 0;
  // The first measurement after a time stamp takes that stamp's time; each later one adds its
  // interval.
  if (FDeviceMsCount > 0) FDeviceMs += I;
  // The count stops at INT_MAX so that it never wraps to zero or below, which would stop intervals
  // from being added.
  if (FDeviceMsCount < INT_MAX) ++FDeviceMsCount;
  if (FDevice->LowLevelLog())
    Log(FLogId, FDbgTag + step + "Measurement ms=" + std::to_string(I) + " FDeviceMs=" + Int64ToStrGrouped(FDeviceMs, '.'));
}
