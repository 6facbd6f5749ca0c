#pragma once

#include <cstdint>
#include <mutex>

#include "access/consent_prompt.h"
#include "platform/notifications.h"

namespace tw {

// The consent prompt as a desktop notification with the actions Allow, Allow listening only,
// Allow once and Deny:
// the program without a window, on a desktop session. Clicking the notification itself, or
// dismissing it, is Deny.
class NotificationPrompt : public ConsentPrompt {
 public:
  explicit NotificationPrompt(Notifications& notifications) : notifications_(notifications) {}

  bool available() override { return notifications_.available(); }
  void ask(const ConsentRequest& request, std::function<void(ConsentAnswer)> onAnswer) override;
  void withdraw() override;

 private:
  Notifications& notifications_;
  std::mutex lock_;
  uint32_t shown_ = 0;
};

}  // namespace tw
