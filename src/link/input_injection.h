#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "link/connection_reader.h"
#include "link/input_containment.h"
#include "link/input_gate.h"
#include "link/shared_input_device.h"
#include "platform/clipboard.h"
#include "platform/input_device.h"
#include "wire/wire_records.h"

namespace tw {

// The client's pointer, key and text records, turned into events of the desktop's input stream
// and its clipboard. Each object is one door's: everything runs on that door's thread (the control
// server's, the web lane's), one record at a time.
class InputInjection {
 public:
  // Every body a 16-bit signed length can announce fits whole.
  static constexpr size_t kBodyBufferBytes = 32767;
  // Its conversion: every unit a LF, each preceded by a CR.
  static constexpr size_t kClipboardBufferUnits = 2 * (kBodyBufferBytes / 2);

  // `device` and `clipboard` outlive this object. `pause` follows each pointer and key record:
  // with the server's own 1 ms it paces how fast a client's motion and typing are replayed.
  // `gate`, where given, outlives this object too: while it does not allow input, pointer, key
  // and text records are dropped (a text body is still read whole).
  // A PC driven through this door alone.
  InputInjection(InputDevice& device, Clipboard& clipboard,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(10),
                 const InputGate* gate = nullptr);
  // One door of `pc`, which other doors drive too: the keys held and the clipboard's placements
  // are the PC's (shared_input_device.h). `pc` outlives this object.
  InputInjection(SharedInputDevice& pc, Clipboard& clipboard,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(10),
                 const InputGate* gate = nullptr);
  // Closes its door: a key it still holds (and no other door does) goes up.
  ~InputInjection();
  InputInjection(const InputInjection&) = delete;
  InputInjection& operator=(const InputInjection&) = delete;

  // One relative pointer event: motion, the buttons that changed since the last record (of this
  // or an earlier connection), the wheel.
  void pointer(const ControlCommand& command);
  // One key event, as `dwFlags` (arg2) says: by virtual key, by scan code, or a UTF-16 unit.
  // Chords that reach past the protocol are dropped (input_containment.h), one debug line each.
  void key(const ControlCommand& command);
  // Reads the body that follows a Text record, places it on the clipboard with CR LF line breaks
  // and injects Ctrl+V; where the clipboard could not be set, nothing is pasted. Every byte
  // announced is read, so the next record is found where it starts; an odd length places the whole
  // units and drops the last byte; a length of 0 or less reads nothing and does nothing. Returns
  // kClosed or kFailed when the connection ended inside the body; nothing of the record is done
  // then.
  ReadStatus text(const ControlCommand& command, ConnectionReader& reader);
  // Reads the body that follows a Text record and does nothing with it: a record dropped whole,
  // the next one found where it starts. Returns as text() does.
  ReadStatus skipText(const ControlCommand& command, ConnectionReader& reader);
  // The connection has ended: releases every key its client pressed and did not release (and no
  // other door holds), so that a dropped link never leaves a modifier held. The pointer buttons
  // stay as they are: the next client's first pointer record is compared with this one's last.
  void connectionEnded();

  // The clipboard text buffer after the last placed body; for tests.
  const char16_t* clipboardText() const { return clipboardText_.data(); }
  size_t clipboardTextUnits() const { return clipboardUnits_; }

 private:
  // The keyboard member of the platform's INPUT record.
  struct KeyInput {
    uint16_t virtualKey;
    uint16_t scanCode;
    uint32_t flags;
  };

  // False when the key was not injected: it has no Linux key, or a containment rule refused it.
  bool sendKey(const KeyInput& input);
  void sendUnit(uint16_t unit, bool release);
  void sendCharacter(char32_t character, bool release);
  // Keeps heldCharacters_ in step with a character the device pressed or released.
  void noteCharacter(char32_t character, bool release);
  void pasteChord();
  void pause() const;

  bool shut() const { return gate_ != nullptr && !gate_->allows(); }

  std::unique_ptr<SharedInputDevice> ownPc_;  // when no other door shares the PC
  SharedInputDevice& device_;
  SharedInputDevice::Door door_;
  Clipboard& clipboard_;
  std::chrono::milliseconds pause_;
  const InputGate* gate_;

  uint16_t previousButtons_ = 0;
  // Characters this connection's client holds down, oldest first. A device that types characters
  // holds far fewer at once (it has only a few keys to give them), and it releases one itself
  // before it gives its key another character, so the oldest may be forgotten when all are taken.
  static constexpr size_t kMaxHeldCharacters = 16;
  std::array<char32_t, kMaxHeldCharacters> heldCharacters_{};
  size_t heldCharacterCount_ = 0;
  std::array<uint16_t, 2> highSurrogate_{};  // waiting for its low half: [press, release]

  std::array<uint8_t, kBodyBufferBytes> body_{};
  std::array<char16_t, kClipboardBufferUnits> clipboardText_{};
  size_t clipboardUnits_ = 0;
};

}  // namespace tw
