#pragma once
// ScriptedEventPump: the engine's event pump in tests. Events posted from any
// thread (device-change notifications, a Cancel click) run on the thread that
// pumps, the engine's, when it next processes pending events. A poll hook
// runs at every pump too, for events that follow a condition (an emulator
// that was unplugged or plugged in since the last pump).
//
//   testsupport::ScriptedEventPump pump;
//   engine.SetEventPump(&pump);
//   pump.post([&] { engine.UsbDetached(name); });
//   pump.setPoll([&] { if (!dev.plugged()) ...; });
#include <deque>
#include <functional>
#include <mutex>

#include "tool/engine/event_pump.h"

namespace testsupport {

class ScriptedEventPump final : public EventPump {
 public:
  void ProcessPendingEvents() override {
    std::deque<std::function<void()>> run;
    std::function<void()> poll;
    {
      std::lock_guard<std::mutex> lock(m_);
      ++pumps_;
      run.swap(events_);
      poll = poll_;
    }
    for (auto& e : run) e();
    if (poll) poll();
  }
  void post(std::function<void()> event) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(event));
  }
  // Runs at every pump, after the posted events.
  void setPoll(std::function<void()> poll) {
    std::lock_guard<std::mutex> lock(m_);
    poll_ = std::move(poll);
  }
  int pumps() const {
    std::lock_guard<std::mutex> lock(m_);
    return pumps_;
  }

 private:
  mutable std::mutex m_;
  std::deque<std::function<void()>> events_;
  std::function<void()> poll_;
  int pumps_ = 0;
};

}  // namespace testsupport
