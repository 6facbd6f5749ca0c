#pragma once

#include "web/front_door.h"

namespace tw {

// The web door as the program opens it. `always`: the command line asked for it (`--web`): it
// opens whatever the remembered switch says, and its address with a fresh pairing key (valid for
// ten minutes) and the QR code are printed on standard output. Otherwise it opens only when the
// user turned it on last time. The door is made (closed) either way, so that a window can open it.
FrontDoorFactory webDoorFactory(bool always);

// Whether the user left the web door on: a program without windows then opens it too.
bool webDoorRemembered();

// `--web-pair`: a fresh pairing key for a running server (it reads the key at the next sign-in),
// valid for ten minutes; prints the address with the key and the QR code. The door's switch is
// turned on, so that a server started without windows (the user unit) opens it at its next
// start. The process's exit code.
int runWebPair();

}  // namespace tw
