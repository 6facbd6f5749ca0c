#pragma once

#include "platform/program_launcher.h"

namespace tw {

// The desktop's programs through GIO's desktop-entry support: GIO finds the entries on the XDG
// data path, applies the user's and the system's MIME associations (mimeapps.list), parses the
// Exec line and starts the program without a shell.
class GioProgramLauncher : public ProgramLauncher {
 public:
  std::string findMediaPlayer() override;
  std::string findMediaCenter() override;
  std::unique_ptr<StartedProgram> launch(const char* id) override;
};

}  // namespace tw
