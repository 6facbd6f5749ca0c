#pragma once

#include <string>

#include "access/consent_prompt.h"
#include "app/tray_icon.h"
#include "capture/audio_capture.h"
#include "presence/presence.h"
#include "web/front_door.h"

namespace tw {

// What the command line chose. The program keeps no settings between runs: these are the only
// inputs besides the environment.
struct AppOptions {
  bool headless = false;
  CaptureOptions capture;
  PresenceOptions presence;
  std::string lockFolder;  // where the single-instance guard lives; empty: the system's default
  // The desktop's notification icon; null: none. Not owned; it outlives the main window.
  TrayIcon* trayIcon = nullptr;
  // The web front door, where this build has one and the command line or the user turned it on.
  FrontDoorFactory webDoor;
  // How a new client is asked about; null: a desktop notification where a service answers, else
  // nobody. Not owned; it outlives the main window.
  ConsentPrompt* consentPrompt = nullptr;
};

}  // namespace tw
