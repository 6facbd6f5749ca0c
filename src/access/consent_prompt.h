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
  std::string address;  // "192.168.1.23"
  std::string mac;      // "aa:bb:cc:dd:ee:ff", empty when unknown
  std::string user;     // another user of this PC, by name; empty for a device
  // The device's name as well as this PC can tell (its host name, else its maker), the name it
  // is kept under when allowed; empty when nothing is known of it.
  std::string name;

  // Who asks: the name, else "A device at <address>", else the other user.
  std::string heading() const;
  // Where it is, shown below the heading: the address and the MAC as far as the heading does
  // not already hold them; empty when there is nothing more to say.
  std::string details() const;
  // The whole question in one text: the heading, the details, what Allow gives.
  std::string text() const;
};

// What Allow gives a device, in the prompt's words.
constexpr const char* kWhatAllowGives =
    "Allow lets it hear what this PC plays, and control its pointer, keyboard and power.";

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
