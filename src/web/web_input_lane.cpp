#include "web/web_input_lane.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "link/key_translation.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

struct NamedKey {
  std::string_view name;
  uint16_t virtualKey;
  bool extended;
};

// The keys the page offers, by the names the page sends: the key row, Backspace and Enter of
// the text line, the media keys, and the sticky modifiers; besides these, the letters a-z and
// digits 0-9, which the page sends as keys only under a sticky modifier (Ctrl+C). Nothing else
// can be pressed from a page.
constexpr std::array<NamedKey, 27> kKeys = {{
    {"Escape", 0x1B, false},
    {"Tab", 0x09, false},
    {"ArrowLeft", 0x25, true},
    {"ArrowUp", 0x26, true},
    {"ArrowRight", 0x27, true},
    {"ArrowDown", 0x28, true},
    {"PageUp", 0x21, true},
    {"PageDown", 0x22, true},
    {"Home", 0x24, true},
    {"End", 0x23, true},
    {"F5", 0x74, false},
    {"F11", 0x7A, false},
    {"Backspace", 0x08, false},
    {"Enter", 0x0D, false},
    {"Delete", 0x2E, true},
    {"MediaPlayPause", 0xB3, false},
    {"MediaTrackPrevious", 0xB1, false},
    {"MediaTrackNext", 0xB0, false},
    {"AudioVolumeUp", 0xAF, false},
    {"AudioVolumeDown", 0xAE, false},
    {"AudioVolumeMute", 0xAD, false},
    {"MediaStop", 0xB2, false},
    {"Space", 0x20, false},
    {"Control", 0xA2, false},
    {"Alt", 0xA4, false},
    {"Shift", 0xA0, false},
    {"Meta", 0x5B, false},
}};

constexpr std::array<std::string_view, 4> kModifiers = {"Control", "Alt", "Shift", "Meta"};

std::optional<NamedKey> findKey(std::string_view name) {
  for (const NamedKey& key : kKeys)
    if (key.name == name) return key;
  // A letter or digit: its virtual-key code is its upper-case character.
  if (name.size() == 1 &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return NamedKey{name, static_cast<uint16_t>(name[0] >= 'a' ? name[0] - 'a' + 'A' : name[0]),
                    false};
  return std::nullopt;
}

ControlCommand record(uint16_t type, uint16_t a0, uint16_t a1, uint16_t a2, uint16_t a3) {
  ControlCommand command;
  command.type = type;
  command.args = {a0, a1, a2, a3};
  return command;
}

uint16_t word(int value) {
  return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(value, -32768, 32767)));
}

}  // namespace

WebInputLane::WebInputLane(ServerState& state, SharedInputDevice& pc, Clipboard& clipboard,
                           SystemActions& actions, std::chrono::milliseconds pause,
                           const InputGate* gate)
    : injection_(pc, clipboard, pause, gate),
      dispatch_(state, replies_, injection_, actions),
      thread_([this] { run(); }) {
  // Read by the lane's thread only for records pushed after this, under lock_.
  dispatch_.nameRequester([this] { return requester_; });
  dispatch_.onSystemOutcome([this](uint16_t code, ActionOutcome outcome) {
    if (outcome_) outcome_(current_, code, outcome);
  });
}

WebInputLane::WebInputLane(ServerState& state, InputDevice& device, Clipboard& clipboard,
                           SystemActions& actions, std::chrono::milliseconds pause,
                           const InputGate* gate)
    : injection_(device, clipboard, pause, gate),
      dispatch_(state, replies_, injection_, actions),
      thread_([this] { run(); }) {
  // Read by the lane's thread only for records pushed after this, under lock_.
  dispatch_.nameRequester([this] { return requester_; });
  dispatch_.onSystemOutcome([this](uint16_t code, ActionOutcome outcome) {
    if (outcome_) outcome_(current_, code, outcome);
  });
}

WebInputLane::~WebInputLane() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool WebInputLane::push(std::span<const Item> items, bool release) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!release && queue_.size() + items.size() > kQueueRecords) {
      debugPrintf("Web input: %zu records waiting; a message of %zu refused\n", queue_.size(),
                  items.size());
      return false;
    }
    queue_.insert(queue_.end(), items.begin(), items.end());
  }
  wake_.notify_one();
  return true;
}

