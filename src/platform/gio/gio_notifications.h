#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/notifications.h"

namespace tw {

// org.freedesktop.Notifications on the session bus through GIO's D-Bus. A private connection,
// made at the first use, whose signals (ActionInvoked, NotificationClosed) are dispatched on a
// thread of this object's own; a bus that cannot be reached makes every call fail quietly.
class GioNotifications : public Notifications {
 public:
  GioNotifications();
  ~GioNotifications() override;
  GioNotifications(const GioNotifications&) = delete;
  GioNotifications& operator=(const GioNotifications&) = delete;

  bool available() override;
  uint32_t show(const std::string& summary, const std::string& body,
                const std::vector<Action>& actions, int timeoutMs, Handler handler) override;
  void close(uint32_t id) override;

  // Called on the signal thread.
  void onSignal(uint32_t id, const std::string& key);

 private:
  // The connection with its signal thread.
  struct Bus;
  // The connection, made on first use; null when the bus cannot be reached. Holds lock_.
  Bus* bus();

  std::mutex lock_;
  bool tried_ = false;
  std::unique_ptr<Bus> bus_;
  std::map<uint32_t, Handler> handlers_;
};

}  // namespace tw
