// TSourceItem: the command filter in front of the report reader, and the
// network login.
#include <sys/random.h>

#include "core/log/log.h"
#include "core/log/redact.h"
#include "library/source/command_filter.h"
#include "library/source/source_item.h"

TQX_Result TSourceItem::SendCommand(std::string& Cmd) {
  try {
    // Command texts in logs and answers never show a login or a password.
    const std::string hex = RedactedCommandHex(Cmd);
    auto refuse = [&](const std::string& reason) {
      Cmd = reason + ": " + hex;
      LogError(FLogId, FDbgTag + ".SendCommand " + Cmd);
      return QX_CmdIgnored;
    };
    if (!FActualDevice || !FDevice || !FDevice->PortIsOpened()) return refuse("No connection, Command ignored");
    // A limit of zero or less turns the check off; with FCmdLimit 8 and 8 commands pending, the
    // new one is still sent.
    if (FCmdLimit > 0 && FActualDevice->PendingCmdsCount() > FCmdLimit)
      return refuse("Command FiFo full, Command ignored");
    TCommandContext ctx;
    ctx.HardFeature = FDevice->HardFeature();
    ctx.FirmwareVersion = FActualDevice->FirmwareVersion();
    ctx.PeerType = FDevice->PeerType();
    ctx.DevType = FDevice->DevType();
    ctx.OptRawData = OptRawData();
    if (auto reason = CheckCommand(ctx, Cmd)) {
      // Only these two reasons get a log line; any other reason from CheckCommand reaches the
      // caller through Cmd alone.
      if (*reason == "ZEB2: Command not supported") Log(FLogId, FDbgTag + ".SendCommand ZEB2: Command not supported");
      if (*reason == "Mode raw data not supported") Log(FLogId, FDbgTag + ".SendCommand: Mode raw data not supported");
      Cmd = *reason + ": " + hex;
      return QX_CmdIgnored;
    }
    return FActualDevice->SendCommand(Cmd);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".SendCommand failed", e);
    throw;
  }
}

TQX_Result TSourceItem::RemoteLogin(uint32_t Password, std::string& err) {
  err.clear();
  // With no device at all the login is not skipped: SendCommand refuses it as having no
  // connection.
  if (FDevice && FDevice->DevType() != QX_Remote) {
    Log(FLogId, FDbgTag + ".RemoteLogin ignored, no network connection");
    return QX_No_Err;
  }
  uint32_t random = 0;
  // A short or failed read leaves the random value at zero instead of failing the login; the
  // modulo maps 0xFFFFFFFF to 1.
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
  random %= 0x7FFFFFFF;  // 0 .. $7FFFFFFE
  std::string cmd = BuildLoginCommand(Password, random);
  TQX_Result r = SendCommand(cmd);
  if (r != QX_No_Err) err = cmd;
  return r;
}
