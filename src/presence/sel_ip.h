#pragma once

#include <string>
#include <vector>

#include "core/server_state.h"
#include "presence/adapter_table.h"

namespace tw {

// The adapter chooser (dialog 129, "Select network adapter") without its widgets: list 1003
// holds one line per table entry, in table order and never sorted, so line i stands for entry i.
// Line 0 is selected when the dialog opens, and every selection change is stored in
// `selectedAdapter` at once. The dialog has no Cancel: however it is closed, the last selection
// counts. User-interface thread only.
class SelIP {
 public:
  static constexpr int kAdapterList = 1003;
  static constexpr const char* kCaption = "Select network adapter";

  SelIP(const AdapterTable& table, ServerState& state) : table_(table), state_(state) {}

  // The list's lines: "description (IP: address)".
  std::vector<std::string> lines() const;

  // The line made current when the dialog opens; not a selection change.
  int initialSelection() const { return 0; }

  // The list's current line changed to `index`. A line the list does not have is ignored.
  void onSelChange(int index);

 private:
  const AdapterTable& table_;
  ServerState& state_;
};

// Shows the adapter chooser and returns when it is closed. A desktop front end runs the real
// dialog; without a screen the choice comes from the command line.
class AdapterChooser {
 public:
  virtual ~AdapterChooser() = default;
  virtual void runModal(SelIP& dialog) = 0;
};

// The chooser of the headless front end: takes line `requested` (--adapter N), or line 0 when
// none was asked for or the table has no such line, and says which in a debug line.
class HeadlessAdapterChooser : public AdapterChooser {
 public:
  explicit HeadlessAdapterChooser(int requested) : requested_(requested) {}
  void runModal(SelIP& dialog) override;

 private:
  int requested_;
};

}  // namespace tw
