// TSourceItem: construction, connection strings, opening and closing, the
// user check and the small accessors.
#include "library/source/source_item.h"

#include <algorithm>
#include <string_view>

#include "core/archive_time.h"
#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/splash.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "library/source/multi_source.h"
#include "library/source/source_device_factory.h"
#include "platform/clock.h"

namespace {

// A decimal number below 65536 (digits only).
bool ParsePort(const std::string& s, uint16_t& port) {
  // The length test keeps v inside uint32_t: "65536" passes it but fails the range test, and
  // "00080" gives 80.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Hides the please-wait window on every way out of a scope.
class TSplashGuard {
 public:
  // A failing ShowSplash is only logged, so building the guard never throws; the destructor
  // swallows everything because it also runs during stack unwinding.
  TSplashGuard(const std::string& text, int logId) {
    try {
      ShowSplash(text, logId);
    } catch (const std::exception& e) {
      LogException(logId, "ShowSplash failed", e);
    }
  }
  ~TSplashGuard() {
    try {
      HideSplash();
    } catch (...) {
    }
  }
  TSplashGuard(const TSplashGuard&) = delete;
  TSplashGuard& operator=(const TSplashGuard&) = delete;
};

}  // namespace

// A null factory is replaced by the shared default one, so FFactory is never null afterwards.
TSourceItem::TSourceItem(int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                         std::shared_ptr<TSourceDeviceFactory> factory)
    : TSourceDecoder(CreateLoggers(3), "TSourceItem[" + std::to_string(aMultiId) + "]"),
      FMultiId(aMultiId),
      FReceiveEvent(aReceiveEvent),
      FDoResetEvent(aDoResetEvent),
      FFactory(factory ? std::move(factory) : DefaultSourceDeviceFactory()) {
  SetLogLimit(FLogIdStream, logCreateNew, 0);
  SetLogLimit(FLogIdStreamDbg, logCreateNew, 0);
  SetLogSaveEnabled(FLogId, true);
  SetLogSavePath(FLogId, FOutputPath);
}

TSourceItem::~TSourceItem() {
  // The receiver's thread writes the log ring: it ends before anything else.
  try {
    // The steps run in this order; if one throws, the rest of the try is skipped, but FTcpServer
    // is still released below.
    CloseTcpLog();
    CloseConnection();
    StopSaveReportData();
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".Destroy failed", e);
  }
  FTcpServer.reset();
}

// ---------------------------------------------------------------- strings

TQX_Result TSourceItem::SplitConnectionString(const std::string& input, uint8_t& UserID, std::string& Port,
                                              std::string& Baud) {
  // 255 means no user ID was given; all three outputs are reset first, so early returns leave them
  // defined.
  UserID = 255;
  Port.clear();
  Baud.clear();
  std::string s = Trim(input);
  // The prefixes are matched case-sensitively and in this order: "ZEB2:/HOST:/x" sets both flags,
  // but "HOST:/ZEB2:/x" sets only FisHost.
  FisZEB2 = s.rfind("ZEB2:/", 0) == 0;
  if (FisZEB2) s.erase(0, 6);
  FisHost = s.rfind("HOST:/", 0) == 0;
  if (FisHost) s.erase(0, 6);

  // The keyword is found in an upper-cased copy, so it matches in any case, while s itself is
  // edited at the same position.
  size_t p = UpperCase(s).find("USERID=");
  if (p != std::string::npos) {
    // After the keyword is removed, its digits start at p. Example: "COM3:115200 UserID=2" becomes
    // "COM3:115200 2", then "COM3:115200 " after the digits go, and "COM3:115200" after trimming.
    s.erase(p, 7);
    size_t e = p;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    // With no digits only the keyword is removed, UserID stays 255 and s is not trimmed.
    if (e == p) {
      LogError(FLogId, FDbgTag + ".SplitConnectionString extract UserID failed");
    } else {
      const std::string digits = s.substr(p, e - p);
      int64_t n = 0;
      // At most nine digits are parsed, so the conversion cannot overflow; only 1 to 4 is kept,
      // and any other value leaves 255 and is only logged.
      const bool ok = digits.size() <= 9 && TryStrToInt64(digits, &n);
      if (ok && n >= 1 && n <= 4) {
        UserID = static_cast<uint8_t>(n);
      } else {
        LogError(FLogId, FDbgTag + ".SplitConnectionString: invalid UserID " + digits);
      }
      s.erase(p, e - p);
      s = Trim(s);
    }
  }
  // The leading blank is part of each word, so an option must follow other text; only its first
  // occurrence is removed, and the match ignores case.
  auto option = [&](const char* word, const char* logText) {
    size_t at = UpperCase(s).find(word);
    if (at == std::string::npos) return false;
    s.erase(at, std::char_traits<char>::length(word));
    Log(FLogId, FDbgTag + logText);
    return true;
  };
  // Both flags are reassigned on every call, so options from an earlier string never carry over.
  FileDataLoopForEver = option(" LOOP_FOR_EVER", ".SplitConnectionString: LOOP FOR EVER");
  FileDataWait = option(" WAIT_INTERVAL", ".SplitConnectionString: WAIT INTERVALL");

  // A whole text naming a replay file keeps its colons.
  const size_t k = s.rfind(':');
  // A text such as a Windows path, whose colon is not at the start and which names an existing
  // file, is taken whole as Port with an empty Baud.
  if (k != std::string::npos && k > 0 && FFactory->IsReplayFile(s)) {
    Port = s;
    Log(FLogId, FDbgTag + ".SplitConnectionString: FileExists " + s);
    return QX_No_Err;
  }
  if (k == std::string::npos) {
    Port = s;
  } else if (k == 0) {
    return QX_Err_BadFormat;
  } else {
    Port = s.substr(0, k);
    Baud = s.substr(k + 1);
  }
  return QX_No_Err;
}

