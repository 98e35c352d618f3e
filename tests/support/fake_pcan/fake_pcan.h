#pragma once
// The fake CAN adapter library: a shared library with the adapter library's
// ten functions over an in-memory bus, loaded by path in tests (the program
// binds it like the real one). The test plays the devices on the bus: it
// queues frames and statuses the reader will read, scripts the results of
// the other calls, and reads back every frame written.
//
//   fakepcan::Reset();
//   PCANBasicBind(FAKE_PCAN_PATH);
//   fakepcan::PushRx(0x0B203FC1, 0x02, std::string("\x05\x01\x02", 3));
//   fakepcan::Written();   // what the program sent
//
// A test executable links this library for the control functions below and
// binds the same file by its absolute path, so both share one instance.
// Every function is thread-safe (the program's reader thread reads while the
// test pushes). A push sets the receive event the program handed over.
// CAN_Reset (when it succeeds) drops the frames still queued, as the
// adapter's reset empties its queues; pushed read statuses stay.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/devices/can/pcan_types.h"

namespace fakepcan {

// Everything back to the start: channel not initialised, no frames queued or
// written, every call succeeds, the idle read status is "queue empty".
void Reset();
// The calls the program made, e.g. "GetStatus(51)", "Initialize(51,031C,0,0,0)",
// "GetValue(7)", "SetValue(7,1)", "Reset(51)", "SetValue(3)",
// "FilterMessages(0B203FC1,0B203FC1,2)", "Uninitialize(51)" (hex without $).
// Reads, writes and error texts are not listed.
std::vector<std::string> Calls();
void ClearCalls();

// What GetStatus returns (the channel's state; Initialize sets it to 0,
// Uninitialize back to $4000000).
void SetChannelStatus(TPCANStatus status);
void SetInitializeResult(TPCANStatus status);
void SetResetResult(TPCANStatus status);
void SetFilterResult(TPCANStatus status);
// Value and result of GetValue for a parameter (default: value 0, result 0).
void SetGetValue(TPCANParameter parameter, uint32_t value, TPCANStatus result = 0);
void SetSetValueResult(TPCANParameter parameter, TPCANStatus status);
// The result of every following write (refused writes are not recorded,
// only counted).
void SetWriteResult(TPCANStatus status);
size_t RefusedWrites();
// The library's text for a status ("" removes it). Known from the start:
// $04, $08, $10, $20, $1C00.
void SetErrorText(TPCANStatus status, const std::string& text);

// A frame for the reader; len defaults to the size of data (a larger len
// than 8 imitates a faulty library: DATA holds 8 bytes).
void PushRx(uint32_t id, uint8_t type, const std::string& data, int len = -1);
// Bytes cut into frames of at most 8 bytes on one identifier, type $02.
void PushStream(uint32_t id, const std::string& bytes);
// One read returns this status (in order with the frames).
void PushReadStatus(TPCANStatus status);
// What a read returns while nothing is queued (default $20).
void SetIdleStatus(TPCANStatus status);
// While not 0, every read returns this status ahead of the frames still
// queued, which stay queued for the reads after it is lifted (a controller
// that went bus-off says so at once, whatever its queue still holds). 0
// lifts it.
void SetStatusAhead(TPCANStatus status);
// With hold set, a frame waits in the queue until a filter of the program
// covers its identifier (as an adapter passes only filtered identifiers);
// statuses and covered frames pass it. Off after Reset.
void SetHoldUnfiltered(bool hold);
// The adapter pulled out (false) and plugged in again (true). While it is
// out, every call that needs it fails with $1400 and frames pushed are lost.
// It comes back uninitialised, as a real one does: reads, writes, resets and
// filters give $4000000 until the program initialises the channel again
// (and then sets its parameters, event and filters anew).
void SetAdapterPresent(bool present);
// Frames and statuses not read yet.
size_t PendingRx();
// Number of reads that found the queue empty (the reader's idle passes).
uint64_t IdleReads();

// Every frame written, in order.
std::vector<TPCANMsg> Written();
void ClearWritten();
// Runs after each accepted write, outside the fake's lock; it may push frames
// (the device's answer).
void SetResponder(std::function<void(const TPCANMsg&)> responder);

}  // namespace fakepcan
