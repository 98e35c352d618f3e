#pragma once
// The resident memory of the test process, from /proc: now, and the peak
// since the start or since the last ResetPeakResident.
//
//   testsupport::ResetPeakResident();
//   const long before = testsupport::ResidentKiB();
//   ...                                         // the work to measure
//   const long grown = testsupport::PeakResidentKiB() - before;
namespace testsupport {

// VmRSS in KiB (0 when it cannot be read).
long ResidentKiB();
// VmHWM in KiB (0 when it cannot be read).
long PeakResidentKiB();
// Sets the peak to the resident memory of now; false when the system
// refused.
bool ResetPeakResident();

}  // namespace testsupport