// ---------------------------------------------------------------- opening

void TSourceItem::ClearHeldBack() {
  // Clears reports, error texts and the USB-away flag left over from the previous connection, so
  // they cannot leak into the new one.
  FProcessStringReceived.clear();
  FProcessStringReceived_ASCII.clear();
  FLastDeviceErrorMessage.clear();
  FUsbAwayLogged = false;
  ClearPackedReport();
}

// withUser is false only for replay files, which never get a user ID; the context tool is only
// ever switched on here, never off.
void TSourceItem::Configure(TQX_BaseDevice& d, uint8_t UserID, bool BlockingIO, bool ContextMode, bool withUser) {
  d.SetLowLevelLog(FLowLevelLog);
  d.SetBlockingIO(BlockingIO);
  if (ContextMode) d.SetContextTool(true);
  if (withUser) d.SetUserID(UserID);
}

TQX_Result TSourceItem::OpenDevice(std::shared_ptr<TQX_BaseDevice> d) {
  FErrorMessage.clear();
  // On success the device becomes current without the old one being freed, and its message stays
  // empty.
  if (d->OpenPort(FErrorMessage)) {
    SetActualDevice(std::move(d), false);
    return QX_No_Err;
  }
  TQX_Result r = d->ErrorCode();
  // Some devices report no error code after a failed open; the failure is then forced to
  // QX_DeviceNotConnected, and the message falls back to the device's own text and finally to a
  // fixed one.
  if (r == QX_No_Err) {
    // A failed open never counts as a connection.
    r = QX_DeviceNotConnected;
    if (FErrorMessage.empty()) FErrorMessage = d->ErrorMessage();
    if (FErrorMessage.empty()) FErrorMessage = "OpenPort failed";
  }
  LogError(FLogId, FDbgTag + ".OpenConnection OpenPort failed(" + ResultToString(r) + "): " + FErrorMessage);
  return r;
}

