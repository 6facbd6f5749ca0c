#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace tw {

// The main window without a screen: the controls' texts, states and list lines are kept in
// memory, and each message box is written to stderr as one line, "caption: text".
class HeadlessDialog : public Dialog {
 public:
  void setText(int id, std::string_view text) override;
  std::string text(int id) const override;
  void setEnabled(int id, bool enabled) override;
  bool isEnabled(int id) const override;
  void setChecked(int id, bool checked) override;
  bool isChecked(int id) const override;
  void listReset(int id) override;
  void listAdd(int id, std::string_view line) override;
  int listCount(int id) const override;
  std::string listText(int id, int index) const override;
  void listSetSelection(int id, int index) override;
  int listSelection(int id) const override;
  void messageBox(std::string_view text, std::string_view caption = {}) override;
  void appendAboutMenuItem(std::string_view text) override;

  // Every message box shown so far, as written ("caption: text"), for tests.
  std::vector<std::string> messages() const;

 private:
  struct Control {
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<std::string> lines;
    int selection = -1;
  };

  Control& control(int id) { return controls_[id]; }
  const Control* find(int id) const;

  std::map<int, Control> controls_;
  mutable std::mutex messagesLock_;
  std::vector<std::string> messages_;
};

}  // namespace tw
