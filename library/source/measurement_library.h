#pragma once
// The measurement library's own start-up and end, as the program runs them
// around the application: before it, the CAN adapter's library is bound as
// the settings name it and the source registry is created with its default
// source (which takes log ids 0 to 2 when it is the first to ask); after it,
// the same in reverse. A missing CAN library is no error at start: every CAN
// operation then fails with its own text.
class TAppSettings;

// Binds the CAN library (setting "PCANBasicLibrary", logged to logId), then
// InitMultiSource. Returns whether the CAN library was bound. Once; a second
// call before FinalizeMeasurementLibrary binds again and keeps the registry.
bool InitMeasurementLibrary(TAppSettings& settings, int logId = 0);
// FinalizeMultiSource (every source closes its connection first), then the
// CAN library is released.
void FinalizeMeasurementLibrary();