bool WebInputLane::move(Device device, int dx, int dy) {
  // Bounded first, so that joining two of them stays within an int.
  dx = std::clamp(dx, -kMaxMotion, kMaxMotion);
  dy = std::clamp(dy, -kMaxMotion, kMaxMotion);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Motion not yet carried out takes this motion too: a slow desktop sees fewer, larger steps
    // rather than a growing backlog. Only motion: a press or release joined by later motion
    // would be carried out where that motion ends, as the input layer moves before it clicks.
    if (!queue_.empty()) {
      Item& last = queue_.back();
      if (last.kind == Item::Kind::kMotion && last.device == device &&
          last.command.args[3] == buttons_) {
        last.command.args[0] = word(last.command.signedArg(0) + dx);
        last.command.args[1] = word(last.command.signedArg(1) + dy);
        return true;
      }
    }
  }
  const Item item{record(kPointer, word(dx), word(dy), 0, buttons_), Item::Kind::kMotion, device};
  return push({&item, 1});
}

bool WebInputLane::button(Device device, uint8_t button, bool down) {
  uint16_t bit = 0;
  if (button == kLeftButton) bit = 0x1;
  if (button == kMiddleButton) bit = 0x2;
  if (button == kRightButton) bit = 0x4;
  if (bit == 0) return false;
  const uint16_t mine = held_.contains(device) ? held_[device] : 0;
  const auto next = static_cast<uint16_t>(down ? (mine | bit) : (mine & ~bit));
  if (next == mine) return true;
  uint16_t buttons = next;
  for (const auto& [other, word] : held_)
    if (other != device) buttons = static_cast<uint16_t>(buttons | word);
  // Another device holds it too: the desktop's button stays as it is.
  if (buttons != buttons_) {
    const Item item{record(kPointer, 0, 0, 0, buttons), Item::Kind::kRecord, device, !down};
    if (!push({&item, 1}, !down)) return false;
    buttons_ = buttons;
  }
  if (next != 0)
    held_[device] = next;
  else
    held_.erase(device);
  return true;
}

bool WebInputLane::wheel(Device device, int notches) {
  if (notches == 0) return true;
  notches = std::clamp(notches, -kMaxWheelNotches, kMaxWheelNotches);
  const Item item{record(kPointer, 0, 0, word(notches * kWheelDelta), buttons_),
                  Item::Kind::kRecord, device};
  return push({&item, 1});
}

WebInputLane::Item WebInputLane::keyItem(Device device, uint16_t virtualKey, bool extended,
                                         bool release) {
  uint32_t flags = (extended ? kKeyEventExtendedKey : 0) | (release ? kKeyEventKeyUp : 0);
  return {record(kKey, virtualKey, 0, static_cast<uint16_t>(flags), 0), Item::Kind::kRecord, device,
          release};
}

bool WebInputLane::key(Device device, std::string_view name,
                       std::span<const std::string_view> modifiers) {
  const std::optional<NamedKey> key = findKey(name);
  std::array<NamedKey, kModifiers.size()> held{};
  size_t count = 0;
  // The name a page sent that it does not offer, for the debug line: the key's or a modifier's.
  std::optional<std::string_view> unoffered;
  if (!key) unoffered = name;
  for (std::string_view modifier : modifiers) {
    if (unoffered) break;
    if (std::find(kModifiers.begin(), kModifiers.end(), modifier) == kModifiers.end()) {
      unoffered = modifier;
      break;
    }
    const NamedKey found = *findKey(modifier);
    const auto same = [&found](const NamedKey& k) { return k.virtualKey == found.virtualKey; };
    if (std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count), same))
      continue;
    if (count < held.size()) held[count++] = found;
  }
  if (unoffered) {
    // The name is the page's choice: the line is folded with others of its kind.
    debugPeerPrintf("Web input: key '%.*s' is not one the page offers\n",
                    static_cast<int>(std::min<size_t>(unoffered->size(), 40)), unoffered->data());
    return false;
  }
  std::array<Item, 2 * (kModifiers.size() + 1)> chord{};
  size_t size = 0;
  for (size_t i = 0; i < count; ++i)
    chord[size++] = keyItem(device, held[i].virtualKey, held[i].extended, false);
  chord[size++] = keyItem(device, key->virtualKey, key->extended, false);
  chord[size++] = keyItem(device, key->virtualKey, key->extended, true);
  for (size_t i = count; i-- > 0;)
    chord[size++] = keyItem(device, held[i].virtualKey, held[i].extended, true);
  return push({chord.data(), size});
}

