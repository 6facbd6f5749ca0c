#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace tw {

// The clipboard a program reaches without a desktop toolkit of its own: on Windows the system's
// (CF_UNICODETEXT), kept by a thread of its own; on Linux none, since a clipboard there belongs
// to a display connection (the desktop front end brings one).
std::unique_ptr<Clipboard> makeSystemClipboard();

}  // namespace tw
