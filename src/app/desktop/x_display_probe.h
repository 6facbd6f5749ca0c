#pragma once

namespace tw {

// Whether an X connection to `display` opens; it is closed again at once. Kept apart from the Qt
// sources, whose names Xlib's macros would shadow.
bool xDisplayAnswers(const char* display);

}  // namespace tw
