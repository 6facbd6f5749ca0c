#include "platform/win32/wasapi_loop.h"

#include <objbase.h>

#include <system_error>

#include "platform/debug_log.h"
#include "platform/win32/wasapi_endpoint.h"

namespace tw {

// The endpoints' news, on the audio service's threads: only a new default output matters, and
// it is passed on as an event for the loop thread.
class EndpointNotifications : public IMMNotificationClient {
 public:
  explicit EndpointNotifications(WasapiLoop& owner) : owner_(&owner) {}
  virtual ~EndpointNotifications() = default;
  EndpointNotifications(const EndpointNotifications&) = delete;
  EndpointNotifications& operator=(const EndpointNotifications&) = delete;

  // After this no news reaches the owner.
  void detach() {
    std::lock_guard<std::mutex> hold(lock_);
    owner_ = nullptr;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *object = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow != eRender || role != eConsole) return S_OK;
    std::lock_guard<std::mutex> hold(lock_);
    if (owner_ != nullptr) owner_->defaultOutputChanged();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::mutex lock_;
  WasapiLoop* owner_;
};

WasapiLoop::WasapiLoop(std::function<IMMDeviceEnumerator*()> makeEnumerator)
    : makeEnumerator_(std::move(makeEnumerator)) {}

WasapiLoop::~WasapiLoop() {
  stop();
}

bool WasapiLoop::start() {
  std::unique_lock<std::mutex> starting(startLock_);
  if (thread_.joinable() || failed_) return !failed_;
  if (!jobEvent_.make() || !defaultChanged_.make()) {
    failed_ = true;
    return false;
  }
  waited_ = {jobEvent_.handle(), defaultChanged_.handle()};
  waitedFor_ = {nullptr, nullptr};
  for (WasapiLoopListener* listener : listeners_) {
    if (!listener->prepare(waited_)) {
      failed_ = true;
      return false;
    }
    waitedFor_.resize(waited_.size(), listener);
  }
  bool ready = false;
  bool made = false;
  std::condition_variable started;
  try {
    thread_ = std::thread([&] {
      loopThreadId_ = ::GetCurrentThreadId();
      HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (makeEnumerator_)
          enumerator_ = makeEnumerator_();
        else if (SUCCEEDED(com) &&
                 FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           __uuidof(IMMDeviceEnumerator),
                                           reinterpret_cast<void**>(&enumerator_))))
          enumerator_ = nullptr;
        if (enumerator_ != nullptr) {
          notifications_ = new EndpointNotifications(*this);
          if (FAILED(enumerator_->RegisterEndpointNotificationCallback(notifications_)))
            debugOutput("Audio: the default output is not followed (no endpoint news)\n");
        }
      }
      {
        // Notified under the lock: the waiter, and `started` with it, is gone once it is let go.
        std::lock_guard<std::mutex> hold(jobLock_);
        made = enumerator_ != nullptr;
        ready = true;
        started.notify_all();
      }
      if (enumerator_ != nullptr) loopThread();
      if (SUCCEEDED(com)) ::CoUninitialize();
    });
  } catch (const std::system_error&) {
    failed_ = true;
    return false;
  }
  std::unique_lock<std::mutex> hold(jobLock_);
  started.wait(hold, [&] { return ready; });
  if (!made) {
    debugOutput("Audio: Core Audio's device enumerator cannot be made\n");
    failed_ = true;
    hold.unlock();
    thread_.join();
  }
  return made;
}

void WasapiLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(jobLock_);
    quit_ = true;
  }
  jobEvent_.set();
  thread_.join();
}

bool WasapiLoop::onLoopThread() const {
  return ::GetCurrentThreadId() == loopThreadId_.load();  // thread ids are never 0
}

bool WasapiLoop::run(const std::function<void()>& job) {
  if (!start()) return false;
  if (onLoopThread()) {  // a pass's own call: the lock is held already
    job();
    return true;
  }
  std::unique_lock<std::mutex> hold(jobLock_);
  if (quit_) return false;
  jobs_.push_back(&job);
  uint64_t mine = ++jobsQueued_;
  jobEvent_.set();
  jobDone_.wait(hold, [&] { return jobsRun_ >= mine || quit_; });
  return jobsRun_ >= mine;
}

void WasapiLoop::loopThread() {
  for (;;) {
    DWORD which = ::WaitForMultipleObjects(static_cast<DWORD>(waited_.size()), waited_.data(),
                                           FALSE, INFINITE);
    std::lock_guard<std::mutex> hold(lock_);
    for (;;) {
      const std::function<void()>* job = nullptr;
      {
        std::lock_guard<std::mutex> queue(jobLock_);
        if (quit_) break;
        if (jobs_.empty()) break;
        job = jobs_.front();
        jobs_.pop_front();
      }
      (*job)();
      {
        std::lock_guard<std::mutex> queue(jobLock_);
        ++jobsRun_;
      }
      jobDone_.notify_all();
    }
    {
      std::lock_guard<std::mutex> queue(jobLock_);
      if (quit_) break;
    }
    if (which == WAIT_OBJECT_0 + 1)
      for (WasapiLoopListener* listener : listeners_) listener->defaultOutputChanged();
    if (which >= WAIT_OBJECT_0 + 2 && which < WAIT_OBJECT_0 + waited_.size())
      waitedFor_[which - WAIT_OBJECT_0]->eventSet();
    if (which == WAIT_FAILED) break;
  }
  std::lock_guard<std::mutex> hold(lock_);
  endLoopLocked();
}

void WasapiLoop::endLoopLocked() {
  {
    std::lock_guard<std::mutex> queue(jobLock_);
    quit_ = true;  // jobs still queued are not run: their callers stop waiting
  }
  jobDone_.notify_all();
  for (WasapiLoopListener* listener : listeners_) listener->loopEnding();
  if (notifications_ != nullptr) {
    enumerator_->UnregisterEndpointNotificationCallback(notifications_);
    notifications_->detach();
    notifications_->Release();
    notifications_ = nullptr;
  }
  releaseCom(enumerator_);
}

}  // namespace tw
