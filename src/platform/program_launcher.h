#pragma once

#include <memory>
#include <string>

namespace tw {

// A program that a launch started, followed until it ends.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;
  // Whether the program is still running; false once it has ended. Never blocks.
  virtual bool running() = 0;
};

// Starts the desktop's programs the way its launcher does: a program is named by its desktop
// entry id ("org.example.Player.desktop"), and starts detached from this process, with no
// argument of ours.
class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;

  // Looked up once at start-up, on the user-interface thread: the entry id of the desktop's
  // default application for audio files, and of the media-center application. Empty when the
  // desktop has none (a debug line says so).
  virtual std::string findMediaPlayer() = 0;
  virtual std::string findMediaCenter() = 0;

  // Starts the program with entry id `id` and returns once it is started or has failed to start:
  // the started program, or none. The program runs in a session of its own, with no signal
  // blocked, never through a shell. An empty or unknown id, or a program that cannot be started,
  // writes a debug line and starts nothing. Called on the control server thread.
  virtual std::unique_ptr<StartedProgram> launch(const char* id) = 0;
};

}  // namespace tw
