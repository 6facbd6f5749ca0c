#include "platform/logind/logind_power.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObject = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// A request is answered at once by a working logind; the bound keeps a wedged bus from holding
// the control server (and so the client) for the bus's default 25 s.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

uint64_t realtimeUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Calls one method of the manager; `append` adds the arguments to the message. Every failure
// ends in one debug line naming the method.
template <typename Append, typename Read = int (*)(sd_bus_message*)>
bool callManager(
    const char* method, Append append, Read read = [](sd_bus_message*) { return 0; }) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    debugPrintf("%s: no system bus (%s)\n", method, std::strerror(-result));
    return false;
  }
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  result = sd_bus_message_new_method_call(bus, &message, kService, kObject, kManager, method);
  if (result >= 0) result = append(message);
  if (result >= 0) result = sd_bus_call(bus, message, kCallTimeoutUsec, &error, &reply);
  if (result >= 0) result = read(reply);
  if (result < 0) {
    debugPrintf("%s refused: %s\n", method,
                sd_bus_error_is_set(&error) ? error.message : std::strerror(-result));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(message);
  sd_bus_flush_close_unref(bus);
  return result >= 0;
}

}  // namespace

bool LogindPower::powerOffAfter(std::chrono::seconds delay) {
  // logind takes an absolute wall-clock time in microseconds.
  const uint64_t when = realtimeUsec() + static_cast<uint64_t>(delay.count()) * 1'000'000u;
  return callManager("ScheduleShutdown", [when](sd_bus_message* message) {
    return sd_bus_message_append(message, "st", "poweroff", when);
  });
}

bool LogindPower::cancelPowerOff() {
  return callManager("CancelScheduledShutdown", [](sd_bus_message*) { return 0; });
}

bool LogindPower::suspend() {
  // false: never ask the user interactively; polkit's standing decision applies.
  return callManager(
      "Suspend", [](sd_bus_message* message) { return sd_bus_message_append(message, "b", 0); });
}

bool LogindPower::allows(PowerAction action) {
  const char* method = action == PowerAction::kPowerOff  ? "CanPowerOff"
                       : action == PowerAction::kSuspend ? "CanSuspend"
                                                         : "CanHibernate";
  bool yes = false;
  const bool answered = callManager(
      method, [](sd_bus_message*) { return 0; },
      [&yes](sd_bus_message* reply) {
        const char* answer = nullptr;
        const int result = sd_bus_message_read(reply, "s", &answer);
        yes = result >= 0 && answer != nullptr && std::strcmp(answer, "yes") == 0;
        return result;
      });
  return answered && yes;
}

bool LogindPower::hibernate() {
  return callManager(
      "Hibernate", [](sd_bus_message* message) { return sd_bus_message_append(message, "b", 0); });
}

}  // namespace tw