TQX_Result TSourceItem::OpenConnection(uint8_t UserID, const std::string& Port, const std::string& Baud,
                                       bool BlockingIO, bool ContextMode) {
  // A still-open connection is closed first, so at most one device is ever open per item.
  if (FDevice) {
    Log(FLogId, FDbgTag + ".OpenConnection: connection still open -> CloseConnection");
    CloseConnection();
  }
  ClearHeldBack();
  dataPerSecondCounter = 0;
  ignoreDataPerSecondCounter = 0;
  SetULMReceived(false);
  TQX_Result r = QX_No_Err;
  const std::string upperPort = UpperCase(Port);
  // The checks run in this order: "CAN" in any case, the "TCP:" and "ARCHIVE:" prefixes in any
  // case, "DemoData" exactly, then network or enumerated devices.
  if (upperPort == "CAN") {
    r = OpenCan(UserID, Baud, BlockingIO, ContextMode);
    // A malformed CAN or TCP string returns at once, skipping ResetPhaseData and the END log;
    // other failures fall through to them.
    if (r == QX_Err_BadFormat) return r;
  } else if (upperPort.rfind("TCP:", 0) == 0 || upperPort.rfind("ARCHIVE:", 0) == 0) {
    // After the prefix check, a leading 'A' can only mean "ARCHIVE:".
    r = OpenTcp(UserID, Port, Baud, BlockingIO, ContextMode, upperPort[0] == 'A');
    if (r == QX_Err_BadFormat) return r;
  } else if (Port == "DemoData") {
    try {
      auto d = FFactory->Simul({FLogId, FMultiId, FReceiveEvent, FDoResetEvent});
      d->SetLowLevelLog(FLowLevelLog);
      r = OpenDevice(std::move(d));
    } catch (const ESourceKindMissing& e) {
      FErrorMessage = e.what();
      r = QX_DeviceNotFound;
    }
  } else {
    uint16_t serverPort = 0;
    const bool network = FisHost || (IsValidIPAddress(Port) && (Baud.empty() || ParsePort(Baud, serverPort)));
    if (network) {
      bool stopped = false;
      r = OpenNetwork(UserID, Port, Baud, BlockingIO, ContextMode, stopped);
      // stopped marks failures found before any device was built; they return without
      // ResetPhaseData, like a bad format.
      if (stopped) return r;
    } else {
      r = OpenEnumerated(UserID, Port, Baud, BlockingIO, ContextMode);
    }
  }
  // Runs after every other outcome, whether the open succeeded or failed.
  ResetPhaseData();
  Log(FLogId, FDbgTag + ".OpenConnection END");
  return r;
}

TQX_Result TSourceItem::OpenCan(uint8_t UserID, const std::string& Baud, bool BlockingIO, bool ContextMode) {
  auto bad = [this]() {
    FErrorMessage = "Invalid CAN address: ";
    LogError(FLogId, FDbgTag + ".OpenConnection " + FErrorMessage);
    return QX_Err_BadFormat;
  };
  // "CORVA" + node, then each keyword at most once, in either order, with
  // exactly its digits; nothing else may follow.
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Baud carries the whole CAN address. Example: "CORVA3 CHANNEL1 TYPE=0x21" gives node 3, then "
  // CHANNEL1" gives channel 1, then " TYPE=0x21" gives type 2*16+1 = 0x21. "CORVA" matches in any
  // case, but the keywords only exactly.
  if (UpperCase(Baud).rfind("CORVA", 0) != 0 || Baud.size() < 6) return bad();
  const int node = hexValue(Baud[5]);
  if (node < 0) return bad();
  int channel = -1;
  int type = -1;
  static constexpr std::string_view kChannel = " CHANNEL";
  static constexpr std::string_view kType = " TYPE=0x";
  for (std::string_view rest = std::string_view(Baud).substr(6); !rest.empty();) {
    // The text after a keyword of kChannel's length; it is only used to read the channel digit.
    const std::string_view digits = rest.substr(std::min(rest.size(), kChannel.size()));
    // Takes one digit from 0 to 3 and consumes the keyword plus that digit; a repeated keyword
    // fails this test and falls to bad().
    if (channel < 0 && rest.starts_with(kChannel) && !digits.empty() && digits[0] >= '0' && digits[0] <= '3') {
      channel = digits[0] - '0';
      rest.remove_prefix(kChannel.size() + 1);
    } else if (type < 0 && rest.starts_with(kType) && rest.size() >= kType.size() + 2 &&
               hexValue(rest[kType.size()]) >= 0 && hexValue(rest[kType.size() + 1]) >= 0) {
      type = hexValue(rest[kType.size()]) * 16 + hexValue(rest[kType.size() + 1]);
      // Two valid hex digits are not enough: only 0x20 and 0x21 are accepted.
      if (type != 0x20 && type != 0x21) return bad();
      rest.remove_prefix(kType.size() + 2);
    } else {
      return bad();
    }
  }
  if (channel < 0) channel = 0;
  if (type < 0) type = kCanDefaultType;
  try {
    auto d = FFactory->Can({FLogId, FMultiId, FReceiveEvent, FDoResetEvent}, node, channel, type);
    Configure(*d, UserID, BlockingIO, ContextMode);
    return OpenDevice(std::move(d));
  } catch (const std::exception& e) {
    FErrorMessage = e.what();
    LogError(FLogId, FDbgTag + ".OpenConnection CAN failed: " + FErrorMessage);
    return QX_CAN_Err;
  }
}

