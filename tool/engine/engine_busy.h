#pragma once
// Marks an engine operation as running for its scope; when the outermost one
// ends, the engine's OnIdle runs (the window's deferred re-enumeration).
#include "tool/engine/firmware_engine.h"

class TEngineBusy {
 public:
  explicit TEngineBusy(TQXFirmwareClass& e) : FEngine(e) { ++FEngine.FBusy; }
  ~TEngineBusy() {
    if (--FEngine.FBusy == 0 && FEngine.OnIdle) FEngine.OnIdle();
  }
  TEngineBusy(const TEngineBusy&) = delete;
  TEngineBusy& operator=(const TEngineBusy&) = delete;

 private:
  TQXFirmwareClass& FEngine;
};
