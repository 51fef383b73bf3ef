// An event that another process can set: the service's sleep event.
//
// The service creates it, hands the setter end to the wake-up child, and waits on it in the
// main loop. Like a manual-reset event it stays set until cleared.
//
//   InterProcessEvent ev;
//   ev.set();                        // from any thread
//   clock.wait_for(ev, 60s);         // returns at once when set
//   ev.clear();
#pragma once

#include "common/clock.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

class InterProcessEvent final : public Waitable {
 public:
  InterProcessEvent();

  void set();
  void clear();
  bool is_set() const override;
  bool wait_real(Millis timeout) override;

  // The descriptor a child inherits to set this event from its own process.
  int setter_fd() const { return write_end_.get(); }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

// The child's side: sets the parent's event through an inherited descriptor.
class EventSetter {
 public:
  explicit EventSetter(UniqueFd fd) : fd_(std::move(fd)) {}
  bool set();

 private:
  UniqueFd fd_;
};

}  // namespace tavo::platform