TQX_Result TSourceItem::OpenTcp(uint8_t UserID, const std::string& Port, const std::string& Baud, bool BlockingIO,
                                bool ContextMode, bool archive) {
  auto bad = [this](const std::string& text) {
    FErrorMessage = text;
    LogError(FLogId, FDbgTag + ".OpenConnection " + text);
    return QX_Err_BadFormat;
  };
  // Port still holds its prefix ("TCP:" is 4 characters, "ARCHIVE:" is 8), and Baud holds what
  // followed its last colon.
  const std::string ip = Port.substr(archive ? 8 : 4);
  std::string portText = Baud;
  TDateTime start{}, end{};
  if (archive) {
    // For an archive, Baud is "<port> <start>[;<end>]"; a missing blank, or a blank in first
    // place, is rejected.
    const size_t blank = Baud.find(' ');
    if (blank == std::string::npos || blank == 0) return bad("TCP-Archive StartTime missing: ");
    portText = Trim(Baud.substr(0, blank));
    std::string times = Baud.substr(blank + 1);
    std::string startText = times, endText;
    const size_t semi = times.find(';');
    // Without a ';' after the first character, the whole text is the start time and end keeps its
    // default value.
    if (semi != std::string::npos && semi > 0) {
      startText = times.substr(0, semi);
      endText = times.substr(semi + 1);
    }
    uint16_t port = 0;
    if (!IsValidIPAddress(ip) || !ParsePort(portText, port)) return bad("Invalid TCP-Server address: ");
    try {
      start = ArchiveStrToDateTime(startText);
    } catch (const std::exception&) {
      return bad("Invalid TCP-Archive StartTime: ");
    }
    if (!endText.empty()) {
      try {
        end = ArchiveStrToDateTime(endText);
      } catch (const std::exception&) {
        return bad("Invalid TCP-Archive EndTime: ");
      }
    }
  }
  uint16_t port = 0;
  if (!IsValidIPAddress(ip) || !ParsePort(portText, port)) return bad("Invalid TCP-Server address: ");
  try {
    const TSourceDeviceArgs args{FLogId, FMultiId, FReceiveEvent, FDoResetEvent};
    auto d = archive ? FFactory->TcpArchive(args, ip, port, start, end) : FFactory->TcpLive(args, ip, port);
    Configure(*d, UserID, BlockingIO, ContextMode);
    // The splash appears only after the device is built and configured, and stays up until
    // OpenDevice returns, whether it succeeds or throws.
    TSplashGuard splash(std::string(archive ? "Connecting to TCP-Archiv " : "Connecting to TCP-Server ") + ip + ":" +
                            portText + ". Please wait...",
                        FLogId);
    return OpenDevice(std::move(d));
  } catch (const ESourceKindMissing& e) {
    FErrorMessage = e.what();
    LogError(FLogId, FDbgTag + ".OpenConnection " + FErrorMessage);
    return QX_DeviceNotFound;
  }
}

// Port is taken by value because a host name is replaced by its resolved address.
TQX_Result TSourceItem::OpenNetwork(uint8_t UserID, std::string Port, const std::string& Baud, bool BlockingIO,
                                    bool ContextMode, bool& stopped) {
  uint16_t serverPort = 0;
  if (!Baud.empty() && !ParsePort(Baud, serverPort)) {
    // Only reachable after "HOST:/": tested before anything is built.
    FErrorMessage = "Invalid TCP-Server address: ";
    LogError(FLogId, FDbgTag + ".OpenConnection " + FErrorMessage + Baud);
    stopped = true;
    return QX_Err_BadFormat;
  }
  std::string host;
  if (FisHost) {
    host = Port;
    std::string err;
    auto ips = FFactory->HostAddresses(host, err);
    // Exactly one address is required: none gives "not found" plus the lookup error, and three
    // give "resolves to 3 addresses".
    if (ips.size() != 1) {
      FErrorMessage = ips.empty() ? "Host name " + host + " not found" + (err.empty() ? "" : ": " + err)
                                  : "Host name " + host + " resolves to " + std::to_string(ips.size()) + " addresses";
      LogError(FLogId, FDbgTag + ".OpenConnection hostname not found " + host);
      stopped = true;
      return QX_DeviceNotFound;
    }
    Port = ips[0];
    Log(FLogId, FDbgTag + ".OpenConnection hostname " + host + " -> " + Port);
  }
  // host stays empty for a plain IP address.
  auto d = FFactory->Network({FLogId, FMultiId, FReceiveEvent, FDoResetEvent}, Port, host);
  d->SetLowLevelLog(FLowLevelLog);
  TSplashGuard splash("Connecting to " + FFactory->DeviceIPAndPort(*d) + ". Please wait...", FLogId);
  Configure(*d, UserID, BlockingIO, ContextMode);
  // serverPort is 0 when Baud is empty.
  FFactory->SetServerPort(*d, serverPort);
  return OpenDevice(std::move(d));
}

