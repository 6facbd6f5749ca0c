/*
 * Supplies a NoClipboard object as the system clipboard on this platform.
 */
#include "platform/system_clipboard.h"

namespace tw {

std::unique_ptr<Clipboard> makeSystemClipboard() {
  return std::make_unique<NoClipboard>();
}

}  // namespace tw
