#pragma once

#include <optional>

namespace tw {

// The command-line edits of the trusted-client list, which work with or without a running
// server (it reads the list afresh at each connection):
//   --trust ADDRESS[/PREFIX] [--name NAME] [--allow RIGHTS]
//                                            trust one device or a whole range, to do what
//                                            RIGHTS says (listen,input,media,power; default all)
//   --forget ADDRESS[/PREFIX]                remove it
//   --name ADDRESS[/PREFIX]|ID|NAME NEW      rename an entry (a browser's too)
//   --clients                                print the list
//   --pair [SECONDS]                         trust the next new client within SECONDS (120)
// Returns the process's exit code when the arguments are one of these commands, else none.
std::optional<int> runClientCommand(int argc, char** argv);

}  // namespace tw
