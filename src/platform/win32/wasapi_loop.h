#pragma once

#include <windows.h>
// After windows.h.
#include <mmdeviceapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tw {

class EndpointNotifications;

// An auto-reset event of the layer's, made when the loop first starts and closed with its owner.
class WasapiEvent {
 public:
  WasapiEvent() = default;
  ~WasapiEvent() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  WasapiEvent(const WasapiEvent&) = delete;
  WasapiEvent& operator=(const WasapiEvent&) = delete;

  // Once; false if the system cannot make it.
  bool make() {
    handle_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return handle_ != nullptr;
  }
  HANDLE handle() const { return handle_; }
  // Any thread; nothing before the event is made.
  void set() const {
    if (handle_ != nullptr) ::SetEvent(handle_);
  }

 private:
  HANDLE handle_ = nullptr;
};

// What a part of the layer (the loopback stream, the capture device) hears from the loop thread.
// Every call but prepare() comes on the loop thread with the layer's lock held.
class WasapiLoopListener {
 public:
  virtual ~WasapiLoopListener() = default;
  // In the loop's first start, before its thread runs: the part makes its events and adds those
  // the loop thread is to wait on to `waited`. False: the loop cannot run.
  virtual bool prepare(std::vector<HANDLE>& /*waited*/) { return true; }
  // One of the events the part gave the loop in prepare() was set.
  virtual void eventSet() {}
  // A new default output (the endpoints' news, or a stream that found its endpoint gone).
  virtual void defaultOutputChanged() {}
  // The loop ends: the part lets go of its COM objects while the enumerator is still there.
  virtual void loopEnding() {}
};

// The loop thread of the Core Audio layer, in the multithreaded apartment: it makes and owns
// every COM object (the device enumerator, the endpoints' notification client, the parts'
// streams). It waits on the jobs of other threads, the news of a new default output and the
// parts' own events. The user-interface thread's calls are such jobs: each runs on the loop
// thread and the caller waits for its result (local endpoints answer at once; nothing there waits
// for a peer). The loop thread runs every job and every call to a listener holding the layer's
// lock, so that a capture pass never overlaps a Stop's wait for it.
class WasapiLoop {
 public:
  // Endpoints from `makeEnumerator`, called once on the loop thread (tests give fakes); empty:
  // the system's device enumerator.
  explicit WasapiLoop(std::function<IMMDeviceEnumerator*()> makeEnumerator);
  ~WasapiLoop();
  WasapiLoop(const WasapiLoop&) = delete;
  WasapiLoop& operator=(const WasapiLoop&) = delete;

  // Before the loop starts; the listener outlives the loop's thread.
  void addListener(WasapiLoopListener& listener) { listeners_.push_back(&listener); }
  // Starts the loop once (later calls say whether it runs); false if it cannot run: an event, the
  // thread or the device enumerator cannot be made.
  bool start();
  // Ends the loop thread: jobs still queued are not run. Once, by the owner, before the
  // listeners go.
  void stop();
  // The loop thread was started (and not stopped).
  bool started() const { return thread_.joinable(); }
  bool onLoopThread() const;
  // Runs `job` on the loop thread with the layer's lock held, and waits for it; false if the
  // loop does not run. On the loop thread (a pass's own call) it runs at once.
  bool run(const std::function<void()>& job);
  // Any thread: the loop thread tells the listeners of a new default output.
  void defaultOutputChanged() { defaultChanged_.set(); }

  // The layer's lock: every COM call but the notification client's.
  std::mutex& lock() { return lock_; }
  // Loop thread, layer's lock held.
  IMMDeviceEnumerator* enumerator() const { return enumerator_; }

 private:
  void loopThread();
  void endLoopLocked();

  std::function<IMMDeviceEnumerator*()> makeEnumerator_;
  std::vector<WasapiLoopListener*> listeners_;
  std::thread thread_;
  std::atomic<DWORD> loopThreadId_{0};
  bool failed_ = false;
  std::mutex startLock_;  // start() against itself
  WasapiEvent jobEvent_;
  WasapiEvent defaultChanged_;
  // What the loop thread waits on, and whose each one is (none: the loop's own).
  std::vector<HANDLE> waited_;
  std::vector<WasapiLoopListener*> waitedFor_;

  std::mutex lock_;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  EndpointNotifications* notifications_ = nullptr;

  // The jobs (an inner lock).
  std::mutex jobLock_;
  std::condition_variable jobDone_;
  std::deque<const std::function<void()>*> jobs_;
  uint64_t jobsQueued_ = 0;
  uint64_t jobsRun_ = 0;
  bool quit_ = false;
};

}  // namespace tw
