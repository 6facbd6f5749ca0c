#pragma once

#include <functional>
#include <string>

namespace tw {

enum class ConsentAnswer {
  kAllow,           // serve it and add it to the trusted-client list
  kAllowListening,  // the same, with the right to listen only
  kAllowOnce,       // serve this connection only
  kDeny,            // close it
  kNoAnswer,        // the prompt went away or was never seen: as Deny
};

// The question put to the person at the PC.
struct ConsentRequest {
  std::string address;       // "192.168.1.23"
  std::string mac;           // "aa:bb:cc:dd:ee:ff", empty when unknown
  std::string user;          // another user of this PC, by name; empty for a device
  std::string text() const;  // the whole sentence shown
};

// The prompt that asks whether a new client may use this PC: a window of its own, a desktop
// notification with actions, or nothing. The admission logic never knows which.
class ConsentPrompt {
 public:
  virtual ~ConsentPrompt() = default;

  // Whether a question can be put now (a window can be shown, or a notification service with
  // actions answers). Called on the control server thread; may take a bus round trip.
  virtual bool available() = 0;

  // Puts the question. `onAnswer` is called once, on any thread, unless withdraw() comes first;
  // Deny is the default choice. One question at a time. Control server thread.
  virtual void ask(const ConsentRequest& request, std::function<void(ConsentAnswer)> onAnswer) = 0;

  // Takes down the question now showing (the client left, the time ran out); its `onAnswer` is
  // not called afterwards. Control server thread; returns once no answer can arrive any more.
  virtual void withdraw() = 0;
};

// Where no question can be put: every new client is refused.
class NoConsentPrompt : public ConsentPrompt {
 public:
  bool available() override { return false; }
  void ask(const ConsentRequest&, std::function<void(ConsentAnswer)> onAnswer) override {
    onAnswer(ConsentAnswer::kNoAnswer);
  }
  void withdraw() override {}
};

}  // namespace tw
