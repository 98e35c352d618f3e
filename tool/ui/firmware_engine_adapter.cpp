/*
 * Binds the firmware engine to the window. The engine waits through the Qt event pump. Its
 * message, progress and cancel callbacks are forwarded to the adapter's own handlers when those
 * are set, while its questions and notices go straight to the given prompt.
 */
#include "tool/ui/firmware_engine_adapter.h"

#include <QCoreApplication>

namespace tool {

// Runs the events already waiting and then returns, rather than running a loop of its own.
void QtEventPump::ProcessPendingEvents() { QCoreApplication::processEvents(); }

FirmwareEngineAdapter::FirmwareEngineAdapter(int logId, Prompt& prompt) : FEngine(logId) {
  FEngine.SetEventPump(&FPump);
  FEngine.OnMessage = [this](TQXFirmwareClass*, const std::string& text, TMessageType kind) {
    if (OnMessage) OnMessage(text, kind);
  };
  FEngine.OnProgress = [this](TQXFirmwareClass*, TProgressType type, int value, const std::string& unit) {
    if (OnProgress) OnProgress(type, value, unit);
  };
  FEngine.OnCancelAllowed = [this](bool allowed) {
    if (OnCancelAllowed) OnCancelAllowed(allowed);
  };
  // prompt is captured by reference, so it must outlive the adapter.
  FEngine.OnConfirm = [&prompt](const std::string& question) { return prompt.confirmYesNo(question); };
  FEngine.OnInform = [&prompt](const std::string& text) { prompt.plain(text); };
}

// FPump is destroyed before FEngine, so the engine is detached from it first and never holds a
// pointer to a dead pump.
FirmwareEngineAdapter::~FirmwareEngineAdapter() { FEngine.SetEventPump(nullptr); }

EngineDeviceState FirmwareEngineAdapter::State() {
  const TQX_FlashVariables& rec = FEngine.FlashVariables();
  // A snapshot: the record's fields and the engine's version texts are copied into a plain struct.
  EngineDeviceState s;
  s.updated = rec.updated;
  s.HardFeature = rec.HardFeature;
  s.PasswordEnabled = rec.PasswordEnabled;
  s.FVersionString = FEngine.VersionString();
  s.FVersionFeature = FEngine.VersionFeature();
  s.FVersionFeatureString = FEngine.VersionFeatureString();
  s.FVersionSerialNumber = FEngine.VersionSerialNumber();
  s.FFWVersionString = FEngine.FWVersionString();
  s.FVersionIPString = FEngine.VersionIPString();
  s.FFPGAVersion = FEngine.FPGAVersion();
  s.FFirmwareVersion = FEngine.FirmwareVersion();
  s.FZustandNachReset = FEngine.ZustandNachReset();
  return s;
}

void FirmwareEngineAdapter::SetHardFeature(uint16_t value) {
  // The window stores the chosen feature word into the engine's own record.
  FEngine.MutableFlashVariables().SetHardFeature(value);
}

std::string FirmwareEngineAdapter::HardFeatureText(bool esp) {
  const TQX_FlashVariables& rec = FEngine.FlashVariables();
  return esp ? rec.GetHardFeatureESPString() : rec.GetHardFeatureString();
}

}  // namespace tool
