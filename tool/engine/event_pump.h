#pragma once
// The engine's one seam to the user interface's event loop. Every wait of the
// engine lets pending window events run through it (device-change
// notifications, the Cancel button, repaints). The program implements it
// with Qt's event loop; tests use tests/support/scripted_event_pump.h.
class EventPump {
 public:
  virtual ~EventPump() = default;
  // Runs the events that are pending now and returns; never blocks.
  virtual void ProcessPendingEvents() = 0;
};