TQX_Result TSourceItem::OpenEnumerated(uint8_t UserID, const std::string& Port, const std::string& Baud,
                                       bool BlockingIO, bool ContextMode) {
  // The bare name is tried first, then the name with its Baud part put back, for names that
  // contain a colon; FErrorMessage is left as the last lookup set it.
  std::shared_ptr<TQX_BaseDevice> found = FFactory->FindDevice(Port, FErrorMessage);
  if (!found) found = FFactory->FindDevice(Port + ":" + Baud, FErrorMessage);
  const TSourceDeviceArgs args{FLogId, FMultiId, FReceiveEvent, FDoResetEvent};
  if (found) {
    std::shared_ptr<TQX_BaseDevice> d;
    try {
      if (found->DevType() == QX_Serial) {
        int64_t baud = 0;
        // A baud rate that is not a number, is zero or less, or is above 4,000,000 falls back to
        // 115200.
        if (!TryStrToInt64(Baud, &baud) || baud <= 0 || baud > 4000000) baud = 115200;
        d = FFactory->Serial(args, *found, static_cast<uint32_t>(baud));
      } else {
        // Every enumerated device that is not serial is treated as USB, and Usb throws if it is
        // not.
        d = FFactory->Usb(args, *found);
        if (!FFactory->IsValidUsbState(*d)) {
          FErrorMessage = "USB state of Q+X Device is invalid. Please re-power Q+X Device and try again";
          return QX_System_Err;
        }
      }
    } catch (const ESourceKindMissing& e) {
      FErrorMessage = e.what();
      LogError(FLogId, FDbgTag + ".OpenConnection " + FErrorMessage);
      return QX_DeviceNotFound;
    }
    Configure(*d, UserID, BlockingIO, ContextMode);
    TQX_Result r = OpenDevice(d);
    if (r == QX_No_Err) {
      // Even an open that succeeds is undone when the device's first answer refuses the user; the
      // device is then freed together with its open-port entry.
      r = CheckTooManyUsers(FErrorMessage);
      if (r != QX_No_Err) {
        LogError(FLogId, FDbgTag + ".OpenConnection failed " + ResultToString(r));
        SetActualDevice(nullptr, true);
      }
    }
    return r;
  }
  // A replay file is tried only when no enumerated device matched.
  if (FFactory->IsReplayFile(Port)) {
    try {
      auto d = FFactory->File(args, Port, FileDataLoopForEver);
      d->SetLowLevelLog(FLowLevelLog);
      Configure(*d, UserID, BlockingIO, ContextMode, false);
      return OpenDevice(std::move(d));
    } catch (const std::exception& e) {
      LogException(FLogId, FDbgTag + ".OpenConnection as file failed", e);
      FErrorMessage = e.what();
      return QX_DeviceNotFound;
    }
  }
  // Nothing matched; FErrorMessage keeps what FindDevice wrote.
  return QX_DeviceNotFound;
}

void TSourceItem::WaitForData() {
  if (FReceiveEvent) {
    // Waits up to kTooManyUsersPassWaitMs for the receiver to signal, or simply sleeps that long
    // when no event was given.
    FReceiveEvent->wait(kTooManyUsersPassWaitMs);
  } else {
    platform::clock().sleepMs(kTooManyUsersPassWaitMs);
  }
}

