/*
 * Supplies the Windows help text on environment variables as a string literal, never freed.
 */
#include "platform/environment_help.h"

namespace tw {

const char* environmentHelp() {
  return "  TIDEWHISPER_INPUT     input backend: SendInput, or none (default: SendInput)\n"
         "  APPDATA               holds the trusted-client list, in Tidewhisper\\clients\n";
}

}  // namespace tw
