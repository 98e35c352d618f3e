#include "library/source/measurement_library.h"

#include "library/source/multi_source.h"
#include "library/devices/can/pcan_basic.h"

bool InitMeasurementLibrary(TAppSettings& settings, int logId) {
  const bool can = PCANBasicBindFromSettings(settings, logId);
  InitMultiSource();
  return can;
}

void FinalizeMeasurementLibrary() {
  // The sources' CAN devices are gone before their library.
  FinalizeMultiSource();
  PCANBasicUnbind();
}