// Reads reports until the first non-empty one and judges it: a "too many users" text gives
// QX_TooManyUser with err built from it. Otherwise every report read, including synthetic buffer
// reports, is put back into FProcessStringReceived so that normal reading still sees it.
TQX_Result TSourceItem::CheckTooManyUsers(std::string& err) {
  FProcessStringReceived.clear();
  err.clear();
  std::vector<std::string> kept;
  TQX_Result result = QX_No_Err;
  // Blocking reads wait by themselves, so 3 passes are enough; non-blocking reads get 100 passes
  // with a wait between them.
  const int passes = FDevice && FDevice->BlockingIO() ? 3 : 100;
  auto verdict = [&](const std::string& s) {
    if (LowerCase(s).find("too many users") == std::string::npos) return false;
    // The first two bytes form a big-endian code: bytes 0x12 0x34 give 0x1234, written as "1234".
    // With no registered ID (255), the rest of the text follows; otherwise the taken user ID is
    // named.
    const uint32_t code = s.size() >= 2 ? (static_cast<uint8_t>(s[0]) << 8 | static_cast<uint8_t>(s[1])) : 0;
    const uint8_t reg = FDevice ? FDevice->RegisterID() : 255;
    err = IntToHex(code, 4) + ": " +
          (reg == 255 ? (s.size() > 2 ? s.substr(2) : std::string()) : "UserID " + std::to_string(reg) + " already in use");
    Log(FLogId, FDbgTag + ".CheckTooManyUsers - Fehlermeldung eingetroffen: " + Latin1ToUtf8(err));
    const std::string connected = FDevice ? FDevice->UserConnected() : std::string();
    if (!connected.empty()) {
      err += " " + connected;
      Log(FLogId, FDbgTag + ".CheckTooManyUsers - inkl. connected: " + Latin1ToUtf8(err));
    }
    result = QX_TooManyUser;
    return true;
  };
  bool done = false;
  for (int pass = 0; pass < passes && !done; ++pass) {
    Log(FLogId, FDbgTag + ".CheckTooManyUsers: CallCounter=" + std::to_string(pass));
    std::string s;
    TQX_Result r = ProcessString(s);
    if (r == QX_Err_ReceiveBufferCleared || r == QX_Err_ReceiveBufferOverflow) {
      // The synthetic report is not the device's answer: look at the report
      // that came with the flag (held back), or at the next one.
      kept.push_back(s);
      std::string held;
      if (!FProcessStringReceived.empty()) {
        held = FProcessStringReceived.front();
        FProcessStringReceived.pop_front();
      }
      if (!held.empty()) {
        if (!verdict(held)) kept.push_back(held);
        done = true;
      } else {
        Log(FLogId, FDbgTag + ".CheckTooManyUsers - nichts empfangen");
        if (!(FDevice && FDevice->BlockingIO())) WaitForData();
      }
      continue;
    }
    if (r != QX_No_Err) {
      // A format error counts as "nothing received" and does not end the check.
      if (s.find("unexpected end character received") != std::string::npos) {
        LogError(FLogId, FDbgTag + ".CheckTooManyUsers: Formatfehler ignorieren");
        s.clear();
      } else {
        // Any other error ends the check at once; err gets the error text and the kept reports are
        // dropped.
        err = s;
        LogError(FLogId, FDbgTag + ".CheckTooManyUsers - Fehler aufgetreten: " + Latin1ToUtf8(err));
        return r;
      }
    }
    if (!s.empty()) {
      if (!verdict(s)) kept.push_back(s);
      done = true;
    } else {
      Log(FLogId, FDbgTag + ".CheckTooManyUsers - nichts empfangen");
      if (!(FDevice && FDevice->BlockingIO())) WaitForData();
    }
  }
  // On a refusal the kept reports are dropped; otherwise they are queued in the order they were
  // read.
  if (result == QX_No_Err) {
    for (const auto& k : kept) {
      Log(FLogId, FDbgTag + ".CheckTooManyUsers - Empfangsstring aufbewahren: " + StringToHex(k));
      FProcessStringReceived.push_back(k);
    }
  }
  return result;
}

void TSourceItem::SetActualDevice(std::shared_ptr<TQX_BaseDevice> aDevice, bool freeOld) {
  // Nothing to do when both the old and the new device are null.
  if (!aDevice && !FDevice) return;
  Log(FLogId, FDbgTag + ".SetActualDevice " + (aDevice ? aDevice->ToString() : std::string("nil")));
  // The report wrapper goes first, before the device it wraps is released or replaced.
  FActualDevice.reset();
  // Without freeOld, the old device leaves no RemoveOpenPort call and is only released by the
  // assignment below.
  if (freeOld && FDevice) {
    Log(FLogId, FDbgTag + ".SetActualDevice free old device=" + FDevice->ToString());
    RemoveOpenPort(FDevice.get());
    FDevice.reset();
  }
  FDevice = std::move(aDevice);
  if (FDevice) {
    // The item's cached settings are pushed to each new device, so values set while no device was
    // open still take effect.
    FDevice->SetLowLevelLog(FLowLevelLog);
    FActualDevice = std::make_unique<TQX_ReportDevice>(FDevice);
    FActualDevice->LogReport = FReportLog;
    FDevice->SetFormatSettings(FormatSettings());
    FDevice->SetCalibFactorFloatToInt(CalibFactorFloatToInt());
    FDevice->SetOpt7019(FOpt7019);
  }
}

