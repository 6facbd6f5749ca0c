#pragma once

#include <string>
#include <string_view>

namespace tw {

// Identifiers of the main window's controls, as the windows logic addresses them.
enum ControlId : int {
  kExitButton = 1,
  kStartStopButton = 1002,
  kDeviceList = 1003,
  kPinList = 1004,
  kFileNameEdit = 1006,
  kBrowseButton = 1007,
  kRecordToFileCheck = 1009,
  kLoopbackRadio = 1010,
  kDeviceRadio = 1011,
};

// The caption of every message box that has no caption of its own.
inline constexpr std::string_view kAppName = "Tidewhisper";

// The main window as the program's logic sees it: controls addressed by identifier, message
// boxes, and the few window services the logic asks for. One implementation draws real widgets;
// the headless one keeps the same state in memory and writes message boxes to stderr.
//
// Threading: every call but messageBox() is made on the user-interface thread. messageBox() may be
// called from any thread; it returns once the user has dismissed the box, and only the calling
// thread waits.
class Dialog {
 public:
  virtual ~Dialog() = default;

  virtual void setText(int id, std::string_view text) = 0;
  virtual std::string text(int id) const = 0;
  virtual void setEnabled(int id, bool enabled) = 0;
  virtual bool isEnabled(int id) const = 0;
  virtual void setChecked(int id, bool checked) = 0;
  virtual bool isChecked(int id) const = 0;

  // List boxes keep their lines in the order they are added (never sorted).
  virtual void listReset(int id) = 0;
  virtual void listAdd(int id, std::string_view line) = 0;
  virtual int listCount(int id) const = 0;
  virtual std::string listText(int id, int index) const = 0;
  virtual void listSetSelection(int id, int index) = 0;
  virtual int listSelection(int id) const = 0;  // -1 when nothing is selected

  // A modal box with one OK button. An empty caption means the application name.
  virtual void messageBox(std::string_view text, std::string_view caption = {}) = 0;

  // Adds the About item to the window's system menu (no-op where there is none).
  virtual void appendAboutMenuItem(std::string_view text) = 0;
};

}  // namespace tw
