#pragma once

#include <functional>

namespace tw {

// Watches one socket for room to write, on some loop of the platform's, and drains a writer's
// queue there: the one who sends never waits for a slow reader, and what it could not send yet
// goes out as soon as the socket takes it.
class WritableWatch {
 public:
  virtual ~WritableWatch() = default;
  // What runs on the watch's loop each time the watched socket can take more bytes: it sends
  // what it can and returns whether something still waits (false stops the watch until the
  // next watch()). Set once, before the first watch().
  virtual void setDrain(std::function<bool()> drain) = 0;
  // Watches `socket` until the drain says nothing waits. Any thread, any lock held: it never
  // waits for the loop.
  virtual void watch(int socket) = 0;
  // Stops watching; once it returns the loop no longer looks at the socket, which may then be
  // closed. Any thread but the loop's, holding none of the drain's locks.
  virtual void unwatch() = 0;
};

}  // namespace tw