void TSourceItem::CloseConnection() {
  if (!FDevice) return;
  Log(FLogId, FDbgTag + ".CloseConnection");
  const TQX_DeviceType type = FDevice->DevType();
  // Only the network and TCP kinds show a splash while they disconnect.
  const bool remote = type == QX_Remote || type == QX_TCP_Device || type == QX_TCP_Archive;
  std::unique_ptr<TSplashGuard> splash;
  if (remote) {
    splash = std::make_unique<TSplashGuard>(type == QX_Remote ? "Disconnecting from network device. Please wait..."
                                                              : "Disconnecting from remote server. Please wait...",
                                            FLogId);
  }
  // A failing ClosePort is only logged, so the device is still released below.
  try {
    FDevice->ClosePort();
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".CloseConnection" + " FActualDevice.Device.ClosePort failed", e);
  }
  if (remote) {
    Log(FLogId, FDbgTag + ".CloseConnection VOR HideSplash");
    // Hides the splash right after the port closes, before the device is released.
    splash.reset();
    Log(FLogId, FDbgTag + ".CloseConnection NACH HideSplash");
  }
  SetActualDevice(nullptr, true);
}

// ---------------------------------------------------------------- accessors

uint8_t TSourceItem::GetUserID() const { return FDevice ? FDevice->UserID() : 255; }
// 255 stands for no device here, matching GetUserID and DecodeRegisterID.
int TSourceItem::GetDevType() const { return FDevice ? static_cast<int>(FDevice->DevType()) : 255; }
bool TSourceItem::IsFileDevice() const {
  const int t = GetDevType();
  return t == QX_BinFile || t == QX_TxtFile || t == QX_RawFile;
}
// 0xFFFFFFFF stands for no device.
uint32_t TSourceItem::GetSerialNumber() const { return FDevice ? FDevice->SerialNumberValue() : 0xFFFFFFFFu; }

std::unique_ptr<TQX_DeviceInfo> TSourceItem::GetDeviceInfo() const {
  std::unique_ptr<TQX_DeviceInfo> info = FDevice ? FDevice->GetDeviceInfo() : nullptr;
  // For a network device the IP address in the info comes from the factory.
  if (info && FDevice->DevType() == QX_Remote) info->SetIPAddress(FFactory->DeviceIPAddress(*FDevice));
  if (!info) Log(FLogId, FDbgTag + ".GetDeviceInfo=nil");
  return info;
}

uint32_t TSourceItem::GetBufferAmount() const { return FDevice ? FDevice->BufferAmount() : 0; }
uint32_t TSourceItem::GetBufferHighAmount() const { return FDevice ? FDevice->BufferHighAmount() : 0; }
void TSourceItem::GetBufferAmounts(uint32_t& amount, uint32_t& highAmount) const {
  // Both outputs are zeroed first, so they are defined even without a device.
  amount = highAmount = 0;
  if (FDevice) FDevice->GetBufferAmounts(amount, highAmount);
}
uint32_t TSourceItem::GetTransmitBufferAmount() const { return FDevice ? FDevice->CFBufferAmount() : 0; }
uint32_t TSourceItem::GetPendingCmdsCount() const { return FActualDevice ? FActualDevice->PendingCmdsCount() : 0; }

void TSourceItem::SetIsULMonly(bool Value) {
  if (Value == FIsULMonly) return;
  FIsULMonly = Value;
  Log(FLogId, FDbgTag + ".SetIsULMonly " + BoolText(Value));
  // Only switching on, with a device open, sets the 1200 ms read timeout; switching off leaves the
  // timeout as it is.
  if (Value && FDevice) FDevice->SetReadTimeoutMs(1200);
}

void TSourceItem::SetOpt7019(bool v) {
  Log(FLogId, FDbgTag + ".SetOpt7019=" + BoolText(v));
  FOpt7019 = v;
  if (FDevice) FDevice->SetOpt7019(v);
}

