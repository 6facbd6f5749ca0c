#include "presence/sel_ip.h"

#include "platform/debug_log.h"

namespace tw {

std::vector<std::string> SelIP::lines() const {
  std::vector<std::string> result;
  for (int i = 0; i < table_.count(); ++i) {
    const AdapterEntry& entry = table_.entry(i);
    result.push_back(std::string(entry.description.data()) + " (IP: " + entry.addressText.data() +
                     ")");
  }
  return result;
}

void SelIP::onSelChange(int index) {
  if (index < 0 || index >= table_.count()) return;
  state_.selectedAdapter = index;
}

void HeadlessAdapterChooser::runModal(SelIP& dialog) {
  std::vector<std::string> lines = dialog.lines();
  int count = static_cast<int>(lines.size());
  int chosen = dialog.initialSelection();
  if (requested_ >= count) {
    debugPrintf("No network adapter %d: there are %d; taking adapter %d\n", requested_, count,
                chosen);
  } else if (requested_ >= 0) {
    chosen = requested_;
    dialog.onSelChange(chosen);
  }
  if (chosen < count)
    debugPrintf("Network adapter %d of %d: %s\n", chosen, count,
                lines[static_cast<size_t>(chosen)].c_str());
}

}  // namespace tw
