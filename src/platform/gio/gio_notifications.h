#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/notifications.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tw {

// org.freedesktop.Notifications on the session bus through GIO's D-Bus. A private connection,
// made at the first use, whose signals (ActionInvoked, NotificationClosed) are dispatched on a
// thread of this object's own; a bus that cannot be reached makes every call fail quietly.
class GioNotifications : public Notifications {
 public:
  GioNotifications() = default;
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
  // The connection, made on first use; null when the bus cannot be reached. Holds lock_.
  GDBusConnection* connection();

  std::mutex lock_;
  bool tried_ = false;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::map<uint32_t, Handler> handlers_;
};

}  // namespace tw