bool WebInputLane::text(Device device, std::u16string_view text) {
  std::vector<Item> items;
  items.reserve(2 * text.size());
  for (char16_t unit : text) {
    // Line breaks are the Enter key, as a keyboard types them.
    if (unit == u'\n') {
      items.push_back(keyItem(device, 0x0D, false, false));
      items.push_back(keyItem(device, 0x0D, false, true));
      continue;
    }
    if (unit == u'\r') continue;
    // A character's release is no key's: a character left pressed goes up with the leaving.
    items.push_back({record(kKey, 0, unit, static_cast<uint16_t>(kKeyEventUnicode), 0),
                     Item::Kind::kRecord, device});
    items.push_back(
        {record(kKey, 0, unit, static_cast<uint16_t>(kKeyEventUnicode | kKeyEventKeyUp), 0),
         Item::Kind::kRecord, device});
  }
  return push(items);
}

bool WebInputLane::system(Device device, uint16_t code) {
  switch (code) {
    case kLaunchMediaPlayer:
    case kLaunchMediaCenter:
    case kShutDown:
    case kSuspend:
    case kHibernate: {
      const Item item{record(kSystem, code, 0, 0, 0), Item::Kind::kRecord, device};
      return push({&item, 1});
    }
    default:
      debugPeerPrintf("Web input: system code %u refused\n", static_cast<unsigned>(code));
      return false;
  }
}

void WebInputLane::deviceLeft(Device device) {
  held_.erase(device);
  uint16_t buttons = 0;
  for (const auto& [other, word] : held_) buttons = static_cast<uint16_t>(buttons | word);
  // Buttons held by the leaving device alone: no record still waiting presses them any more.
  const auto gone = static_cast<uint16_t>(buttons_ & ~buttons);
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped = std::erase_if(queue_, [device](const Item& item) {
      return item.device == device && !item.release && item.kind != Item::Kind::kLeave;
    });
    for (Item& item : queue_)
      if (item.command.type == kPointer) item.command.args[3] &= static_cast<uint16_t>(~gone);
  }
  if (dropped > 0) debugPrintf("Web input: %zu records of a device that left dropped\n", dropped);
  {
    std::lock_guard<std::mutex> hold(lock_);
    names_.erase(device);
  }
  // The buttons go up by a pointer record, when any change; the keys by the leaving itself.
  Item item{{}, Item::Kind::kLeave, device, true};
  if (buttons != buttons_) item.command = record(kPointer, 0, 0, 0, buttons);
  buttons_ = buttons;
  push({&item, 1}, true);
}

void WebInputLane::deviceNamed(Device device, std::string name) {
  std::lock_guard<std::mutex> hold(lock_);
  names_[device] = std::move(name);
}

size_t WebInputLane::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

void WebInputLane::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  idle_.wait(hold, [this] { return queue_.empty() && !busy_; });
}

void WebInputLane::run() {
  // Text comes as key records only: a Text record's body is never asked for.
  class NoBody : public ConnectionReader {
   public:
    ReadStatus readExact(uint8_t*, size_t) override { return ReadStatus::kClosed; }
  } noBody;
  uint16_t buttons = 0;  // the button word last carried out
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return quit_ || !queue_.empty(); });
    if (quit_) break;
    Item item = queue_.front();
    queue_.pop_front();
    busy_ = true;
    if (item.command.type == kSystem) {
      const auto named = names_.find(item.device);
      requester_ = named != names_.end() ? named->second : std::string();
      current_ = item.device;
    }
    hold.unlock();
    // A device's leaving may carry the buttons the others still hold; its keys go up after them.
    if (item.kind != Item::Kind::kLeave || item.command.type == kPointer)
      dispatch_.dispatch(item.command, noBody);
    if (item.command.type == kPointer) buttons = item.command.unsignedArg(3);
    if (item.kind == Item::Kind::kLeave) dispatch_.connectionEnded();
    hold.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  // The lane ends (the door closes, the program quits): what waits is dropped, and nothing that
  // was pressed stays down.
  hold.unlock();
  if (buttons != 0) dispatch_.dispatch(record(kPointer, 0, 0, 0, 0), noBody);
  dispatch_.connectionEnded();
}

}  // namespace tw
