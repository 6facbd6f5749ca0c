/*
 * Asks about a new device with a desktop notification and turns the key of the chosen action into
 * a ConsentAnswer. ask() shows the notification and keeps its id in shown_; withdraw() takes that
 * id back and closes the notification. The lock guards the id alone and is not held while the
 * notification service or the callback is called.
 */
#include "access/notification_prompt.h"

#include <chrono>

#include "access/admission.h"

namespace tw {
namespace {

// Notification servers read the body as simple markup: a device's name (which the device itself
// chooses) is shown as the text it is, never as a link or a picture.
std::string escapedMarkup(const std::string& text) {
  // A single pass over the input, so the ampersand of an entity just written is not escaped again.
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

void NotificationPrompt::ask(const ConsentRequest& request,
                             std::function<void(ConsentAnswer)> onAnswer) {
  constexpr int kTimeoutMs =
      static_cast<int>(std::chrono::milliseconds(Admission::kPromptTimeout).count());
  // A notification cannot count down: it says once how long it waits.
  const std::string body = escapedMarkup(request.text()) + "\nDenied in " +
                           std::to_string(Admission::kPromptTimeout.count()) +
                           " seconds if no one answers.";
  uint32_t id = notifications_.show("New device", body,
                                    {{"allow", "Allow"},
                                     {"allow-listening", "Allow listening only"},
                                     {"allow-once", "Allow once"},
                                     {"deny", "Deny"}},
                                    kTimeoutMs, [onAnswer](const std::string& key) {
                                      // An empty key counts as no answer. Any key not listed here
                                      // falls through to Deny, so only the three exact allow keys
                                      // can let a device in.
                                      if (key == "allow")
                                        onAnswer(ConsentAnswer::kAllow);
                                      else if (key == "allow-listening")
                                        onAnswer(ConsentAnswer::kAllowListening);
                                      else if (key == "allow-once")
                                        onAnswer(ConsentAnswer::kAllowOnce);
                                      else if (key.empty())
                                        onAnswer(ConsentAnswer::kNoAnswer);
                                      else
                                        onAnswer(ConsentAnswer::kDeny);
                                    });
  // Id 0 is taken to mean that nothing is on the screen, so the question is answered at once and
  // the caller is not left waiting.
  if (id == 0) {
    onAnswer(ConsentAnswer::kNoAnswer);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  shown_ = id;
}

void NotificationPrompt::withdraw() {
  uint32_t id = 0;
  {
    // Taking the id and zeroing it in one step makes a second withdraw() do nothing.
    std::lock_guard<std::mutex> hold(lock_);
    id = shown_;
    shown_ = 0;
  }
  if (id != 0) notifications_.close(id);
}

}  // namespace tw