void TSourceItem::SetCalibFactorFloatToInt(int v) {
  // Values of zero or less are refused with a log line; an unchanged value does nothing.
  if (v <= 0) {
    LogError(FLogId, FDbgTag + ".SetCalibFactorFloatToInt invalid " + std::to_string(v));
    return;
  }
  if (v == CalibFactorFloatToInt()) return;
  Log(FLogId, FDbgTag + ".SetCalibFactorFloatToInt old=" + std::to_string(CalibFactorFloatToInt()) +
                  ", new=" + std::to_string(v));
  // The decoder's own factor is updated before the device's.
  TSourceDecoder::SetCalibFactorFloatToInt(v);
  if (FDevice) FDevice->SetCalibFactorFloatToInt(v);
}

void TSourceItem::SetDebugDeleteNoError(bool v) {
  FDebugDeleteNoError = v;
  SetLogDeleteNoErrorFiles(FLogId, v);
}

void TSourceItem::SetLowLevelLog(bool v) {
  // Only a change is logged, but the value is always passed on to the device and the TCP server.
  if (v != FLowLevelLog) Log(FLogId, FDbgTag + ".SetLowLevelLog=" + BoolText(v));
  FLowLevelLog = v;
  if (FDevice) FDevice->SetLowLevelLog(v);
  if (FTcpServer) FTcpServer->SetLowLevelLog(v);
}

void TSourceItem::SetReportLog(bool v) {
  if (v != FReportLog) Log(FLogId, FDbgTag + ".SetReportLog=" + BoolText(v));
  FReportLog = v;
  if (FActualDevice) FActualDevice->LogReport = v;
}

TQX_DeviceStartState TSourceItem::DeviceStartState() const { return FDevice ? FDevice->DeviceStartState() : ds_unknown; }
uint16_t TSourceItem::HardFeature() const { return FDevice ? FDevice->HardFeature() : 0; }
uint32_t TSourceItem::HardFeature32() const { return FDevice ? FDevice->HardFeature32() : 0; }
int TSourceItem::FirmwareVersion() const { return FActualDevice ? FActualDevice->FirmwareVersion() : -1; }
bool TSourceItem::ReferenceClockError() const { return FDevice ? FDevice->ReferenceClockError() : false; }

void TSourceItem::SetReferenceClockError(bool Value) {
  FReferenceClockError = Value;
  if (FDevice) FDevice->SetReferenceClockError(Value);
  // Clearing the error also resets the phase data; setting it does not.
  if (!Value) ResetPhaseData();
}

void TSourceItem::SetDecimalSeparator(char c) {
  // Only '.' and ',' are accepted, and the thousands separator becomes the other one: ',' gives
  // '.' for thousands.
  if (c != '.' && c != ',') return;
  TFormatSettings fs = FormatSettings();
  const char thousands = c == '.' ? ',' : '.';
  if (fs.DecimalSeparator == c && fs.ThousandSeparator == thousands) return;
  fs.DecimalSeparator = c;
  fs.ThousandSeparator = thousands;
  SetFormatSettings(fs);
  Log(FLogId, FDbgTag + ".SetDecimalSeparator " + std::string(1, c));
  if (FDevice) FDevice->SetFormatSettings(fs);
}

void TSourceItem::SetULM(int v) {
  // Values outside 0 to 2 are dropped without a log line.
  if (v >= 0 && v <= 2) TSourceDecoder::SetULM(v);
}

// ---------------------------------------------------------------- decoder hooks

bool TSourceItem::DecodeDeviceOpen() const { return FDevice != nullptr; }
TQX_PeerType TSourceItem::DecodePeerType() const { return FDevice ? FDevice->PeerType() : ptUnknown; }
uint32_t TSourceItem::DecodeReceivedSec() const { return FDevice ? FDevice->ReceivedSec() : 0; }
void TSourceItem::DecodeSetReceivedSec(uint32_t v) {
  if (FDevice) FDevice->SetReceivedSec(v);
}
uint8_t TSourceItem::DecodeRegisterID() const { return FDevice ? FDevice->RegisterID() : 255; }
std::string TSourceItem::DecodeCheck7902Report(const std::string& data) {
  return FDevice ? FDevice->Check7902Report(data) : std::string();
}
bool TSourceItem::ReaderIsULMonly() const { return FActualDevice && FActualDevice->IsULMonly(); }
// The loop flag only counts while the open device is a replay file.
bool TSourceItem::FileLoopsForEver() const { return IsFileDevice() && FileDataLoopForEver; }
