#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tw {

// The desktop's notifications with action buttons, as a program without a window asks the
// person at the PC something.
class Notifications {
 public:
  struct Action {
    std::string key;
    std::string label;
  };
  // Called once, on a thread of the backend, with the chosen action's key; empty when the
  // notification went away without a choice (it expired, was dismissed, or the service left).
  using Handler = std::function<void(const std::string& key)>;

  virtual ~Notifications() = default;

  // Whether a notification service that shows actions answers now. Any thread; may take a bus
  // round trip.
  virtual bool available() = 0;

  // Shows a notification; returns its id, or 0 when it could not be shown (the handler is then
  // never called). `timeoutMs` 0: stays until answered. Any thread.
  virtual uint32_t show(const std::string& summary, const std::string& body,
                        const std::vector<Action>& actions, int timeoutMs, Handler handler) = 0;

  // Takes the notification down; its handler is not called once this returns. Any thread.
  virtual void close(uint32_t id) = 0;
};

}  // namespace tw
