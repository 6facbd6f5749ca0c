#include "platform/logind/logind_session.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kAutoSession = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionRoot = "/org/freedesktop/login1/session";
// How long a wait for a signal lasts before the thread looks whether it is to stop.
constexpr uint64_t kWaitUsec = 200'000;

int readFlag(sd_bus* bus, const char* path, const char* name, bool& value) {
  sd_bus_error error{};
  int flag = 0;
  int result =
      sd_bus_get_property_trivial(bus, kService, path, kSessionInterface, name, &error, 'b', &flag);
  sd_bus_error_free(&error);
  if (result >= 0) value = flag != 0;
  return result;
}

int readState(sd_bus* bus, const char* path, SessionState& state) {
  int result = readFlag(bus, path, "Active", state.active);
  if (result >= 0) result = readFlag(bus, path, "LockedHint", state.locked);
  return result;
}

}  // namespace

LogindSession::~LogindSession() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

bool LogindSession::start(std::function<void(SessionState)> changed) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    debugPrintf("Session not followed: no system bus (%s)\n", std::strerror(-result));
    return false;
  }
  // "auto" names whichever session logind finds for us; the signals come from its own path.
  sd_bus_error error{};
  char* id = nullptr;
  result =
      sd_bus_get_property_string(bus, kService, kAutoSession, kSessionInterface, "Id", &error, &id);
  char* path = nullptr;
  if (result >= 0) result = sd_bus_path_encode(kSessionRoot, id, &path);
  std::free(id);
  SessionState state;
  if (result >= 0) result = readState(bus, path, state);
  if (result < 0) {
    debugPrintf("Session not followed: %s\n",
                sd_bus_error_is_set(&error) ? error.message : std::strerror(-result));
    sd_bus_error_free(&error);
    std::free(path);
    sd_bus_flush_close_unref(bus);
    return false;
  }
  sd_bus_error_free(&error);
  // The signals of this path arrive on `bus` once matched; each makes the state be read again.
  result = sd_bus_match_signal(bus, nullptr, kService, path, "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", nullptr, nullptr);
  if (result < 0) {
    debugPrintf("Session not followed: %s\n", std::strerror(-result));
    std::free(path);
    sd_bus_flush_close_unref(bus);
    return false;
  }
  changed(state);
  thread_ = std::thread([this, bus, path, state, changed = std::move(changed)]() mutable {
    while (!stopping_) {
      int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) {
        debugPrintf("Session no longer followed: %s\n", std::strerror(-processed));
        break;
      }
      if (processed > 0) {
        SessionState now = state;
        if (readState(bus, path, now) >= 0 && !(now == state)) {
          state = now;
          changed(state);
        }
        continue;
      }
      sd_bus_wait(bus, kWaitUsec);
    }
    std::free(path);
    sd_bus_flush_close_unref(bus);
  });
  return true;
}

}  // namespace tw
